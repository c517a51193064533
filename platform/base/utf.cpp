/*
 * Converts between UTF-16 held one unit per wchar_t and UTF-8, and turns Windows-style paths into
 * slash-separated UTF-8. Malformed input never stops a conversion: it becomes U+FFFD and clears
 * *ok when the caller passed ok. Lengths are explicit, so embedded NULs are converted like other
 * characters, except in OsPath, which stops at the first.
 */
#include "platform/base/utf.h"

#include <cwchar>

namespace platform {
namespace {

// The lead byte carries the top bits and each later byte six more: U+041F becomes D0 9F. The
// caller must pass a valid code point, as nothing is checked here.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Utf16ToUtf8(const wchar_t* text, size_t length, bool* ok) {
    std::string out;
    out.reserve(length);
    if (ok) *ok = true;
    for (size_t i = 0; i < length; ++i) {
        // Only the low 16 bits count, since wchar_t can be wider than a UTF-16 unit.
        uint32_t unit = static_cast<uint32_t>(text[i]) & 0xFFFF;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
            uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half holds ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Any surrogate that gets here has no partner, because pairs were consumed above.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (ok) *ok = false;
            unit = 0xFFFD;
        }
        AppendUtf8(out, unit);
    }
    return out;
}

std::string Utf16ToUtf8(const std::wstring& text, bool* ok) { return Utf16ToUtf8(text.data(), text.size(), ok); }

std::wstring Utf8ToUtf16(const char* text, size_t length, bool* ok) {
    std::wstring out;
    out.reserve(length);
    if (ok) *ok = true;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    auto bad = [&]() {
        if (ok) *ok = false;
        out += static_cast<wchar_t>(0xFFFD);
    };
    while (i < length) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            // min is the smallest code point that needs this length. It exposes overlong forms: C0
            // 80 decodes to 0, which is below 0x80.
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            bad();
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= length || (s[i + j] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        if (j <= static_cast<size_t>(extra)) {
            bad();
            // Skips the lead and the continuation bytes that fitted, but not the byte that broke
            // the sequence. E2 82 41 thus gives one U+FFFD and then "A".
            i += j;
            continue;
        }
        i += j;
        // The sequence was complete, so it is replaced as a whole: ED A0 80 decodes to the
        // surrogate D800 and yields a single U+FFFD.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad();
            continue;
        }
        if (cp >= 0x10000) {
            // Taking off 0x10000 leaves 20 bits, ten per surrogate: U+1F600 leaves 0xF600, which
            // splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::wstring Utf8ToUtf16(const std::string& text, bool* ok) { return Utf8ToUtf16(text.data(), text.size(), ok); }

std::string OsPath(const wchar_t* path) {
    // A null path gives an empty string.
    std::string out = path ? Utf16ToUtf8(path, std::wcslen(path)) : std::string();
    for (char& c : out) {
        // Replacing single bytes after the conversion cannot damage a character, since all bytes
        // of a multi-byte UTF-8 sequence are 0x80 or higher.
        if (c == '\\') c = '/';
    }
    return out;
}

std::string OsPath(const std::wstring& path) { return OsPath(path.c_str()); }

}  // namespace platform
