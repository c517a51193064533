#pragma once
// The version of the system as the original platform reports it (GetVersionExW). The platform
// layer stands in for a Windows NT 6.1 with "Service Pack 1", so every version check of the
// system takes its newest branch.
#include "platform/base/types.h"

#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

// dwOSVersionInfoSize must be sizeof(OSVERSIONINFOW) (else ERROR_INVALID_PARAMETER).
BOOL GetVersionExW(LPOSVERSIONINFOW info);
