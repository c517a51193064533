#pragma once
// The file functions of the platform's C run-time library: path splitting and joining, access
// checks, file status with its 32-bit size, the find family and a few wide-path wrappers.
// Narrow paths are ANSI (Windows-1251); "\" and "/" both separate path elements. The functions
// set errno as the run-time library does and report invalid arguments by their return value
// (no invalid-parameter handler).
#include <cstdint>
#include <cstdio>
#include <string>

// The POSIX header defines st_atime, st_mtime and st_ctime as macros naming a tv_sec member;
// the status records below follow that shape so that both spellings work.
#include <sys/stat.h>

#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"

typedef int errno_t;
typedef int64_t __time64_t;
typedef uint32_t _fsize_t;
typedef uint32_t _dev_t;
typedef uint16_t _ino_t;
typedef int32_t _off_t;

#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256

// Splits path into drive ("X:" when the second character is ':'), folder (up to and including the
// last separator), file name and extension (from the last '.' of the name on). A component
// buffer may be NULL with size 0. Returns 0; EINVAL for a NULL path or a buffer/size mismatch
// (non-NULL with 0, NULL with non-0); ERANGE when a component does not fit its buffer, in which
// case every given buffer is set to the empty string.
errno_t _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir, size_t dirSize,
                      wchar_t* fname, size_t fnameSize, wchar_t* ext, size_t extSize);
errno_t _splitpath_s(const char* path, char* drive, size_t driveSize, char* dir, size_t dirSize, char* fname,
                     size_t fnameSize, char* ext, size_t extSize);

// Joins the parts: the drive's first character and ':', the folder with a "\" appended when it
// ends in no separator, the name, and the extension with a '.' put before it when it has none.
// NULL or empty parts are left out. EINVAL for a NULL buffer or size 0; ERANGE when the result
// does not fit (the buffer is then the empty string).
errno_t _wmakepath_s(wchar_t* path, size_t size, const wchar_t* drive, const wchar_t* dir, const wchar_t* fname,
                     const wchar_t* ext);
errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname, const char* ext);

// Access check: mode 0 existence (file or folder), 2 write, 4 read, 6 both. 0 when allowed, else
// -1 with errno ENOENT (missing), EACCES (not allowed) or EINVAL (other modes).
int _waccess(const wchar_t* path, int mode);
int _access(const char* path, int mode);

#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFIFO 0x1000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

struct _crt_time_field {
    __time64_t tv_sec;
};

// File status with the 32-bit size of the run-time library's default record.
struct _stat {
    _dev_t st_dev;
    _ino_t st_ino;
    unsigned short st_mode;
    short st_nlink;
    short st_uid;
    short st_gid;
    _dev_t st_rdev;
    _off_t st_size;
    _crt_time_field st_atim;  // st_atime
    _crt_time_field st_mtim;  // st_mtime
    _crt_time_field st_ctim;  // st_ctime (creation time)
};

// File status with a 64-bit size.
struct _stat64 {
    _dev_t st_dev;
    _ino_t st_ino;
    unsigned short st_mode;
    short st_nlink;
    short st_uid;
    short st_gid;
    _dev_t st_rdev;
    int64_t st_size;
    _crt_time_field st_atim;
    _crt_time_field st_mtim;
    _crt_time_field st_ctim;
};

// 0 on success; -1 with errno ENOENT (missing), EINVAL (NULL arguments) or, for the 32-bit record,
// EOVERFLOW when the size does not fit 31 bits. Modes: _S_IFDIR or _S_IFREG, _S_IREAD always,
// _S_IWRITE unless read-only, _S_IEXEC for folders and .exe/.com/.bat/.cmd, repeated for group and
// others.
int _wstat(const wchar_t* path, struct _stat* buffer);
int _stat(const char* path, struct _stat* buffer);
int _wstat64(const wchar_t* path, struct _stat64* buffer);
int _stat64(const char* path, struct _stat64* buffer);
inline int _wstat64i32(const wchar_t* path, struct _stat* buffer) { return _wstat(path, buffer); }
inline int _stat64i32(const char* path, struct _stat* buffer) { return _stat(path, buffer); }

