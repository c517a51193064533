/*
 * Opens files and folders as Win32 handles on top of POSIX descriptors and enforces share modes
 * through one table per process. CreateFileW turns the name into an OS path; OpenFile checks the
 * request, opens or creates the file, and compares it with the entries of the same device and
 * inode before it registers a FileObject. The table's mutex is held from the first look at the
 * file to the registration, and closing the object takes its entry out again. The path operations
 * share the helpers here for path checks, error mapping, attributes, times and folder flushes.
 */
#include "platform/files/files.h"

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/dcheck.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"
#include "platform/files/files_internal.h"

namespace platform {
namespace files_detail {
namespace {

// The test runs both ways: each side's access must be covered by the other's share mode. If one
// handle reads and shares FILE_SHARE_READ, a second that wants to write conflicts, even if it
// shares everything itself.
bool Conflicts(const ShareEntry& a, const ShareEntry& b) {
    // An open without read, write or delete access, such as one for attributes alone, conflicts
    // with nothing.
    if (a.access == 0 || b.access == 0) return false;
    auto denied = [](const ShareEntry& user, const ShareEntry& holder) {
        return ((user.access & kReadBit) && !(holder.share & FILE_SHARE_READ)) ||
               ((user.access & kWriteBit) && !(holder.share & FILE_SHARE_WRITE)) ||
               ((user.access & kDeleteBit) && !(holder.share & FILE_SHARE_DELETE));
    };
    return denied(a, b) || denied(b, a);
}

}  // namespace

// Reduces Win32 rights to the three bits that share modes deal with. GENERIC_ALL sets all three;
// rights outside these lists set none, and the result may be 0.
DWORD DataAccess(DWORD access) {
    DWORD bits = 0;
    if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) bits |= kReadBit;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kWriteBit;
    if (access & (GENERIC_ALL | DELETE)) bits |= kDeleteBit;
    return bits;
}

// The key is device and inode, so hard links to one file are checked together. The caller holds
// the table's mutex.
bool ShareTable::Allows(const FileKey& key, const ShareEntry& wanted) const {
    auto range = open.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (Conflicts(*it->second, wanted)) return false;
    }
    return true;
}

// Entries are matched by address, because two handles on one file may have equal access and share
// modes. An entry that is not in the table is ignored.
void ShareTable::Remove(const FileKey& key, const ShareEntry* entry) {
    auto range = open.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == entry) {
            open.erase(it);
            return;
        }
    }
}

// The table is allocated once and not destroyed, so file objects closed during static destruction
// still find it and its mutex.
ShareTable& Shares() {
    static ShareTable* table = new ShareTable;
    return *table;
}

// Takes over the descriptor but does not enter the table; RegisterIn does that once the share
// check has passed.
FileObject::FileObject(int fd, FileKey key, DWORD access, DWORD share, bool appendOnly, bool directory)
    : fd_(fd), key_(key), appendOnly_(appendOnly), directory_(directory) {
    entry_.access = access;
    entry_.share = share;
}

FileObject::~FileObject() { Close(); }

void FileObject::OnClose() { Close(); }

// The table keeps a pointer to entry_, so the object must stay at its address until Close removes
// it. The caller holds the table's mutex.
void FileObject::RegisterIn(ShareTable& table) {
    table.open.emplace(key_, &entry_);
    registered_ = true;
}

// Runs from OnClose and again from the destructor. The second run finds registered_ false and fd_
// empty, so the file is closed and a delete-on-close path unlinked once. The table's mutex is
// released before the object's own is taken, so the two are not nested here.
void FileObject::Close() {
    {
        ShareTable& table = Shares();
        std::lock_guard<std::mutex> lock(table.mutex);
        if (registered_) table.Remove(key_, &entry_);
        registered_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_) {
        fd_.Reset();
        if (!deletePath_.empty()) ::unlink(deletePath_.c_str());
    }
}

// The returned shared_ptr keeps the object alive while the caller uses it, even if the handle is
// closed meanwhile.
std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

// Returns false so that a caller can set the error and leave in one statement; the value also
// serves as FALSE where BOOL is returned.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

MoveResult NotMoved(DWORD error) {
    SetLastError(error);
    return MoveResult::kNotMoved;
}

