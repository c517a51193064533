#include "statistics/xml_escape.h"

namespace Stat {

namespace {

bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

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
        case L'\n': out += L"&#10;"; break;
        case L'\r': out += L"&#13;"; break;
        case L'\t': out += L"&#9;"; break;
        case L' ': out += KeptAsItStands(text, i) ? L" " : L"&#32;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace Stat
