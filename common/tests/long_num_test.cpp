/*
 * Checks CLongNum, an unsigned number held as a list of digits in a chosen radix, built either
 * from text or from a shared byte vector. Most tests build a number, convert or divide it, and
 * compare the result as text, so parsing and printing are exercised along with the operation under
 * test. Digits are stored lowest first and leading zeros are not counted, which leaves zero with
 * no digits. Bad radixes, bad digits and division by zero are reported through the class's own
 * exception types.
 */
#include "common/long_num.h"

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

using LangService::CLongNum;

namespace {

// Copies the text within the one expression, while the temporary returned by ToString still
// exists.
std::wstring Text(const CLongNum& n, uint32_t radix) { return std::wstring(n.ToString(radix).get()); }

}  // namespace

TEST(LongNum, ErrorsAreNotStdExceptions) {
    // A handler for std::exception will not catch these three, so callers have to name each type.
    // The check is made at compile time.
    static_assert(!std::is_base_of<std::exception, CLongNum::ErrInvalidBase>::value, "");
    static_assert(!std::is_base_of<std::exception, CLongNum::ErrInvalidTChar>::value, "");
    static_assert(!std::is_base_of<std::exception, CLongNum::ErrDivideByZero>::value, "");
}

TEST(LongNum, TextInOtherRadixes) {
    CLongNum ff(16, L"FF");
    EXPECT_EQ(L"11111111", Text(ff, 2));
    EXPECT_EQ(L"255", Text(ff, 10));
    // 255 = 7 * 36 + 3, hence "73".
    EXPECT_EQ(L"73", Text(ff, 36));
    EXPECT_EQ(L"FF", Text(ff, 16));
    EXPECT_EQ(L"FF", Text(CLongNum(16, L"00FF"), 16));
    EXPECT_EQ(2u, CLongNum(16, L"00FF").Count());
    // Zero has no digits, so its text is empty, not "0".
    EXPECT_EQ(L"", Text(CLongNum(10, L"0"), 10));
    EXPECT_EQ(L"", Text(CLongNum(10, L""), 10));
    EXPECT_TRUE(CLongNum(10, L"000").IsZero());
    EXPECT_EQ(L"ZZ", Text(CLongNum(10, L"1295"), 36));
}

TEST(LongNum, InvalidCharactersAndBases) {
    struct Case {
        uint32_t radix;
        const wchar_t* text;
        wchar_t bad;
    };
    // Lower-case digits are refused even in radix 16, and a digit equal to the radix, such as 2 in
    // radix 2, is already out of range.
    const Case cases[] = {{16, L"ff", L'f'}, {10, L"A", L'A'},  {10, L"1 2", L' '},
                          {10, L"-1", L'-'}, {2, L"102", L'2'}, {36, L"Я", L'Я'}};
    for (const auto& c : cases) {
        try {
            CLongNum n(c.radix, c.text);
            ADD_FAILURE() << "accepted";
        } catch (const CLongNum::ErrInvalidTChar& e) {
            EXPECT_EQ(c.bad, e.ch);
        }
    }
    EXPECT_THROW(CLongNum(37, L"1"), CLongNum::ErrInvalidBase);
    EXPECT_THROW(CLongNum(1, L"0"), CLongNum::ErrInvalidBase);
    // The radix is checked even when there are no characters to parse.
    EXPECT_THROW(CLongNum(0, L""), CLongNum::ErrInvalidBase);
    CLongNum n(16, L"FF");
    EXPECT_THROW(n.ToString(37), CLongNum::ErrInvalidBase);
    EXPECT_THROW(n.ToString(1), CLongNum::ErrInvalidBase);
    // ConvertToBase goes up to 256, the most a one-byte digit can hold, while text stops at 36,
    // where 0-9 and A-Z run out.
    EXPECT_THROW(n.ConvertToBase(257), CLongNum::ErrInvalidBase);
    EXPECT_THROW(n.ConvertToBase(1), CLongNum::ErrInvalidBase);
    CLongNum bytes = n.ConvertToBase(256);
    EXPECT_EQ(256u, bytes.Radix());
    ASSERT_EQ(1u, bytes.Count());
    EXPECT_EQ(255, bytes.Digit(0));
    EXPECT_EQ(L"FF", Text(bytes, 16));
}

TEST(LongNum, DivideWithRemainder) {
    // Starts at a value no division by 7 can leave, so an unwritten remainder would show. 1000 =
    // 142 * 7 + 6.
    uint32_t rem = 99;
    CLongNum q = CLongNum(10, L"1000").Divide(7, &rem);
    EXPECT_EQ(L"142", Text(q, 10));
    EXPECT_EQ(6u, rem);
    EXPECT_THROW(CLongNum(10, L"5").Divide(0, nullptr), CLongNum::ErrDivideByZero);
    q = CLongNum(10, L"6").Divide(7, &rem);
    EXPECT_TRUE(q.IsZero());
    EXPECT_EQ(6u, rem);
    // The remainder still holds 6 from the call above and must be overwritten with 0.
    q = CLongNum(10, L"").Divide(3, &rem);
    EXPECT_TRUE(q.IsZero());
    EXPECT_EQ(0u, rem);
    // The number divided is unchanged.
    CLongNum n(10, L"1000");
    n.Divide(7, nullptr);
    EXPECT_EQ(L"1000", Text(n, 10));
}

