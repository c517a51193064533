#pragma once
// Files and folders: CreateFileW with access, share modes and dispositions, positioned I/O,
// sizes, times, deletion, moving, copying, attributes and folders. "\" and "/" both separate path
// elements; narrow (A) functions take ANSI (Windows-1251) paths. Share modes are enforced among the
// handles of this process: an open (or a delete or move) that conflicts with an open handle fails
// with ERROR_SHARING_VIOLATION. File handles live in the process's handle table (CloseHandle).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/access_rights.h"
#include "platform/base/handles.h"  // CloseHandle
#include "platform/base/types.h"

struct _SECURITY_ATTRIBUTES;
struct _OVERLAPPED;

// File access rights (the standard and generic ones are in platform/base/access_rights.h).
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#ifndef ERROR_WRITE_PROTECT
#define ERROR_WRITE_PROTECT 19L
#endif
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif

// Opens or creates a file. Dispositions: CREATE_NEW (ERROR_FILE_EXISTS when it exists),
// CREATE_ALWAYS (truncates an existing file; last error ERROR_ALREADY_EXISTS then, else 0),
// OPEN_EXISTING, OPEN_ALWAYS (last error ERROR_ALREADY_EXISTS when it existed, else 0) and
// TRUNCATE_EXISTING (needs GENERIC_WRITE). A missing file gives ERROR_FILE_NOT_FOUND, a missing
// folder on the way ERROR_PATH_NOT_FOUND; "*", "?", '"', "<", ">", "|" and control characters in
// the path give ERROR_INVALID_NAME; a folder opens only with FILE_FLAG_BACKUP_SEMANTICS (else
// ERROR_ACCESS_DENIED), as does write access to a read-only file. Overlapped I/O is not supported.
// FILE_FLAG_DELETE_ON_CLOSE deletes the file when the handle is closed; FILE_ATTRIBUTE_READONLY
// makes a created file read-only.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, _SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, _SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reads at the handle's file pointer and advances it. A read at or past the end is no error: it
// gives fewer bytes (0 at the end). overlapped must be NULL. ERROR_ACCESS_DENIED without read
// access.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              _OVERLAPPED* overlapped);
// Writes at the file pointer (at the end for a handle with FILE_APPEND_DATA only), extending the
// file as needed. ERROR_ACCESS_DENIED without write access; ERROR_DISK_FULL when space runs out
// (the bytes written so far are reported).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, LPDWORD numberOfBytesWritten,
               _OVERLAPPED* overlapped);

// Moves the file pointer; returns the low 32 bits of the new position (the high ones through
// distanceToMoveHigh when given). Without distanceToMoveHigh the distance is a signed 32-bit
// value and the new position must fit 32 bits. A negative position fails with
// ERROR_NEGATIVE_SEEK. Failure returns INVALID_SET_FILE_POINTER with the last error set; a valid
// position 0xFFFFFFFF sets the last error to NO_ERROR.
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer, DWORD moveMethod);
// Truncates or extends the file to the file pointer (write access needed).
BOOL SetEndOfFile(HANDLE file);
// The low 32 bits of the size (the high ones through fileSizeHigh); INVALID_FILE_SIZE on failure
// (for a size whose low part is 0xFFFFFFFF the last error is NO_ERROR).
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize);
// fsync; write access needed (ERROR_ACCESS_DENIED).
BOOL FlushFileBuffers(HANDLE file);
// Creation (the earlier of status change and modification here), last access and last write.
BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime);
// Sets last access and last write (creation is not kept); NULL leaves a time unchanged.
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

// Deletes a file (not a folder: ERROR_ACCESS_DENIED; nor a read-only file: ERROR_ACCESS_DENIED).
// ERROR_SHARING_VIOLATION while a handle without FILE_SHARE_DELETE is open on it.
BOOL DeleteFileW(LPCWSTR fileName);
BOOL DeleteFileA(LPCSTR fileName);

