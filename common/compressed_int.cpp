/*
 * Converts 32-bit values to and from a form of 1 to 5 bytes whose first byte tells the length.
 * Both readers take that byte, derive the length, refuse what cannot fit and leave the value to
 * one shared decoder. The encoder works from the last byte back and yields the shortest form.
 */
#include "common/compressed_int.h"

#include <cstring>
#include <stdexcept>

namespace unicore {

uint32_t compressed_integral_length(uint8_t first) {
    if ((first & 0x80) == 0) return 1;
    if ((first & 0xC0) == 0x80) return 2;
    if ((first & 0xE0) == 0xC0) return 3;
    if ((first & 0xF0) == 0xE0) return 4;
    if ((first & 0xF8) == 0xF0) return 5;
    if ((first & 0xFC) == 0xF8) return 6 + (first & 0x03);
    throw std::runtime_error("invalid compressed integral format");
}

uint32_t decode_compressed_integral(const uint8_t* bytes, uint32_t length) {
    if (length > 5) throw std::overflow_error("integer overflow");
    if (!bytes || length == 0) return 0;
    // Drops the length bits: for 0x81 0x00 the mask is 0x3F, leaving 1, and the next byte makes it
    // 0x100.
    uint32_t value = bytes[0] & (0xFFu >> length);
    // These bits would land above bit 31 and be lost in the shifts.
    if (length == 5 && value != 0) throw std::overflow_error("integer overflow");
    for (uint32_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
    return value;
}

uint32_t read_compressed_integral(vector_reader& reader) {
    uint8_t bytes[5];
    reader.read(bytes, 1);
    const uint32_t length = compressed_integral_length(bytes[0]);
    if (length == 1) return bytes[0];
    if (length > 5) throw std::overflow_error("integer overflow");
    reader.read(bytes + 1, length - 1);
    return decode_compressed_integral(bytes, length);
}

uint32_t read_compressed_integral(const uint8_t*& at, const uint8_t* end) {
    // The position moves as the reader over shared bytes moves, also when reading fails.
    if (at >= end) throw std::runtime_error("read beyond EOF");
    const uint8_t* first = at++;
    const uint32_t length = compressed_integral_length(*first);
    if (length == 1) return *first;
    if (length > 5) throw std::overflow_error("integer overflow");
    if (uint32_t(end - first) < length) {
        // Matches the other reader, which has used up the remaining bytes when it throws.
        at = end;
        throw std::runtime_error("read beyond EOF");
    }
    at = first + length;
    return decode_compressed_integral(first, length);
}

}  // namespace unicore

namespace Stat {

CompressedInt::CompressedInt(const CompressedInt& other) : length(other.length) {
    std::memcpy(bytes, other.bytes, sizeof(bytes));
    // Rebased by offset; the plain pointer would refer to the other object's array.
    first = other.first ? bytes + (other.first - other.bytes) : nullptr;
}

CompressedInt& CompressedInt::operator=(const CompressedInt& other) {
    if (this != &other) {
        length = other.length;
        std::memcpy(bytes, other.bytes, sizeof(bytes));
        first = other.first ? bytes + (other.first - other.bytes) : nullptr;
    }
    return *this;
}

CompressedInt EncodeCompressedInt(uint32_t value) {
    static const uint8_t masks[5] = {0x7F, 0x3F, 0x1F, 0x0F, 0x07};
    static const uint8_t prefixes[5] = {0x00, 0x80, 0xC0, 0xE0, 0xF0};
    CompressedInt out;
    uint32_t rest = value;
    for (uint32_t k = 1; k <= 5; ++k) {
        const uint8_t byte = static_cast<uint8_t>(rest & 0xFF);
        rest >>= 8;
        uint8_t* slot = out.bytes + (5 - k);
        // Ends once the rest fits beside the prefix. 0x80 does not fit the 7 bits of one byte, so
        // it is stored whole and a second step puts 0x80 before it.
        if (rest == 0 && (byte & ~masks[k - 1]) == 0) {
            *slot = static_cast<uint8_t>(byte | prefixes[k - 1]);
            out.length = k;
            out.first = slot;
            return out;
        }
        *slot = byte;
    }
    return out;  // not reached: the fifth step always ends
}

}  // namespace Stat
