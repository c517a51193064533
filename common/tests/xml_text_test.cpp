#include <new>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/strings.h"
#include "common/xml_text.h"

namespace {

// A string whose characters end at the last byte of a page with an unmapped page after it: a
// read past its terminator faults. The characters sit in the string object itself (its short
// buffer), and the object is placed so that its end is the end of the page.
class StringBeforeAGuardPage {
public:
    explicit StringBeforeAGuardPage(const std::string& text) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return;
        pages_ = static_cast<char*>(pages);
        size_ = 2 * page;
        guard_ = pages_ + page;
        if (mprotect(guard_, page, PROT_NONE) != 0) return;
        string_ = new (guard_ - sizeof(std::string)) std::string(text);
    }
    ~StringBeforeAGuardPage() {
        if (string_) string_->~basic_string();
        if (pages_) munmap(pages_, size_);
    }
    StringBeforeAGuardPage(const StringBeforeAGuardPage&) = delete;
    StringBeforeAGuardPage& operator=(const StringBeforeAGuardPage&) = delete;

    // Null unless the terminator is the last byte before the guard page.
    const std::string* Get() const {
        return string_ && string_->c_str() + string_->size() + 1 == guard_ ? string_ : nullptr;
    }

private:
    char* pages_ = nullptr;
    size_t size_ = 0;
    char* guard_ = nullptr;
    std::string* string_ = nullptr;
};

}  // namespace

// TinyXML skips the whole length of a UTF-8 lead byte even when the text ends inside the
// sequence: without the padding of ParseXmlText it reads past the terminator, which here is the
// last byte before an unmapped page, and the process faults.
TEST(XmlText, TruncatedUtf8AtTheEndStaysInsideTheBuffer) {
    const std::string cases[] = {
        "<a>t</a>\n\xEA\xEA", "<a b=\"1\">x</a>\xF0", "<a>\xF0", "<\xF0", "<a \xEA",
    };
    // The longest text a string keeps in its own object (15 characters with libstdc++).
    const size_t inObject = std::string().capacity();
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        ASSERT_LE(text.size(), inObject);
        // Leading blanks bring the text to the length whose terminator ends the object.
        StringBeforeAGuardPage placed(std::string(inObject - text.size(), ' ') + text);
        ASSERT_NE(placed.Get(), nullptr) << "this standard library keeps short strings elsewhere";
        TiXmlDocument document;
        OrvoCommon::ParseXmlText(document, *placed.Get());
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
