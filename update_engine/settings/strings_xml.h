#pragma once
// The engine's texts document (UTF-8 XML without a declaration, root element "strings", one
// element per text, each on its own line indented by a tab), NUL-terminated.

namespace UpdateUtil {

const char* UpdateUtilStringsXml();

}  // namespace UpdateUtil
