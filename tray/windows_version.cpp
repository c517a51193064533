/*
 * Tells whether Windows is at least XP with Service Pack 2; the overload without arguments asks
 * the system and leaves the comparison to the other.
 */
#include "tray/windows_version.h"

#include <cwchar>
#include <string>

namespace OrvoCommon {

bool IsWinXPSP2OrLater(const OSVERSIONINFOW& version) {
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
    if (version.dwMajorVersion > 5) return true;
    if (version.dwMajorVersion < 5) return false;
    // Version 5.1 is XP, the only one whose service pack counts: 5.2 passes here and 5.0 fails on
    // the next line.
    if (version.dwMinorVersion > 1) return true;
    if (version.dwMinorVersion < 1) return false;
    std::wstring pack(version.szCSDVersion, wcsnlen(version.szCSDVersion, 128));
    std::wstring upper;
    for (wchar_t c : pack) upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    if (upper.find(L"SERVICE PACK") == std::wstring::npos) return false;
    size_t digit = upper.find_first_of(L"0123456789");
    if (digit == std::wstring::npos) return false;
    unsigned number = 0;
    // "Service Pack 3" gives 3 and passes. Stopping at 1000 keeps a long run of digits from
    // overflowing.
    for (size_t i = digit; i < upper.size() && upper[i] >= L'0' && upper[i] <= L'9' && number < 1000; ++i) {
        number = number * 10 + static_cast<unsigned>(upper[i] - L'0');
    }
    return number >= 2;
}

bool IsWinXPSP2OrLater() {
    OSVERSIONINFOW version{};
    // GetVersionExW fails unless the size is set, and a failure counts as an older system.
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExW(&version) && IsWinXPSP2OrLater(version);
}

}  // namespace OrvoCommon
