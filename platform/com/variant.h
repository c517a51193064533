#pragma once
// COM automation values: BSTR strings, VARIANT with the types the statistics use, the OLE DATE
// number with its text form, and VariantChangeType between them.
//
// A BSTR points at UTF-16 units (one per wchar_t) preceded by their byte length (units *
// sizeof(wchar_t)) and followed by a NUL; NULL is the empty string for SysStringLen. OLE DATE is
// days since 1899-12-30 with the time of day as the fraction (for negative dates the fraction
// still counts forward from midnight). Text forms of dates follow one fixed locale, whatever
// LCID is passed: "dd.MM.yyyy H:mm:ss", the date left out when its day part is 1899-12-30 and
// the time left out when it is midnight (0.0 gives "0:00:00").
//
// Conversions return S_OK or an HRESULT: DISP_E_TYPEMISMATCH for a value that has no form of
// the target type (VT_NULL, a text that is no number), DISP_E_OVERFLOW when the value does not
// fit, DISP_E_BADVARTYPE for a type this layer does not know, E_OUTOFMEMORY. Floating values
// become integers rounded half to even.
#include <cstdint>

#include "platform/base/types.h"

typedef wchar_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef double DATE;
typedef DWORD LCID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#define LOCALE_USER_DEFAULT ((LCID)0x0400)
#define LOCALE_SYSTEM_DEFAULT ((LCID)0x0800)

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
};

#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005L)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000AL)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        short iVal;
        unsigned short uiVal;
        char cVal;
        BYTE bVal;
        INT intVal;
        UINT uintVal;
        double dblVal;
        DATE date;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
    };
};
typedef VARIANT VARIANTARG;

// A new BSTR of the units up to the first NUL (NULL text: NULL); NULL when out of memory.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of length units copied from text (NULL text: the units are zeros).
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
// Units (0 for NULL); the byte length is units * sizeof(OLECHAR).
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

void VariantInit(VARIANTARG* value);
// Frees a BSTR and leaves VT_EMPTY; DISP_E_BADVARTYPE for a type this layer does not know.
HRESULT VariantClear(VARIANTARG* value);
// dest is cleared, then takes a copy (a BSTR is duplicated).
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source);
// Converts source to type vt into dest (which may be source itself). On failure dest is left as
// it was. flags are accepted and ignored.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* source, unsigned short flags, VARTYPE vt);

// The fixed-locale text of a DATE (see above); E_INVALIDARG for dates outside years 100 to 9999.
HRESULT VarBstrFromDate(DATE value, LCID locale, ULONG flags, BSTR* out);
// Parses "d.M.yyyy[ H:mm[:ss]]" or "H:mm[:ss]"; DISP_E_TYPEMISMATCH for anything else.
HRESULT VarDateFromStr(LPCOLESTR text, LCID locale, ULONG flags, DATE* out);

// Between SYSTEMTIME (milliseconds ignored) and DATE; FALSE for out-of-range fields. DATE to
// SYSTEMTIME rounds to the nearest second.
INT SystemTimeToVariantTime(const SYSTEMTIME* time, double* value);
INT VariantTimeToSystemTime(double value, LPSYSTEMTIME time);
