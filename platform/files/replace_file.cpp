#include "platform/files/replace_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"

namespace platform {

namespace {

using files_detail::Fail;
using files_detail::ParentOf;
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
    int err = 0;
    for (size_t done = 0; done < size && !err;) {
        const ssize_t n = ::write(fd.Get(), bytes + done, std::min<size_t>(size - done, 1u << 30));
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno != EINTR) {
            err = n == 0 ? EIO : errno;
        }
    }
    struct stat st;
    if (!err && ::fstat(fd.Get(), &st) != 0) err = errno;
    if (!err && ::close(fd.Release()) != 0) err = errno;
    if (!err) {
        written = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return true;
    }
    fd.Reset();
    ::unlink(os.c_str());
    return Fail(Win32ErrorFromErrno(err));
}

bool ReplaceFileDurably(const std::wstring& path, const std::wstring& temp, const std::string& bytes) {
    if (!ClearLeftover(temp)) return false;
    if (WriteTemporary(temp, bytes) &&
        MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(error);
    return false;
}

bool FlushFileSystemOf(const std::wstring& folder) {
    std::string os;
    if (!OsPathOf(folder, &os)) return false;
    const ScopedFd fd(::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.Get()) != 0) return Fail(Win32ErrorFromErrno(errno));
    return true;
}

bool ExchangeFolders(const std::wstring& first, const std::wstring& second) {
    std::string a, b;
    if (!OsPathOf(first, &a) || !OsPathOf(second, &b)) return false;
    struct stat sa, sb;
    if (::lstat(a.c_str(), &sa) != 0) return Fail(PathError(errno, a));
    if (::lstat(b.c_str(), &sb) != 0) return Fail(PathError(errno, b));
    if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode)) return Fail(ERROR_DIRECTORY);
    if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid || HasAccessList(a) || HasAccessList(b)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const mode_t mode = sb.st_mode & 07777;
    if ((sa.st_mode & 07777) != mode) {
        // A bit the caller may not set (set-group-ID outside its groups) is dropped silently.
        if (::chmod(a.c_str(), mode) != 0 || ::lstat(a.c_str(), &sa) != 0 || (sa.st_mode & 07777) != mode) {
            return Fail(ERROR_ACCESS_DENIED);
        }
    }
    if (!SyncFolder(a)) return Fail(Win32ErrorFromErrno(errno));
    auto exchange = [&] {
        return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                         static_cast<unsigned>(RENAME_EXCHANGE)) == 0;
    };
    if (!exchange()) {
        const int err = errno;
        if (err == EINVAL || err == ENOSYS) return Fail(ERROR_NOT_SUPPORTED);
        if (err == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
        return Fail(Win32ErrorFromErrno(err));
    }
    const std::string parentA = ParentOf(a), parentB = ParentOf(b);
    if (!SyncFolder(parentA) || (parentB != parentA && !SyncFolder(parentB))) {
        const DWORD error = Win32ErrorFromErrno(errno);
        // Swapped back, so that the caller finds both where they were.
        exchange();
        return Fail(error);
    }
    return true;
}

bool FlushFolder(const std::wstring& folder) {
    std::string os;
    if (!OsPathOf(folder, &os)) return false;
    if (!SyncFolder(os)) return Fail(Win32ErrorFromErrno(errno));
    return true;
}

}  // namespace platform
