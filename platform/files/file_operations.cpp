// Operations on files and folders by path: deleting, moving, copying, attributes and folders.
#include "platform/files/files.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files_internal.h"

using platform::files_detail::DeleteAllowed;
using platform::files_detail::Fail;
using platform::files_detail::ParentExists;
using platform::files_detail::ParentOf;
using platform::files_detail::ReadOnlyFile;
using platform::files_detail::Shares;
using platform::files_detail::ShareTable;
using platform::files_detail::SyncFolder;

namespace {

// Copies with plain descriptors when MoveEntry cannot rename across file systems. An existing
// target is overwritten, since the open uses O_TRUNC. On failure it returns false with the last
// error already set, so the caller need not set one.
bool CopyRegularFile(const std::string& from, const std::string& to) {
    platform::ScopedFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return Fail(platform::PathError(errno, from));
    const int in = source.Get();
    struct stat st;
    ::fstat(in, &st);
    platform::ScopedFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!target) return Fail(platform::PathError(errno, to));
    const int out = target.Get();
    char buf[65536];
    bool ok = true;
    DWORD error = 0;
    for (;;) {
        // Zero bytes means end of file. A read interrupted by a signal is repeated rather than
        // treated as a failure.
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = platform::Win32ErrorFromErrno(errno);
            ok = false;
            break;
        }
        // write may take less than it was given: if the first call takes 40000 of 65536 bytes, the
        // next one starts at buf + 40000 with 25536 left.
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = platform::Win32ErrorFromErrno(errno);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // The times were read before the first read and are set after the last write, because the
    // copying itself would otherwise leave the current time on the target.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok) ::futimens(out, times);
    // Only a source without the owner's write bit passes its mode on, with all write bits dropped:
    // 0464 becomes 0444. Other copies keep the mode they were created with, 0666 less the umask.
    if (ok && !(st.st_mode & S_IWUSR)) ::fchmod(out, st.st_mode & 07555);
    source.Reset();
    target.Reset();
    // A half-written target is removed. The error was converted when it occurred, so closing and
    // unlinking cannot replace it.
    if (!ok) {
        ::unlink(to.c_str());
        return Fail(error);
    }
    return true;
}

}  // namespace

// The table mutex is held from the share check through the unlink. OpenFile takes the same mutex,
// so no handle on the file can be opened between the two.
BOOL DeleteFileW(LPCWSTR fileName) {
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(fileName, &os, &error)) return Fail(error);
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> lock(table.mutex);
    struct stat st;
    // lstat looks at the name itself, so deleting a symbolic link removes the link and leaves its
    // target.
    if (::lstat(os.c_str(), &st) != 0) return Fail(platform::PathError(errno, os));
    // unlink asks for write permission on the folder, not on the file, so the read-only rule has
    // to be checked here.
    if (S_ISDIR(st.st_mode) || ReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
    if (!DeleteAllowed(table, st)) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(os.c_str()) != 0) return Fail(platform::PathError(errno, os));
    return TRUE;
}

// Null is refused here because AnsiPathToWide turns it into an empty string, which FileOsPath
// would report as ERROR_PATH_NOT_FOUND instead of ERROR_INVALID_PARAMETER.
BOOL DeleteFileA(LPCSTR fileName) {
    if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
    return DeleteFileW(platform::AnsiPathToWide(fileName).c_str());
}

namespace {

using platform::MoveResult;
using platform::files_detail::NotMoved;

// Checks run under the share table's mutex, then a rename is tried, then a copy if the rename
// crosses file systems. The three-way result separates a move that failed from one that took place
// but whose folder flush failed; in both cases the last error is set.
MoveResult MoveEntry(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return NotMoved(ERROR_NOT_SUPPORTED);
    std::string from, to;
    DWORD error = 0;
    if (!platform::FileOsPath(existingFileName, &from, &error)) return NotMoved(error);
    if (!platform::FileOsPath(newFileName, &to, &error)) return NotMoved(error);
    ShareTable& table = Shares();
    // A unique_lock, because the mutex is given up early before a copy or a flush.
    std::unique_lock<std::mutex> lock(table.mutex);
    struct stat source;
    if (::lstat(from.c_str(), &source) != 0) return NotMoved(platform::PathError(errno, from));
    if (!DeleteAllowed(table, source)) return NotMoved(ERROR_SHARING_VIOLATION);
    struct stat target;
    const bool targetExists = ::lstat(to.c_str(), &target) == 0;
    // Two names with one device and inode are the same file, so moving a file onto its own name
    // needs no MOVEFILE_REPLACE_EXISTING and skips the target checks.
    const bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
    if (targetExists && !sameFile) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return NotMoved(ERROR_ALREADY_EXISTS);
        // Replacing works between non-folders only; a folder on either side or a read-only target
        // is refused.
        if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode) || ReadOnlyFile(target)) {
            return NotMoved(ERROR_ACCESS_DENIED);
        }
        if (!DeleteAllowed(table, target)) return NotMoved(ERROR_SHARING_VIOLATION);
    }
    int rc;
    if (targetExists && !sameFile) {
        rc = ::rename(from.c_str(), to.c_str());
    } else {
        // RENAME_NOREPLACE lets the kernel refuse a target that another process created after the
        // lstat above; the result is EEXIST rather than an overwritten file.
        rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                        sameFile ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)));
        // ENOSYS comes from a kernel without the call, EINVAL from a file system without the flag.
        // EINVAL also means a folder moved into itself, and then the plain rename fails the same
        // way.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0) {
        // ParentExists below makes system calls of its own, so errno is saved first.
        int err = errno;
        if (err == EEXIST) return NotMoved(ERROR_ALREADY_EXISTS);
        if (err == EXDEV) {
            // Crossing file systems needs the caller's consent and a regular file; folders and
            // symbolic links are refused.
            if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(source.st_mode)) return NotMoved(ERROR_NOT_SAME_DEVICE);
            // Opens and deletes wait for this mutex, so it is not held for the length of a copy.
            lock.unlock();
            if (!CopyRegularFile(from, to)) return MoveResult::kNotMoved;
            ::unlink(from.c_str());
        } else if (err == ENOENT) {
            // rename gives ENOENT for either name, so the target's folder decides: if it is
            // missing, the path is at fault.
            return NotMoved(ParentExists(to) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        } else {
            return NotMoved(platform::Win32ErrorFromErrno(err));
        }
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // The move is done: the flush holds up no other caller of the share table.
        if (lock.owns_lock()) lock.unlock();
        if (!SyncFolder(ParentOf(to))) {
            // The entry already stands at its new name and is not moved back; the result tells the
            // caller that just the flush failed.
            Fail(platform::Win32ErrorFromErrno(errno));
            return MoveResult::kMovedNotFlushed;
        }
    }
    return MoveResult::kMoved;
}

}  // namespace