// Works on the text alone, without looking at the disk. For "/a//b/" the end slash is dropped, the
// last slash is at index 3, the last other character before it at 1, and the result is "/a". "b"
// gives "." and "/b" gives "/".
std::string ParentOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // Separators doubled before the name count as one.
    const size_t end = trimmed.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : trimmed.substr(0, end + 1);
}

// stat follows links, so a link to a folder counts as a parent. The call may change errno, which
// callers must have read before.
bool ParentExists(const std::string& path) {
    struct stat st;
    return ::stat(ParentOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::mutex g_flushFaultMutex;
std::function<int(const std::string&)> g_flushFault;

// The errno the test hook fails a flush of folder with; 0 when it lets the flush run.
int InjectedFlushFault(const std::string& folder) {
    // The hook runs with this mutex held, so it must not flush a folder or set the hook itself:
    // that would wait for the same mutex.
    std::lock_guard<std::mutex> lock(g_flushFaultMutex);
    return g_flushFault ? g_flushFault(folder) : 0;
}

}  // namespace

// Flushing the folder puts its entries, such as a renamed file's new name, on disk. On failure
// errno tells why, and an injected fault sets it just as a real one does.
bool SyncFolder(const std::string& folder) {
    if (const int fault = InjectedFlushFault(folder)) {
        errno = fault;
        return false;
    }
    const ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.Get()) == 0;
}

// The owner's write bit alone decides: 0464 is read-only although the group may write. Folders do
// not count as read-only.
bool ReadOnlyFile(const struct stat& st) { return !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR); }

