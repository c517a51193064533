/*
 * Implements length-prefixed BSTR strings, the VARIANT life cycle, conversion between the known
 * VARIANT types, and OLE dates. A conversion runs from VariantChangeType into Convert, which
 * brings most sources to a Number and then narrows that to the target type; text targets go
 * through ToBstr instead. Dates pass through SYSTEMTIME on their way to and from text. The result
 * is built apart from the destination, so a failed conversion leaves the destination alone. Among
 * the known types only VT_BSTR owns memory, so a new owning type would need care in clearing and
 * copying as well as in IsKnownType.
 */
#include "platform/com/variant.h"

#include "platform/base/clock.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string>

namespace {

// The byte length lives in the uint32 before the first unit.
struct BstrHeader {
    uint32_t bytes;
};

// Gate for the public VARIANT functions: a type missing here is refused before its union is read
// or freed. A type added here also needs a case in ToNumber and in Convert.
bool IsKnownType(VARTYPE vt) {
    // clang-format off
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R8: case VT_DATE: case VT_BSTR:
    case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
    // clang-format on
}

// A source value in one of three shapes.
struct Number {
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
};

// Reads decimal text with a point or a comma, blanks around it allowed. Whole numbers without a
// minus become Unsigned, those with one Signed, and the rest Real: "12" gives 12 unsigned, "-12"
// gives -12 signed, "1,5" gives 1.5.
HRESULT ParseNumber(const std::wstring& text, Number* out) {
    std::string narrow;
    for (wchar_t c : text) {
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        narrow += static_cast<char>(c == L',' ? '.' : c);
    }
    size_t first = narrow.find_first_not_of(" \t");
    size_t last = narrow.find_last_not_of(" \t");
    if (first == std::string::npos) return DISP_E_TYPEMISMATCH;
    narrow = narrow.substr(first, last - first + 1);
    const char* begin = narrow.c_str();
    char* end = nullptr;
    // A point or an exponent sends the text straight to strtod; "1e3" is therefore Real 1000.
    bool integral = narrow.find_first_of(".eE") == std::string::npos;
    // strtoull and strtoll set errno on overflow but do not reset it on success, so an old ERANGE
    // would look like a failure here.
    errno = 0;
    if (integral && narrow[0] != '-') {
        unsigned long long v = std::strtoull(begin, &end, 10);
        if (end != begin && *end == 0) {
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            out->kind = Number::Unsigned;
            out->u = v;
            return S_OK;
        }
    } else if (integral) {
        long long v = std::strtoll(begin, &end, 10);
        if (end != begin && *end == 0) {
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            out->kind = Number::Signed;
            out->s = v;
            return S_OK;
        }
    }
    double d = std::strtod(begin, &end);
    // The whole text must be used up, so "12abc" is refused; isfinite also turns down "inf" and
    // "nan", which strtod accepts.
    if (end == begin || *end != 0 || !std::isfinite(d)) return DISP_E_TYPEMISMATCH;
    out->kind = Number::Real;
    out->d = d;
    return S_OK;
}

// Widens a source to a Number without loss. VT_EMPTY counts as 0, while VT_NULL has no numeric
// value and fails.
HRESULT ToNumber(const VARIANT& v, Number* out) {
    // clang-format off
    switch (v.vt) {
    case VT_EMPTY: out->kind = Number::Signed; out->s = 0; return S_OK;
    case VT_NULL: return DISP_E_TYPEMISMATCH;
    case VT_I1: out->kind = Number::Signed; out->s = static_cast<signed char>(v.cVal); return S_OK;
    case VT_I2: out->kind = Number::Signed; out->s = v.iVal; return S_OK;
    case VT_I4: out->kind = Number::Signed; out->s = v.lVal; return S_OK;
    case VT_INT: out->kind = Number::Signed; out->s = v.intVal; return S_OK;
    case VT_I8: out->kind = Number::Signed; out->s = v.llVal; return S_OK;
    // True is -1, as in VARIANT_TRUE, so it becomes -1 in a signed type and overflows in an
    // unsigned one.
    case VT_BOOL: out->kind = Number::Signed; out->s = v.boolVal ? -1 : 0; return S_OK;
    case VT_UI1: out->kind = Number::Unsigned; out->u = v.bVal; return S_OK;
    case VT_UI2: out->kind = Number::Unsigned; out->u = v.uiVal; return S_OK;
    case VT_UI4: out->kind = Number::Unsigned; out->u = v.ulVal; return S_OK;
    case VT_UINT: out->kind = Number::Unsigned; out->u = v.uintVal; return S_OK;
    case VT_UI8: out->kind = Number::Unsigned; out->u = v.ullVal; return S_OK;
    case VT_R8: out->kind = Number::Real; out->d = v.dblVal; return S_OK;
    case VT_DATE: out->kind = Number::Real; out->d = v.date; return S_OK;
    case VT_BSTR:
        // The stored length is used instead of a search for the NUL; a NULL BSTR becomes empty
        // text, which ParseNumber refuses.
        return ParseNumber(v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring(), out);
    default: return DISP_E_BADVARTYPE;
    }
    // clang-format on
}

// The value as an integer within [lo, hi] (doubles rounded half to even).
template <class T>
HRESULT ToIntegral(const Number& n, T* out) {
    const long double lo = static_cast<long double>(std::numeric_limits<T>::min());
    const long double hi = static_cast<long double>(std::numeric_limits<T>::max());
    switch (n.kind) {
    case Number::Signed:
        if (n.s < lo || n.s > hi) return DISP_E_OVERFLOW;
        *out = static_cast<T>(n.s);
        return S_OK;
    case Number::Unsigned:
        // An unsigned source cannot lie below lo, so only the upper limit is tested.
        if (static_cast<long double>(n.u) > hi) return DISP_E_OVERFLOW;
        *out = static_cast<T>(n.u);
        return S_OK;
    case Number::Real: {
        // NaN would pass both range comparisons below, since each is false for it, so it must be
        // stopped first.
        if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
        // Rounding comes before the range check: for a BYTE, 255.4 becomes 255 and fits, 255.5
        // becomes 256 and overflows. 2.5 gives 2 and 3.5 gives 4.
        long double r = std::nearbyint(static_cast<long double>(n.d));  // default mode: to even
        if (r < lo || r > hi) return DISP_E_OVERFLOW;
        *out = static_cast<T>(r);
        return S_OK;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

double ToDouble(const Number& n) {
    switch (n.kind) {
    case Number::Signed: return static_cast<double>(n.s);
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Real: return n.d;
    }
    return 0;
}

BSTR AllocFrom(const std::wstring& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

std::wstring NumberText(const Number& n) {
    char buf[64];
    switch (n.kind) {
    case Number::Signed: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.s)); break;
    case Number::Unsigned: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n.u)); break;
    // 15 significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. Large values
    // switch to an exponent, so 1e15 prints as 1E+15.
    case Number::Real: std::snprintf(buf, sizeof buf, "%.15G", n.d); break;
    }
    return std::wstring(buf, buf + std::strlen(buf));
}

// Makes a new string that the caller owns. Types with a text form of their own are handled first;
// the rest go through ToNumber, where VT_NULL fails.
HRESULT ToBstr(const VARIANT& v, BSTR* out) {
    if (v.vt == VT_BSTR) {
        *out = v.bstrVal ? SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal)) : SysAllocString(L"");
    } else if (v.vt == VT_DATE) {
        return VarBstrFromDate(v.date, LOCALE_USER_DEFAULT, 0, out);
    } else if (v.vt == VT_BOOL) {
        *out = SysAllocString(v.boolVal ? L"True" : L"False");
    } else if (v.vt == VT_EMPTY) {
        *out = SysAllocString(L"");
    } else {
        Number n;
        HRESULT hr = ToNumber(v, &n);
        if (FAILED(hr)) return hr;
        *out = AllocFrom(NumberText(n));
    }
    // One check for the allocating branches above; a NULL BSTR source was given an allocated empty
    // string, so NULL here means that memory ran out.
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Builds the converted value in result, which must not be the source because it is reset first.
// The type is set only once the value is in place, so after a failure result is still VT_EMPTY and
// owns nothing.
HRESULT Convert(const VARIANT& source, VARTYPE vt, VARIANT* result) {
    VariantInit(result);
    if (vt == VT_BSTR) {
        BSTR text = nullptr;
        HRESULT hr = ToBstr(source, &text);
        if (FAILED(hr)) return hr;
        result->vt = VT_BSTR;
        result->bstrVal = text;
        return S_OK;
    }
    if (vt == VT_EMPTY) return S_OK;
    if (vt == VT_NULL) {
        result->vt = VT_NULL;
        return S_OK;
    }
    Number n;
    HRESULT hr = S_OK;
    // Text is tried as a date first and as a day number second: "12:00" gives 0.5 through the date
    // parser, while "1.5" is no date and gives 1.5 through ToNumber.
    if (vt == VT_DATE && source.vt == VT_BSTR) {
        DATE d = 0;
        hr = VarDateFromStr(source.bstrVal ? source.bstrVal : L"", LOCALE_USER_DEFAULT, 0, &d);
        if (FAILED(hr)) hr = ToNumber(source, &n);
        else {
            n.kind = Number::Real;
            n.d = d;
        }
    } else {
        hr = ToNumber(source, &n);
    }
    if (FAILED(hr)) return hr;
    // clang-format off
    switch (vt) {
    case VT_I1: { signed char x; hr = ToIntegral(n, &x); result->cVal = static_cast<char>(x); break; }
    case VT_I2: hr = ToIntegral(n, &result->iVal); break;
    case VT_I4: hr = ToIntegral(n, &result->lVal); break;
    case VT_INT: hr = ToIntegral(n, &result->intVal); break;
    case VT_I8: hr = ToIntegral(n, &result->llVal); break;
    case VT_UI1: hr = ToIntegral(n, &result->bVal); break;
    case VT_UI2: hr = ToIntegral(n, &result->uiVal); break;
    case VT_UI4: hr = ToIntegral(n, &result->ulVal); break;
    case VT_UINT: hr = ToIntegral(n, &result->uintVal); break;
    case VT_UI8: hr = ToIntegral(n, &result->ullVal); break;
    case VT_R8: result->dblVal = ToDouble(n); break;
    case VT_DATE: result->date = ToDouble(n); break;
    // Compared without rounding to an integer, so 0.25 is true.
    case VT_BOOL: result->boolVal = ToDouble(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
    result->vt = vt;
    return S_OK;
    // clang-format on
}

// Added to an OLE day it gives the day counted from 1970-01-01, and subtracted it goes the other
// way: OLE day 25569 is 1970-01-01.
const int64_t kOleEpochDays = -25569;  // 1899-12-30 from 1970-01-01

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Keeps the byte count, with header and terminator, within 32 bits; otherwise the stored
    // length could wrap.
    if (length > (std::numeric_limits<uint32_t>::max() - sizeof(BstrHeader)) / sizeof(OLECHAR) - 1) return nullptr;
    size_t bytes = sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
    void* block = std::malloc(bytes);
    if (!block) return nullptr;
    // The terminator is not counted: with a 4-byte wchar_t, 3 units take a block of 4 + 16 = 20
    // bytes and store 12.
    static_cast<BstrHeader*>(block)->bytes = static_cast<uint32_t>(length * sizeof(OLECHAR));
    BSTR units = reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(BstrHeader));
    if (text) std::memcpy(units, text, length * sizeof(OLECHAR));
    else std::memset(units, 0, length * sizeof(OLECHAR));
    units[length] = 0;
    // The caller gets the address of the first unit, not of the block, so the string may be
    // released only through SysFreeString, which steps back over the header.
    return units;
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    return reinterpret_cast<const BstrHeader*>(reinterpret_cast<const char*>(text) - sizeof(BstrHeader))->bytes;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

void VariantInit(VARIANTARG* value) {
    // Overwrites without freeing, so a value that still owns a BSTR needs VariantClear instead.
    std::memset(value, 0, sizeof(VARIANT));
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* value) {
    if (!IsKnownType(value->vt)) return DISP_E_BADVARTYPE;
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source) {
    if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy = *source;
    if (source->vt == VT_BSTR && source->bstrVal) {
        // The string is duplicated before dest is touched, so running out of memory leaves dest
        // unchanged.
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
    if (dest != source) VariantClear(dest);
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* source, unsigned short, VARTYPE vt) {
    if (!IsKnownType(source->vt) || !IsKnownType(vt)) return DISP_E_BADVARTYPE;
    if (source->vt == vt) return VariantCopy(dest, source);
    VARIANT result;
    HRESULT hr = Convert(*source, vt, &result);
    if (FAILED(hr)) return hr;
    // When dest is also the source, this frees the old string, so it has to come after the
    // conversion has read it.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* time, double* value) {
    if (!time || !value || time->wYear < 100 || time->wYear > 9999 || time->wMonth < 1 || time->wMonth > 12 ||
        time->wDay < 1 || time->wDay > 31 || time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59) {
        return FALSE;
    }
    int64_t days = platform::DaysFromCivil(time->wYear, time->wMonth, time->wDay) - kOleEpochDays;
    double fraction = (time->wHour * 3600.0 + time->wMinute * 60.0 + time->wSecond) / 86400.0;
    *value = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(double value, LPSYSTEMTIME time) {
    if (!time || !std::isfinite(value) || value < -657434.0 || value >= 2958466.0) return FALSE;
    double whole = std::trunc(value);
    // The sign belongs to the day part only, so the time comes from the size of the fraction:
    // -1.25 gives 0.25 * 86400 = 21600 seconds, which is 06:00.
    int64_t seconds = std::llround(std::fabs(value - whole) * 86400.0);
    int64_t days = static_cast<int64_t>(whole);
    if (seconds >= 86400) {  // rounding reached the next midnight
        seconds -= 86400;
        days += value < 0 ? -1 : 1;
    }
    int64_t year;
    unsigned month, day;
    platform::CivilFromDays(days + kOleEpochDays, &year, &month, &day);
    time->wYear = static_cast<WORD>(year);
    time->wMonth = static_cast<WORD>(month);
    time->wDay = static_cast<WORD>(day);
    // The remainder may be negative, from -6 to 6. Adding 11 makes it positive and shifts it by 4,
    // Thursday when Sunday is 0: day 0 gives 11 % 7 = 4, the day before gives 10 % 7 = 3.
    time->wDayOfWeek = static_cast<WORD>(((days + kOleEpochDays) % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    time->wHour = static_cast<WORD>(seconds / 3600);
    time->wMinute = static_cast<WORD>(seconds / 60 % 60);
    time->wSecond = static_cast<WORD>(seconds % 60);
    time->wMilliseconds = 0;
    return TRUE;
}

HRESULT VarBstrFromDate(DATE value, LCID, ULONG, BSTR* out) {
    SYSTEMTIME t;
    if (!out || !VariantTimeToSystemTime(value, &t) || t.wYear < 100) return E_INVALIDARG;
    bool noDate = t.wYear == 1899 && t.wMonth == 12 && t.wDay == 30;
    bool noTime = t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0;
    char buf[64];
    // Tested before noTime so that 0.0, which has neither date nor time, still yields "0:00:00".
    if (noDate) {
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    } else if (noTime) {
        std::snprintf(buf, sizeof buf, "%02u.%02u.%04u", t.wDay, t.wMonth, t.wYear);
    } else {
        std::snprintf(buf, sizeof buf, "%02u.%02u.%04u %u:%02u:%02u", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                      t.wSecond);
    }
    *out = AllocFrom(std::wstring(buf, buf + std::strlen(buf)));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT VarDateFromStr(LPCOLESTR text, LCID, ULONG, DATE* out) {
    if (!text || !out) return E_INVALIDARG;
    std::string narrow;
    for (const OLECHAR* p = text; *p; ++p) {
        if (*p > 0x7F) return DISP_E_TYPEMISMATCH;
        narrow += static_cast<char>(*p);
    }
    SYSTEMTIME t = {};
    // A text with only a time keeps this date, which is day 0, so the result is just the fraction:
    // "6:00" gives 0.25.
    t.wYear = 1899;
    t.wMonth = 12;
    t.wDay = 30;
    unsigned d = 0, m = 0, y = 0, hh = 0, mm = 0, ss = 0;
    int used = 0;
    const char* s = narrow.c_str();
    // %n stores how many characters were read and does not count in the return value, so a full
    // date returns 3.
    if (std::sscanf(s, "%u.%u.%u%n", &d, &m, &y, &used) == 3) {
        t.wDay = static_cast<WORD>(d);
        t.wMonth = static_cast<WORD>(m);
        t.wYear = static_cast<WORD>(y);
        s += used;
        while (*s == ' ') ++s;
    }
    if (*s) {
        used = 0;
        // The first %n marks the end of the minutes and the second moves it past the seconds if
        // there are any. "12:30" leaves used at 5 and "12:30:15" at 8; "12:30:" also stops at 5,
        // and the leftover colon is refused below.
        int got = std::sscanf(s, "%u:%u%n:%u%n", &hh, &mm, &used, &ss, &used);
        if (got < 2 || hh > 23 || mm > 59 || ss > 59) return DISP_E_TYPEMISMATCH;
        s += used;
        if (*s) return DISP_E_TYPEMISMATCH;
        t.wHour = static_cast<WORD>(hh);
        t.wMinute = static_cast<WORD>(mm);
        t.wSecond = static_cast<WORD>(ss);
    } else if (s == narrow.c_str()) {
        return DISP_E_TYPEMISMATCH;
    }
    // Day and month limits are checked here, not in the parsing above: month 13 makes the call
    // return FALSE and becomes a type mismatch.
    return SystemTimeToVariantTime(&t, out) ? S_OK : DISP_E_TYPEMISMATCH;
}
