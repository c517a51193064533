/*
 * Lists one folder against a wildcard pattern and hands out the matches one at a time through a
 * search handle. The FindFirstFile functions go through Start, where Collect reads, filters, stats
 * and sorts the folder into a FindObject; Start copies out the first entry and enters the object
 * in the handle table. The FindNextFile functions then only step through that stored list, so
 * later changes in the folder do not show. Matching and sorting share one case fold, FoldNameChar.
 * Names stay wide in the object and are converted as each record is filled.
 */
#include "platform/files/find.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"
#include "platform/files/files_internal.h"

namespace platform {

// Maps one code unit at a time, so a fold never changes a name's length. Characters outside the
// listed ranges come back as they are and compare exactly.
wchar_t FoldNameChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
    // 0xF7 is the division sign, which has no upper case but lies among the letters.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 0x20);
    if (c == 0xFF) return 0x0178;
    if (c >= 0x03B1 && c <= 0x03C9 && c != 0x03C2) return static_cast<wchar_t>(c - 0x20);
    // Final sigma folds to the same capital as the ordinary one: 0x03C3 - 0x20 is also 0x03A3.
    if (c == 0x03C2) return 0x03A3;
    if (c >= 0x0430 && c <= 0x044F) return static_cast<wchar_t>(c - 0x20);
    // This block lies 0x50 above its capitals, not 0x20: 0x0451 becomes 0x0401.
    if (c >= 0x0450 && c <= 0x045F) return static_cast<wchar_t>(c - 0x50);
    return c;
}

