/*
 * Implements shell-style calls for well-known folders, path checks, deletion and item lists on top
 * of OS paths. Folder queries go through FolderPath, which maps a CSIDL to a location and can
 * create it; the result is returned as text or packed into an item list. SHFileOperationW and
 * SHFileOperationA supply wide item names to DeleteItems, which resolves each one in DeleteItem
 * and removes it with DeleteTree. Item lists come from the allocator that SHGetMalloc hands out,
 * so they can be released through it or with ILFree.
 */
#include "platform/files/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/base/sandbox.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"

namespace {

// Flag bits such as CSIDL_FLAG_CREATE are masked off before the comparison. For an unknown folder
// the output is left unset, so callers must check the result first.
bool FolderLocation(int csidl, platform::Location* location) {
    switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: *location = platform::Location::Desktop; return true;
    case CSIDL_APPDATA: *location = platform::Location::AppData; return true;
    case CSIDL_LOCAL_APPDATA: *location = platform::Location::LocalAppData; return true;
    case CSIDL_COMMON_APPDATA: *location = platform::Location::CommonAppData; return true;
    case CSIDL_PROGRAM_FILES: *location = platform::Location::ProgramFiles; return true;
    default: return false;
    }
}

// The folder of csidl as UTF-8, created when asked; false for an unknown CSIDL or a failed create.
HRESULT FolderPath(int csidl, bool create, std::string* out) {
    platform::Location location;
    if (!FolderLocation(csidl, &location)) return E_INVALIDARG;
    std::string path = platform::LocationPath(location);
    if (create && !platform::EnsureDirectory(path, 0755)) {
        // EACCES stands in when the failed create left errno at 0, so the caller still gets a
        // definite error.
        return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno ? errno : EACCES));
    }
    *out = path;
    return S_OK;
}

// Splits a double-NUL-terminated list.
template <class Char>
std::vector<std::basic_string<Char>> SplitList(const Char* list) {
    std::vector<std::basic_string<Char>> items;
    if (!list) return items;
    // Each item ends in a NUL and an empty item ends the list: "a\0b\0\0" gives "a" and "b". The
    // second NUL is required, as nothing else stops the scan.
    while (*list) {
        std::basic_string<Char> item(list);
        list += item.size() + 1;
        items.push_back(std::move(item));
    }
    return items;
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// Deletes a file, a link or a whole tree (links are never followed). 0 or the first Win32 error.
DWORD DeleteTree(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a link to a folder takes the unlink branch and its target
    // is kept.
    if (lstat(path.c_str(), &st) != 0) return platform::Win32ErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path.c_str()) == 0 ? 0 : platform::Win32ErrorFromErrno(errno);
    }
    DWORD first = 0;
    if (DIR* dir = opendir(path.c_str())) {
        // The names are gathered and the stream closed before anything is deleted. Deletion thus
        // does not disturb the reading, and the recursion does not hold one open folder per level.
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            names.push_back(entry->d_name);
        }
        closedir(dir);
        for (const std::string& name : names) {
            DWORD err = DeleteTree(path + "/" + name);
            // A failure does not stop the rest of the tree from being deleted; the first error is
            // kept for the caller.
            if (err && !first) first = err;
        }
    } else {
        first = platform::Win32ErrorFromErrno(errno);
    }
    // After a failed child this usually fails too because the folder is not empty, so its error
    // counts only if there was none before.
    if (rmdir(path.c_str()) != 0 && !first) first = platform::Win32ErrorFromErrno(errno);
    return first;
}

bool IsRoot(const std::string& path) { return !path.empty() && path.find_first_not_of('/') == std::string::npos; }

