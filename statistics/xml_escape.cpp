#include "statistics/xml_escape.h"

namespace Stat {

namespace {

// A blank that a reader condensing white space keeps as it stands: one between two other
// characters.
bool KeptAsItStands(const std::wstring& text, size_t i) {
    return i > 0 && i + 1 < text.size() && !IsXmlSpace(text[i - 1]) && !IsXmlSpace(text[i + 1]);
}

}  // namespace

std::wstring EscapeXml(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L' ': out += KeptAsItStands(text, i) ? L" " : L"&#32;"; break;
        default:
            // Control characters (line breaks and tabs among them) as references.
            if (c > 0 && c < L' ') {
                out += L"&#" + std::to_wstring(static_cast<int>(c)) + L";";
            } else {
                out += c;
            }
        }
    }
    return out;
}

}  // namespace Stat