int CompareNames(const std::wstring& a, const std::wstring& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = FoldNameChar(a[i]);
        wchar_t y = FoldNameChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Reached only when the names differ at most in case. The raw comparison gives such names a
    // fixed order and returns 0 only for identical ones.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

namespace {

// Matches without recursion by remembering only the latest "*". For "a*b" on "acbb" the star first
// takes nothing, then grows by one character at each mismatch until the final "b" meets the end of
// the name.
bool GlobMatch(const wchar_t* pattern, const wchar_t* name) {
    const wchar_t* starPattern = nullptr;
    const wchar_t* starName = nullptr;
    while (*name) {
        // The star is tested before the literal comparison, since a file name may itself contain
        // "*".
        if (*pattern == L'*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern && (*pattern == L'?' || FoldNameChar(*pattern) == FoldNameChar(*name))) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            // Mismatch after a star: let the star take one more character and retry the pattern
            // from just behind it.
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    // The name is used up, so only trailing stars, skipped above, may remain in the pattern.
    return *pattern == 0;
}

}  // namespace

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
    if (pattern == L"*" || pattern == L"*.*") return true;
    if (GlobMatch(pattern.c_str(), name.c_str())) return true;
    // A name without a dot gets a second try with the pattern's ".*" or final "." cut off:
    // "read*.*" matches "README" through "read*".
    const bool noExtension = name.find(L'.') == std::wstring::npos;
    if (noExtension && pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, L".*") == 0) {
        return GlobMatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
    }
    if (noExtension && pattern.size() >= 1 && pattern.back() == L'.') {
        return GlobMatch(pattern.substr(0, pattern.size() - 1).c_str(), name.c_str());
    }
    return false;
}

namespace {

struct FoundEntry {
    std::wstring name;
    DWORD attributes;
    FILETIME created, accessed, written;
    uint64_t size;
};

// The state behind a search handle. entries is filled before the handle exists and keeps its
// order; next is the index of the entry to return next, and mutex guards it between threads.
struct FindObject : HandleObject {
    std::mutex mutex;
    std::vector<FoundEntry> entries;
    size_t next = 0;
};

bool HasWildcard(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

// The status of the entry name of the folder open as dir (the link's own when it leads nowhere).
bool StatEntry(int dir, const char* name, FoundEntry* entry) {
    struct stat st;
    // Links are followed first, so a link to a folder is reported as a folder.
    if (::fstatat(dir, name, &st, 0) != 0 && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    entry->attributes = AttributesFromMode(st.st_mode);
    // Only whole seconds are compared; within the same second the modification time is taken.
    const struct timespec& created = (st.st_ctim.tv_sec < st.st_mtim.tv_sec) ? st.st_ctim : st.st_mtim;
    entry->created = FileTimeFromUnix(created.tv_sec, created.tv_nsec);
    entry->accessed = FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    entry->written = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    entry->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

// Sorts the entries by name as CompareNames orders them, each name folded once.
void SortByName(std::vector<FoundEntry>& entries) {
    std::vector<std::pair<std::wstring, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        std::wstring folded = entries[i].name;
        for (wchar_t& c : folded) c = FoldNameChar(c);
        keys.emplace_back(std::move(folded), i);
    }
    // The comparison reads names from entries through the stored index, so entries may only be
    // moved out after the sort has finished.
    std::sort(keys.begin(), keys.end(), [&entries](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return entries[a.second].name < entries[b.second].name;
    });
    std::vector<FoundEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    entries.swap(sorted);
}

// The sorted matches of a pattern; false with the Win32 error when the search cannot start.
bool Collect(LPCWSTR fileName, std::vector<FoundEntry>* out, DWORD* error) {
    if (!fileName || !*fileName) {
        *error = fileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER;
        return false;
    }
    std::wstring pattern(fileName);
    for (wchar_t& c : pattern) {
        if (c == L'\\') c = L'/';
    }
    // The folder keeps its trailing slash, so "/x*" searches "/" and not the current folder.
    size_t slash = pattern.find_last_of(L'/');
    std::wstring folder = slash == std::wstring::npos ? std::wstring() : pattern.substr(0, slash + 1);
    std::wstring last = slash == std::wstring::npos ? pattern : pattern.substr(slash + 1);
    // Wildcards are refused here but allowed in the last element, which is the pattern.
    for (wchar_t c : folder) {
        if (c < 0x20 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|') {
            *error = ERROR_INVALID_NAME;
            return false;
        }
    }
    for (wchar_t c : last) {
        if (c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|') {
            *error = ERROR_INVALID_NAME;
            return false;
        }
    }
    std::string osFolder = folder.empty() ? std::string(".") : OsPath(folder);
    const bool root = !osFolder.empty() && osFolder.find_first_not_of('/') == std::string::npos;

    // The folder is opened before the empty last element is checked, so "missing\" reports the
    // missing folder and "existing\" reports that no file was found.
    files_detail::ScopedDir dir(::opendir(osFolder.c_str()));
    if (!dir) {
        int err = errno;
        *error = (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(err);
        return false;
    }
    if (last.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    std::vector<FoundEntry> entries;
    while (dirent* item = ::readdir(dir.Get())) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
        FoundEntry entry;
        entry.name = Utf8ToUtf16(item->d_name);
        if (!WildcardMatch(last, entry.name)) continue;
        // An entry that cannot be examined, for example because it was deleted meanwhile, is left
        // out without failing the search.
        if (!StatEntry(::dirfd(dir.Get()), item->d_name, &entry)) continue;
        entries.push_back(std::move(entry));
    }
    SortByName(entries);
    std::vector<FoundEntry> dots;
    // The dot entries are added only for a wildcard search, and after sorting: a name such as "-a"
    // would otherwise come before ".".
    if (!root && HasWildcard(last)) {
        for (const char* dot : {".", ".."}) {
            FoundEntry entry;
            entry.name = Utf8ToUtf16(dot);
            if (WildcardMatch(last, entry.name) && StatEntry(::dirfd(dir.Get()), dot, &entry)) dots.push_back(entry);
        }
    }
    // StatEntry works relative to this folder's descriptor, so the stream must stay open up to
    // here.
    dir.Reset();
    entries.insert(entries.begin(), dots.begin(), dots.end());
    if (entries.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    *out = std::move(entries);
    return true;
}

// Clearing the record first leaves the reserved fields and the alternate name empty. Names longer
// than MAX_PATH - 1 units are cut to leave room for the NUL.
void FillWide(const FoundEntry& entry, LPWIN32_FIND_DATAW data) {
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = entry.attributes;
    data->ftCreationTime = entry.created;
    data->ftLastAccessTime = entry.accessed;
    data->ftLastWriteTime = entry.written;
    // A size of 0x140000000 bytes is split into high 1 and low 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(entry.size & 0xFFFFFFFFu);
    size_t n = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
    std::wmemcpy(data->cFileName, entry.name.c_str(), n);
    data->cFileName[n] = 0;
}

void FillAnsi(const FoundEntry& entry, LPWIN32_FIND_DATAA data) {
    WIN32_FIND_DATAW wide;
    FillWide(entry, &wide);
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = wide.dwFileAttributes;
    data->ftCreationTime = wide.ftCreationTime;
    data->ftLastAccessTime = wide.ftLastAccessTime;
    data->ftLastWriteTime = wide.ftLastWriteTime;
    data->nFileSizeHigh = wide.nFileSizeHigh;
    data->nFileSizeLow = wide.nFileSizeLow;
    if (WideCharToMultiByte(CP_ACP, 0, wide.cFileName, -1, data->cFileName, MAX_PATH, nullptr, nullptr) <= 0) {
        data->cFileName[0] = 0;
    }
}

template <class Data, class Fill>
HANDLE Start(LPCWSTR fileName, Data* data, Fill fill) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FindObject>();
    DWORD error = 0;
    if (!Collect(fileName, &object->entries, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Collect succeeds only with at least one entry, so index 0 exists. No lock is needed because
    // no other thread can reach the object before InsertHandle.
    fill(object->entries[0], data);
    object->next = 1;
    return InsertHandle(object);
}

template <class Data, class Fill>
BOOL Next(HANDLE findFile, Data* data, Fill fill) {
    // The shared pointer keeps the object alive for this call even if another thread closes the
    // handle.
    auto object = LookupHandleAs<FindObject>(findFile);
    if (!object) return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(object->mutex);
    // next stays at the end, so further calls keep failing this way and leave the caller's record
    // untouched.
    if (object->next >= object->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fill(object->entries[object->next++], data);
    return TRUE;
}

}  // namespace
}  // namespace platform

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
    return platform::Start(fileName, findFileData, platform::FillWide);
}

HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findFileData) {
    // AnsiPathToWide turns NULL into "", which Collect would report as ERROR_PATH_NOT_FOUND
    // instead.
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return platform::Start(platform::AnsiPathToWide(fileName).c_str(), findFileData, platform::FillAnsi);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
    return platform::Next(findFile, findFileData, platform::FillWide);
}

BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findFileData) {
    return platform::Next(findFile, findFileData, platform::FillAnsi);
}

BOOL FindClose(HANDLE findFile) {
    // The type is checked before removal, so a handle of another kind is not closed by mistake.
    if (!platform::LookupHandleAs<platform::FindObject>(findFile)) return FALSE;
    return platform::RemoveHandle(findFile) ? TRUE : FALSE;
}