// Deletes one path, or the entries that match when its last element has wildcards. Wildcards in
// earlier elements are not expanded. filesOnly affects only wildcard matches: a folder named
// outright is deleted with its contents.
DWORD DeleteItem(const std::wstring& item, bool filesOnly) {
    std::string path = platform::OsPath(item);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    // Trailing slashes are already stripped down to a single "/", so the root in any spelling is
    // refused here.
    if (IsRoot(path)) return ERROR_ACCESS_DENIED;
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!HasWildcard(name)) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : platform::Win32ErrorFromErrno(errno);
        }
        return DeleteTree(path);
    }
    // "/tmp/a*.log" gives folder "/tmp" and name "a*.log"; "/a*" gives folder "/", and a bare "a*"
    // searches the current folder.
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::wstring pattern = platform::Utf8ToUtf16(name);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : platform::Win32ErrorFromErrno(errno);
    // Matches are collected first so that deleting does not change the folder while it is being
    // read.
    std::vector<std::string> matches;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (platform::WildcardMatch(pattern, platform::Utf8ToUtf16(entry->d_name))) {
            matches.push_back(entry->d_name);
        }
    }
    closedir(dir);
    DWORD first = 0;
    for (const std::string& match : matches) {
        std::string full = (folder == "/" ? "" : folder) + "/" + match;
        struct stat st;
        // lstat again: a link to a folder does not count as a folder, so it is deleted even with
        // filesOnly.
        if (filesOnly && lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        DWORD err = DeleteTree(full);
        if (err && !first) first = err;
    }
    // Stays 0 when nothing matched, so a wildcard without matches counts as success.
    return first;
}

// Works through the whole list even after a failure and returns the first error as the function
// result, not through the last error. The aborted flag is optional and is only ever set to FALSE.
int DeleteItems(const std::vector<std::wstring>& items, FILEOP_FLAGS flags, BOOL* aborted) {
    if (aborted) *aborted = FALSE;
    if (items.empty()) return ERROR_INVALID_PARAMETER;
    DWORD first = 0;
    for (const std::wstring& item : items) {
        DWORD err = DeleteItem(item, (flags & FOF_FILESONLY) != 0);
        if (err && !first) first = err;
    }
    return static_cast<int>(first);
}

}  // namespace

HRESULT SHGetFolderPathW(HWND__*, int csidl, HANDLE, DWORD, LPWSTR path) {
    if (!path) return E_INVALIDARG;
    // Emptied first, so a failed call leaves an empty string.
    path[0] = 0;
    std::string utf8;
    HRESULT hr = FolderPath(csidl, (csidl & CSIDL_FLAG_CREATE) != 0, &utf8);
    if (FAILED(hr)) return hr;
    std::wstring wide = platform::Utf8ToUtf16(utf8);
    // The buffer is taken to hold MAX_PATH units, so the text may have at most MAX_PATH - 1 before
    // its NUL.
    if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::wmemcpy(path, wide.c_str(), wide.size() + 1);
    return S_OK;
}

HRESULT SHGetFolderPathA(HWND__* owner, int csidl, HANDLE token, DWORD flags, LPSTR path) {
    if (!path) return E_INVALIDARG;
    path[0] = 0;
    wchar_t wide[MAX_PATH];
    HRESULT hr = SHGetFolderPathW(owner, csidl, token, flags, wide);
    if (FAILED(hr)) return hr;
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, path, MAX_PATH, nullptr, nullptr) <= 0) {
        path[0] = 0;
        return E_FAIL;
    }
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND__* owner, LPWSTR path, int csidl, BOOL create) {
    // The create request travels as a flag bit inside csidl, where SHGetFolderPathW looks for it.
    return SUCCEEDED(
               SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT, path))
               ? TRUE
               : FALSE;
}

BOOL PathFileExistsW(LPCWSTR path) {
    if (!path || !*path) return FALSE;
    struct stat st;
    // stat follows links, so a link whose target is missing counts as absent; folders count as
    // existing.
    return stat(platform::OsPath(path).c_str(), &st) == 0 ? TRUE : FALSE;
}

BOOL PathFileExistsA(LPCSTR path) {
    if (!path || !*path) return FALSE;
    return PathFileExistsW(platform::AnsiPathToWide(path).c_str());
}

int SHFileOperationW(LPSHFILEOPSTRUCTW operation) {
    if (!operation) return ERROR_INVALID_PARAMETER;
    if (operation->wFunc != FO_DELETE) return ERROR_NOT_SUPPORTED;
    return DeleteItems(SplitList(operation->pFrom), operation->fFlags, &operation->fAnyOperationsAborted);
}

