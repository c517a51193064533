#pragma once
// UTF-16 (one code unit per wchar_t) to and from UTF-8: the conversion at every OS call.
#include <string>

namespace platform {

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const wchar_t* text, size_t length);
std::string Utf16ToUtf8(const std::wstring& text);

// Invalid sequences (overlong forms, surrogates, beyond U+10FFFF, truncation) become U+FFFD
// unless ok is given, which then turns false; characters beyond the BMP become surrogate pairs.
std::wstring Utf8ToUtf16(const char* text, size_t length, bool* ok = nullptr);
std::wstring Utf8ToUtf16(const std::string& text, bool* ok = nullptr);

// A wide path for the OS: UTF-8 with "\" mapped to "/".
std::string OsPath(const wchar_t* path);
std::string OsPath(const std::wstring& path);

}  // namespace platform
