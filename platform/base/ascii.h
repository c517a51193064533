#pragma once
// ASCII rules for protocol tokens: header and scheme names, authentication schemes, namespace
// prefixes, version-resource keys. Only 'A'-'Z' and 'a'-'z' pair up; every other unit compares
// as it is. Text shown to or typed by people folds Russian and Latin letters instead
// (ToLowerChar in common/strings.h); names of files and registry keys follow the rules of their
// own areas.
#include <cstddef>
#include <string>

namespace platform {

constexpr wchar_t AsciiToLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c; }
constexpr wchar_t AsciiToUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - L'a' + L'A') : c; }
constexpr char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'); -1 for any other unit.
constexpr int AsciiHexValue(wchar_t c) {
    return (c >= L'0' && c <= L'9')   ? c - L'0'
           : (c >= L'a' && c <= L'f') ? c - L'a' + 10
           : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                      : -1;
}
constexpr int AsciiHexValue(char c) { return AsciiHexValue(static_cast<wchar_t>(static_cast<unsigned char>(c))); }

// Space or horizontal tab: the blanks of header lines, command lines and hive lines.
constexpr bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AsciiEqualNoCase(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength);
inline bool AsciiEqualNoCase(const std::wstring& a, const std::wstring& b) {
    return AsciiEqualNoCase(a.data(), a.size(), b.data(), b.size());
}
// b up to its terminating NUL.
bool AsciiEqualNoCase(const std::wstring& a, const wchar_t* b);
bool AsciiStartsWithNoCase(const std::wstring& text, const wchar_t* prefix);

// Orders by the lower-cased units (shorter first on a common prefix): for maps keyed by tokens.
struct AsciiLessNoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

}  // namespace platform
