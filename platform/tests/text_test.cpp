/*
 * Checks conversion between UTF-16 and the code pages 1251 and UTF-8, and the values of ASCII hex
 * digits, against independent answers: glibc iconv, worked byte sequences and the C library's
 * digit rules. ToWide and ToNarrow wrap the two conversion calls in the usual pair, first asking
 * for the size and then filling a buffer of that size, and turn a failure into a marker string.
 * The table tests walk whole ranges through them and through iconv. Tests of flags, errors and
 * terminated input call the API directly, reading the last error straight after the failing call
 * because the next call may replace it.
 */
#include "platform/base/text.h"

#include <iconv.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/ascii.h"
#include "platform/base/errors.h"

namespace {

// glibc iconv as a second oracle; returns false when iconv refuses the input.
bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    // iconv_open takes the target encoding first, then the source, and reports failure as
    // (iconv_t)-1 rather than null.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string input(in);
    // Room for four output bytes per input byte plus 16, so one CP1251 byte gets 20 and needs 2 as
    // UTF-16LE.
    std::vector<char> buffer(input.size() * 4 + 16);
    char* src = input.data();
    size_t srcLeft = input.size();
    char* dst = buffer.data();
    size_t dstLeft = buffer.size();
    // iconv moves both pointers and lowers both counts as it goes. The descriptor is closed before
    // the result is tested, so a refused input releases it too.
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return false;
    // The bytes written are the buffer size less what is left: 20 - 18 = 2 for one CP1251 letter.
    out->assign(buffer.data(), buffer.size() - dstLeft);
    return true;
}

// Passes an explicit length, so a zero byte in the input converts like any other and no terminator
// is counted. The second call has to return the count the first one promised. A count of 0 gives
// the marker, which no expected text in these tests equals.
std::wstring ToWide(UINT cp, const std::string& in, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return L"<fail>";
    std::wstring out(static_cast<size_t>(n), L'\0');
    EXPECT_EQ(n, MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), &out[0], n));
    return out;
}

// The reverse of ToWide. `def` and `used` go to both calls, so they must stay null for CP_UTF8,
// where a default character is refused as an invalid parameter.
std::string ToNarrow(UINT cp, const std::wstring& in, DWORD flags = 0, LPCCH def = nullptr, BOOL* used = nullptr) {
    int n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, def, used);
    if (n <= 0) return "<fail>";
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(n, WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), &out[0], n, def, used));
    return out;
}

}  // namespace

TEST(Cp1251Table, EveryByteMatchesIconvBothWays) {
    for (int b = 0; b < 256; ++b) {
        std::string byte(1, static_cast<char>(b));
        std::wstring wide = ToWide(CP_ACP, byte);
        ASSERT_EQ(1u, wide.size()) << b;
        std::string utf16;
        if (!Iconv("UTF-16LE", "CP1251", byte, &utf16)) {
            // The one byte without a character in the code page; Windows maps it to U+0098.
            EXPECT_EQ(0x98, b);
            EXPECT_EQ(0x98u, static_cast<unsigned>(wide[0]));
        } else {
            // Stops the test before the two bytes are indexed if iconv gave another length.
            ASSERT_EQ(2u, utf16.size());
            // UTF-16LE puts the low byte first: 0xCF comes back as 1F 04, and 0x1F | 0x04 << 8 is
            // 0x041F. The casts to unsigned char keep bytes from 0x80 up from being sign-extended.
            unsigned expected = static_cast<unsigned char>(utf16[0]) | static_cast<unsigned char>(utf16[1]) << 8;
            EXPECT_EQ(expected, static_cast<unsigned>(wide[0])) << "byte " << b;
            // And back through iconv's UTF-16 -> CP1251.
            std::string back;
            ASSERT_TRUE(Iconv("CP1251", "UTF-16LE", utf16, &back));
            EXPECT_EQ(byte, back);
        }
        // Stands outside the branches so that 0x98, which iconv refuses, must survive the round
        // trip as well.
        EXPECT_EQ(byte, ToNarrow(CP_ACP, wide)) << b;
    }
}

