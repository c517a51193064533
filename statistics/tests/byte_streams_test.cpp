/*
 * Pins down the byte-level building blocks of the statistics files: length-prefixed strings,
 * compressed integers, range-bound reads, in-place writes, CRC-32 of a range and windowed file
 * access. Expected bytes are written as hex text, so a change in an encoding shows up as a text
 * difference. Wide strings are decoded through two readers, one over a shared vector and one over
 * a range; the golden and malformed inputs must give the same text or the same error in both.
 * Failures are matched by exception text, so rewording a message breaks these tests.
 */
#include "statistics/byte_streams.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/crc32.h"

#include "statistics/tests/stat_test_util.h"

using namespace Stat;
using stat_test::FromHex;
using stat_test::ToHex;

namespace {

std::string WideForm(const std::wstring& text) {
    ByteVector out;
    ByteWriter w(out);
    WriteCompactWideString(w, text);
    return ToHex(out);
}

// Decoding must use up the input exactly. The position check is reached only on success, since a
// malformed form throws out of here first.
std::wstring ReadWide(const ByteVector& bytes) {
    unicore::file_vector_shared source(bytes);
    unicore::vector_reader reader(source);
    std::wstring text = ReadCompactWideString(reader);
    EXPECT_EQ(reader.position, bytes.size());
    return text;
}

std::wstring ReadWideRange(const ByteVector& bytes) {
    RangeReader reader(bytes, 0, static_cast<uint32_t>(bytes.size()));
    return ReadCompactWideString(reader);
}

// Input that is wrongly accepted yields "no error" and so fails as a text mismatch. Exceptions not
// derived from std::exception pass through.
std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// The form is T (bytes that follow it), N (units), N low bytes and, unless all high bytes are
// zero, K, a table of K high bytes and the runs. With K = 2 a run is count * 2 + table index, and
// count 0 means all units left. In the fourth row the runs 02 03 00 give one unit high byte 00,
// one 04 and the rest 00; T is 1 + 3 + 1 + 2 + 3 = 10.
TEST(CompactWideStringTest, GoldenForms) {
    struct Case {
        std::wstring text;
        const char* hex;
    } cases[] = {
        {L"", "00"},
        {L"abc", "04 03 61 62 63"},
        {std::wstring{0x0430, 0x0431}, "06 02 30 31 01 04 00"},
        {std::wstring{0x0061, 0x0416, 0x0062}, "0A 03 61 16 62 02 00 04 02 03 00"},
        {std::wstring{0x00FF}, "02 01 FF"},
        {std::wstring{0x0100}, "05 01 00 01 01 00"},
        // Two runs of one non-zero high byte after a Latin one: table {00, 04}, runs (1,0) (2,1).
        {std::wstring{L'x', 0x0410, 0x0411}, "09 03 78 10 11 02 00 04 02 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(WideForm(c.text), c.hex);
        EXPECT_EQ(ReadWide(FromHex(c.hex)), c.text);
        EXPECT_EQ(ReadWideRange(FromHex(c.hex)), c.text);
    }
}

TEST(CompactWideStringTest, RoundTripsEveryHighByteAndLongRuns) {
    std::wstring text;
    // Step 37 is smaller than 256, so every high byte from 00 to FF occurs. The first unit is 0,
    // so stopping at a NUL would lose the text.
    for (int unit = 0; unit < 0x10000; unit += 37) text += static_cast<wchar_t>(unit);
    text += std::wstring(300, static_cast<wchar_t>(0x0416));
    text += std::wstring(200, L'a');
    ByteVector bytes;
    ByteWriter w(bytes);
    WriteCompactWideString(w, text);
    EXPECT_EQ(ReadWide(bytes), text);
}

TEST(CompactWideStringTest, LengthZeroTakesTheTextUpToItsNul) {
    ByteVector bytes;
    ByteWriter w(bytes);
    WriteCompactWideString(w, L"ab\0cd", 0);
    EXPECT_EQ(ToHex(bytes), "03 02 61 62");
}

// T must agree with what the body uses: 02 30 31 01 04 00 is valid with T = 6, while T = 7 leaves
// a byte over and T = 5 ends before the run.
TEST(CompactWideStringTest, MalformedFormsAreRefused) {
    struct Case {
        const char* hex;
        const char* error;
    } cases[] = {
        {"03 00 61 62", "invalid wide string format"},              // N = 0
        {"02 05 61 62", "invalid wide string format"},              // N > T
        {"05 02 61 62 00 00", "invalid wide string format"},        // K = 0
        {"06 02 30 31 01 04 05", "invalid wide string format"},     // run count 5 > 2 units left
        {"07 02 30 31 01 04 00 00", "invalid wide string format"},  // body longer than used
        {"05 02 30 31 01 04 00", "invalid wide string format"},     // body used past T
        {"04 03 61", "read beyond EOF"},                            // T beyond the bytes
        {"F0 FF FF FF FF 01", "read beyond EOF"},                   // huge T: nothing allocated
        {"0A 05 FF FF FF FF 61 62", "read beyond EOF"},             // N beyond the bytes
        {"FC", "invalid compressed integral format"},
        {"F8", "integer overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const ByteVector bytes = FromHex(c.hex);
        EXPECT_EQ(Message([&] { ReadWide(bytes); }), c.error);
        EXPECT_EQ(Message([&] { ReadWideRange(bytes); }), c.error);
    }
}

TEST(NarrowStringTest, FormsAndLengthChecks) {
    ByteVector bytes;
    ByteWriter w(bytes);
    WriteNarrowString(w, "", 0);
    // Length 0 stops at the NUL, whereas the explicit 3 below keeps the NUL as data.
    WriteNarrowString(w, "hello\0tail", 0);
    WriteNarrowString(w, "a\0b", 3);
    EXPECT_EQ(ToHex(bytes), "00 05 68 65 6C 6C 6F 03 61 00 62");
    unicore::file_vector_shared source(bytes);
    unicore::vector_reader reader(source);
    EXPECT_EQ(ReadNarrowString(reader), "");
    EXPECT_EQ(ReadNarrowString(reader), "hello");
    EXPECT_EQ(ReadNarrowString(reader), std::string("a\0b", 3));

    // The prefix declares 0x7FFFFFFF bytes with only one present.
    const ByteVector huge = FromHex("F0 7F FF FF FF 41");
    RangeReader range(huge, 0, 6);
    EXPECT_EQ(Message([&] { ReadNarrowString(range); }), "read beyond EOF");
    const ByteVector shortBody = FromHex("03 41 42");
    unicore::file_vector_shared s2(shortBody);
    unicore::vector_reader r2(s2);
    EXPECT_EQ(Message([&] { ReadNarrowString(r2); }), "read beyond EOF");
}

TEST(RangeReaderTest, ReadsInsideItsRangeAndCopiesWhatIsThereOnAShortRead) {
    const ByteVector bytes = FromHex("00 11 22 33 44 55");
    RangeReader reader(bytes, 2, 3);
    uint8_t two[2];
    reader.Read(two, 2);
    EXPECT_EQ(two[0], 0x22);
    EXPECT_EQ(two[1], 0x33);
    uint8_t three[3] = {0, 0, 0};
    // Only 44 is left in the range. It is copied before the throw, and 55 stays unread although
    // the vector holds it.
    EXPECT_EQ(Message([&] { reader.Read(three, 3); }), "read beyond EOF");
    EXPECT_EQ(three[0], 0x44);
    EXPECT_EQ(three[1], 0);
    // Positions count from the start of the range, not of the vector.
    EXPECT_EQ(reader.Position(), 3u);
    RangeReader clipped(bytes, 4, 100);
    EXPECT_EQ(clipped.Length(), 2u);
    // One-, two-, three- and five-byte integer forms, high byte first.
    const ByteVector numbers = FromHex("7F 80 80 C0 40 00 F0 FF FF FF FF");
    RangeReader n(numbers, 0, static_cast<uint32_t>(numbers.size()));
    EXPECT_EQ(n.ReadCompressed(), 0x7Fu);
    EXPECT_EQ(n.ReadCompressed(), 0x80u);
    EXPECT_EQ(n.ReadCompressed(), 0x4000u);
    EXPECT_EQ(n.ReadCompressed(), 0xFFFFFFFFu);
}

TEST(ByteWriterTest, GrowsOverwritesAndCuts) {
    ByteVector bytes = FromHex("AA BB CC DD EE");
    // Starting at offset 1 keeps AA; the next four bytes overwrite the old ones without growing
    // the vector.
    ByteWriter w(bytes, 1);
    w.WriteByte(0x01);
    w.WriteCompressed(0x4000);
    EXPECT_EQ(ToHex(bytes), "AA 01 C0 40 00");
    // Fixed-width integers go low byte first, unlike the compressed ones.
    w.WriteU32(0x11223344);
    EXPECT_EQ(ToHex(bytes), "AA 01 C0 40 00 44 33 22 11");
    ByteWriter again(bytes);
    again.WriteByte(0x77);
    again.Cut();
    EXPECT_EQ(ToHex(bytes), "77");
    ByteVector crcTarget(2, 0);
    const uint8_t four[4] = {1, 2, 3, 4};
    WriteAt(crcTarget, 1, four, 4);
    EXPECT_EQ(ToHex(crcTarget), "00 01 02 03 04");
}

TEST(RangeCrc32Test, CoversTheRangeOnly) {
    const ByteVector digits = stat_test::ToBytes("xx123456789yy");
    // 0xCBF43926 is the standard CRC-32 check value for "123456789", so counting any x or y would
    // change it.
    EXPECT_EQ(RangeCrc32(digits, 2, 9), 0xCBF43926u);
    EXPECT_EQ(RangeCrc32(digits, 2, 0), 0u);
    // A length past the end is clipped, here from 100 to the last 2 bytes.
    EXPECT_EQ(RangeCrc32(digits, 11, 100), RangeCrc32(stat_test::ToBytes("yy"), 0, 2));
    ByteVector big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    Crc32 whole;
    whole.Update(big.data(), big.size());
    EXPECT_EQ(RangeCrc32(big, 0, static_cast<uint32_t>(big.size())), whole.Final());
}

TEST(FileToolsTest, WindowReadsZerosPastTheEndAndResizeCuts) {
    orvo_test::TempDir dir;
    const std::wstring path = dir.wpath() + L"/f.bin";
    orvo_test::WriteFileBytes(dir.file("f.bin"), "0123456789");
    // OPEN_EXISTING needs the file written beforehand, and share mode 0 bars a second open, so the
    // checks below read through this handle.
    unicore::file_write_win32 file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(ToHex(FileWindow(file.access(), 8, 4).ReadAll()), "38 39 00 00");
    // The offset is relative to the window: it covers file bytes 2 to 4, and skipping one leaves
    // "34".
    EXPECT_EQ(ToHex(FileWindow(file.access(), 2, 3).ReadFrom(1)), "33 34");
    FileWriter writer(file, 3);
    writer.Write("ab", 2);
    // The writer reports its file offset, 3 + 2, not the number of bytes written.
    EXPECT_EQ(writer.Position(), 5u);
    ResizeFile(file, 6);
    EXPECT_EQ(file.file_size(), 6u);
    EXPECT_EQ(ToHex(FileWindow(file.access(), 0, 6).ReadAll()), "30 31 32 61 62 35");
}
