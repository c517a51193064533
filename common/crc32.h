#pragma once
// The CRC-32 accumulator of the statistics code: reflected polynomial 0xEDB88320, initial state
// all ones, final complement (the CRC-32 of ISO-HDLC; "123456789" gives 0xCBF43926).
#include <cstddef>
#include <cstdint>

class Crc32 {
public:
    Crc32() { Reset(); }

    void Reset() { state = 0xFFFFFFFFu; }
    // For each byte: state = table[(state ^ byte) & 0xFF] ^ (state >> 8) (computed sixteen bytes
    // at a time, or with carry-less multiplication where the processor has it; same result).
    void Update(const void* data, size_t size);
    // The complement of the state; the state is left as it is.
    uint32_t Final() const { return ~state; }

    uint32_t state;
};
