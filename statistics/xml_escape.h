#pragma once
// Text written into XML by the statistics code: "&", "<", ">" and '"' as entities and line
// breaks as character references, so that a value can neither end its element or attribute nor
// break the line it stands on. An XML reader gives the text back unchanged.
#include <string>

namespace Stat {

std::wstring EscapeXml(const std::wstring& text);

}  // namespace Stat
