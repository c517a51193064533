#include <string>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/xml_text.h"

// A truncated UTF-8 sequence at the very end of the text made the parser read past the buffer;
// under AddressSanitizer this test fails without the padding.
TEST(XmlText, TruncatedUtf8AtTheEndStaysInsideTheBuffer) {
    const std::string cases[] = {
        "<a>t</a>\n\xEA\xEA", "<a b=\"1\">x</a>\xF0", "<a>\xF0", "<\xF0", "<a \xEA",
    };
    for (const std::string& text : cases) {
        // The text lives in an exact-size heap buffer, as a received answer would.
        std::string exact(text.begin(), text.end());
        exact.shrink_to_fit();
        TiXmlDocument document;
        OrvoCommon::ParseXmlText(document, exact);
        SUCCEED();
    }
}

TEST(XmlText, ParsesOrdinaryDocuments) {
    TiXmlDocument document;
    OrvoCommon::ParseXmlText(document, "<root><item name=\"x\">текст</item></root>");
    ASSERT_FALSE(document.Error());
    const TiXmlElement* item = document.FirstChildElement("root")->FirstChildElement("item");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->Attribute("name"), "x");
    EXPECT_STREQ(item->GetText(), "текст");

    TiXmlDocument broken;
    OrvoCommon::ParseXmlText(broken, "<root><item></root>");
    EXPECT_TRUE(broken.Error());
}

TEST(XmlText, ParseErrorQuotesABoundedPrefix) {
    const std::string reason = WideToAnsi(L"Ошибка при разборе XML: ");
    const std::string exact(OrvoCommon::kQuotedXmlPrefix, 'a');
    const std::string cyrillic = std::string(OrvoCommon::kQuotedXmlPrefix - 1, 'a') + WideToUtf8(L"жж");
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"short text whole", "<a><b></a>", reason + "<a><b></a>"},
        {"empty", "", reason},
        {"exactly the prefix", exact, reason + exact},
        {"a large answer", exact + std::string(1u << 20, 'x'), reason + exact + "..."},
        // The cut would split the first two-byte character: it is left out whole.
        {"no torn UTF-8", cyrillic, reason + cyrillic.substr(0, OrvoCommon::kQuotedXmlPrefix - 1) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, OrvoCommon::XmlParseErrorText(c.text));
    }
}

// TinyXML's leniency with "&", which readers of outside text (descriptions shown to the user)
// inherit: a known reference is decoded, any other "&" is dropped and the document still parses.
TEST(XmlText, AnAmpersandOutsideAReferenceIsDroppedAndTheDocumentStillParses) {
    const struct {
        const char* text;
        const char* element;    // the text of <a>, nullptr for none
        const char* attribute;  // its attribute t, nullptr for none
    } cases[] = {
        {"<a>a &amp; b &lt;&gt;&quot;&apos;&#65;&#x42;</a>", "a & b <>\"'AB", nullptr},
        {"<a>a & b</a>", "a  b", nullptr},
        {"<a>a&b</a>", "ab", nullptr},
        {"<a>x&<tag/></a>", "x", nullptr},
        {"<a>&nbsp;x</a>", "nbsp;x", nullptr},
        {"<a>&</a>", nullptr, nullptr},
        {"<a t=\"a & b\"/>", nullptr, "a  b"},
        {"<a><![CDATA[a & b]]></a>", "a & b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TiXmlDocument document;
        OrvoCommon::ParseXmlText(document, c.text);
        ASSERT_FALSE(document.Error()) << document.ErrorDesc();
        const TiXmlElement* a = document.RootElement();
        ASSERT_NE(a, nullptr);
        const char* element = a->GetText();
        const char* attribute = a->Attribute("t");
        EXPECT_EQ(std::string(element ? element : "(none)"), c.element ? c.element : "(none)");
        EXPECT_EQ(std::string(attribute ? attribute : "(none)"), c.attribute ? c.attribute : "(none)");
    }
}
