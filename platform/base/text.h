#pragma once
// Code-page conversions. The ANSI code page (CP_ACP, CP_THREAD_ACP, 1251) is Windows-1251, fixed
// by our own table and independent of the C locale; CP_UTF8 is UTF-8. Wide text is UTF-16, one
// code unit per wchar_t.
#include "platform/base/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

typedef const char* LPCCH;
typedef const wchar_t* LPCWCH;

// The ANSI code page of the process: always 1251.
UINT GetACP();

// Narrow -> wide. cbMultiByte -1 reads up to and including the terminating NUL (which is then
// counted in the result). cchWideChar 0 asks for the needed size. Returns the number of units
// written (or needed), 0 on failure with the last error set: ERROR_INVALID_PARAMETER (bad
// arguments, unknown code page), ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER, or
// ERROR_NO_UNICODE_TRANSLATION (invalid input with MB_ERR_INVALID_CHARS). Without that flag an
// invalid UTF-8 sequence becomes U+FFFD; every Windows-1251 byte has a character.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int cbMultiByte, LPWSTR wideCharStr,
                        int cchWideChar);

// Wide -> narrow. cchWideChar -1 reads up to and including the terminating NUL. For the ANSI code
// page a character the code page lacks becomes defaultChar's first byte ('?' when NULL, no
// best-fit mapping) and sets *usedDefaultChar. For CP_UTF8 defaultChar and usedDefaultChar must
// be NULL; an unpaired surrogate becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION
// under WC_ERR_INVALID_CHARS. Errors as MultiByteToWideChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int cchWideChar, LPSTR multiByteStr,
                        int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar);

namespace platform {

// The Windows-1251 character of a byte (every byte has one; 0x98 is U+0098).
wchar_t Cp1251ToWide(unsigned char byte);
// The Windows-1251 byte of a UTF-16 unit; false when the code page lacks the character.
bool WideToCp1251(wchar_t unit, unsigned char* byte);

}  // namespace platform
