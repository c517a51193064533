#include "platform/files/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"

namespace platform {
namespace {

const DWORD kReadBit = 1;
const DWORD kWriteBit = 2;
const DWORD kDeleteBit = 4;

// The data access of a desired access mask, as the sharing check sees it.
DWORD DataAccess(DWORD access) {
    DWORD bits = 0;
    if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) bits |= kReadBit;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kWriteBit;
    if (access & (GENERIC_ALL | DELETE)) bits |= kDeleteBit;
    return bits;
}

struct ShareEntry {
    DWORD access;  // kReadBit | kWriteBit | kDeleteBit
    DWORD share;   // FILE_SHARE_*
};

bool Conflicts(const ShareEntry& a, const ShareEntry& b) {
    if (a.access == 0 || b.access == 0) return false;
    auto denied = [](const ShareEntry& user, const ShareEntry& holder) {
        return ((user.access & kReadBit) && !(holder.share & FILE_SHARE_READ)) ||
               ((user.access & kWriteBit) && !(holder.share & FILE_SHARE_WRITE)) ||
               ((user.access & kDeleteBit) && !(holder.share & FILE_SHARE_DELETE));
    };
    return denied(a, b) || denied(b, a);
}

typedef std::pair<dev_t, ino_t> FileKey;

// The open handles of the process by file, for the sharing check.
struct ShareTable {
    std::mutex mutex;
    std::multimap<FileKey, const ShareEntry*> open;

    bool Allows(const FileKey& key, const ShareEntry& wanted) const {
        auto range = open.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            if (Conflicts(*it->second, wanted)) return false;
        }
        return true;
    }
    void Remove(const FileKey& key, const ShareEntry* entry) {
        auto range = open.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == entry) {
                open.erase(it);
                return;
            }
        }
    }
};

ShareTable& Shares() {
    static ShareTable* table = new ShareTable;
    return *table;
}

class FileObject : public HandleObject {
public:
    FileObject(int fd, FileKey key, DWORD access, DWORD share, bool appendOnly, bool directory)
        : fd_(fd), key_(key), appendOnly_(appendOnly), directory_(directory) {
        entry_.access = access;
        entry_.share = share;
    }
    ~FileObject() override { Close(); }

    void OnClose() override { Close(); }

    const ShareEntry* entry() const { return &entry_; }
    FileKey key() const { return key_; }
    void SetDeleteOnClose(const std::string& path) { deletePath_ = path; }

    std::mutex mutex;
    int fd() const { return fd_; }
    bool CanRead() const { return (entry_.access & kReadBit) != 0; }
    bool CanWrite() const { return (entry_.access & kWriteBit) != 0; }
    bool appendOnly() const { return appendOnly_; }
    bool directory() const { return directory_; }
    int64_t position = 0;

private:
    void Close() {
        {
            ShareTable& table = Shares();
            std::lock_guard<std::mutex> lock(table.mutex);
            if (registered_) table.Remove(key_, &entry_);
            registered_ = false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            if (!deletePath_.empty()) ::unlink(deletePath_.c_str());
        }
    }