TEST(LongNum, LongHexRoundTripThroughRadix33) {
    const std::wstring texts[] = {
        L"0123456789ABCDEF0123456789ABCDEF01234567",
        L"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        L"8000000000000000000000000000000000000001",
        L"0000000000000000000000000000000000000001",
    };
    for (const auto& hex : texts) {
        CLongNum n(16, hex);
        std::wstring r33 = Text(n, 33);
        // Radix 33 uses ten figures and 23 letters, so W, worth 32, is the highest digit.
        for (wchar_t c : r33) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'W')) << c;
        std::wstring back = Text(CLongNum(33, r33), 16);
        // Leading zeros are lost on the way, so they are cut from the expected text too. Each
        // sample has a nonzero digit, so the search finds a position.
        EXPECT_EQ(hex.substr(hex.find_first_not_of(L'0')), back);
    }
}

TEST(LongNum, DigitsAreSharedBetweenCopies) {
    // The lowest digit comes first: this is 5, not 5000.
    auto digits = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{5, 0, 0, 0});
    CLongNum n(digits, 4, 10);
    EXPECT_EQ(1u, n.Count());  // leading zero digits dropped
    CLongNum copy = n.ConvertToBase(10);
    EXPECT_EQ(L"5", Text(copy, 10));
    // The owners are digits, n and copy: converting to the radix a number already has shares the
    // vector.
    EXPECT_GE(digits.use_count(), 3);
}

TEST(LongNum, DigitConstructorChecksRadixAndDigits) {
    auto digits = [](std::vector<uint8_t> d) { return std::make_shared<std::vector<uint8_t>>(std::move(d)); };
    for (uint32_t radix : {0u, 1u, 257u, 1000u}) {
        SCOPED_TRACE(radix);
        EXPECT_THROW(CLongNum(digits({1}), 1, radix), CLongNum::ErrInvalidBase);
    }
    const struct {
        std::vector<uint8_t> digits;
        uint32_t radix;
        // Otherwise the offending digit's numeric value, which the exception carries in ch.
        int bad;  // -1: accepted
    } cases[] = {
        {{200}, 10, 200},      {{9, 10}, 10, 10}, {{1, 2}, 2, 2},
        {{255, 255}, 256, -1}, {{35, 0}, 36, -1}, {{9, 9, 9}, 10, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radix);
        const int bad = c.bad;
        if (bad < 0) {
            const CLongNum n(digits(c.digits), uint32_t(c.digits.size()), c.radix);
            EXPECT_FALSE(n.ConvertToBase(2).IsZero());
            continue;
        }
        try {
            CLongNum n(digits(c.digits), uint32_t(c.digits.size()), c.radix);
            // Before, the conversion wrote past its buffer here.
            n.ToString(10);
            ADD_FAILURE() << "accepted";
        } catch (const CLongNum::ErrInvalidTChar& e) {
            EXPECT_EQ(wchar_t(bad), e.ch);
        }
    }
    // Digits past the count are not read.
    EXPECT_EQ(L"7", Text(CLongNum(digits({7, 99}), 1, 10), 10));
}

// The step r = digit + radix * r needs more than 32 bits once radix * divisor reaches 2^32.
TEST(LongNum, DivideWithADivisorWhoseProductWithTheRadixPasses32Bits) {
    const uint64_t value = 0x0123456789ABCDEFull;
    auto digits = std::make_shared<std::vector<uint8_t>>();
    for (uint64_t v = value; v; v >>= 8) digits->push_back(uint8_t(v & 0xFF));
    const CLongNum n(digits, uint32_t(digits->size()), 256);
    // With 0x01000000 the largest r is 0x00FFFFFF, and 256 * r + 255 is 0xFFFFFFFF, which just
    // fits. With 0x01000001 r can be 0x01000000, and 256 * r is 2^32.
    for (uint32_t divisor : {0x01000000u, 0x01000001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(divisor);
        uint32_t remainder = 0;
        const CLongNum q = n.Divide(divisor, &remainder);
        uint64_t quotient = 0;
        // Rebuilds the quotient from the highest digit down. It cannot exceed value, so 64 bits
        // are enough.
        for (uint32_t i = q.Count(); i-- > 0;) quotient = quotient * 256 + q.Digit(i);
        EXPECT_EQ(value / divisor, quotient);
        EXPECT_EQ(value % divisor, remainder);
    }
}
