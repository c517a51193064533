#pragma once
// Text conversions between wide (UTF-16), ANSI (Windows-1251) and UTF-8 strings, the case folding
// of Russian and Latin letters, the natural-order comparison, in-place replacement and string
// resources. Stateless and thread-safe.
#include <string>

#include "platform/base/types.h"

// The plain conversions give "" when the conversion fails (as for an empty input). The ANSI ones
// stop at the first NUL; characters the code page lacks become '?'.
std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
// The platform's strict UTF-8 codec (platform/base/utf.h), all or nothing: "" when the input holds
// anything invalid (overlong forms, encoded or unpaired surrogates, beyond U+10FFFF, truncation).
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// Skips a leading byte-order mark (when more follows it); throws unicore::exception on failure.
std::wstring Utf8ToWideChecked(const std::string& text);

// The letter-case rule of text: folds 'A'-'Z', 'А'-'Я' and 'Ё' only; the C locale plays no part.
// Protocol tokens use the ASCII rule of platform/base/ascii.h instead.
wchar_t ToLowerChar(wchar_t c);
std::wstring ToLower(const std::wstring& text);

// Blank, Cyrillic а-е, ё, ж-я, Latin, digits, everything else; case ignored within a class.
int CompareCharsNatural(wchar_t a, wchar_t b);
// Digit runs compare by value ("file9" < "file10", "007" == "7"); negative when a sorts first.
int NaturalCompare(const wchar_t* a, const wchar_t* b);
int NaturalCompare(const std::wstring& a, const std::wstring& b);

// Replaces every match of from (exact) by to; the inserted text is not searched again.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to);

// The string resource id of module (NULL: the program itself); "" when not found.
std::wstring LoadResString(UINT id, HINSTANCE module = nullptr);