    int fd_;
    FileKey key_;
    ShareEntry entry_;
    bool appendOnly_;
    bool directory_;
    std::string deletePath_;

public:
    bool registered_ = false;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

bool ParentExists(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadOnlyFile(const struct stat& st) { return !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR); }

// Checks that a delete-access operation on path may run now (under the share table lock).
bool DeleteAllowed(ShareTable& table, const struct stat& st) {
    ShareEntry wanted{kDeleteBit, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
    return table.Allows(FileKey(st.st_dev, st.st_ino), wanted);
}

HANDLE OpenFile(const std::string& os, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                DWORD flagsAndAttributes) {
    if ((shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0 || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = DataAccess(desiredAccess);
    const bool wantsRead = (access & kReadBit) != 0;
    const bool wantsWrite = (access & kWriteBit) != 0;
    if (disposition == TRUNCATE_EXISTING && !wantsWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool appendOnly =
        (desiredAccess & FILE_APPEND_DATA) && !(desiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL));

    ShareTable& table = Shares();
    std::lock_guard<std::mutex> lock(table.mutex);

    struct stat st;
    const bool exists = ::stat(os.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        SetLastError(PathError(errno, os));
        return INVALID_HANDLE_VALUE;
    }
    ScopedFd file;
    bool created = false;
    bool truncate = false;
    bool directory = false;
    if (exists) {
        if (disposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantsWrite ||
                (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            directory = true;
            file.Reset(::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else {
            if ((wantsWrite || disposition == CREATE_ALWAYS) && ReadOnlyFile(st)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            int mode = wantsWrite ? (wantsRead ? O_RDWR : O_WRONLY) : O_RDONLY;
            if (!wantsWrite && disposition == CREATE_ALWAYS) mode = O_RDWR;
            file.Reset(::open(os.c_str(), mode | O_CLOEXEC));
            truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        }
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            SetLastError(PathError(ENOENT, os));
            return INVALID_HANDLE_VALUE;
        }
        int mode = wantsRead && wantsWrite ? O_RDWR : (wantsWrite ? O_WRONLY : O_RDWR);
        file.Reset(::open(os.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        created = file.IsValid();
    }
    if (!file) {
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : PathError(errno, os));
        return INVALID_HANDLE_VALUE;
    }
    struct stat opened;
    if (::fstat(file.Get(), &opened) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    const FileKey key(opened.st_dev, opened.st_ino);
    // CREATE_ALWAYS without write access still replaces the contents, so it needs the right to.
    ShareEntry wanted{access | (truncate ? kWriteBit : 0), shareMode};
    if (!table.Allows(key, wanted)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    if (truncate && ::ftruncate(file.Get(), 0) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (created && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY)) ::fchmod(file.Get(), 0444);

    auto object = std::make_shared<FileObject>(file.Release(), key, access, shareMode, appendOnly, directory);
    if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) object->SetDeleteOnClose(os);
    table.open.emplace(key, object->entry());
    object->registered_ = true;
    HANDLE handle = InsertHandle(object);
    const bool reportExisting = exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

bool CopyRegularFile(const std::string& from, const std::string& to) {
    ScopedFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return Fail(PathError(errno, from));
    const int in = source.Get();
    struct stat st;
    ::fstat(in, &st);
    ScopedFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!target) return Fail(PathError(errno, to));
    const int out = target.Get();
    char buf[65536];
    bool ok = true;
    DWORD error = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = Win32ErrorFromErrno(errno);
            ok = false;
            break;
        }
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = Win32ErrorFromErrno(errno);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok) ::futimens(out, times);
    if (ok && !(st.st_mode & S_IWUSR)) ::fchmod(out, st.st_mode & 07555);
    source.Reset();
    target.Reset();
    if (!ok) {
        ::unlink(to.c_str());
        return Fail(error);
    }
    return true;
}

void SyncFolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.Get());
}

bool IsPathChar(wchar_t c) {
    return !(c < 0x20 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|');
}

}  // namespace

std::wstring AnsiPathToWide(const char* path) {
    if (!path || !*path) return std::wstring();
    int needed = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::vector<wchar_t> buf(static_cast<size_t>(needed));
    MultiByteToWideChar(CP_ACP, 0, path, -1, buf.data(), needed);
    return std::wstring(buf.data());
}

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
    if (rest < 0) {
        rest += 10000000LL;
        --sec;
    }
    *seconds = sec;
    *nanoseconds = static_cast<long>(rest * 100);
}

}  // namespace platform

using platform::Fail;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, _SECURITY_ATTRIBUTES*,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(fileName, &os, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return platform::OpenFile(os, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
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

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              _OVERLAPPED* overlapped) {
    // As on the original platform, the count may be left out only with an overlapped structure.
    ORVO_DCHECK(numberOfBytesRead != nullptr || overlapped != nullptr);
    if (numberOfBytesRead) *numberOfBytesRead = 0;
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    if (overlapped || (!buffer && numberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    if (!object->CanRead() || object->directory()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    DWORD total = 0;
    char* out = static_cast<char*>(buffer);
    while (total < numberOfBytesToRead) {
        ssize_t n = ::pread(object->fd(), out + total, numberOfBytesToRead - total, object->position);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (numberOfBytesRead) *numberOfBytesRead = total;
            return Fail(platform::Win32ErrorFromErrno(errno));
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
        object->position += n;
    }
    if (numberOfBytesRead) *numberOfBytesRead = total;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, LPDWORD numberOfBytesWritten,
               _OVERLAPPED* overlapped) {
    ORVO_DCHECK(numberOfBytesWritten != nullptr || overlapped != nullptr);
    if (numberOfBytesWritten) *numberOfBytesWritten = 0;
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    if (overlapped || (!buffer && numberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
    if (!object->CanWrite() || object->directory()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (object->appendOnly()) {
        struct stat st;
        if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
        object->position = st.st_size;
    }
    DWORD total = 0;
    const char* in = static_cast<const char*>(buffer);
    while (total < numberOfBytesToWrite) {
        ssize_t n = ::pwrite(object->fd(), in + total, numberOfBytesToWrite - total, object->position);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (numberOfBytesWritten) *numberOfBytesWritten = total;
            return Fail(platform::Win32ErrorFromErrno(errno));
        }
        total += static_cast<DWORD>(n);
        object->position += n;
    }
    if (numberOfBytesWritten) *numberOfBytesWritten = total;
    return TRUE;
}

namespace {

bool MovePointer(HANDLE file, int64_t distance, DWORD moveMethod, int64_t* newPosition) {
    ORVO_DCHECK(newPosition != nullptr);
    auto object = platform::LookupFile(file);
    if (!object) return false;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    int64_t base = 0;
    switch (moveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = object->position; break;
    case FILE_END: {
        struct stat st;
        if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
        base = st.st_size;
        break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    int64_t target = base + distance;
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    object->position = target;
    *newPosition = target;
    return true;
}

}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod) {
    int64_t distance =
        distanceToMoveHigh
            ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceToMoveHigh)) << 32) |
                                   static_cast<uint32_t>(distanceToMove))
            : static_cast<int64_t>(distanceToMove);
    if (!distanceToMoveHigh) {
        // The position must stay within 32 bits: check before moving.
        auto object = platform::LookupFile(file);
        if (!object) return INVALID_SET_FILE_POINTER;
        int64_t base = 0;
        {
            std::lock_guard<std::mutex> lock(object->mutex);
            if (moveMethod == FILE_CURRENT) base = object->position;
            if (moveMethod == FILE_END) {
                struct stat st;
                if (object->fd() >= 0 && ::fstat(object->fd(), &st) == 0) base = st.st_size;
            }
        }
        if (moveMethod <= FILE_END && base + distance > 0xFFFFFFFFLL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
    int64_t position = 0;
    if (!MovePointer(file, distance, moveMethod, &position)) return INVALID_SET_FILE_POINTER;
    if (distanceToMoveHigh) *distanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    DWORD low = static_cast<DWORD>(static_cast<uint64_t>(position) & 0xFFFFFFFFu);
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer, DWORD moveMethod) {
    int64_t position = 0;
    if (!MovePointer(file, distanceToMove.QuadPart, moveMethod, &position)) return FALSE;
    if (newFilePointer) newFilePointer->QuadPart = position;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (::ftruncate(object->fd(), object->position) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    if (!fileSize) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    fileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (fileSizeHigh) *fileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
    DWORD low = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) & 0xFFFFFFFFu);
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return low;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (::fsync(object->fd()) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    const struct timespec& created = (st.st_ctim.tv_sec < st.st_mtim.tv_sec) ? st.st_ctim : st.st_mtim;
    if (creationTime) *creationTime = platform::FileTimeFromUnix(created.tv_sec, created.tv_nsec);
    if (lastAccessTime) *lastAccessTime = platform::FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    if (lastWriteTime) *lastWriteTime = platform::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccessTime, const FILETIME* lastWriteTime) {
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    int64_t sec = 0;
    long nsec = 0;
    if (lastAccessTime) {
        platform::UnixFromFileTime(*lastAccessTime, &sec, &nsec);
        times[0].tv_sec = static_cast<time_t>(sec);
        times[0].tv_nsec = nsec;
    }
    if (lastWriteTime) {
        platform::UnixFromFileTime(*lastWriteTime, &sec, &nsec);
        times[1].tv_sec = static_cast<time_t>(sec);
        times[1].tv_nsec = nsec;
    }
    if (::futimens(object->fd(), times) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(fileName, &os, &error)) return Fail(error);
    platform::ShareTable& table = platform::Shares();
    std::lock_guard<std::mutex> lock(table.mutex);
    struct stat st;
    if (::lstat(os.c_str(), &st) != 0) return Fail(platform::PathError(errno, os));
    if (S_ISDIR(st.st_mode) || platform::ReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
    if (!platform::DeleteAllowed(table, st)) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(os.c_str()) != 0) return Fail(platform::PathError(errno, os));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
    return DeleteFileW(platform::AnsiPathToWide(fileName).c_str());
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
    std::string from, to;
    DWORD error = 0;
    if (!platform::FileOsPath(existingFileName, &from, &error)) return Fail(error);
    if (!platform::FileOsPath(newFileName, &to, &error)) return Fail(error);
    platform::ShareTable& table = platform::Shares();
    std::unique_lock<std::mutex> lock(table.mutex);
    struct stat source;
    if (::lstat(from.c_str(), &source) != 0) return Fail(platform::PathError(errno, from));
    if (!platform::DeleteAllowed(table, source)) return Fail(ERROR_SHARING_VIOLATION);
    struct stat target;
    const bool targetExists = ::lstat(to.c_str(), &target) == 0;
    const bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
    if (targetExists && !sameFile) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode) || platform::ReadOnlyFile(target)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (!platform::DeleteAllowed(table, target)) return Fail(ERROR_SHARING_VIOLATION);
    }
    int rc;
    if (targetExists && !sameFile) {
        rc = ::rename(from.c_str(), to.c_str());
    } else {
        rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                        sameFile ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)));
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0) {
        int err = errno;
        if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (err == EXDEV) {
            if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(source.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
            lock.unlock();
            if (!platform::CopyRegularFile(from, to)) return FALSE;
            ::unlink(from.c_str());
        } else if (err == ENOENT) {
            return Fail(platform::ParentExists(to) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        } else {
            return Fail(platform::Win32ErrorFromErrno(err));
        }
    }
    if (flags & MOVEFILE_WRITE_THROUGH) platform::SyncFolderOf(to);
    return TRUE;
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName) return Fail(ERROR_INVALID_PARAMETER);
    return MoveFileExW(platform::AnsiPathToWide(existingFileName).c_str(),
                       platform::AnsiPathToWide(newFileName).c_str(), flags);
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    platform::ScopedHandle source(CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) return FALSE;
    const HANDLE in = source.Get();
    std::string from, to;
    DWORD error = 0;
    platform::FileOsPath(existingFileName, &from, &error);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return Fail(platform::PathError(errno, from));
    platform::ScopedHandle target(CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr,
                                              failIfExists ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
    if (!target) return Fail(GetLastError());
    const HANDLE out = target.Get();
    platform::FileOsPath(newFileName, &to, &error);
    std::vector<char> buf(65536);
    BOOL ok = TRUE;
    DWORD failure = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            ok = FALSE;
            failure = GetLastError();
            break;
        }
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(out, buf.data(), got, &written, nullptr) || written != got) {
            ok = FALSE;
            failure = GetLastError();
            break;
        }
    }
    if (ok) {
        FILETIME access = platform::FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
        FILETIME write = platform::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        SetFileTime(out, nullptr, &access, &write);
    }
    target.Reset();
    source.Reset();
    if (!ok) {
        ::unlink(to.c_str());
        return Fail(failure);
    }
    if (!(st.st_mode & S_IWUSR)) ::chmod(to.c_str(), st.st_mode & 07555);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    if (!existingFileName || !newFileName) return Fail(ERROR_INVALID_PARAMETER);
    return CopyFileW(platform::AnsiPathToWide(existingFileName).c_str(), platform::AnsiPathToWide(newFileName).c_str(),
                     failIfExists);
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(fileName, &os, &error)) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(os.c_str(), &st) != 0 && ::lstat(os.c_str(), &st) != 0) {
        SetLastError(platform::PathError(errno, os));
        return INVALID_FILE_ATTRIBUTES;
    }
    return platform::AttributesFromMode(st.st_mode);
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(platform::AnsiPathToWide(fileName).c_str());
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(fileName, &os, &error)) return Fail(error);
    struct stat st;
    if (::stat(os.c_str(), &st) != 0) return Fail(platform::PathError(errno, os));
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    if (fileAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        mode |= S_IWUSR;
    }
    if (::chmod(os.c_str(), mode) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, _SECURITY_ATTRIBUTES*) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(pathName, &os, &error)) return Fail(error);
    if (::mkdir(os.c_str(), 0777) != 0) {
        int err = errno;
        if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (err == ENOENT || err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(platform::Win32ErrorFromErrno(err));
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR pathName, _SECURITY_ATTRIBUTES* securityAttributes) {
    if (!pathName) return Fail(ERROR_INVALID_PARAMETER);
    return CreateDirectoryW(platform::AnsiPathToWide(pathName).c_str(), securityAttributes);
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(pathName, &os, &error)) return Fail(error);
    struct stat st;
    if (::lstat(os.c_str(), &st) != 0) return Fail(platform::PathError(errno, os));
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (::rmdir(os.c_str()) != 0) {
        int err = errno;
        if (err == ENOTEMPTY || err == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
        if (err == ENOTDIR) return Fail(ERROR_DIRECTORY);
        return Fail(platform::PathError(err, os));
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
    if (!pathName) return Fail(ERROR_INVALID_PARAMETER);
    return RemoveDirectoryW(platform::AnsiPathToWide(pathName).c_str());
}
