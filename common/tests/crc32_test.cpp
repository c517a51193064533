/*
 * Pins Crc32 to the usual CRC-32 by three independent means: the known check value, zlib's crc32
 * on random data, and a table computed bit by bit in the test. Update folds more bytes into the
 * public state, so a message may arrive in pieces, and Final returns the complement of state
 * without changing it. Splits, offsets and lengths are varied because the result may depend on the
 * bytes alone.
 */
#include "common/crc32.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

uint32_t Crc(const void* data, size_t size) {
    Crc32 crc;
    crc.Update(data, size);
    return crc.Final();
}

}  // namespace

TEST(Crc32, CheckValue) {
    Crc32 empty;
    EXPECT_EQ(empty.Final(), 0u);
    const std::string check = "123456789";
    EXPECT_EQ(Crc(check.data(), check.size()), 0xCBF43926u);
    // Fed in several chunks, including empty ones.
    Crc32 chunked;
    chunked.Update("1234", 4);
    chunked.Update("", 0);
    chunked.Update("5", 1);
    chunked.Update("6789", 4);
    EXPECT_EQ(chunked.Final(), 0xCBF43926u);
    // Final leaves the state alone; Reset starts over.
    EXPECT_EQ(chunked.Final(), 0xCBF43926u);
    chunked.Reset();
    // The state starts as all ones and Final inverts it, which is why an empty message gives 0.
    EXPECT_EQ(chunked.state, 0xFFFFFFFFu);
    EXPECT_EQ(chunked.Final(), 0u);
}

TEST(Crc32, MatchesZlibOnRandomBuffers) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> data(rng() % 5000);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        const uLong expected = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
        ASSERT_EQ(Crc(data.data(), data.size()), expected) << data.size();
        // Split at random points, with unaligned starts.
        Crc32 split;
        size_t at = 0;
        while (at < data.size()) {
            // rng() % 37 can be 0, so empty updates occur as well; the minimum keeps the last
            // piece inside the buffer.
            size_t n = std::min<size_t>(data.size() - at, rng() % 37);
            split.Update(data.data() + at, n);
            at += n;
        }
        ASSERT_EQ(split.Final(), expected);
    }
}

TEST(Crc32, ByteTableDefinition) {
    // The byte loop of the definition: state = table[(state ^ byte) & 0xFF] ^ (state >> 8).
    uint32_t table[256];
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // One step per bit, lowest bit first; 0xEDB88320 is the CRC-32 polynomial in reflected bit
        // order.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    std::string text(1000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
    uint32_t state = 0xFFFFFFFFu;
    for (unsigned char byte : text) state = table[(state ^ byte) & 0xFF] ^ (state >> 8);
    Crc32 crc;
    crc.Update(text.data(), text.size());
    EXPECT_EQ(crc.state, state);
    EXPECT_EQ(crc.Final(), ~state);
}

TEST(Crc32, EveryLengthAndAlignmentAroundTheBlockSizes) {
    std::vector<uint8_t> data(600);
    std::mt19937 rng(99);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 0; length + offset <= 330; ++length) {
            const uint8_t* p = data.data() + offset;
            const uLong expected = crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(length));
            ASSERT_EQ(Crc(p, length), expected) << offset << " " << length;
            // Continuing a running state over a large second piece.
            Crc32 two;
            // The two pieces adjoin at p, so together they are the first offset + length bytes of
            // data.
            two.Update(data.data(), offset);
            two.Update(p, length);
            ASSERT_EQ(two.Final(), crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(offset + length)));
        }
    }
}
