/*
 * Advances a per-thread random state and scales integers through 64-bit magnitudes, applying the
 * sign last.
 */
#include "platform/base/crt_math.h"

#include <limits>

namespace {

thread_local uint32_t randState = 1;

}  // namespace

namespace crt {

void srand(unsigned seed) { randState = seed; }

int rand() {
    randState = randState * 214013u + 2531011u;
    return static_cast<int>((randState >> 16) & 0x7FFF);
}

}  // namespace crt

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(number) * numerator;
    int64_t d = denominator;
    bool negative = (product < 0) != (d < 0);
    uint64_t p = product < 0 ? static_cast<uint64_t>(-product) : static_cast<uint64_t>(product);
    uint64_t q = d < 0 ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
    // Adding half the divisor before dividing rounds halves up on magnitudes: -7 * 1 / 2 gives (7
    // + 1) / 2 = 4, then -4.
    uint64_t result = (p + q / 2) / q;
    // A negative result may reach 2147483648, one more than a positive one.
    if (result > static_cast<uint64_t>(std::numeric_limits<int>::max()) + (negative ? 1u : 0u)) return -1;
    return negative ? static_cast<int>(-static_cast<int64_t>(result)) : static_cast<int>(result);
}
