#pragma once
// An unsigned integer of any length held as digits in a radix from 2 to 256, with a text form
// for radixes 2 to 36 ("0"-"9", then "A"-"Z"). Numbers are values: operations make new numbers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LangService {

class CLongNum {
public:
    // Errors (deliberately not derived from std::exception).
    struct ErrInvalidBase {};
    struct ErrInvalidTChar {
        explicit ErrInvalidTChar(wchar_t c) : ch(c) {}
        wchar_t ch;
    };
    struct ErrDivideByZero {};

    typedef std::shared_ptr<std::vector<uint8_t>> Digits;

    // Most significant digit first; radix 2..36, digits "0"-"9" and upper-case "A"-"Z" below the
    // radix. "" is zero; leading zeros are dropped.
    CLongNum(uint32_t radix, const std::wstring& text);
    CLongNum(uint32_t radix, const wchar_t* text);
    // From digits, least significant first (shared, not copied); leading zero digits dropped.
    // The radix must be 2..256 (ErrInvalidBase) and each of the count digits below it
    // (ErrInvalidTChar carrying the digit's value).
    CLongNum(const Digits& digits, uint32_t count, uint32_t radix);

    // The quotient; *remainder_out (when given) receives the remainder.
    CLongNum Divide(uint32_t divisor, uint32_t* remainder_out) const;
    // The same value in new_radix (2..256).
    CLongNum ConvertToBase(uint32_t new_radix) const;
    // The text in radix (2..36), NUL-terminated; zero gives "".
    std::shared_ptr<wchar_t[]> ToString(uint32_t radix) const;

    uint32_t Radix() const { return radix; }
    uint32_t Count() const { return count; }
    // Digit i (least significant first), i < Count().
    uint8_t Digit(uint32_t i) const { return (*digits)[i]; }
    bool IsZero() const { return count == 0; }

private:
    void Normalise();

    uint32_t radix;
    uint32_t count;
    Digits digits;
};

}  // namespace LangService
