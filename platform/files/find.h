#pragma once
// The find family: FindFirstFileW / FindNextFileW / FindClose over one folder. The last element
// of the pattern may hold the wildcards "*" (any run) and "?" (one character), matched without
// regard to case; "*.*" matches every name and a pattern ending in ".*" also matches the names
// without an extension. The entries are listed sorted by name (case-insensitively, "." and ".."
// first, both listed for every folder but the root), so "first listed" is deterministic. The
// listing is taken when the search starts.
#include <string>

#include "platform/files/files.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];  // ANSI (Windows-1251); characters it lacks become '?'
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// The first match, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (nothing matches),
// ERROR_PATH_NOT_FOUND (the folder is missing) or ERROR_INVALID_NAME (wildcards before the last
// element). The handle is closed with FindClose.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData);
HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findFileData);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData);
BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findFileData);
BOOL FindClose(HANDLE findFile);

namespace platform {

// The case fold of the name comparisons (upper case; Latin, Latin-1, Greek and Cyrillic).
wchar_t FoldNameChar(wchar_t c);
// Name order of the listings: case-insensitive, then by code units; negative when a sorts first.
int CompareNames(const std::wstring& a, const std::wstring& b);
// Whether name matches pattern ("*", "?", case-insensitive, the ".*" rules above).
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

}  // namespace platform

namespace platform {
namespace scoped_detail {

inline void CloseFindValue(HANDLE find) noexcept { FindClose(find); }
typedef SearchHandleTraits<CloseFindValue> FindTraits;

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::FindTraits> ScopedFindHandle;

}  // namespace platform
