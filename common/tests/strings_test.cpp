/*
 * Pins down the text helpers: conversion between ANSI, UTF-8 and wide strings, case folding,
 * natural ordering, replacement and string resources. Most checks run a table of inputs through
 * one function and compare the whole result, so a new edge case is usually one more row. The tests
 * share no data, but the resource test has to register its strings with the platform before it
 * loads them.
 */
#include "common/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "platform/resources/resources.h"

namespace {

// Takes numeric units so that a test can write half of a surrogate pair, which a character literal
// cannot express. The encoder cases with 0x1F600 need a wchar_t wider than 16 bits: a narrower one
// would cut the value to 0xF600.
std::wstring W(std::initializer_list<unsigned> units) {
    std::wstring s;
    for (unsigned u : units) s += static_cast<wchar_t>(u);
    return s;
}

// Reduces a comparison result to -1, 0 or 1, since the tables fix only its direction: for -7 it
// gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(AnsiConversion, RoundTripAndEdges) {
    EXPECT_EQ(L"Пр", AnsiToWide("\xCF\xF0"));
    EXPECT_EQ("\xCF\xF0", WideToAnsi(L"Пр"));
    EXPECT_EQ(L"", AnsiToWide(""));
    EXPECT_EQ("", WideToAnsi(L""));
    // Ends at the first NUL.
    EXPECT_EQ(L"ab", AnsiToWide(std::string("ab\0cd", 5)));
    // The explicit length keeps the NUL and the text after it in the argument. Built from the bare
    // literal, the string would already end at "ab" and the case would prove nothing.
    EXPECT_EQ("ab", WideToAnsi(std::wstring(L"ab\0cd", 5)));
    // Characters the code page lacks become '?'.
    EXPECT_EQ("x?y", WideToAnsi(L"x\x4E2Dy"));
    // Zero is left out because the conversion ends at a NUL. The other 255 bytes must all survive
    // the way there and back.
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(all, WideToAnsi(AnsiToWide(all)));
}

TEST(Utf8Conversion, DecoderTable) {
    struct Case {
        std::string in;
        std::wstring out;
    };
    // Characters beyond the BMP come out as two units. For U+1F600, subtracting 0x10000 leaves
    // 0xF600; its upper ten bits give 0xD800 + 0x3D = 0xD83D and its lower ten give 0xDC00 + 0x200
    // = 0xDE00.
    const Case cases[] = {
        {"\xD0\x9F\xD1\x80", L"Пр"},
        {"\xC3", L""},                              // truncated
        {"\xF0\x9F\x98\x80", W({0xD83D, 0xDE00})},  // beyond the BMP
        {"\xF4\x90\x80\x80", L""},                  // above U+10FFFF
        {std::string("\xC0\x80", 2), L""},          // overlong NUL refused
        {"\xE0\x80\xAF", L""},                      // overlong "/" refused
        {"\xED\xA0\x80", L""},                      // encoded surrogate refused
        {"\x80", L""},                              // stray continuation byte
        {"\xF8\x88\x80\x80\x80", L""},              // five-byte lead
        {"\xE2\x82", L""},                          // missing continuation
        {"\xE2\x28\xA1", L""},                      // bad continuation
        {"abc", L"abc"},
        {"", L""},
        {"\xF4\x8F\xBF\xBF", W({0xDBFF, 0xDFFF})},  // U+10FFFF
    };
    // Refused input and empty input both give an empty string, so the result alone does not tell
    // them apart.
    for (const auto& c : cases) EXPECT_EQ(c.out, Utf8ToWide(c.in)) << c.in;
}

