/*
 * Converts text between UTF-16 and either UTF-8 or Windows-1251 behind two Win32 calls. Both check
 * the arguments, then the flags the code page allows, build the whole result in a string and pass
 * it to Deliver, which reports the size or copies. UTF-8 work is left to the platform's UTF
 * functions, while Windows-1251 goes unit by unit through kUpper1251 and a reverse table built
 * from it. Empty input is refused, so a result of 0 always means failure, with the last error set.
 */
#include "platform/base/text.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace {

// Windows-1251, bytes 0x80-0xFF. 0x98 has no character of its own and maps to U+0098.
constexpr uint16_t kUpper1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// CP_OEMCP and CP_MACCP are not included, so both conversions refuse them as unknown code pages.
bool IsAnsi(UINT codePage) { return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == 1251; }

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Copies the converted units out, or reports the size; shared tail of both directions.
template <typename Out>
int Deliver(const std::basic_string<Out>& converted, Out* out, int capacity) {
    // Tested before the cast to int, and for size queries too. UTF-8 can take three bytes per
    // unit, so 1,000,000,000 units may need 3,000,000,000 bytes, more than an int holds.
    if (converted.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
    int needed = static_cast<int>(converted.size());
    // A size query: out is not touched and may be null.
    if (capacity == 0) {
        SetLastError(ERROR_SUCCESS);
        return needed;
    }
    // All or nothing: a buffer that is too small receives no partial text. Six letters plus the
    // NUL need 7 bytes in Windows-1251, so a capacity of 6 fails.
    if (needed > capacity) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // No terminator is added here; the output ends in NUL only if the converted input included
    // one.
    if (needed > 0) std::memcpy(out, converted.data(), converted.size() * sizeof(Out));
    SetLastError(ERROR_SUCCESS);
    return needed;
}

// A high surrogate passes only with a low one right after it: D83D DE00 is a pair, while DE00 D83D
// fails at its first unit. A high surrogate at the end of the text is unpaired as well.
bool HasUnpairedSurrogate(const wchar_t* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint32_t unit = static_cast<uint32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < length) {
                uint32_t low = static_cast<uint32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    ++i;
                    continue;
                }
            }
            return true;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
        // wchar_t can be wider than 16 bits, and a larger value is no UTF-16 unit.
        if (unit > 0xFFFF) return true;
    }
    return false;
}

}  // namespace

namespace platform {

// The table starts at byte 0x80, so 0xCF reads entry 0x4F and gives U+041F; lower bytes are ASCII
// and map to themselves.
wchar_t Cp1251ToWide(unsigned char byte) {
    return byte < 0x80 ? static_cast<wchar_t>(byte) : static_cast<wchar_t>(kUpper1251[byte - 0x80]);
}

bool WideToCp1251(wchar_t unit, unsigned char* byte) {
    // Reverse table, built once (thread-safe local static).
    static const std::vector<unsigned char> reverse = [] {
        // One entry per 16-bit unit, with 0 for "no byte". The mark is unambiguous because only
        // bytes from 0x80 up are stored, and ASCII is answered before the lookup.
        std::vector<unsigned char> table(0x10000, 0);
        for (int b = 0x80; b < 0x100; ++b) table[kUpper1251[b - 0x80]] = static_cast<unsigned char>(b);
        return table;
    }();
    uint32_t u = static_cast<uint32_t>(unit);
    if (u < 0x80) {
        *byte = static_cast<unsigned char>(u);
        return true;
    }
    // The range test must come first, since the table ends at 0xFFFF. Surrogates have no entry, so
    // each half of a pair is reported as lacking.
    if (u > 0xFFFF || reverse[u] == 0) return false;
    *byte = reverse[u];
    return true;
}

}  // namespace platform

UINT GetACP() { return 1251; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int cbMultiByte, LPWSTR wideCharStr,
                        int cchWideChar) {
    if (!multiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && !wideCharStr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // With -1 the input must be NUL-terminated: "Hi" then has length 3, against 2 when its length
    // is passed.
    size_t length = cbMultiByte == -1 ? std::strlen(multiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::wstring converted;
    if (codePage == CP_UTF8) {
        if (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
        bool ok = true;
        converted = platform::Utf8ToUtf16(multiByteStr, length, &ok);
        // An invalid sequence has already become U+FFFD in converted; the flag turns that into a
        // failure before anything is delivered.
        if (!ok && (flags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else if (IsAnsi(codePage)) {
        // These flags are accepted but do not alter the result. MB_ERR_INVALID_CHARS has nothing
        // to catch, as every byte maps to a character.
        if (flags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) {
            return Fail(ERROR_INVALID_FLAGS);
        }
        if ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE)) return Fail(ERROR_INVALID_FLAGS);
        converted.resize(length);
        for (size_t i = 0; i < length; ++i) {
            converted[i] = platform::Cp1251ToWide(static_cast<unsigned char>(multiByteStr[i]));
        }
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Deliver(converted, wideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int cchWideChar, LPSTR multiByteStr,
                        int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar) {
    if (!wideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && !multiByteStr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    size_t length = cchWideChar == -1 ? std::wcslen(wideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string converted;
    if (codePage == CP_UTF8) {
        if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
        if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
        // Checked beforehand because the conversion below is called without its ok argument and
        // would replace a lone surrogate silently.
        if ((flags & WC_ERR_INVALID_CHARS) && HasUnpairedSurrogate(wideCharStr, length)) {
            return Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        converted = platform::Utf16ToUtf8(wideCharStr, length);
    } else if (IsAnsi(codePage)) {
        // Of these flags only WC_ERR_INVALID_CHARS has an effect below; the others are accepted
        // and ignored.
        if (flags & ~static_cast<DWORD>(WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_COMPOSITECHECK |
                                        WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS)) {
            return Fail(ERROR_INVALID_FLAGS);
        }
        char fallback = defaultChar ? defaultChar[0] : '?';
        bool used = false;
        converted.resize(length);
        for (size_t i = 0; i < length; ++i) {
            unsigned char b;
            if (platform::WideToCp1251(wideCharStr[i], &b)) {
                converted[i] = static_cast<char>(b);
            } else {
                // This return leaves both the output and *usedDefaultChar unwritten.
                if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
                converted[i] = fallback;
                used = true;
            }
        }
        // Set before delivery, so a size query or a buffer that is too small still tells whether
        // characters were replaced.
        if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Deliver(converted, multiByteStr, cbMultiByte);
}