int SHFileOperationA(LPSHFILEOPSTRUCTA operation) {
    if (!operation) return ERROR_INVALID_PARAMETER;
    if (operation->wFunc != FO_DELETE) return ERROR_NOT_SUPPORTED;
    std::vector<std::wstring> items;
    // The list is split while still narrow, because AnsiPathToWide takes one NUL-terminated string
    // and would stop at the first item.
    for (const std::string& item : SplitList(operation->pFrom)) items.push_back(platform::AnsiPathToWide(item.c_str()));
    return DeleteItems(items, operation->fFlags, &operation->fAnyOperationsAborted);
}

namespace {

// A malloc-based allocator that lives as long as the process. Its reference counts are fixed
// numbers, so a caller's Release never destroys it.
class ShellMalloc : public IMalloc {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        if (object) *object = nullptr;
        return static_cast<HRESULT>(0x80004002L);  // E_NOINTERFACE
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // A request for 0 bytes becomes 1, because malloc(0) may return null, which would look like
    // running out of memory.
    void* Alloc(SIZE_T size) override { return std::malloc(size ? size : 1); }
    void* Realloc(void* block, SIZE_T size) override { return std::realloc(block, size); }
    void Free(void* block) override { std::free(block); }
    SIZE_T GetSize(void*) override { return static_cast<SIZE_T>(-1); }
    int DidAlloc(void*) override { return -1; }
    void HeapMinimize() override {}
};

ShellMalloc& Allocator() {
    // Deliberately never deleted: blocks can still be released while static objects are being
    // destroyed at exit.
    static ShellMalloc* allocator = new ShellMalloc;
    return *allocator;
}

}  // namespace

HRESULT SHGetSpecialFolderLocation(HWND__*, int csidl, LPITEMIDLIST* idList) {
    if (!idList) return E_INVALIDARG;
    *idList = nullptr;
    std::string utf8;
    HRESULT hr = FolderPath(csidl, false, &utf8);
    if (FAILED(hr)) return hr;
    // One item holding the UTF-16 path and its NUL, then the terminating zero-length item.
    std::wstring wide = platform::Utf8ToUtf16(utf8);
    const size_t pathBytes = (wide.size() + 1) * sizeof(wchar_t);
    // The item's length includes its own length field. With two-byte units, "/a" and its NUL take
    // 6 bytes, so the item is 8 bytes and the block 10 with the terminator.
    const size_t itemBytes = sizeof(USHORT) + pathBytes;
    // The length field has only 16 bits; a longer item would be stored with a truncated length.
    if (itemBytes > 0xFFFF) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    auto* block = static_cast<BYTE*>(Allocator().Alloc(itemBytes + sizeof(USHORT)));
    if (!block) return static_cast<HRESULT>(0x8007000EL);  // E_OUTOFMEMORY
    const USHORT cb = static_cast<USHORT>(itemBytes);
    const USHORT end = 0;
    std::memcpy(block, &cb, sizeof(cb));
    std::memcpy(block + sizeof(USHORT), wide.c_str(), pathBytes);
    std::memcpy(block + itemBytes, &end, sizeof(end));
    *idList = reinterpret_cast<LPITEMIDLIST>(block);
    return S_OK;
}

// Reads back the layout written by SHGetSpecialFolderLocation, and only the list's first item.
// path must have room for MAX_PATH units.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST idList, LPWSTR path) {
    if (!idList || !path) return FALSE;
    path[0] = 0;
    const BYTE* block = reinterpret_cast<const BYTE*>(idList);
    USHORT cb = 0;
    std::memcpy(&cb, block, sizeof(cb));
    // An item no longer than its length field holds no path; this also covers the empty list,
    // whose first length is 0.
    if (cb <= sizeof(USHORT)) return FALSE;
    const size_t units = (cb - sizeof(USHORT)) / sizeof(wchar_t);
    if (units == 0 || units > MAX_PATH) return FALSE;
    std::memcpy(path, block + sizeof(USHORT), units * sizeof(wchar_t));
    // Forces termination even if the item's last unit is not a NUL. For an item of 8 bytes with
    // two-byte units, units is 3 and path[2] is set.
    path[units - 1] = 0;
    return TRUE;
}

HRESULT SHGetMalloc(IMalloc** allocator) {
    if (!allocator) return E_INVALIDARG;
    *allocator = &Allocator();
    return S_OK;
}

// Must use the same allocator that made the block. A null list is accepted, since free ignores
// null.
void ILFree(LPITEMIDLIST idList) { Allocator().Free(idList); }
