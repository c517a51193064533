#pragma once
// System modules looked up by name. The system is one program: LoadLibraryW knows the names of
// the system libraries whose exports the platform layer provides and answers their module
// handles; GetProcAddress finds the exports that exist here. Everything else is reported
// missing (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND), as on an older system without them.
#include "platform/base/types.h"

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif
#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127L
#endif

// Cast to the export's own type (through void*) before calling it.
typedef INT_PTR (*FARPROC)();

// "user32.dll" and "kernel32.dll", compared without regard to ASCII case.
HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);
// user32.dll exports SetProcessDPIAware (BOOL WINAPI SetProcessDPIAware(void), which does
// nothing here and answers TRUE).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
