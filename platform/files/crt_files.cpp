/*
 * Provides the path, access, status, stream and directory-search calls of the Windows C run-time
 * on top of POSIX calls and the Win32-style find functions. Path splitting and joining are
 * templates shared by the narrow and wide entry points. Most other narrow functions convert the
 * path to wide and call their wide twin, which turns it into an OS path just before the system
 * call. Failures are reported through errno, and many of those from system calls also set the
 * Win32 last error. A search runs from a find-first call through find-next calls to _findclose,
 * with the Win32 handle carried as an integer.
 */
#include "platform/files/crt_files.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/files/find.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"

namespace {

template <class Char>
size_t Length(const Char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

template <class Char>
bool IsSeparator(Char c) {
    return c == static_cast<Char>('\\') || c == static_cast<Char>('/');
}

// Empties a buffer on the error paths. The size check matters because a mismatched call can pass a
// non-null buffer of size 0, which must not be written to.
template <class Char>
void ClearBuffer(Char* buffer, size_t size) {
    if (buffer && size > 0) buffer[0] = 0;
}

// Copies one component and terminates it. A null buffer means the caller does not want this part
// and counts as success. The terminator needs its own place, so the two characters of "C:" need a
// size of at least 3.
template <class Char>
bool CopyPart(const Char* from, size_t length, Char* buffer, size_t size) {
    if (!buffer) return true;
    if (length + 1 > size) return false;
    std::memcpy(buffer, from, length * sizeof(Char));
    buffer[length] = 0;
    return true;
}

// Finds three cut points, the ends of drive, folder and name, and copies the four ranges between
// them. For "C:\dir\a.tar.gz" this gives "C:", "\dir\", "a.tar" and ".gz". The parts put end to
// end are the original path again, since no character is dropped or added.
template <class Char>
errno_t SplitPath(const Char* path, Char* drive, size_t driveSize, Char* dir, size_t dirSize, Char* fname,
                  size_t fnameSize, Char* ext, size_t extSize) {
    // Each buffer must come with a non-zero size and each null with size 0. One bad pair rejects
    // the whole call before the path is read.
    const bool mismatch = (!drive) != (driveSize == 0) || (!dir) != (dirSize == 0) || (!fname) != (fnameSize == 0) ||
                          (!ext) != (extSize == 0);
    if (!path || mismatch) {
        ClearBuffer(drive, driveSize);
        ClearBuffer(dir, dirSize);
        ClearBuffer(fname, fnameSize);
        ClearBuffer(ext, extSize);
        errno = EINVAL;
        return EINVAL;
    }
    const size_t length = Length(path);
    size_t pos = 0;
    size_t driveLength = 0;
    if (length >= 2 && path[1] == static_cast<Char>(':')) driveLength = 2;
    pos = driveLength;
    // The largest size_t value marks "not found", since 0 is a valid index: a separator may be the
    // first character.
    size_t lastSeparator = static_cast<size_t>(-1);
    for (size_t i = pos; i < length; ++i) {
        if (IsSeparator(path[i])) lastSeparator = i;
    }
    const size_t dirEnd = lastSeparator == static_cast<size_t>(-1) ? pos : lastSeparator + 1;
    size_t lastDot = static_cast<size_t>(-1);
    // The search starts after the last separator, so the dot in "\v1.2\tool" is not taken for an
    // extension. A name such as ".profile" has its only dot at the front and yields an empty name
    // with the extension ".profile".
    for (size_t i = dirEnd; i < length; ++i) {
        if (path[i] == static_cast<Char>('.')) lastDot = i;
    }
    const size_t nameEnd = lastDot == static_cast<size_t>(-1) ? length : lastDot;
    // The chain stops at the first part that does not fit, when earlier buffers may already be
    // filled. That is why the failure branch clears all four and leaves no partial result.
    const bool ok = CopyPart(path, driveLength, drive, driveSize) && CopyPart(path + pos, dirEnd - pos, dir, dirSize) &&
                    CopyPart(path + dirEnd, nameEnd - dirEnd, fname, fnameSize) &&
                    CopyPart(path + nameEnd, length - nameEnd, ext, extSize);
    if (!ok) {
        ClearBuffer(drive, driveSize);
        ClearBuffer(dir, dirSize);
        ClearBuffer(fname, fnameSize);
        ClearBuffer(ext, extSize);
        errno = ERANGE;
        return ERANGE;
    }
    return 0;
}

// Builds the result in a string of its own and writes to the buffer only once the full length is
// known. "C", "dir", "a" and "txt" give "C:dir\a.txt": no separator is put between drive and
// folder, so a rooted folder must bring its own.
template <class Char>
errno_t MakePath(Char* path, size_t size, const Char* drive, const Char* dir, const Char* fname, const Char* ext) {
    if (!path || size == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    std::basic_string<Char> out;
    if (drive && *drive) {
        // Only the first character counts, so "C", "C:" and "C:\" all produce "C:".
        out += drive[0];
        out += static_cast<Char>(':');
    }
    if (dir && *dir) {
        out += dir;
        if (!IsSeparator(out.back())) out += static_cast<Char>('\\');
    }
    if (fname && *fname) out += fname;
    if (ext && *ext) {
        if (ext[0] != static_cast<Char>('.')) out += static_cast<Char>('.');
        out += ext;
    }
    if (out.size() + 1 > size) {
        path[0] = 0;
        errno = ERANGE;
        return ERANGE;
    }
    std::memcpy(path, out.c_str(), (out.size() + 1) * sizeof(Char));
    return 0;
}

// Decides by extension alone, without regard to ASCII case. The path must already be in OS form,
// as only '/' is treated as a separator here. A last dot that lies before the last slash belongs
// to a folder name: "/v1.2/tool" has no extension.
bool IsExecutableName(const std::string& path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

// The record fields common to both sizes; false (errno set) when the path has no status.
template <class Record>
bool FillStatus(const wchar_t* path, Record* out, int64_t* size) {
    // The size goes out through a separate 64-bit parameter because the two record types store it
    // with different widths. Each caller decides whether the value fits and fills in st_size
    // itself.
    if (!path || !out) {
        errno = EINVAL;
        return false;
    }
    std::string os = platform::OsPath(path);
    // Wildcards are legal characters in a POSIX file name, so stat could find such a file. They
    // are refused here to keep a pattern from ever naming one.
    if (os.empty() || os.find_first_of("*?") != std::string::npos) {
        errno = ENOENT;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    struct stat st;
    if (::stat(os.c_str(), &st) != 0) {
        // errno is saved first because the calls that follow may change it. ENOTDIR, where a
        // parent in the path is a plain file, is reported to the caller as a missing path.
        int err = errno;
        SetLastError(platform::Win32ErrorFromErrno(err));
        errno = (err == ENOTDIR) ? ENOENT : err;
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    unsigned short mode = S_ISDIR(st.st_mode) ? _S_IFDIR : _S_IFREG;
    unsigned short perms = _S_IREAD;
    // The owner's write bit alone decides whether the file counts as writable, whoever the calling
    // user is.
    if (st.st_mode & S_IWUSR) perms |= _S_IWRITE;
    if (S_ISDIR(st.st_mode) || IsExecutableName(os)) perms |= _S_IEXEC;
    // Repeats the owner bits for group and others. A writable plain file has 0x0180; shifted by 3
    // and 6 that adds 0x0030 and 0x0006, and with _S_IFREG the mode becomes 0x81B6.
    mode = static_cast<unsigned short>(mode | perms | (perms >> 3) | (perms >> 6));
    out->st_dev = 2;
    out->st_rdev = 2;
    out->st_ino = 0;
    out->st_mode = mode;
    // The field is a signed short, so larger link counts are capped instead of turning negative.
    out->st_nlink = static_cast<short>(st.st_nlink > 0x7FFF ? 0x7FFF : st.st_nlink);
    out->st_uid = 0;
    out->st_gid = 0;
    out->st_atim.tv_sec = st.st_atim.tv_sec;
    out->st_mtim.tv_sec = st.st_mtim.tv_sec;
    // This struct stat has no creation time, so the earlier of status change and last write is
    // used. That way the reported creation is never later than the last write.
    out->st_ctim.tv_sec = st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim.tv_sec : st.st_mtim.tv_sec;
    *size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    return true;
}

// Keeps only the mode letters that fopen shares with the run-time library, so "rt+" becomes "r+".
// An empty result means no usable letter was found, and _wfopen rejects it.
std::string NarrowMode(const wchar_t* mode) {
    std::string out;
    for (; *mode; ++mode) {
        switch (*mode) {
        case L'r':
        case L'w':
        case L'a':
        case L'+':
        case L'x': out += static_cast<char>(*mode); break;
        case L',': return out;  // ",ccs=..." is not supported: binary
        default: break;         // 'b', 't', 'c', 'n', 'N', 'S', 'R', 'T', 'D'
        }
    }
    return out;
}

// Turns a system call's result into 0 or -1 and records the last error. It reads errno, so it must
// be handed the result directly, with no other call in between.
int ErrnoResult(int rc) {
    if (rc != 0) SetLastError(platform::Win32ErrorFromErrno(errno));
    return rc == 0 ? 0 : -1;
}

}  // namespace

errno_t _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir, size_t dirSize,
                      wchar_t* fname, size_t fnameSize, wchar_t* ext, size_t extSize) {
    return SplitPath(path, drive, driveSize, dir, dirSize, fname, fnameSize, ext, extSize);
}

// Working byte by byte is enough because Windows-1251 is a single-byte encoding: a separator or
// dot value cannot be part of another character.
errno_t _splitpath_s(const char* path, char* drive, size_t driveSize, char* dir, size_t dirSize, char* fname,
                     size_t fnameSize, char* ext, size_t extSize) {
    return SplitPath(path, drive, driveSize, dir, dirSize, fname, fnameSize, ext, extSize);
}

errno_t _wmakepath_s(wchar_t* path, size_t size, const wchar_t* drive, const wchar_t* dir, const wchar_t* fname,
                     const wchar_t* ext) {
    return MakePath(path, size, drive, dir, fname, ext);
}

errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname, const char* ext) {
    return MakePath(path, size, drive, dir, fname, ext);
}

// Existence is tested first through stat, and any failure there is reported as ENOENT. Mode 0 ends
// after that step. The mask accepts only bits 2 and 4, so an execute check with mode 1 gives
// EINVAL.
int _waccess(const wchar_t* path, int mode) {
    if (!path || (mode & ~6) != 0) {
        errno = EINVAL;
        return -1;
    }
    std::string os = platform::OsPath(path);
    struct stat st;
    if (os.empty() || os.find_first_of("*?") != std::string::npos || ::stat(os.c_str(), &st) != 0) {
        errno = ENOENT;
        return -1;
    }
    if ((mode & 4) && ::access(os.c_str(), R_OK) != 0) {
        errno = EACCES;
        return -1;
    }
    // The mode bit is tested as well as access() because the superuser passes access() even for a
    // file without write permission. Such a file must still be reported as read-only.
    if ((mode & 2) && (!(st.st_mode & S_IWUSR) || ::access(os.c_str(), W_OK) != 0)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Null has to be caught here, before the path is converted; the wide function would otherwise
// never see it.
int _access(const char* path, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return _waccess(platform::AnsiPathToWide(path).c_str(), mode);
}

int _wstat(const wchar_t* path, struct _stat* buffer) {
    int64_t size = 0;
    if (!FillStatus(path, buffer, &size)) return -1;
    // The largest size the record can hold is 2147483647 bytes. The record is already filled at
    // this point, so it is wiped to leave no half-valid status behind.
    if (size > 0x7FFFFFFF) {
        std::memset(buffer, 0, sizeof(*buffer));
        errno = EOVERFLOW;
        return -1;
    }
    buffer->st_size = static_cast<_off_t>(size);
    return 0;
}

int _stat(const char* path, struct _stat* buffer) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return _wstat(platform::AnsiPathToWide(path).c_str(), buffer);
}

int _wstat64(const wchar_t* path, struct _stat64* buffer) {
    int64_t size = 0;
    if (!FillStatus(path, buffer, &size)) return -1;
    buffer->st_size = size;
    return 0;
}

int _stat64(const char* path, struct _stat64* buffer) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return _wstat64(platform::AnsiPathToWide(path).c_str(), buffer);
}

// A successful stream belongs to the caller, who must close it with fclose.
FILE* _wfopen(const wchar_t* path, const wchar_t* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string narrowMode = NarrowMode(mode);
    if (narrowMode.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* file = std::fopen(platform::OsPath(path).c_str(), narrowMode.c_str());
    if (!file) SetLastError(platform::Win32ErrorFromErrno(errno));
    return file;
}

FILE* platform::OpenOwnerOnlyForAppend(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    // The mode is given to open itself, so a new file never exists with wider rights, not even
    // briefly. The umask can only remove bits from 0600.
    const int fd = ::open(platform::OsPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (!file) {
        const int err = errno;
        // When only fdopen fails, the descriptor has no stream to own it and must be closed here.
        // errno is kept aside because close may overwrite it.
        if (fd >= 0) ::close(fd);
        errno = err;
        SetLastError(platform::Win32ErrorFromErrno(err));
    }
    return file;
}

int _wremove(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Uses unlink, not the C library's remove, which would also delete an empty folder.
    return ErrnoResult(::unlink(platform::OsPath(path).c_str()));
}

int _wunlink(const wchar_t* path) { return _wremove(path); }

int _wrename(const wchar_t* oldPath, const wchar_t* newPath) {
    if (!oldPath || !newPath) {
        errno = EINVAL;
        return -1;
    }
    std::string to = platform::OsPath(newPath);
    struct stat st;
    // POSIX rename silently replaces an existing file, so the target is checked beforehand. lstat
    // does not follow links, so even a link that points nowhere counts as an existing target.
    if (::lstat(to.c_str(), &st) == 0) {  // the run-time library never replaces
        errno = EACCES;
        return -1;
    }
    return ErrnoResult(::rename(platform::OsPath(oldPath).c_str(), to.c_str()));
}

int _wmkdir(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // The umask may take further bits away from 0755.
    return ErrnoResult(::mkdir(platform::OsPath(path).c_str(), 0755));
}

int _wrmdir(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return ErrnoResult(::rmdir(platform::OsPath(path).c_str()));
}

int _unlink(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return _wremove(platform::AnsiPathToWide(path).c_str());
}

int _mkdir(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return _wmkdir(platform::AnsiPathToWide(path).c_str());
}

int _rmdir(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return _wrmdir(platform::AnsiPathToWide(path).c_str());
}

namespace {

__time64_t UnixSeconds(const FILETIME& time) {
    int64_t seconds = 0;
    long nanoseconds = 0;
    platform::UnixFromFileTime(time, &seconds, &nanoseconds);
    return seconds;
}

// Drops every attribute bit that has no _A_ counterpart. The "normal" attribute is a bit of its
// own in Win32 but 0 here, so it is translated separately.
unsigned CrtAttributes(DWORD attributes) {
    if (attributes == FILE_ATTRIBUTE_NORMAL) return _A_NORMAL;
    return attributes & (_A_RDONLY | _A_HIDDEN | _A_SYSTEM | _A_SUBDIR | _A_ARCH);
}

template <class Info>
void FillInfo(const WIN32_FIND_DATAW& data, Info* info) {
    info->attrib = CrtAttributes(data.dwFileAttributes);
    info->time_create = UnixSeconds(data.ftCreationTime);
    info->time_access = UnixSeconds(data.ftLastAccessTime);
    info->time_write = UnixSeconds(data.ftLastWriteTime);
    // The high half of the size is not carried over: a 5 GiB file shows up as 1 GiB.
    info->size = data.nFileSizeLow;
}

void FillName(const WIN32_FIND_DATAW& data, struct _wfinddata64i32_t* info) {
    std::wmemcpy(info->name, data.cFileName, MAX_PATH);
    info->name[259] = 0;
}

// Passing -1 as the length converts the terminator too. If the conversion fails, for example
// because the name does not fit, the entry is still returned, with an empty name.
void FillName(const WIN32_FIND_DATAW& data, struct _finddata64i32_t* info) {
    if (WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, info->name, 260, nullptr, nullptr) <= 0) {
        info->name[0] = 0;
    }
}

// Only a malformed pattern, argument or handle becomes EINVAL. Everything else, including the
// normal end of a search, becomes ENOENT, which is what loops test for.
void SetFindErrno(DWORD error) {
    errno = (error == ERROR_INVALID_NAME || error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_HANDLE) ? EINVAL
                                                                                                               : ENOENT;
}

// The type of the record selects the FillName overload, and so the wide or narrow name. On failure
// the record is left untouched. On success the search stays open until _findclose.
template <class Info>
intptr_t FindFirst(const wchar_t* filespec, Info* info) {
    if (!filespec || !info) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW data;
    HANDLE handle = FindFirstFileW(filespec, &data);
    if (handle == INVALID_HANDLE_VALUE) {
        SetFindErrno(GetLastError());
        return -1;
    }
    FillInfo(data, info);
    FillName(data, info);
    return reinterpret_cast<intptr_t>(handle);
}

// Reaching the last match returns -1 but does not close the search; the caller still has to call
// _findclose.
template <class Info>
int FindNext(intptr_t handle, Info* info) {
    if (!info) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(reinterpret_cast<HANDLE>(handle), &data)) {
        SetFindErrno(GetLastError());
        return -1;
    }
    FillInfo(data, info);
    FillName(data, info);
    return 0;
}

}  // namespace

intptr_t _wfindfirst64i32(const wchar_t* filespec, struct _wfinddata64i32_t* fileinfo) {
    return FindFirst(filespec, fileinfo);
}

intptr_t _findfirst64i32(const char* filespec, struct _finddata64i32_t* fileinfo) {
    if (!filespec) {
        errno = EINVAL;
        return -1;
    }
    return FindFirst(platform::AnsiPathToWide(filespec).c_str(), fileinfo);
}

int _wfindnext64i32(intptr_t handle, struct _wfinddata64i32_t* fileinfo) { return FindNext(handle, fileinfo); }

int _findnext64i32(intptr_t handle, struct _finddata64i32_t* fileinfo) { return FindNext(handle, fileinfo); }

int _findclose(intptr_t handle) {
    if (!FindClose(reinterpret_cast<HANDLE>(handle))) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
