/*
 * Converts text between encodings, compares and edits wide strings, and reads string resources,
 * keeping no state between calls. The plain conversions report failure as an empty string, while
 * the checked one throws. The natural comparison walks both strings in step, run by run: text runs
 * are ranked character by character through a class table and the case folding, digit runs by
 * value. The resource loader walks a length-prefixed string table and checks its bounds as it
 * goes.
 */
#include "common/strings.h"

#include <climits>
#include <vector>

#include "common/exceptions.h"
#include "platform/resources/resources.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"

// Converts in two calls, the first for the size and the second for the text. With length -1 the
// count includes the terminating NUL, which the result drops: "abc" gives n = 4 and a string of 3
// characters.
std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buffer.data(), n) <= 0) return std::wstring();
    return std::wstring(buffer.data(), static_cast<size_t>(n - 1));
}

std::string WideToAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer.data(), n, nullptr, nullptr) <= 0) {
        return std::string();
    }
    return std::string(buffer.data(), static_cast<size_t>(n - 1));
}

std::wstring Utf8ToWide(const std::string& text) {
    bool ok = true;
    std::wstring out = platform::Utf8ToUtf16(text, &ok);
    return ok ? out : std::wstring();
}

std::string WideToUtf8(const std::wstring& text) {
    // Where wchar_t is wider than 16 bits, a larger value can't be a single UTF-16 unit, so the
    // whole text is refused before the codec sees it.
    for (wchar_t unit : text) {
        if (static_cast<uint32_t>(unit) > 0xFFFF) return std::string();  // not a UTF-16 code unit
    }
    bool ok = true;
    std::string out = platform::Utf16ToUtf8(text, &ok);
    return ok ? out : std::string();
}

std::wstring Utf8ToWideChecked(const std::string& text) {
    if (text.empty()) return std::wstring();
    const char* rest = text.data();
    size_t length = text.size();
    // The mark is skipped only when something follows it: a text of just these three bytes is
    // converted as it stands, since a length of 0 would make the conversion below fail.
    if (length > 3 && static_cast<unsigned char>(rest[0]) == 0xEF && static_cast<unsigned char>(rest[1]) == 0xBB &&
        static_cast<unsigned char>(rest[2]) == 0xBF) {
        rest += 3;
        length -= 3;
    }
    // The API takes the length as an int; a larger size would be changed by the cast.
    if (length > static_cast<size_t>(INT_MAX)) {
        throw unicore::exception(WideToAnsi(L"Ошибка при конвертации UTF в wstring (размер строки)"));
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, rest, static_cast<int>(length), nullptr, 0);
    if (n < 1) throw unicore::exception(WideToAnsi(L"Ошибка при конвертации UTF в wstring (размер строки)"));
    // With an explicit length the API adds no terminator, so one extra zeroed element provides it.
    // The result is built from a C string and therefore ends at the first NUL in the text.
    std::vector<wchar_t> buffer(static_cast<size_t>(n) + 1, 0);
    int written = MultiByteToWideChar(CP_UTF8, 0, rest, static_cast<int>(length), buffer.data(), n);
    if (written < 1) throw unicore::exception(WideToAnsi(L"Ошибка при конвертации UTF в wstring"));
    buffer[static_cast<size_t>(n)] = 0;
    return std::wstring(buffer.data());
}

// Both ranges lie 0x20 below their small letters (0x41 to 0x61, 0x0410 to 0x0430). 0x0401 is 0x50
// below its own, so it needs a separate case.
wchar_t ToLowerChar(wchar_t c) {
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0x0410 && c <= 0x042F)) return static_cast<wchar_t>(c + 0x20);
    if (c == 0x0401) return static_cast<wchar_t>(0x0451);
    return c;
}

std::wstring ToLower(const std::wstring& text) {
    std::wstring out(text);
    for (auto& c : out) c = ToLowerChar(c);
    return out;
}

