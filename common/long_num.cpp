/*
 * Works on digit vectors stored least significant digit first, of which only the first count
 * entries belong to the number. Text comes out in two stages: ToString asks ConvertToBase for the
 * wanted radix, which calls Divide over and over and takes one remainder as each new digit. The
 * constructors drop leading zeros through Normalise, so zero has count 0, the value that ends the
 * conversion loop.
 */
#include "common/long_num.h"

namespace LangService {

namespace {

// Halves v until nothing is left: 9, 4, 2, 1 makes 4 bits, and 0 needs none.
uint32_t BitLength(uint32_t v) {
    uint32_t n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

}  // namespace

CLongNum::CLongNum(uint32_t radix_, const wchar_t* text) : CLongNum(radix_, std::wstring(text ? text : L"")) {}

CLongNum::CLongNum(uint32_t radix_, const std::wstring& text)
    : radix(radix_), count(0), digits(std::make_shared<std::vector<uint8_t>>()) {
    if (radix < 2 || radix > 36) throw ErrInvalidBase();
    digits->resize(text.size());
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        wchar_t c = text[i];
        uint32_t v;
        if (c >= L'0' && c <= L'9') v = static_cast<uint32_t>(c - L'0');
        else if (c >= L'A' && c <= L'Z') v = static_cast<uint32_t>(c - L'A') + 10;
        else throw ErrInvalidTChar(c);
        if (v >= radix) throw ErrInvalidTChar(c);
        (*digits)[n - 1 - i] = static_cast<uint8_t>(v);
    }
    count = static_cast<uint32_t>(n);
    Normalise();
}

CLongNum::CLongNum(const Digits& digits_, uint32_t count_, uint32_t radix_)
    : radix(radix_), count(count_), digits(digits_ ? digits_ : std::make_shared<std::vector<uint8_t>>()) {
    // Conversions size their buffers from the radix and the digit count: a digit not below the
    // radix would make them write past the end.
    if (radix < 2 || radix > 256) throw ErrInvalidBase();
    if (count > digits->size()) count = static_cast<uint32_t>(digits->size());
    for (uint32_t i = 0; i < count; ++i) {
        if ((*digits)[i] >= radix) throw ErrInvalidTChar(static_cast<wchar_t>((*digits)[i]));
    }
    Normalise();
}

// Only count shrinks; the vector is left as it is, since other numbers may share it.
void CLongNum::Normalise() {
    while (count > 0 && (*digits)[count - 1] == 0) --count;
}

CLongNum CLongNum::Divide(uint32_t divisor, uint32_t* remainder_out) const {
    if (divisor == 0) throw ErrDivideByZero();
    auto quotient = std::make_shared<std::vector<uint8_t>>(count, 0);
    uint32_t qcount = count;
    uint64_t r = 0;
    bool started = false;
    for (uint32_t i = count; i-- > 0;) {
        // r is below divisor before every step, so r / divisor is below radix and fits a byte.
        // Dividing 100 (radix 10) by 7: r = 1 yields no digit and shortens the quotient, r = 10
        // yields 1 and leaves 3, r = 30 yields 4 and leaves 2: 14 remainder 2.
        r = (*digits)[i] + static_cast<uint64_t>(radix) * r;
        if (!started && r < divisor) {
            --qcount;
            continue;
        }
        started = true;
        (*quotient)[i] = static_cast<uint8_t>(r / divisor);
        r %= divisor;
    }
    if (remainder_out) *remainder_out = static_cast<uint32_t>(r);
    return CLongNum(quotient, qcount, radix);
}

CLongNum CLongNum::ConvertToBase(uint32_t new_radix) const {
    if (new_radix == radix) return *this;
    if (new_radix < 2 || new_radix > 256) throw ErrInvalidBase();
    // An old digit needs at most BitLength(radix - 1) bits, and radix 2, the longest result,
    // spends one digit per bit. 99 in radix 10 gets 2 * 4 = 8 places and fills 7 of them in
    // binary.
    auto out = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(count) * BitLength(radix - 1), 0);
    uint32_t n = 0;
    CLongNum value(*this);
    while (!value.IsZero()) {
        uint32_t rem = 0;
        value = value.Divide(new_radix, &rem);
        (*out)[n++] = static_cast<uint8_t>(rem);
    }
    return CLongNum(out, n, new_radix);
}

std::shared_ptr<wchar_t[]> CLongNum::ToString(uint32_t radix_) const {
    if (radix_ < 2 || radix_ > 36) throw ErrInvalidBase();
    CLongNum value = ConvertToBase(radix_);
    std::shared_ptr<wchar_t[]> text(new wchar_t[value.count + 1]);
    for (uint32_t i = 0; i < value.count; ++i) {
        uint8_t d = (*value.digits)[value.count - 1 - i];
        text[i] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'A' + (d - 10));
    }
    text[value.count] = 0;
    return text;
}

}  // namespace LangService