// The wanted entry shares everything, so the outcome rests on the holders: one with data access
// that did not share FILE_SHARE_DELETE blocks the delete or move.
bool DeleteAllowed(ShareTable& table, const struct stat& st) {
    ShareEntry wanted{kDeleteBit, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
    return table.Allows(FileKey(st.st_dev, st.st_ino), wanted);
}

namespace {

// What a CreateFileW call asks for.
struct OpenRequest {
    DWORD access = 0;  // kReadBit | kWriteBit | kDeleteBit
    DWORD shareMode = 0;
    DWORD disposition = 0;
    DWORD flags = 0;  // flags and attributes
    bool wantsRead = false;
    bool wantsWrite = false;
    bool appendOnly = false;
};

// The descriptor an open got, and what the open does to the file.
struct OpenedFile {
    ScopedFd file;
    bool created = false;
    // Carried out by InsertOpened after the share check. O_TRUNC at the open would wipe the
    // contents even when the open is then refused.
    bool truncate = false;
    bool directory = false;
};

HANDLE FailOpen(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// The request of CreateFileW's arguments: 0, or the Win32 error that refuses them.
DWORD CheckRequest(DWORD desiredAccess, DWORD shareMode, DWORD disposition, DWORD flags, OpenRequest& request) {
    if ((shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0 || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING) {
        return ERROR_INVALID_PARAMETER;
    }
    if (flags & FILE_FLAG_OVERLAPPED) return ERROR_NOT_SUPPORTED;
    request.access = DataAccess(desiredAccess);
    request.shareMode = shareMode;
    request.disposition = disposition;
    request.flags = flags;
    request.wantsRead = (request.access & kReadBit) != 0;
    request.wantsWrite = (request.access & kWriteBit) != 0;
    // Truncating an existing file requires write access from the caller; CREATE_ALWAYS has no such
    // condition.
    if (disposition == TRUNCATE_EXISTING && !request.wantsWrite) return ERROR_INVALID_PARAMETER;
    // FILE_APPEND_DATA counts as append-only when no wider write right comes with it; together
    // with FILE_WRITE_DATA it is ordinary writing.
    request.appendOnly =
        (desiredAccess & FILE_APPEND_DATA) && !(desiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL));
    return 0;
}

// Opens the file or folder that exists at os (st its status). 0 or the Win32 error; a failed
// open leaves opened.file empty with errno set.
DWORD OpenExisting(const std::string& os, const struct stat& st, const OpenRequest& request, OpenedFile& opened) {
    if (request.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    if (S_ISDIR(st.st_mode)) {
        // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, without write access, and with a
        // disposition that keeps what exists.
        if (!(request.flags & FILE_FLAG_BACKUP_SEMANTICS) || request.wantsWrite ||
            (request.disposition != OPEN_EXISTING && request.disposition != OPEN_ALWAYS)) {
            return ERROR_ACCESS_DENIED;
        }
        opened.directory = true;
        opened.file.Reset(::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return 0;
    }
    // The mode bits are checked here because the open call of a privileged process passes over
    // them.
    if ((request.wantsWrite || request.disposition == CREATE_ALWAYS) && ReadOnlyFile(st)) return ERROR_ACCESS_DENIED;
    int mode = request.wantsWrite ? (request.wantsRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    // ftruncate needs a writable descriptor, so CREATE_ALWAYS gets one even if the caller asked
    // for no write access.
    if (!request.wantsWrite && request.disposition == CREATE_ALWAYS) mode = O_RDWR;
    opened.file.Reset(::open(os.c_str(), mode | O_CLOEXEC));
    opened.truncate = request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING;
    return 0;
}

// Creates the missing file at os. 0 or the Win32 error; a failed open leaves opened.file empty
// with errno set.
DWORD CreateMissing(const std::string& os, const OpenRequest& request, OpenedFile& opened) {
    if (request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING) {
        return PathError(ENOENT, os);
    }
    const int mode = request.wantsRead && request.wantsWrite ? O_RDWR : (request.wantsWrite ? O_WRONLY : O_RDWR);
    // O_EXCL makes the create fail with EEXIST if the name has been taken since the lookup or is a
    // dangling link, rather than open what is there.
    opened.file.Reset(::open(os.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    opened.created = opened.file.IsValid();
    return 0;
}

// Checks the opened file against the share modes of the open handles, truncates it as asked and
// enters it in the share and handle tables. The caller holds table.mutex.
HANDLE InsertOpened(ShareTable& table, const std::string& os, const OpenRequest& request, OpenedFile& opened,
                    bool existed) {
    struct stat st;
    // The key comes from the descriptor, not the path, so it belongs to the file that was really
    // opened even if the name has changed hands.
    if (::fstat(opened.file.Get(), &st) != 0) return FailOpen(Win32ErrorFromErrno(errno));
    const FileKey key(st.st_dev, st.st_ino);
    // CREATE_ALWAYS without write access still replaces the contents, so it needs the right to.
    ShareEntry wanted{request.access | (opened.truncate ? kWriteBit : 0), request.shareMode};
    if (!table.Allows(key, wanted)) return FailOpen(ERROR_SHARING_VIOLATION);
    if (opened.truncate && ::ftruncate(opened.file.Get(), 0) != 0) return FailOpen(Win32ErrorFromErrno(errno));
    // Permissions are checked at open time, so this handle can still write to the file it has just
    // made read-only.
    if (opened.created && (request.flags & FILE_ATTRIBUTE_READONLY)) ::fchmod(opened.file.Get(), 0444);

    // The object owns the descriptor from here on. It records the access the caller asked for,
    // without the write bit added for the truncation.
    auto object = std::make_shared<FileObject>(opened.file.Release(), key, request.access, request.shareMode,
                                               request.appendOnly, opened.directory);
    if (request.flags & FILE_FLAG_DELETE_ON_CLOSE) object->SetDeleteOnClose(os);
    object->RegisterIn(table);
    HANDLE handle = InsertHandle(object);
    const bool reportExisting = existed && (request.disposition == CREATE_ALWAYS || request.disposition == OPEN_ALWAYS);
    // A successful open sets the last error too: with CREATE_ALWAYS and OPEN_ALWAYS the caller
    // learns from ERROR_ALREADY_EXISTS that the file was there before.
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenFile(const std::string& os, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                DWORD flagsAndAttributes) {
    OpenRequest request;
    if (DWORD error = CheckRequest(desiredAccess, shareMode, disposition, flagsAndAttributes, request)) {
        return FailOpen(error);
    }
    ShareTable& table = Shares();
    // Held until the new entry is registered, so two opens in this process cannot both pass the
    // share check before either is listed.
    std::lock_guard<std::mutex> lock(table.mutex);
    struct stat st;
    bool exists = false;
    // An exclusive create needs no look first: it fails on whatever stands at the name.
    if (request.disposition != CREATE_NEW) {
        exists = ::stat(os.c_str(), &st) == 0;
        // Only ENOENT leads on to creating the file; other failures, such as a denied search in a
        // folder, end the open.
        if (!exists && errno != ENOENT) return FailOpen(PathError(errno, os));
    }
    OpenedFile opened;
    if (DWORD error = exists ? OpenExisting(os, st, request, opened) : CreateMissing(os, request, opened)) {
        return FailOpen(error);
    }
    // errno is still that of the failed open, as the helpers make no further system call after it.
    if (!opened.file) return FailOpen(errno == EEXIST ? ERROR_FILE_EXISTS : PathError(errno, os));
    return InsertOpened(table, os, request, opened, exists);
}

// Refuses control characters, wildcards and the quote, angle and pipe characters; separators and
// the colon pass.
bool IsPathChar(wchar_t c) {
    return !(c < 0x20 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|');
}

}  // namespace
}  // namespace files_detail

using files_detail::IsPathChar;
using files_detail::ParentExists;

// The length of -1 makes the first call count the terminator, where the final string stops. Null,
// empty or unconvertible input gives an empty string, which FileOsPath refuses.
std::wstring AnsiPathToWide(const char* path) {
    if (!path || !*path) return std::wstring();
    int needed = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::vector<wchar_t> buf(static_cast<size_t>(needed));
    MultiByteToWideChar(CP_ACP, 0, path, -1, buf.data(), needed);
    return std::wstring(buf.data());
}

// Null, empty and ill-formed names get different errors. osPath is written on success only, error
// on failure only.
bool FileOsPath(LPCWSTR path, std::string* osPath, DWORD* error) {
    ORVO_DCHECK(osPath != nullptr && error != nullptr);
    if (!path) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!*path) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    for (const wchar_t* p = path; *p; ++p) {
        if (!IsPathChar(*p)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
    }
    *osPath = OsPath(path);
    return true;
}

// Win32 tells a missing file from a missing folder, while ENOENT covers both, so the parent is
// looked up.
DWORD PathError(int err, const std::string& osPath) {
    if (err == ENOENT) return ParentExists(osPath) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return Win32ErrorFromErrno(err);
}

DWORD AttributesFromMode(unsigned mode) {
    if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (!(mode & S_IWUSR)) return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

// 100-ns intervals between 1601-01-01 and 1970-01-01.
static const int64_t kEpochDelta = 116444736000000000LL;

// One second and 250 ns after 1970 gives 116444736010000002: 10000000 for the second, 2 for the
// nanoseconds, and the rest below 100 ns is dropped. Times before 1601 become 0.
FILETIME FileTimeFromUnix(int64_t seconds, long nanoseconds) {
    int64_t value = seconds * 10000000LL + nanoseconds / 100 + kEpochDelta;
    if (value < 0) value = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
    return ft;
}

void UnixFromFileTime(const FILETIME& time, int64_t* seconds, long* nanoseconds) {
    ORVO_DCHECK(seconds != nullptr && nanoseconds != nullptr);
    int64_t value = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    value -= kEpochDelta;
    int64_t sec = value / 10000000LL;
    int64_t rest = value % 10000000LL;
    // Division rounds toward zero, so times before 1970 need a correction. One interval before
    // 1970 gives sec 0 and rest -1, which become -1 and 9999999, or 999999900 ns.
    if (rest < 0) {
        rest += 10000000LL;
        --sec;
    }
    *seconds = sec;
    *nanoseconds = static_cast<long>(rest * 100);
}

// An empty function removes the hook, and flushes reach the disk again.
void SetFolderFlushFaultForTesting(std::function<int(const std::string& osFolder)> fault) {
    std::lock_guard<std::mutex> lock(files_detail::g_flushFaultMutex);
    files_detail::g_flushFault = std::move(fault);
}

}  // namespace platform

// The security attributes are ignored. Failure gives INVALID_HANDLE_VALUE, not null, with the
// reason in the last error.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, _SECURITY_ATTRIBUTES*,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    ORVO_DCHECK(templateFile == nullptr);  // templates are not supported
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(fileName, &os, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return platform::files_detail::OpenFile(os, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, _SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(platform::AnsiPathToWide(fileName).c_str(), desiredAccess, shareMode, securityAttributes,
                       creationDisposition, flagsAndAttributes, templateFile);
}