namespace {

// Returns the sort rank of a character, lower first. The table is needed because code order
// differs from the wanted order: 0x0451 lies after 0x044F but gets rank 2, between the ranks 1 and
// 3 of its neighbours in the alphabet. Characters outside the table get 10 and sort last.
int NaturalClass(wchar_t c) {
    struct Row {
        wchar_t first, last;
        int cls;
    };
    static constexpr Row kRows[] = {
        {0x0436, 0x044F, 3}, {0x0430, 0x0435, 1}, {0x0020, 0x0020, 0}, {0x0416, 0x042F, 3}, {0x0410, 0x0415, 1},
        {0x0030, 0x0039, 5}, {0x0061, 0x007A, 4}, {0x0041, 0x005A, 4}, {0x0451, 0x0451, 2}, {0x0401, 0x0401, 2},
    };
    for (const auto& row : kRows) {
        if (c >= row.first && c <= row.last) return row.cls;
    }
    return 10;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

// Different ranks decide alone: 'z' against '1' gives 4 - 5 = -1. Within a rank the folded codes
// decide: 'B' against 'a' gives 0x62 - 0x61 = 1, and 'A' equals 'a'.
int CompareCharsNatural(wchar_t a, wchar_t b) {
    int ca = NaturalClass(a);
    int cb = NaturalClass(b);
    if (ca != cb) return ca - cb;
    return static_cast<int>(static_cast<uint16_t>(ToLowerChar(a))) -
           static_cast<int>(static_cast<uint16_t>(ToLowerChar(b)));
}

int NaturalCompare(const wchar_t* a, const wchar_t* b) {
    if (!a) a = L"";
    if (!b) b = L"";
    // An empty a must be settled here: the loop tests only b for its end at the top, and would
    // otherwise rank a's NUL as a character of class 10, after the letters.
    if (!*a) return *b ? -1 : 0;
    const wchar_t* pa = a;
    const wchar_t* pb = b;
    for (;;) {
        if (!*pb) return *pa ? 1 : 0;
        bool da = IsDigit(*pa);
        bool db = IsDigit(*pb);
        // Never 0, since digits have a rank of their own, so a digit against a non-digit always
        // ends the comparison.
        if (da != db) return CompareCharsNatural(*pa, *pb);
        if (!da) {
            for (;;) {
                int r = CompareCharsNatural(*pa, *pb);
                if (r) return r;
                ++pa;
                ++pb;
                if (!*pa) return *pb ? -1 : 0;
                if (!*pb || IsDigit(*pa) || IsDigit(*pb)) break;
            }
        } else {
            while (*pa == L'0') ++pa;
            while (*pb == L'0') ++pb;
            // Digits are compared without building a number, so a run of any length can't
            // overflow. The first difference counts only if both runs, without leading zeros, are
            // equally long. For "9" against "10" it is 1, but b still has a digit left and the
            // result is -1.
            int diff = 0;
            while (IsDigit(*pa) && IsDigit(*pb)) {
                if (!diff && *pa != *pb) diff = *pa < *pb ? -1 : 1;
                ++pa;
                ++pb;
            }
            if (IsDigit(*pa)) return 1;
            if (IsDigit(*pb)) return -1;
            if (diff) return diff;
        }
        if (!*pa) return *pb ? -1 : 0;
    }
}

int NaturalCompare(const std::wstring& a, const std::wstring& b) { return NaturalCompare(a.c_str(), b.c_str()); }

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    // An empty pattern matches at every position, so the loop would not end.
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::wstring::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text; otherwise replacing "a" by "aa" would find its own
        // output forever.
        pos += to.size();
    }
}

std::wstring LoadResString(UINT id, HINSTANCE module) {
    // String resources are stored in blocks of 16, numbered from 1. Id 35 is in block 35 / 16 + 1
    // = 3, at index 35 % 16 = 3, so three strings are stepped over below.
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id / 16 + 1), RT_STRING);
    if (!res) return std::wstring();
    HGLOBAL data = LoadResource(module, res);
    const auto* units = static_cast<const wchar_t*>(LockResource(data));
    if (!units) return std::wstring();
    size_t count = SizeofResource(module, res) / sizeof(wchar_t);
    size_t pos = 0;
    for (UINT i = 0; i < id % 16; ++i) {
        if (pos >= count) return std::wstring();
        // Each entry is a length unit followed by that many characters without a terminator; an
        // unused id has length 0 and takes one unit.
        pos += 1 + static_cast<size_t>(units[pos]);
    }
    if (pos >= count) return std::wstring();
    size_t length = static_cast<size_t>(units[pos]);
    // A length that runs past the end of the block gives an empty string instead of a read outside
    // the resource.
    if (pos + 1 + length > count) return std::wstring();
    return std::wstring(units + pos + 1, length);
}
