/*
 * Fills in fixed version values once the caller's size field matches; on failure the structure is
 * left untouched.
 */
#include "platform/base/os_version.h"

#include <cwchar>

#include "platform/base/errors.h"

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 7601;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::wcsncpy(info->szCSDVersion, L"Service Pack 1", 128);
    return TRUE;
}
