#pragma once
// Starting the main application from its folder: HKEY_LOCAL_MACHINE "Software\Quillbrae\Orvo\"
// value "OrvoRoot" (ending in a separator) followed by the file name, in quotation marks, then a
// blank and the arguments when there are any. The child is not waited for. Failures are logged
// (category "RunFromOrvoDir") and answered with false; without an absolute folder nothing is
// started, so the program is never looked for on a search path.
#include <string>

bool RunFromOrvoDir(const std::wstring& file_name, const std::wstring& arguments);
// RunFromOrvoDir with "orvo.exe".
bool RunOrvo(const std::wstring& arguments);
// The command line RunFromOrvoDir starts for a folder; "" when the folder is not absolute.
std::wstring MakeOrvoCommandLine(const std::wstring& folder, const std::wstring& file_name,
                                 const std::wstring& arguments);
