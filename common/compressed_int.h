#pragma once
// Compressed integers: an unsigned 32-bit value in 1 to 5 bytes, big-endian, the number of
// leading one-bits of the first byte giving the number of bytes that follow. One format for the
// delta files, the statistics files and the upload container.
//   0 to 0x7F                 0vvvvvvv
//   0x80 to 0x3FFF            10vvvvvv + 1 byte
//   0x4000 to 0x1FFFFF        110vvvvv + 2 bytes
//   0x200000 to 0xFFFFFFF     1110vvvv + 3 bytes
//   0x10000000 to 0xFFFFFFFF  0xF0     + 4 bytes
// Readers accept non-shortest forms; the 6-to-9-byte forms (0xF8 to 0xFB) are recognised but
// refused (std::overflow_error "integer overflow"), 0xFC to 0xFF are invalid (std::runtime_error
// "invalid compressed integral format").
#include <cstdint>

#include "common/binary_file.h"

namespace unicore {

// The encoded length (1 to 9) given by the first byte.
uint32_t compressed_integral_length(uint8_t first);
// The value of length encoded bytes (length above 5: "integer overflow"; a 5-byte form with a
// non-zero payload in its first byte: the same). A null pointer gives 0.
uint32_t decode_compressed_integral(const uint8_t* bytes, uint32_t length);
// Reads one compressed integer; a short input throws "read beyond EOF" with the position after
// the bytes read, a length above 5 throws before reading more than the first byte.
uint32_t read_compressed_integral(vector_reader& reader);
// The same on bytes in memory: reads at `at` (not beyond end) and moves it past what was read.
uint32_t read_compressed_integral(const uint8_t*& at, const uint8_t* end);

}  // namespace unicore

namespace Stat {

// The shortest encoding of a value: length bytes starting at first (the last length of bytes).
struct CompressedInt {
    uint32_t length = 0;
    const uint8_t* first = nullptr;
    uint8_t bytes[5] = {0, 0, 0, 0, 0};

    CompressedInt() = default;
    // Copies point into their own bytes.
    CompressedInt(const CompressedInt& other);
    CompressedInt& operator=(const CompressedInt& other);
};

CompressedInt EncodeCompressedInt(uint32_t value);

}  // namespace Stat
