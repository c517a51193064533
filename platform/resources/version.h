#pragma once
// Module version resources. The program's own module carries one version record, made from the
// project version of the build (major.minor.patch.tweak); every other file has none. The record
// holds the fixed file information, a translation table and the usual string values under
// "\StringFileInfo\<lang><codepage>\" (CompanyName, FileDescription, FileVersion, InternalName,
// LegalCopyright, OriginalFilename, ProductName, ProductVersion).
#include <string>
#include <utility>
#include <vector>

#include "platform/base/types.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

typedef WORD LANGID;
typedef UINT* PUINT;

#ifndef HIWORD
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#endif
#ifndef LOWORD
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#endif

// The size of the version record of a file (the program's own module path as
// GetModuleFileNameW reports it), 0 with ERROR_RESOURCE_TYPE_NOT_FOUND for a file without one
// and ERROR_FILE_NOT_FOUND for a missing file. *handle, when given, is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies the record (at most len bytes: a shorter buffer gets a truncated copy, as on Windows).
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD len, LPVOID data);
// Sub-blocks: "\" (VS_FIXEDFILEINFO, *len in bytes), "\VarFileInfo\Translation" (pairs of WORD
// language and code page, *len in bytes), "\StringFileInfo\041904b0\ProductName" (a wide string,
// *len in characters including its NUL). Names compare without regard to ASCII case.
// FALSE when the sub-block does not exist.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT len);

// The user's default language: Russian (0x0419).
LANGID GetUserDefaultLangID();

namespace platform {

// The program's version words (from the build); a test may replace or drop the record.
struct ModuleVersion {
    WORD major, minor, patch, build;
};
ModuleVersion BuildVersion();
void SetModuleVersionForTesting(const ModuleVersion& version);
void RemoveModuleVersionForTesting();
// Whether the record holds the fixed file information (VerQueryValueW of "\" fails without it).
void SetModuleFixedInfoForTesting(bool present);
// The record's translation table (language, code page), by default one row (0x0419, 1200); an
// empty table leaves "\VarFileInfo\Translation" out of the record.
void SetModuleTranslationsForTesting(const std::vector<std::pair<WORD, WORD>>& translations);
// The build's version, the fixed block and the default translation table.
void RestoreModuleVersionForTesting();

}  // namespace platform
