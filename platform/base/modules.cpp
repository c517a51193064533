/*
 * Stands in for dynamic loading with two fixed module handles, which LoadLibraryW hands out by
 * name and the other functions recognise by address; nothing is loaded or counted.
 */
#include "platform/base/modules.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "platform/base/errors.h"

namespace {

// Module handles of the known system libraries: addresses of these markers.
const char kUser32 = 0;
const char kKernel32 = 0;

HMODULE User32() { return reinterpret_cast<HMODULE>(const_cast<char*>(&kUser32)); }
HMODULE Kernel32() { return reinterpret_cast<HMODULE>(const_cast<char*>(&kKernel32)); }

// Folds only a to lower case, so b must already be lower case. Both must end together: "user32"
// stops at the dot of "user32.dll" and does not match.
bool SameName(LPCWSTR a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        wchar_t x = *a, y = *b;
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// Exports keep their own signatures; callers cast the FARPROC back to them.
BOOL SetProcessDPIAwareExport() { return TRUE; }

template <class F>
FARPROC Export(F* f) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName && SameName(fileName, L"user32.dll")) return User32();
    if (fileName && SameName(fileName, L"kernel32.dll")) return Kernel32();
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == User32() || module == Kernel32()) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == User32() && procName && std::strcmp(procName, "SetProcessDPIAware") == 0) {
        return Export(&SetProcessDPIAwareExport);
    }
    // A known module without the export and an unknown module get different codes, so kernel32.dll
    // gives ERROR_PROC_NOT_FOUND for every name.
    SetLastError(module == User32() || module == Kernel32() ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
}