// Wide-path wrappers of the C file functions (mode as for fopen; 't' and the run-time's own
// letters are ignored, the files are binary).
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
int _wremove(const wchar_t* path);
int _wunlink(const wchar_t* path);
int _wrename(const wchar_t* oldPath, const wchar_t* newPath);
int _wmkdir(const wchar_t* path);
int _wrmdir(const wchar_t* path);
// The same with ANSI (Windows-1251) paths; use these rather than the C library's remove/mkdir,
// which take the OS (UTF-8) form of a path.
int _unlink(const char* path);
int _mkdir(const char* path);
int _rmdir(const char* path);

// The find family over FindFirstFileW: the same matching and name order. Attributes are the
// _A_ bits (_A_NORMAL 0 for a plain file), times in seconds since 1970, the size's low 32 bits.
#define _A_NORMAL 0x00
#define _A_RDONLY 0x01
#define _A_HIDDEN 0x02
#define _A_SYSTEM 0x04
#define _A_SUBDIR 0x10
#define _A_ARCH 0x20

struct _finddata64i32_t {
    unsigned attrib;
    __time64_t time_create;
    __time64_t time_access;
    __time64_t time_write;
    _fsize_t size;
    char name[260];  // ANSI (Windows-1251)
};

struct _wfinddata64i32_t {
    unsigned attrib;
    __time64_t time_create;
    __time64_t time_access;
    __time64_t time_write;
    _fsize_t size;
    wchar_t name[260];
};

// The default records (as macros, so that "struct _wfinddata_t" works too).
#define _finddata_t _finddata64i32_t
#define _wfinddata_t _wfinddata64i32_t

// A search handle, or -1 with errno ENOENT (nothing matches, folder missing) or EINVAL.
intptr_t _wfindfirst64i32(const wchar_t* filespec, struct _wfinddata64i32_t* fileinfo);
intptr_t _findfirst64i32(const char* filespec, struct _finddata64i32_t* fileinfo);
// 0, or -1 with errno ENOENT after the last match (EINVAL for a bad handle).
int _wfindnext64i32(intptr_t handle, struct _wfinddata64i32_t* fileinfo);
int _findnext64i32(intptr_t handle, struct _finddata64i32_t* fileinfo);
int _findclose(intptr_t handle);
inline intptr_t _wfindfirst(const wchar_t* filespec, _wfinddata_t* fileinfo) {
    return _wfindfirst64i32(filespec, fileinfo);
}
inline intptr_t _findfirst(const char* filespec, _finddata_t* fileinfo) { return _findfirst64i32(filespec, fileinfo); }
inline int _wfindnext(intptr_t handle, _wfinddata_t* fileinfo) { return _wfindnext64i32(handle, fileinfo); }
inline int _findnext(intptr_t handle, _finddata_t* fileinfo) { return _findnext64i32(handle, fileinfo); }

namespace platform {

// _wfopen(path, L"ab") for a file that only its owner may read: a file it creates gets the mode
// 0600 (as a profile folder's inherited access gives it on the original platform); an existing
// file keeps its mode. NULL with errno and the last error set on failure.
FILE* OpenOwnerOnlyForAppend(const wchar_t* path);

namespace scoped_detail {

// Streams of _wfopen and fopen: fclose. Where the result of the close matters (its last
// write-back can fail), end the stream explicitly: std::fclose(file.Release()).
struct CrtFileTraits {
    typedef std::FILE* Value;
    static Value Invalid() noexcept { return nullptr; }
    static bool IsValid(Value v) noexcept { return v != nullptr; }
    static void Close(Value v) noexcept { std::fclose(v); }
};

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::CrtFileTraits> ScopedCrtFile;

}  // namespace platform
