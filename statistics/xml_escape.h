#pragma once
// Text written into XML by the statistics code: "&", "<", ">" and '"' as entities, control
// characters (line breaks and tabs among them) as character references, so that a value can
// neither end its element or attribute nor break the line it stands on, and every blank but a
// single one between two other characters as a character reference too. An XML reader gives the
// text back unchanged, also one that condenses white space in element text (as the schema reader
// does).
#include <string>

namespace Stat {

std::wstring EscapeXml(const std::wstring& text);

// White space as a reader condensing it takes it (the C library's isspace): blank, tab, line
// feed, vertical tab, form feed, carriage return.
constexpr bool IsXmlSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace Stat
