/*
 * Checks the variable-length integer coding from both sides: Stat::EncodeCompressedInt writes, and
 * the unicore functions measure, decode and read. ReadOne feeds each input to the pointer reader
 * and to vector_reader and demands the same value, position and exception, so a test that calls it
 * covers two readers at once. The first byte carries the length: a value below 0x80 takes one
 * byte, and each leading one bit adds another, up to five for 32 bits. Fixed examples, refused
 * forms, short input, longer-than-needed input and random round trips pin these rules.
 */
#include "common/compressed_int.h"

#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace {

// bytes is the exact encoder output for value: length bits at the top of the first byte, then the
// value with its high part first. 300 is 0x012C, so its two-byte form is 0x80 | 0x01, then 0x2C.
struct Example {
    uint32_t value;
    std::vector<uint8_t> bytes;
};

const std::vector<Example>& Examples() {
    // The pairs sit on both sides of each length limit, such as 127 and 128 or 16383 and 16384,
    // where an off-by-one in the encoder would show.
    static const std::vector<Example> examples = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {300, {0x81, 0x2C}},
        {16383, {0xBF, 0xFF}},
        {16384, {0xC0, 0x40, 0x00}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x200000, {0xE0, 0x20, 0x00, 0x00}},
        {0x0FFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
        {0x10000000, {0xF0, 0x10, 0x00, 0x00, 0x00}},
        {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    return examples;
}

std::vector<uint8_t> Encoded(uint32_t value) {
    // c.first points into c itself, so c has to stay alive until the bytes are copied out.
    Stat::CompressedInt c = Stat::EncodeCompressedInt(value);
    return std::vector<uint8_t>(c.first, c.first + c.length);
}

// Reads one integer with the reader over shared bytes and checks that the reader over bytes in
// memory gives the same value (or the same failure) and stops at the same position.
uint32_t ReadOne(const std::vector<uint8_t>& bytes, uint32_t* position = nullptr) {
    // The reader moves this pointer forward, also when it throws, so at - bytes.data() is where it
    // stopped.
    const uint8_t* at = bytes.data();
    std::string memoryError;
    uint32_t memoryValue = 0;
    try {
        memoryValue = unicore::read_compressed_integral(at, bytes.data() + bytes.size());
    } catch (const std::exception& e) {
        // The type name goes before the text, so two exceptions with equal messages but different
        // types do not compare equal.
        memoryError = std::string(typeid(e).name()) + e.what();
    }
    unicore::file_vector_shared data(bytes);
    unicore::vector_reader reader(data);
    try {
        uint32_t value = unicore::read_compressed_integral(reader);
        if (position) *position = reader.position;
        EXPECT_EQ(memoryError, "");
        EXPECT_EQ(memoryValue, value);
        EXPECT_EQ(uint32_t(at - bytes.data()), reader.position);
        return value;
    } catch (const std::exception& e) {
        // Set before the rethrow, so a caller can check how far a failed read got.
        if (position) *position = reader.position;
        EXPECT_EQ(memoryError, std::string(typeid(e).name()) + e.what());
        EXPECT_EQ(uint32_t(at - bytes.data()), reader.position);
        throw;
    }
}

// Returns the message when f throws an E, and marked texts for another standard exception or none,
// so one string comparison checks both type and message. The E handler must stand first, as the
// std::exception one would take those too.
template <class E, class F>
std::string Thrown(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong type: ") + e.what();
    }
    return "no exception";
}

}  // namespace

TEST(CompressedInt, ExamplesEncodeAndDecode) {
    for (const Example& e : Examples()) {
        EXPECT_EQ(Encoded(e.value), e.bytes) << e.value;
        EXPECT_EQ(unicore::compressed_integral_length(e.bytes[0]), e.bytes.size()) << e.value;
        EXPECT_EQ(unicore::decode_compressed_integral(e.bytes.data(), static_cast<uint32_t>(e.bytes.size())), e.value);
        uint32_t position = 0;
        EXPECT_EQ(ReadOne(e.bytes, &position), e.value);
        EXPECT_EQ(position, e.bytes.size());
    }
}

TEST(CompressedInt, LengthOfEveryFirstByte) {
    for (int b = 0; b < 256; ++b) {
        // 0xF8 to 0xFB announce 6 to 9 bytes through their low two bits. The 0 for 0xFC and above
        // is this test's mark for a byte that must be refused.
        uint32_t expected = b < 0x80   ? 1
                            : b < 0xC0 ? 2
                            : b < 0xE0 ? 3
                            : b < 0xF0 ? 4
                            : b < 0xF8 ? 5
                            : b < 0xFC ? 6 + (b & 3)
                                       : 0;
        if (expected == 0) {
            EXPECT_EQ(Thrown<std::runtime_error>([&] { unicore::compressed_integral_length(static_cast<uint8_t>(b)); }),
                      "invalid compressed integral format")
                << b;
        } else {
            EXPECT_EQ(unicore::compressed_integral_length(static_cast<uint8_t>(b)), expected) << b;
        }
    }
}

