/*
 * Checks the Base64 functions in both directions, through the calls that return a container and
 * through those that fill a caller's buffer. The small wrappers Encode and Decode turn the
 * container calls into string-to-string functions, so most tests compare plain text with its
 * encoded form. The buffer tests follow one length variable that goes in as the room available and
 * comes out as the length written or needed. A final round trip ties both directions together for
 * random bytes.
 */
#include "server_access/http/base64.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace UpdATLEx;

// The size is passed along with the pointer, so zero bytes inside the string are encoded too.
std::string Encode(const std::string& bytes, DWORD flags) { return Base64Encode(bytes.data(), bytes.size(), flags); }

std::string Decode(const std::string& text) {
    std::vector<uint8_t> out = Base64Decode(text);
    return std::string(out.begin(), out.end());
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* padded;
        const char* unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        // Flags 0 allow line breaks, but the longest result here has 8 characters, far below the
        // 76 of a line, so both calls must agree.
        EXPECT_EQ(c.padded, Encode(c.plain, BASE64_FLAG_NOCRLF)) << c.plain;
        EXPECT_EQ(c.padded, Encode(c.plain, 0)) << c.plain;
        EXPECT_EQ(c.unpadded, Encode(c.plain, BASE64_FLAG_NOCRLF | BASE64_FLAG_NOPAD)) << c.plain;
        EXPECT_EQ(c.plain, Decode(c.padded)) << c.padded;
        EXPECT_EQ(c.plain, Decode(c.unpadded)) << c.unpadded;
    }
    // Three letters: four characters, no padding; one byte: two characters and two "=".
    EXPECT_EQ("YWJj", Encode("abc", BASE64_FLAG_NOCRLF));
    // One zero byte needs the counted constructor, since a literal would end at it. Its 8 bits
    // fill two characters of value 0, "AA".
    EXPECT_EQ("AA==", Encode(std::string(1, '\0'), BASE64_FLAG_NOCRLF));
    // The bits 11111011 11111111 split into 62, 63 and 60, which are "+", "/" and "8"; this
    // reaches the two characters that are not letters or digits.
    EXPECT_EQ("+/8=", Encode("\xfb\xff", BASE64_FLAG_NOCRLF));
}

TEST(Base64, LineBreaksEvery76CharactersExceptAtTheEnd) {
    const std::string exact(57, 'x');  // 76 characters
    EXPECT_EQ(std::string::npos, Encode(exact, 0).find('\r'));
    const std::string more(58, 'x');
    std::string lines = Encode(more, 0);
    // The first 57 bytes fill a line of 76 characters, the break takes 2, and the last byte
    // becomes 4 with its padding.
    ASSERT_EQ(76u + 2 + 4, lines.size());
    EXPECT_EQ("\r\n", lines.substr(76, 2));
    EXPECT_EQ(std::string::npos, Encode(more, BASE64_FLAG_NOCRLF).find('\r'));
    const std::string two(114, 'x');  // exactly two lines: one break
    lines = Encode(two, 0);
    EXPECT_EQ(154u, lines.size());
    // Equal first and last positions mean a single break; the length of 154 = 2 * 76 + 2 rules out
    // that there is none.
    EXPECT_EQ(lines.find("\r\n"), lines.rfind("\r\n"));
    EXPECT_EQ(two, Decode(lines));
}