// FALSE covers kMovedNotFlushed too: with MOVEFILE_WRITE_THROUGH the file may already be at the
// new name. MoveFileDurably returns the full result.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    return MoveEntry(existingFileName, newFileName, flags) == MoveResult::kMoved;
}

namespace platform {

MoveResult MoveFileDurably(const std::wstring& from, const std::wstring& to, DWORD flags) {
    return MoveEntry(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH);
}

}  // namespace platform

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName) return Fail(ERROR_INVALID_PARAMETER);
    return MoveFileExW(platform::AnsiPathToWide(existingFileName).c_str(),
                       platform::AnsiPathToWide(newFileName).c_str(), flags);
}

// Without MOVEFILE_REPLACE_EXISTING, another file at the new name makes the move fail with
// ERROR_ALREADY_EXISTS.
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

// The new name comes first in the arguments, the reverse of the move and copy functions. With
// flags 0, linkat does not follow a symbolic link but links the symbolic link itself.
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, _SECURITY_ATTRIBUTES*) {
    std::string from, to;
    DWORD error = 0;
    if (!platform::FileOsPath(existingFileName, &from, &error)) return Fail(error);
    if (!platform::FileOsPath(fileName, &to, &error)) return Fail(error);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return TRUE;
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
    // Linux gives EPERM for a folder as the source and for file systems without hard links.
    if (err == EPERM) return Fail(ERROR_ACCESS_DENIED);
    if (err == ENOENT) {
        struct stat st;
        // ENOENT does not say which name is missing. If the source exists, the new name is
        // examined: for /a/b/c without /a/b, PathError gives ERROR_PATH_NOT_FOUND.
        return Fail(platform::PathError(err, ::lstat(from.c_str(), &st) != 0 ? from : to));
    }
    return Fail(platform::Win32ErrorFromErrno(err));
}

// Both files are opened through CreateFileW, so the share modes apply. Copying a file onto itself
// fails with ERROR_SHARING_VIOLATION: the source handle shares reading only and the target asks to
// write. That check comes before the truncation, so the contents survive.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    platform::ScopedHandle source(CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) return FALSE;
    const HANDLE in = source.Get();
    std::string from, to;
    DWORD error = 0;
    // CreateFileW has accepted this same name, so the path checks pass again here.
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
    // Closing takes both entries out of the share table before the path is unlinked or its mode
    // changed. The failure code was saved in the loop, as closing may alter the last error.
    target.Reset();
    source.Reset();
    if (!ok) {
        ::unlink(to.c_str());
        return Fail(failure);
    }
    if (!(st.st_mode & S_IWUSR)) ::chmod(to.c_str(), st.st_mode & 07555);
    // CREATE_ALWAYS over an existing file sets ERROR_ALREADY_EXISTS although it succeeds; a
    // finished copy should not show that.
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
    // stat follows links. When it fails, lstat still finds a dangling link, which then gets
    // attributes from its own mode.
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
    // Folders have no read-only state here, so the call succeeds and changes nothing.
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears all three write bits, clearing it restores the owner's alone: 0664
    // becomes 0444, then 0644.
    if (fileAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        mode |= S_IWUSR;
    }
    if (::chmod(os.c_str(), mode) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

// One level is created per call, with mode 0777 less the umask; a missing parent gives
// ERROR_PATH_NOT_FOUND.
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
    // lstat does not follow links, so a symbolic link to a folder is refused with ERROR_DIRECTORY.
    if (::lstat(os.c_str(), &st) != 0) return Fail(platform::PathError(errno, os));
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (::rmdir(os.c_str()) != 0) {
        int err = errno;
        // POSIX allows either code for a folder that still has entries.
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
