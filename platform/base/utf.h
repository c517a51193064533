#pragma once
// UTF-16 (one code unit per wchar_t) to and from UTF-8: the conversion at every OS call.
#include <string>

namespace platform {

// The one UTF-8 codec of the system; it is strict.
//
// Unpaired surrogates (a high one without its low one, a lone low one) become U+FFFD; ok, when
// given, then turns false.
std::string Utf16ToUtf8(const wchar_t* text, size_t length, bool* ok = nullptr);
std::string Utf16ToUtf8(const std::wstring& text, bool* ok = nullptr);

// Invalid sequences (stray continuation bytes, leads of five and six bytes, overlong forms,
// encoded surrogates, beyond U+10FFFF, truncation) become U+FFFD each; ok, when given, then
// turns false. Characters beyond the BMP become surrogate pairs.
std::wstring Utf8ToUtf16(const char* text, size_t length, bool* ok = nullptr);
std::wstring Utf8ToUtf16(const std::string& text, bool* ok = nullptr);

// A wide path for the OS: UTF-8 with "\" mapped to "/".
std::string OsPath(const wchar_t* path);
std::string OsPath(const std::wstring& path);

}  // namespace platform