TEST(Cp1251Table, EveryBmpCharacterAgreesWithIconv) {
    // Every BMP character: ours maps it iff iconv does, to the same byte.
    for (uint32_t u = 1; u < 0x10000; ++u) {
        // Surrogates are halves of a pair and not characters, so they have no place in a
        // comparison of single characters.
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        std::wstring w(1, static_cast<wchar_t>(u));
        BOOL used = FALSE;
        std::string ours = ToNarrow(CP_ACP, w, 0, nullptr, &used);
        // Low byte first, to match UTF-16LE: U+0416 becomes 16 04.
        std::string utf16{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        std::string theirs;
        if (Iconv("CP1251", "UTF-16LE", utf16, &theirs)) {
            EXPECT_EQ(theirs, ours) << std::hex << u;
            // `used` tells a real question mark, U+003F, from the "?" that replaces an unmapped
            // character.
            EXPECT_FALSE(used) << std::hex << u;
        } else if (u != 0x98) {
            // U+0098 is left out because the two sides differ there by design: iconv has no byte
            // for it, while ours gives 0x98. Any other character iconv refuses must become the
            // default "?" and set `used`.
            EXPECT_EQ("?", ours) << std::hex << u;
            EXPECT_TRUE(used) << std::hex << u;
        }
    }
}

TEST(Cp1251Table, RussianWordAndDefaultCharacter) {
    EXPECT_EQ(L"Привет, Ёж", ToWide(CP_ACP, "\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xE6"));
    EXPECT_EQ("\xCF\xF0\xE8\xE2\xE5\xF2", ToNarrow(1251, L"Привет"));
    BOOL used = FALSE;
    // The literal is split because a hex escape takes in all hex digits that follow it; unsplit,
    // the "b" would become part of \x4E2D.
    EXPECT_EQ("a?b", ToNarrow(CP_ACP,
                              L"a\x4E2D"
                              L"b",
                              0, nullptr, &used));
    EXPECT_TRUE(used);
    EXPECT_EQ("a#b", ToNarrow(CP_ACP,
                              L"a\x00E9"
                              L"b",
                              0, "#", nullptr));
    // No best-fit mapping: an accented Latin letter is not folded to its base letter.
    EXPECT_EQ("?", ToNarrow(CP_ACP, L"\x00C0"));
    // Under this flag an unmappable character fails the call instead of becoming "?", even when
    // just the size is asked for.
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, L"\x4E2D", 1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    EXPECT_EQ(1251u, GetACP());
}

TEST(Utf8CodePage, Rfc3629Examples) {
    // RFC 3629 section 7.
    EXPECT_EQ(std::wstring(L"\x0041\x2262\x0391\x002E"), ToWide(CP_UTF8, "\x41\xE2\x89\xA2\xCE\x91\x2E"));
    // Three-byte forms carry 4 + 6 + 6 bits: ED 95 9C gives 0xD, 0x15 and 0x1C, which join to
    // 0xD55C.
    EXPECT_EQ(std::wstring(L"\xD55C\xAD6D\xC5B4"), ToWide(CP_UTF8, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"));
    EXPECT_EQ(std::wstring(L"\x65E5\x672C\x8A9E"), ToWide(CP_UTF8, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"));
    // The leading EF BB BF is kept as U+FEFF, not dropped as a byte order mark. F0 A3 8E B4 is
    // U+233B4, beyond the BMP: less 0x10000 it is 0x133B4, whose upper ten bits 0x4C give D84C and
    // lower ten 0x3B4 give DFB4.
    EXPECT_EQ(std::wstring(L"\xFEFF\xD84C\xDFB4"), ToWide(CP_UTF8, "\xEF\xBB\xBF\xF0\xA3\x8E\xB4"));
    EXPECT_EQ("\xEF\xBB\xBF\xF0\xA3\x8E\xB4", ToNarrow(CP_UTF8, std::wstring(L"\xFEFF\xD84C\xDFB4")));
    EXPECT_EQ("\x41\xE2\x89\xA2\xCE\x91\x2E", ToNarrow(CP_UTF8, std::wstring(L"\x0041\x2262\x0391\x002E")));
}

TEST(Utf8CodePage, InvalidInputReplacedOrRefused) {
    // In order: a lead byte with nothing after it, an overlong form of NUL, the surrogate U+D800,
    // U+110000 just past the last code point, a continuation byte on its own, and a byte that
    // UTF-8 does not use.
    for (const std::string& bad : {std::string("\xC3"), std::string("\xC0\x80"), std::string("\xED\xA0\x80"),
                                   std::string("\xF4\x90\x80\x80"), std::string("\x80"), std::string("\xFF")}) {
        std::wstring w = ToWide(CP_UTF8, bad);
        // Asks for at least one U+FFFD and leaves open how many a bad sequence yields.
        EXPECT_NE(std::wstring::npos, w.find(L'\xFFFD')) << "replacement expected";
        EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(), static_cast<int>(bad.size()),
                                         nullptr, 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    }
    // A lone surrogate becomes U+FFFD, or fails under WC_ERR_INVALID_CHARS.
    EXPECT_EQ("a\xEF\xBF\xBD", ToNarrow(CP_UTF8, std::wstring(L"a\xD83D")));
    // Length 2 covers "a" and the lone low surrogate without the literal's terminator.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, L"a\xDE00", 2, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
}

TEST(Conversions, TerminatedInputCountsTheNul) {
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0));
    wchar_t buf[8];
    // Five bytes make three characters, and the NUL makes four. The NUL is written too, which is
    // why `buf` can be read as a terminated string below.
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "\xD0\x9F\xD1\x80x", -1, buf, 8));
    EXPECT_EQ(std::wstring(L"Пр"
                           L"x"),
              std::wstring(buf));
    char nbuf[8];
    EXPECT_EQ(3, WideCharToMultiByte(CP_ACP, 0, L"Пр", -1, nbuf, 8, nullptr, nullptr));
    EXPECT_STREQ("\xCF\xF0", nbuf);
    // Two bytes per Cyrillic letter plus the NUL give 5, against 3 in code page 1251.
    EXPECT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, L"Пр", -1, nbuf, 8, nullptr, nullptr));
    EXPECT_STREQ("\xD0\x9F\xD1\x80", nbuf);
}

