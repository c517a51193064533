#pragma once
// The run-time library's pseudo-random generator and the kernel's MulDiv, as the original
// platform computes them (names that programs derive from them stay the same).
//   rand: state = state * 214013 + 2531011 (mod 2^32), result (state >> 16) & 0x7FFF, so 0 to
//         RAND_MAX 32767; one state per thread, 1 until srand sets it.
//   MulDiv: a * b / c in 64 bits, rounded to the nearest integer, halves away from zero; -1
//         when c is 0 or the result does not fit in 32 bits.
#include <cstdint>

namespace crt {

enum { RAND_MAX_VALUE = 0x7FFF };

void srand(unsigned seed);
int rand();

}  // namespace crt

int MulDiv(int number, int numerator, int denominator);
