#include "common/xml_text.h"

namespace OrvoCommon {

void ParseXmlText(TiXmlDocument& document, const std::string& text, TiXmlEncoding encoding) {
    std::string padded;
    padded.reserve(text.size() + 8);
    padded.append(text);
    padded.append(8, '\0');
    document.Parse(padded.c_str(), nullptr, encoding);
}

}  // namespace OrvoCommon
