/*
 * Guards the two ends of handling outside XML: parsing from a NUL-padded copy, and quoting a
 * bounded piece of the text when parsing fails.
 */
#include "common/xml_text.h"

#include "common/strings.h"

namespace OrvoCommon {

void ParseXmlText(TiXmlDocument& document, const std::string& text, TiXmlEncoding encoding) {
    std::string padded;
    padded.reserve(text.size() + 8);
    padded.append(text);
    padded.append(8, '\0');
    document.Parse(padded.c_str(), nullptr, encoding);
}

std::string QuotedPrefix(const std::string& text) {
    if (text.size() <= kQuotedXmlPrefix) return text;
    size_t cut = kQuotedXmlPrefix;
    // Not inside a UTF-8 sequence: back over its continuation bytes to its lead byte.
    size_t back = 0;
    // If bytes 254 to 256 form one character, cut goes from 256 to 254 and the whole character is
    // left out.
    while (back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    return text.substr(0, cut) + "...";
}

std::string XmlParseErrorText(const std::string& text) {
    return WideToAnsi(L"Ошибка при разборе XML: ") + QuotedPrefix(text);
}

}  // namespace OrvoCommon
