#pragma once
// Shell folders: the special folders (SHGetFolderPathW, SHGetSpecialFolderPathW), PathFileExistsW
// and the shell's file operation (SHFileOperationW/A, deletion only). The special folders are the
// platform locations of platform/sandbox.h, so ORVO_PLATFORM_ROOT relocates them.
#include "platform/base/types.h"
#include "platform/com/com.h"

struct HWND__;

// CSIDL values (facts of the platform).
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000)))
#endif

// The folder of csidl (with the flags CSIDL_FLAG_CREATE / CSIDL_FLAG_DONT_VERIFY) into path, which
// holds MAX_PATH characters; "/" separated, no trailing separator. The folders of the supported
// CSIDL values always count as present (as on the original system, where they always exist):
// they are created on disk only with CSIDL_FLAG_CREATE. An unknown CSIDL gives E_INVALIDARG; a
// path too long for the buffer gives HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE).
HRESULT SHGetFolderPathW(HWND__* owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);
HRESULT SHGetFolderPathA(HWND__* owner, int csidl, HANDLE token, DWORD flags, LPSTR path);
// TRUE on success; create makes the folder when it is missing.
BOOL SHGetSpecialFolderPathW(HWND__* owner, LPWSTR path, int csidl, BOOL create);

// Item-ID lists of the special folders (an opaque block here, allocated by the shell allocator)
// and the shell allocator itself.
typedef unsigned short USHORT;
typedef struct _SHITEMID {
    USHORT cb;
    BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
    SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;

struct IMalloc : IUnknown {
    virtual void* Alloc(SIZE_T size) = 0;
    virtual void* Realloc(void* block, SIZE_T size) = 0;
    virtual void Free(void* block) = 0;
    virtual SIZE_T GetSize(void* block) = 0;  // (SIZE_T)-1: unknown
    virtual int DidAlloc(void* block) = 0;    // -1: unknown
    virtual void HeapMinimize() = 0;

protected:
    ~IMalloc() = default;
};

// The ID list of a special folder (free it with the shell allocator or ILFree); E_INVALIDARG for
// an unknown CSIDL. The folder need not exist.
HRESULT SHGetSpecialFolderLocation(HWND__* owner, int csidl, LPITEMIDLIST* idList);
// The path of an ID list of SHGetSpecialFolderLocation into path (MAX_PATH characters).
BOOL SHGetPathFromIDListW(LPCITEMIDLIST idList, LPWSTR path);
// The process's shell allocator (a static object; Release never frees it).
HRESULT SHGetMalloc(IMalloc** allocator);
void ILFree(LPITEMIDLIST idList);

// TRUE when a file or folder exists under the path.
BOOL PathFileExistsW(LPCWSTR path);
BOOL PathFileExistsA(LPCSTR path);

// Shell file operations.
#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004

#define FOF_MULTIDESTFILES 0x0001
#define FOF_CONFIRMMOUSE 0x0002
#define FOF_SILENT 0x0004
#define FOF_RENAMEONCOLLISION 0x0008
#define FOF_NOCONFIRMATION 0x0010
#define FOF_WANTMAPPINGHANDLE 0x0020
#define FOF_ALLOWUNDO 0x0040
#define FOF_FILESONLY 0x0080
#define FOF_SIMPLEPROGRESS 0x0100
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400
#define FOF_NOCOPYSECURITYATTRIBS 0x0800
#define FOF_NORECURSION 0x1000

typedef WORD FILEOP_FLAGS;

typedef struct _SHFILEOPSTRUCTW {
    HWND__* hwnd;
    UINT wFunc;
    LPCWSTR pFrom;  // list of paths, each NUL-terminated, the list ended by one more NUL
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;

typedef struct _SHFILEOPSTRUCTA {
    HWND__* hwnd;
    UINT wFunc;
    LPCSTR pFrom;  // ANSI (Windows-1251) paths, list form as above
    LPCSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCSTR lpszProgressTitle;
} SHFILEOPSTRUCTA, *LPSHFILEOPSTRUCTA;

// Only FO_DELETE is supported (others: ERROR_NOT_SUPPORTED). Each listed path is a file or a
// folder, deleted with everything below it; a last element with "*" or "?" deletes the matching
// entries of its folder (FOF_FILESONLY: files only). Symbolic links are removed, never followed.
// Relative paths count from the current folder. There is no user interface and no recycle bin,
// whatever the flags say. Returns 0 when every item was deleted, else the Win32 error of the
// first failure (ERROR_FILE_NOT_FOUND for a missing item, ERROR_INVALID_PARAMETER for an empty
// list); the remaining items are still attempted. The root folder "/" is never deleted
// (ERROR_ACCESS_DENIED).
int SHFileOperationW(LPSHFILEOPSTRUCTW operation);
int SHFileOperationA(LPSHFILEOPSTRUCTA operation);
