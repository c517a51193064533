#include "platform/files/replace_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"

namespace platform {

namespace {

using files_detail::Fail;
using files_detail::NotMoved;
using files_detail::ParentOf;
using files_detail::Shares;
using files_detail::ShareTable;
using files_detail::SyncFolder;

// The OS path, without a trailing separator.
bool OsPathOf(const std::wstring& path, std::string* os) {
    DWORD error = 0;
    if (!FileOsPath(path.c_str(), os, &error)) return Fail(error);
    while (os->size() > 1 && os->back() == '/') os->pop_back();
    return true;
}

// Deletes a regular file at temp (a leftover); false when something else stands there.
bool ClearLeftover(const std::wstring& temp) {
    std::string os;
    if (!OsPathOf(temp, &os)) return false;
    struct stat st;
    if (::lstat(os.c_str(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) return Fail(ERROR_FILE_EXISTS);
    return DeleteFileW(temp.c_str()) != FALSE;
}

bool WriteAll(HANDLE file, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// The temporary, written and flushed, closed.
bool WriteTemporary(const std::wstring& temp, const std::string& bytes) {
    ScopedHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    if (!WriteAll(file.Get(), bytes.data(), bytes.size()) || !FlushFileBuffers(file.Get())) {
        const DWORD error = GetLastError();
        file.Reset();
        SetLastError(error);
        return false;
    }
    return CloseHandle(file.Release()) != FALSE;
}

std::mutex g_writeFaultMutex;
std::function<int(const std::string&)> g_writeFault;

// The errno the test hook fails WriteNewFile's write of osPath with; 0 when it lets it run.
int InjectedWriteFault(const std::string& osPath) {
    std::lock_guard<std::mutex> lock(g_writeFaultMutex);
    return g_writeFault ? g_writeFault(osPath) : 0;
}

// Removes the name when it still names the file made: another file moved over it meanwhile is
// left. The share table's lock keeps the file functions' moves and deletions out between the
// look and the removal.
void RemoveIfStill(const std::string& os, const struct stat& made) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> lock(table.mutex);
    struct stat now;
    if (::lstat(os.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
        ::unlink(os.c_str());
    }
}

// Whether the folder carries an access list (or cannot tell).
bool HasAccessList(const std::string& folder) {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::getxattr(folder.c_str(), name, nullptr, 0) >= 0) return true;
        if (errno != ENODATA && errno != ENOTSUP) return true;
    }
    return false;
}

}  // namespace

bool WriteNewFile(const std::wstring& path, const char* bytes, size_t size, FILETIME& written) {
    std::string os;
    if (!OsPathOf(path, &os)) return false;
    // The exclusive create fails on whatever stands at the name, a link included; the file is
    // not entered in the share table (no other handle can have it yet).
    ScopedFd fd(::open(os.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return Fail(errno == EEXIST ? ERROR_FILE_EXISTS : PathError(errno, os));
    int err = InjectedWriteFault(os);
    for (size_t done = 0; done < size && !err;) {
        const ssize_t n = ::write(fd.Get(), bytes + done, std::min<size_t>(size - done, 1u << 30));
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno != EINTR) {
            err = n == 0 ? EIO : errno;
        }
    }
    struct stat st;
    const bool known = ::fstat(fd.Get(), &st) == 0;  // the file's identity, for its removal below
    if (!err && !known) err = errno;
    if (!err && ::close(fd.Release()) != 0) err = errno;
    if (!err) {
        written = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return true;
    }
    fd.Reset();
    if (known) RemoveIfStill(os, st);
    return Fail(Win32ErrorFromErrno(err));
}

void SetNewFileWriteFaultForTesting(std::function<int(const std::string& osPath)> fault) {
    std::lock_guard<std::mutex> lock(g_writeFaultMutex);
    g_writeFault = std::move(fault);
}

MoveResult ReplaceFileDurably(const std::wstring& path, const std::wstring& temp, const std::string& bytes) {
    if (!ClearLeftover(temp)) return MoveResult::kNotMoved;
    if (WriteTemporary(temp, bytes)) {
        const MoveResult moved = MoveFileDurably(temp, path, MOVEFILE_REPLACE_EXISTING);
        if (moved != MoveResult::kNotMoved) return moved;
    }
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(error);
    return MoveResult::kNotMoved;
}

bool FlushFileSystemOf(const std::wstring& folder) {
    std::string os;
    if (!OsPathOf(folder, &os)) return false;
    const ScopedFd fd(::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.Get()) != 0) return Fail(Win32ErrorFromErrno(errno));
    return true;
}

MoveResult ExchangeFolders(const std::wstring& first, const std::wstring& second) {
    std::string a, b;
    if (!OsPathOf(first, &a) || !OsPathOf(second, &b)) return MoveResult::kNotMoved;
    struct stat sa, sb;
    if (::lstat(a.c_str(), &sa) != 0) return NotMoved(PathError(errno, a));
    if (::lstat(b.c_str(), &sb) != 0) return NotMoved(PathError(errno, b));
    if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode)) return NotMoved(ERROR_DIRECTORY);
    if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid || HasAccessList(a) || HasAccessList(b)) {
        return NotMoved(ERROR_ACCESS_DENIED);
    }
    const mode_t mode = sb.st_mode & 07777;
    if ((sa.st_mode & 07777) != mode) {
        // A bit the caller may not set (set-group-ID outside its groups) is dropped silently.
        if (::chmod(a.c_str(), mode) != 0 || ::lstat(a.c_str(), &sa) != 0 || (sa.st_mode & 07777) != mode) {
            return NotMoved(ERROR_ACCESS_DENIED);
        }
    }
    if (!SyncFolder(a)) return NotMoved(Win32ErrorFromErrno(errno));
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), static_cast<unsigned>(RENAME_EXCHANGE)) !=
        0) {
        const int err = errno;
        if (err == EINVAL || err == ENOSYS) return NotMoved(ERROR_NOT_SUPPORTED);
        if (err == EXDEV) return NotMoved(ERROR_NOT_SAME_DEVICE);
        return NotMoved(Win32ErrorFromErrno(err));
    }
    const std::string parentA = ParentOf(a), parentB = ParentOf(b);
    if (!SyncFolder(parentA) || (parentB != parentA && !SyncFolder(parentB))) {
        Fail(Win32ErrorFromErrno(errno));
        return MoveResult::kMovedNotFlushed;
    }
    return MoveResult::kMoved;
}

bool FlushFolder(const std::wstring& folder) {
    std::string os;
    if (!OsPathOf(folder, &os)) return false;
    if (!SyncFolder(os)) return Fail(Win32ErrorFromErrno(errno));
    return true;
}

}  // namespace platform