TEST(Conversions, ArgumentErrors) {
    wchar_t w[2];
    char n[2];
    struct Case {
        int result;
        DWORD error;
    };
    // The calls run while the array is being built, so the loop below looks at stored results.
    // Three characters meet room for two; lengths 0 and -2 are refused, since -1 is the one
    // negative length with a meaning.
    Case cases[] = {
        {MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, 2), ERROR_INSUFFICIENT_BUFFER},
        {MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 2), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_ACP, 0, nullptr, 3, w, 2), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_ACP, 0, "abc", -2, w, 2), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 2), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(437, 0, "abc", 3, w, 2), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 2), ERROR_INVALID_FLAGS},
        {WideCharToMultiByte(CP_ACP, 0, L"abc", 3, n, 2, nullptr, nullptr), ERROR_INSUFFICIENT_BUFFER},
        {WideCharToMultiByte(CP_ACP, 0, L"abc", 0, n, 2, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {WideCharToMultiByte(CP_UTF8, 0, L"a", 1, n, 2, "?", nullptr), ERROR_INVALID_PARAMETER},
        {WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, n, 2, nullptr, nullptr), ERROR_INVALID_FLAGS},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(0, cases[i].result) << i;
    }
    // Errors are set per call, so check them one by one.
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0, MultiByteToWideChar(437, 0, "abc", 3, w, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, L"a", 1, n, 2, "?", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Every byte and every unit up to U+00FF against the C library's digit rule; nothing wider is hex.
TEST(AsciiHexValue, OnlyTheTwentyTwoDigitsHaveValues) {
    for (int b = 0; b < 256; ++b) {
        const char digit[2] = {static_cast<char>(b), 0};
        // isxdigit gets the int 0 to 255, not a possibly negative char. Digits take their value
        // from strtol, so "f" and "F" both expect 15, and everything else expects -1.
        const int expected = std::isxdigit(b) ? static_cast<int>(std::strtol(digit, nullptr, 16)) : -1;
        EXPECT_EQ(expected, platform::AsciiHexValue(digit[0])) << "byte " << b;
        EXPECT_EQ(expected, platform::AsciiHexValue(static_cast<wchar_t>(b))) << "unit " << b;
    }
    // U+FF10 and U+FF21 are the fullwidth "0" and "A", which look like hex digits but must not
    // count as such.
    for (wchar_t w : {wchar_t(0x100), wchar_t(0x2FF), wchar_t(0xFF10), wchar_t(0xFF21), wchar_t(-1)}) {
        EXPECT_EQ(-1, platform::AsciiHexValue(w)) << "unit " << static_cast<long>(w);
    }
}
