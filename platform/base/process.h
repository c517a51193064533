#pragma once
// Process and thread identity and the program's own module.
#include <string>

#include "platform/base/types.h"

DWORD GetCurrentProcessId();
// The kernel thread id (gettid), as the system's logs and thread messages use it.
DWORD GetCurrentThreadId();

// The module handle of the program itself (any name is answered with it: the system has one module).
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// The full path of the running executable (UTF-16 from the OS path). Returns the length copied
// without the terminator; when the buffer is too small the text is truncated to size - 1 units,
// the result is size and the last error ERROR_INSUFFICIENT_BUFFER, as on the original platform.
// ORVO_MODULE_PATH, when set, stands in for the executable path (tests use it).
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace platform {
// The executable path as GetModuleFileNameW reports it, "" on failure.
std::wstring ModulePath();
}  // namespace platform