TEST(Utf8Conversion, EncoderTable) {
    struct Case {
        std::wstring in;
        std::string out;
    };
    // One bad unit discards the whole text, including the valid "a" before it. The row from 0x7F
    // to 0xFFFF sits on the length limits: one byte up to 0x7F, two up to 0x7FF, three up to
    // 0xFFFF.
    const Case cases[] = {
        {W({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {W({0x61, 0xD83D}), ""},  // high surrogate at the end
        {W({0xD83D, 0x61}), ""},  // high surrogate without its low one
        {W({0xDE00}), ""},        // lone low surrogate refused
        {W({0x1F600}), ""},       // above 0xFFFF: not a UTF-16 code unit
        {W({0x61, 0x10000, 0x62}), ""},
        {L"Пр", "\xD0\x9F\xD1\x80"},
        {W({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}), "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {L"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, WideToUtf8(c.in));
}

TEST(Utf8Conversion, CheckedSkipsBomAndReplacesInvalidSequences) {
    // The literal is split because a hex escape swallows every hex digit after it: joined, the "A"
    // would become part of the last escape.
    EXPECT_EQ(L"A", Utf8ToWideChecked("\xEF\xBB\xBF"
                                      "A"));
    // A mark with nothing after it is kept as a character, not skipped.
    EXPECT_EQ(W({0xFEFF}), Utf8ToWideChecked("\xEF\xBB\xBF"));
    EXPECT_EQ(L"", Utf8ToWideChecked(""));
    EXPECT_EQ(L"ab", Utf8ToWideChecked(std::string("ab\0cd", 5)));  // ends at the first NUL
    // Invalid sequences are replaced, as the system call does without flags.
    EXPECT_EQ(W({0x61, 0xFFFD}), Utf8ToWideChecked("a\xC3"));
}

TEST(CaseFolding, OnlyRussianAndLatin) {
    // Ё lies outside the contiguous range А to Я, so it needs its own handling. U+01C4 has a lower
    // case in Unicode but must stay as it is.
    EXPECT_EQ(std::wstring(L"ёжик abc ") + W({0x01C4}), ToLower(std::wstring(L"ЁЖИК Abc ") + W({0x01C4})));
    EXPECT_EQ(L'я', ToLowerChar(L'Я'));
    EXPECT_EQ(L'а', ToLowerChar(L'А'));
    EXPECT_EQ(L'z', ToLowerChar(L'Z'));
    // "@" and "[" are the direct neighbours of A and Z and catch a range that is one too wide.
    EXPECT_EQ(L'@', ToLowerChar(L'@'));
    EXPECT_EQ(L'[', ToLowerChar(L'['));
    EXPECT_EQ(static_cast<wchar_t>(0x0402), ToLowerChar(0x0402));  // Ђ is not folded
    EXPECT_EQ(static_cast<wchar_t>(0x00C0), ToLowerChar(0x00C0));  // nor is À
}

TEST(NaturalOrder, Table) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    };
    // Runs of digits compare by value: "a2" precedes "a10" because 2 < 10, though the character
    // "1" sorts before "2". Leading zeros do not count, so "007" equals "7".
    const Case cases[] = {
        {L"a2", L"a10", -1},  {L"A", L"a", 0},        {L"я", L"z", -1},          {L"z", L"1", -1},   {L"1", L"_", -1},
        {L" x", L"аx", -1},   {L"е", L"ё", -1},       {L"ё", L"ж", -1},          {L"", L"a", -1},    {L"abc", L"ab", 1},
        {L"", L"", 0},        {L"a", L"", 1},         {L"file9", L"file10", -1}, {L"007", L"7", 0},  {L"0", L"00", 0},
        {L"x01y", L"x1y", 0}, {L"a12b", L"a12c", -1}, {L"a123", L"a124", -1},    {L"a19", L"a2", 1}, {L"Ё", L"ё", 0},
        {L"1a", L"1", 1},     {L"1", L"1a", -1},      {L"ab", L"abc", -1},       {L"a1", L"ab", 1},
    };
    for (const auto& c : cases) {
        // Swapping the arguments must flip the sign, as sorting relies on a consistent order. The
        // labels "a" and "b" tell which direction failed.
        EXPECT_EQ(c.sign, Sign(NaturalCompare(c.a, c.b))) << "a";
        EXPECT_EQ(-c.sign, Sign(NaturalCompare(c.b, c.a))) << "b";
    }
    // The string form stops at an embedded NUL.
    EXPECT_EQ(0, NaturalCompare(std::wstring(L"ab\0x", 4), std::wstring(L"ab")));
}

TEST(NaturalOrder, CharacterClasses) {
    // blank < а-е < ё < ж-я < Latin < digits < other.
    const wchar_t order[] = {L' ', L'а', L'Е', L'ё', L'Ж', L'я', L'A', L'z', L'0', L'9', L'_', 0x4E2D};
    for (size_t i = 0; i + 1 < sizeof(order) / sizeof(order[0]); ++i) {
        EXPECT_LT(CompareCharsNatural(order[i], order[i + 1]), 0) << i;
    }
    EXPECT_EQ(0, CompareCharsNatural(L'Q', L'q'));
}

TEST(ReplaceAllTest, Table) {
    struct Case {
        std::wstring text, from, to, out;
    };
    // Inserted text is not searched again: "aaa" grows to six letters and stops. In "yxyx" a new
    // "xy" forms where two replacements meet, and it stays. An empty search string changes
    // nothing.
    const Case cases[] = {
        {L"aaa", L"a", L"aa", L"aaaaaa"},     {L"abc", L"", L"x", L"abc"},      {L"a-b-c", L"-", L"", L"abc"},
        {L"Abc abc", L"abc", L"x", L"Abc x"}, {L"xyxy", L"xy", L"yx", L"yxyx"}, {L"", L"a", L"b", L""},
    };
    // Copies each case, because ReplaceAll edits the text in place and the table is const.
    for (auto c : cases) {
        ReplaceAll(c.text, c.from, c.to);
        EXPECT_EQ(c.out, c.text);
    }
}

TEST(ResourceStrings, LoadedFromTheStringTable) {
    // String tables hold blocks of 16 ids: 1000 / 16 = 62 covers 992 to 1007, while 1017 falls
    // into block 63. So 1002 is absent from a block that exists, and 60000 belongs to block 3750,
    // which has no strings here.
    platform::RegisterStrings({{1000, L"Первая"}, {1001, L"Second"}, {1017, L"Другой блок"}, {15, L"last of block 0"}});
    EXPECT_EQ(L"Первая", LoadResString(1000, nullptr));
    EXPECT_EQ(L"Second", LoadResString(1001, nullptr));
    EXPECT_EQ(L"Другой блок", LoadResString(1017, nullptr));
    EXPECT_EQ(L"last of block 0", LoadResString(15, nullptr));
    EXPECT_EQ(L"", LoadResString(1002, nullptr));   // missing string in an existing block
    EXPECT_EQ(L"", LoadResString(60000, nullptr));  // missing block
}