// Renames a file or folder. An existing target gives ERROR_ALREADY_EXISTS unless
// MOVEFILE_REPLACE_EXISTING (a folder is never replaced: ERROR_ACCESS_DENIED). Across file
// systems only with MOVEFILE_COPY_ALLOWED (files), else ERROR_NOT_SAME_DEVICE.
// MOVEFILE_WRITE_THROUGH syncs the target's folder: a failed flush fails the call with its error,
// the file then standing under its new name (which a crash may still take back); a caller that
// must tell that from a move not made uses platform::MoveFileDurably (replace_file.h).
// MOVEFILE_DELAY_UNTIL_REBOOT is not supported.
// Open handles without FILE_SHARE_DELETE on the source or a replaced target give
// ERROR_SHARING_VIOLATION.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);  // MOVEFILE_COPY_ALLOWED

// A second name for an existing file (not a folder: ERROR_ACCESS_DENIED), on the same file
// system (else ERROR_NOT_SAME_DEVICE); an existing name gives ERROR_ALREADY_EXISTS. A link at
// existingFileName is linked itself, not followed. The security attributes are ignored.
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, _SECURITY_ATTRIBUTES* securityAttributes);

// Copies a file's bytes, its read-only state and its last write time. failIfExists: an existing
// target gives ERROR_FILE_EXISTS.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists);

// FILE_ATTRIBUTE_DIRECTORY for folders; FILE_ATTRIBUTE_READONLY for files without write
// permission; FILE_ATTRIBUTE_NORMAL when no other attribute applies. INVALID_FILE_ATTRIBUTES with
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or ERROR_INVALID_NAME on failure.
DWORD GetFileAttributesW(LPCWSTR fileName);
DWORD GetFileAttributesA(LPCSTR fileName);
// Only FILE_ATTRIBUTE_READONLY has an effect (the owner's write permission).
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);

// ERROR_ALREADY_EXISTS when anything exists under the name, ERROR_PATH_NOT_FOUND when a parent is
// missing (or is no folder). The security attributes are ignored.
BOOL CreateDirectoryW(LPCWSTR pathName, _SECURITY_ATTRIBUTES* securityAttributes);
BOOL CreateDirectoryA(LPCSTR pathName, _SECURITY_ATTRIBUTES* securityAttributes);
// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY (not a folder), ERROR_FILE_NOT_FOUND.
BOOL RemoveDirectoryW(LPCWSTR pathName);
BOOL RemoveDirectoryA(LPCSTR pathName);

namespace platform {

// An ANSI (Windows-1251) path as wide text ("" for NULL).
std::wstring AnsiPathToWide(const char* path);

// The OS path of a wide path for the file functions; false with the Win32 error in *error for NULL
// (ERROR_INVALID_PARAMETER), empty (ERROR_PATH_NOT_FOUND) or invalid names (ERROR_INVALID_NAME).
bool FileOsPath(LPCWSTR path, std::string* osPath, DWORD* error);

// The Win32 error of a failed call on osPath: ENOENT gives ERROR_FILE_NOT_FOUND when the parent
// folder exists and ERROR_PATH_NOT_FOUND when it does not; the rest as Win32ErrorFromErrno.
DWORD PathError(int err, const std::string& osPath);

// The attributes of a file or folder as GetFileAttributesW reports them (from a stat record).
DWORD AttributesFromMode(unsigned mode);

// FILETIME (100 ns units since 1601) from and to seconds and nanoseconds since 1970.
FILETIME FileTimeFromUnix(int64_t seconds, long nanoseconds);
void UnixFromFileTime(const FILETIME& time, int64_t* seconds, long* nanoseconds);

// Test hook: fault(osFolder) is asked before every flush of a folder's entries (those of
// MOVEFILE_WRITE_THROUGH, ExchangeFolders and FlushFolder, replace_file.h), osFolder without a
// trailing separator; an errno it returns fails that flush with it, 0 lets it run. Null removes it.
void SetFolderFlushFaultForTesting(std::function<int(const std::string& osFolder)> fault);

}  // namespace platform
