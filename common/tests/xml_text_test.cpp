#include <string>

#include <gtest/gtest.h>

#include "common/xml_text.h"

// A truncated UTF-8 sequence at the very end of the text made the parser read past the buffer;
// under AddressSanitizer this test fails without the padding.
TEST(XmlText, TruncatedUtf8AtTheEndStaysInsideTheBuffer) {
    const std::string cases[] = {
        "<a>t</a>\n\xEA\xEA",
        "<a b=\"1\">x</a>\xF0",
        "<a>\xF0",
        "<\xF0",
        "<a \xEA",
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