TEST(CompressedInt, RefusedForms) {
    // In the five-byte form the low three bits of the first byte lie above bit 31, so 0xF1 means
    // at least 0x100000000.
    EXPECT_EQ(Thrown<std::overflow_error>([] { ReadOne({0xF1, 0, 0, 0, 0}); }), "integer overflow");
    EXPECT_EQ(Thrown<std::overflow_error>([] { ReadOne({0xF7, 0xFF, 0xFF, 0xFF, 0xFF}); }), "integer overflow");
    // The 6-byte form is refused before anything more is read.
    uint32_t position = 99;
    EXPECT_EQ(Thrown<std::overflow_error>([&] { ReadOne({0xF8, 0, 0, 0, 0, 0}, &position); }), "integer overflow");
    EXPECT_EQ(position, 1u);
    // std::overflow_error is also a std::runtime_error, so here the text tells the two failures
    // apart.
    EXPECT_EQ(Thrown<std::runtime_error>([] { ReadOne({0xFC}); }), "invalid compressed integral format");
    const uint8_t six[6] = {0xF8, 0, 0, 0, 0, 0};
    EXPECT_EQ(Thrown<std::overflow_error>([&] { unicore::decode_compressed_integral(six, 6); }), "integer overflow");
    // The null check has to come before any byte is read, whatever the length says.
    EXPECT_EQ(unicore::decode_compressed_integral(nullptr, 3), 0u);
}

TEST(CompressedInt, ShortInputLeavesThePositionAfterWhatWasRead) {
    uint32_t position = 0;
    // 0xC0 announces three bytes but only two exist; both are consumed before the failure.
    EXPECT_EQ(Thrown<std::runtime_error>([&] { ReadOne({0xC0, 0x40}, &position); }), "read beyond EOF");
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(Thrown<std::runtime_error>([&] { ReadOne({}, &position); }), "read beyond EOF");
    EXPECT_EQ(position, 0u);
}

// The encoder writes 5 as one byte, yet 0x80 0x05 is read as 5 too, so encoding a value again need
// not give back the bytes it was read from.
TEST(CompressedInt, NonShortestFormsAreAccepted) {
    EXPECT_EQ(ReadOne({0x80, 0x05}), 5u);
    EXPECT_EQ(ReadOne({0xC0, 0x00, 0x7F}), 127u);
    EXPECT_EQ(ReadOne({0xF0, 0x00, 0x00, 0x00, 0x01}), 1u);
}

TEST(CompressedInt, RoundTripAndShortestLength) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        // The shift by 0 to 31 bits spreads the values over all lengths; unshifted, 15 of 16 would
        // need five bytes.
        const uint32_t value = rng() >> (rng() % 32);
        const std::vector<uint8_t> bytes = Encoded(value);
        const size_t shortest = value < 0x80         ? 1
                                : value < 0x4000     ? 2
                                : value < 0x200000   ? 3
                                : value < 0x10000000 ? 4
                                                     : 5;
        ASSERT_EQ(bytes.size(), shortest) << value;
        ASSERT_EQ(ReadOne(bytes), value);
    }
}

TEST(CompressedInt, HolderCopiesPointIntoThemselves) {
    Stat::CompressedInt copy;
    {
        Stat::CompressedInt original = Stat::EncodeCompressedInt(300);
        // original dies at the end of this block, so a copied pointer would be left dangling.
        copy = original;
        Stat::CompressedInt constructed(original);
        EXPECT_EQ(constructed.first, constructed.bytes + 3);
    }
    EXPECT_EQ(copy.first, copy.bytes + 3);
    EXPECT_EQ(copy.length, 2u);
    EXPECT_EQ(copy.first[0], 0x81);
    EXPECT_EQ(copy.first[1], 0x2C);
}

TEST(CompressedInt, SequenceInOneReader) {
    std::vector<uint8_t> stream;
    const uint32_t values[] = {1, 200, 70000, 0x12345678, 0};
    for (uint32_t v : values) {
        auto bytes = Encoded(v);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    unicore::file_vector_shared data(stream);
    unicore::vector_reader reader(data);
    // Nothing separates the integers, which take 1, 2, 3, 5 and 1 bytes, so one wrong stop spoils
    // those that follow.
    for (uint32_t v : values) EXPECT_EQ(unicore::read_compressed_integral(reader), v);
    EXPECT_TRUE(reader.at_end());
}