TEST(Base64, EncodedLengthGivesRoom) {
    EXPECT_EQ(0, Base64EncodedLength(0, 0));
    EXPECT_EQ(4, Base64EncodedLength(1, BASE64_FLAG_NOCRLF));
    EXPECT_EQ(4, Base64EncodedLength(3, BASE64_FLAG_NOCRLF));
    EXPECT_EQ(8, Base64EncodedLength(4, BASE64_FLAG_NOCRLF));
    EXPECT_EQ(4, Base64EncodedLength(1, BASE64_FLAG_NOCRLF | BASE64_FLAG_NOPAD));
    EXPECT_EQ(76, Base64EncodedLength(57, 0));
    EXPECT_EQ(82, Base64EncodedLength(58, 0));
    for (int n = 0; n < 400; ++n) {
        // The numbers 0 to 3 give each combination of the two lowest flag bits.
        for (DWORD flags : {0u, 1u, 2u, 3u}) {
            std::string bytes(static_cast<size_t>(n), 'q');
            int room = Base64EncodedLength(n, flags);
            std::string out(static_cast<size_t>(room), '\0');
            // Goes in as the room available and comes back as the length written, which may be
            // smaller than the estimate.
            int len = room;
            ASSERT_TRUE(Base64Encode(reinterpret_cast<const BYTE*>(bytes.data()), n, &out[0], &len, flags))
                << n << " " << flags;
            EXPECT_LE(len, room);
        }
    }
}

TEST(Base64, EncodeFailsWhenTheBufferIsTooSmall) {
    const BYTE data[] = {'f', 'o', 'o', 'b'};
    char out[16];
    // One less than the 8 characters needed: the call fails, but still reports 8, so a caller can
    // retry with that size.
    int len = 7;
    EXPECT_FALSE(Base64Encode(data, 4, out, &len, BASE64_FLAG_NOCRLF));
    EXPECT_EQ(8, len);
    len = 8;
    ASSERT_TRUE(Base64Encode(data, 4, out, &len, BASE64_FLAG_NOCRLF));
    EXPECT_EQ("Zm9vYg==", std::string(out, 8));
    len = 6;  // without padding 6 characters are enough
    ASSERT_TRUE(Base64Encode(data, 4, out, &len, BASE64_FLAG_NOCRLF | BASE64_FLAG_NOPAD));
    EXPECT_EQ("Zm9vYg", std::string(out, 6));
    EXPECT_FALSE(Base64Encode(data, 4, out, nullptr, 0));
    EXPECT_FALSE(Base64Encode(data, -1, out, &len, 0));
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtNul) {
    EXPECT_EQ("foobar", Decode("Zm9v\r\nYmFy"));
    EXPECT_EQ("foobar", Decode(" Z m 9 v\tY m F y "));
    EXPECT_EQ("foob", Decode("Zm9vYg=="));
    // The explicit length 9 keeps the zero byte and the four characters after it in the input;
    // otherwise the literal would end there by itself.
    EXPECT_EQ("foo", Decode(std::string("Zm9v\0YmFy", 9)));
    EXPECT_EQ("", Decode("Z"));  // a lone character gives nothing
    EXPECT_EQ("", Decode("!!!==="));
    // Padding is skipped, so characters after it continue the stream.
    EXPECT_EQ(Decode("YQYQ"), Decode("YQ==YQ=="));
}

TEST(Base64, DecodeReportsTheLengthNeeded) {
    const char text[] = "Zm9vYmFy";
    BYTE out[8];
    int len = 5;
    EXPECT_FALSE(Base64Decode(text, 8, out, &len));
    EXPECT_EQ(6, len);
    len = 0;
    // A null buffer with length 0 serves as a size query: it returns false and sets the length to
    // 6.
    EXPECT_FALSE(Base64Decode(text, 8, nullptr, &len));
    EXPECT_EQ(6, len);
    len = 6;
    ASSERT_TRUE(Base64Decode(text, 8, out, &len));
    EXPECT_EQ("foobar", std::string(reinterpret_cast<char*>(out), 6));
    len = 6;
    ASSERT_TRUE(Base64Decode(text, 4, out, &len));  // only the given length is read
    EXPECT_EQ(3, len);
    EXPECT_FALSE(Base64Decode(text, 8, out, nullptr));
    EXPECT_GE(Base64DecodedLength(8), 6);
}

TEST(Base64, RoundTripOfRandomBytes) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int n = 0; n < 300; ++n) {
        std::string bytes(static_cast<size_t>(n), '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        // Decode is not told the flags: breaks and missing padding must not matter to it.
        for (DWORD flags : {0u, 1u, 2u, 3u}) EXPECT_EQ(bytes, Decode(Encode(bytes, flags))) << n;
    }
}

}  // namespace
