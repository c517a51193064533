/*
 * Pins the exact results of the random generator and of MulDiv, because callers may depend on the
 * same numbers as on Windows. The generator's state is set by srand and kept per thread; MulDiv
 * has no state.
 */
#include "platform/base/crt_math.h"

#include <thread>

#include <gtest/gtest.h>

TEST(CrtRandTest, FollowsTheOriginalGenerator) {
    // The run-time library's sequence from the default seed 1 and from seed 12345.
    crt::srand(1);
    const int fromOne[] = {41, 18467, 6334, 26500, 19169};
    for (int expected : fromOne) EXPECT_EQ(crt::rand(), expected);
    crt::srand(12345);
    const int fromSeed[] = {7584, 19164, 25795, 22125};
    for (int expected : fromSeed) EXPECT_EQ(crt::rand(), expected);
}

// The calling thread's seed and position must not leak into the new one, whose first value is 41,
// as from seed 1. The join makes the read of first well ordered.
TEST(CrtRandTest, EachThreadStartsFromSeedOne) {
    crt::srand(999);
    crt::rand();
    int first = -1;
    std::thread([&] { first = crt::rand(); }).join();
    EXPECT_EQ(first, 41);
}

// 1 * 999999 / 32767 is 30.52 and gives 31; 7 * 3 / -2 is -10.5 and gives -11. A zero divisor or a
// result beyond 32 bits returns -1. The product itself may exceed 32 bits, as in the last row, if
// the quotient fits again.
TEST(MulDivTest, RoundsHalvesAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    } cases[] = {
        {32767, 999999, 32767, 999999},
        {0, 999999, 32767, 0},
        {1, 999999, 32767, 31},
        {16384, 999999, 32767, 500015},
        {16383, 999999, 32767, 499984},
        {3, 1, 2, 2},
        {-3, 1, 2, -2},
        {5, 1, 3, 2},
        {7, 3, -2, -11},
        {1, 1, 0, -1},
        {0x7FFFFFFF, 2, 1, -1},
        {-0x7FFFFFFF - 1, 1, 1, -0x7FFFFFFF - 1},
        {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " / " << c.c);
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected);
    }
}
