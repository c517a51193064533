/*
 * Compares strings unit by unit after AsciiToLower, without any locale. Equality and prefix tests
 * share the length-based overload.
 */
#include "platform/base/ascii.h"

#include <cwchar>

namespace platform {

bool AsciiEqualNoCase(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) {
    if (aLength != bLength) return false;
    for (size_t i = 0; i < aLength; ++i) {
        if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
    }
    return true;
}

bool AsciiEqualNoCase(const std::wstring& a, const wchar_t* b) {
    // A null b equals nothing, not even an empty a.
    return b && AsciiEqualNoCase(a.data(), a.size(), b, std::wcslen(b));
}

bool AsciiStartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    // The size test comes first, so the comparison never reads past text; prefix must not be null.
    return text.size() >= n && AsciiEqualNoCase(text.data(), n, prefix, n);
}

bool AsciiLessNoCase::operator()(const std::wstring& a, const std::wstring& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const wchar_t x = AsciiToLower(a[i]), y = AsciiToLower(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace platform
