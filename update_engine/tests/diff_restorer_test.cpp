// The restorer against an independent, byte-by-byte interpreter of the "$DF3$" format.
#include "update_engine/download/diff_restorer.h"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/files/files.h"
#include "tests/support/delta_writer.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"

namespace {

using orvo_test::DiffCommand;

// Reads the format one byte at a time and builds the output in memory; throws std::runtime_error
// on anything it cannot follow.
std::string Interpret(const std::string& diff, const std::string& source) {
    // The layout is the five-byte magic, the length of the command section, the commands, then the
    // literal bytes up to the end of the file. A lone literal "abc" takes 5 + 1 + 2 + 3 = 11
    // bytes, with its command at 6 and its data at 8.
    size_t at = 0;
    // The caller names the limit because commands must stop at the end of their section: a command
    // cut short there may not go on into the literal bytes behind it.
    auto byte = [&](size_t limit) -> uint32_t {
        if (at >= limit) throw std::runtime_error("cut short");
        return static_cast<uint8_t>(diff[at++]);
    };
    // The leading one bits of the first byte say how many bytes follow, with the highest part of
    // the value first. 0x80 0x80 has one leading one: the first byte gives 0, the second makes it
    // 128. One byte holds up to 127, two up to 16383, and 0x10000000 is the first value that needs
    // five.
    auto compressed = [&](size_t limit) -> uint32_t {
        const uint32_t first = byte(limit);
        int ones = 0;
        while (ones < 8 && (first & (0x80u >> ones))) ++ones;
        // Four further bytes already fill 32 bits, so the five-byte form has no room for value
        // bits in its first byte: 0xF0 passes, 0xF1 does not, and 0xF8 with five leading ones is
        // too long.
        if (ones > 4 || (ones == 4 && first != 0xF0)) throw std::runtime_error("too long");
        // The shift is one more than the count so that the zero bit ending the run of ones is
        // masked too; with no ones the mask is 0x7F.
        uint32_t value = first & (0xFFu >> (ones + 1));
        for (int i = 0; i < ones; ++i) value = (value << 8) | byte(limit);
        return value;
    };
    // A file shorter than the magic is refused by the comparison itself, which then sees only the
    // bytes there are and finds them unequal.
    if (diff.compare(0, 5, "$DF3$") != 0 || diff.size() < 5) throw std::runtime_error("magic");
    at = 5;
    const uint64_t length = compressed(diff.size());
    // Reading the length has moved the position past it, so the section is counted from its first
    // command.
    const size_t end = at + length;
    if (end > diff.size()) throw std::runtime_error("section");
    size_t data = end;
    std::string out;
    while (at < end) {
        const uint32_t w = byte(end) | (byte(end) << 8);
        // The top bits choose the command: 0 is a source copy with a 15-bit length, 11 an output
        // copy and 10 a literal, both with 14-bit lengths. Hence the largest runs of 32767 and
        // 16383 in the table below.
        if (!(w & 0x8000)) {
            const uint64_t offset = compressed(end);
            // The sum is made in 64 bits, so a large offset cannot wrap round and pass. A run may
            // end exactly at the end of the source: 15 + 5 fits in 20 bytes, 15 + 6 does not.
            if (offset + (w & 0x7FFF) > source.size()) throw std::runtime_error("source");
            out += source.substr(offset, w & 0x7FFF);
        } else if (w & 0x4000) {
            const uint64_t offset = compressed(end);
            if (offset >= out.size()) throw std::runtime_error("output");
            // Bytes are appended one at a time because a run may read what it has itself just
            // written. After "ab", a run of ten from offset 1 repeats the b and gives an a
            // followed by eleven b; copying a block taken beforehand would find only one byte.
            for (uint32_t i = 0; i < (w & 0x3FFF); ++i) out.push_back(out[offset + i]);
        } else {
            if (data + (w & 0x3FFF) > diff.size()) throw std::runtime_error("literal");
            // A literal carries no offset: its bytes come from a second position that moves only
            // here, so the order of the commands is the order of the data.
            out += diff.substr(data, w & 0x3FFF);
            data += w & 0x3FFF;
        }
    }
    // Every literal byte must have been used by a command; one left over makes the file invalid.
    if (data != diff.size()) throw std::runtime_error("data left");
    return out;
}

// Gives the restorer real files in a folder of the test's own. A failed run still hands back
// whatever reached the output file, which lets a test check how far the restorer got.
class RestorerTest : public ::testing::Test {
protected:
    // Runs the restorer over files; the failure text ("" on success) and the output in out. A
    // complete output's reported size and hash must be those of the file written.
    std::string Restore(const std::string& diff, const std::string& source, std::string& out) {
        orvo_test::WriteFileBytes(dir.file("src"), source);
        orvo_test::WriteFileBytes(dir.file("diff"), diff);
        const std::wstring outPath = AnsiToWide(dir.file("out"));
        std::string error = orvo_test::ErrorOf([&] {
            const unicore::file_write_win32 output(CreateFileW(outPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            const unicore::file_read_win32 src(AnsiToWide(dir.file("src")));
            const unicore::file_read_win32 d(AnsiToWide(dir.file("diff")));
            DiffLib::WrittenFile written;
            // Neither value can be right by chance, so the comparisons below fail if the restorer
            // does not fill them in. A failure leaves by exception and skips them.
            written.size = 12345;
            written.sha256Hex = "unset";
            // The highest limit keeps the bound on the output size out of these cases;
            // OutputIsBoundedByTheExpectedSize passes a small one in the same place.
            EXPECT_TRUE(DiffLib::RestoreNewFile(src, d, output, nullptr, UINT32_MAX, &written));
            const std::string bytes = orvo_test::ReadFileBytes(dir.file("out"));
            EXPECT_EQ(written.size, bytes.size());
            EXPECT_EQ(written.sha256Hex, orvo_test::Sha256Hex(bytes));
        });
        out = orvo_test::ReadFileBytes(dir.file("out"));
        return error;
    }

    orvo_test::TempDir dir{"orvo-diff"};
};

// In the table, read and integer decoding failures carry this prefix while those of the diff
// format stand bare, so the expected text also tells which kind of failure it was.
std::string Other(const char* text) { return std::string("other exception: ") + text; }

// Source copies that produce the first `size` bytes of the source.
std::vector<DiffCommand> SourcePrefix(uint32_t size) {
    // One command holds a limited run, so a longer prefix is split: a size five above the limit
    // gives one full run and one of five bytes. A size of 0 gives no command.
    std::vector<DiffCommand> commands;
    for (uint32_t at = 0; at < size; at += DiffLib::kMaxSourceRun) {
        commands.push_back(DiffCommand::FromSource(at, std::min<uint32_t>(DiffLib::kMaxSourceRun, size - at)));
    }
    return commands;
}

// The list is taken by value, so it can be extended and returned without changing the caller's.
std::vector<DiffCommand> Then(std::vector<DiffCommand> commands, std::initializer_list<DiffCommand> more) {
    commands.insert(commands.end(), more);
    return commands;
}

TEST_F(RestorerTest, TableOfCommandStreams) {
    const std::string source = "0123456789abcdefghij";
    const std::string big(40000, 's');
    // Random bytes make a copy from a wrong offset show up as wrong output, which a uniform source
    // would hide. Three buffers are enough for every prefix used below.
    const std::string wide = orvo_test::PseudoRandomBytes(3 * DiffLib::kRestoreBuffer, 7);
    const uint32_t full = DiffLib::kRestoreBuffer;
    struct Case {
        const char* what;
        std::string diff;
        std::string error;  // "" when the stream is good
        const std::string* src;
    };
    // Good streams aim at the edges of runs and of the output buffer: after a prefix of full - 5
    // bytes, a copy from full - 8 repeats three bytes and goes on past the buffer's end. Bad ones
    // break one rule each. The truncated stream, for instance, announces five command bytes but is
    // cut to 8 bytes in all, which leaves two after the magic and the length.
    const Case cases[] = {
        {"empty", orvo_test::WriteDiff({}), "", &source},
        {"source copy", orvo_test::WriteDiff({DiffCommand::FromSource(10, 5)}), "", &source},
        {"whole source", orvo_test::WriteDiff({DiffCommand::FromSource(0, 20)}), "", &source},
        {"literal", orvo_test::WriteDiff({DiffCommand::Bytes("xyz")}), "", &source},
        {"zero-length runs",
         orvo_test::WriteDiff({DiffCommand::FromSource(0, 0), DiffCommand::Bytes(""), DiffCommand::Bytes("q"),
                               DiffCommand::FromOutput(0, 0)}),
         "", &source},
        {"output copy", orvo_test::WriteDiff({DiffCommand::FromSource(0, 10), DiffCommand::FromOutput(2, 5)}), "",
         &source},
        {"repeat last byte ten times", orvo_test::WriteDiff({DiffCommand::Bytes("ab"), DiffCommand::FromOutput(1, 10)}),
         "", &source},
        {"overlap of three over several buffers",
         orvo_test::WriteDiff({DiffCommand::Bytes("xyz"), DiffCommand::FromOutput(0, 5000)}), "", &source},
        {"overlap just below the buffer",
         orvo_test::WriteDiff(
             {DiffCommand::FromSource(0, 20), DiffCommand::FromSource(0, 20), DiffCommand::FromOutput(3, 16383)}),
         "", &source},
        {"largest runs",
         orvo_test::WriteDiff({DiffCommand::FromSource(1, 32767), DiffCommand::Bytes(std::string(16383, 'L')),
                               DiffCommand::FromOutput(100, 16383)}),
         "", &big},
        // Output copies around the moment the buffered output is written out.
        {"overlap across a write of the buffer",
         orvo_test::WriteDiff(Then(SourcePrefix(full - 5), {DiffCommand::FromOutput(full - 8, 16383)})), "", &wide},
        {"output copy from bytes already written",
         orvo_test::WriteDiff(Then(SourcePrefix(full + 100), {DiffCommand::FromOutput(10, 16383)})), "", &wide},
        {"output copy partly written, partly buffered",
         orvo_test::WriteDiff(Then(SourcePrefix(full + 50), {DiffCommand::FromOutput(full - 100, 16383)})), "", &wide},
        {"one-byte repeat right after a write",
         orvo_test::WriteDiff(Then(SourcePrefix(full), {DiffCommand::FromOutput(full - 1, 16383)})), "", &wide},
        {"literal across a write",
         orvo_test::WriteDiff(Then(SourcePrefix(full - 3), {DiffCommand::Bytes(std::string(16383, 'q'))})), "", &wide},
        {"five-byte offset", orvo_test::WriteDiff({DiffCommand::FromSource(0x10000000, 1)}), Other("read beyond EOF"),
         &source},
        {"source offset past the end", orvo_test::WriteDiff({DiffCommand::FromSource(21, 1)}), Other("read beyond EOF"),
         &source},
        {"source run across the end", orvo_test::WriteDiff({DiffCommand::FromSource(15, 6)}), Other("read beyond EOF"),
         &source},
        {"output offset at the end", orvo_test::WriteDiff({DiffCommand::Bytes("ab"), DiffCommand::FromOutput(2, 1)}),
         "Diff file corrupted", &source},
        {"output copy before any output", orvo_test::WriteDiff({DiffCommand::FromOutput(0, 1)}), "Diff file corrupted",
         &source},
        {"bad magic", "$DF2$" + orvo_test::WriteDiff({}).substr(5), "Invalid diff file format", &source},
        {"shorter than the magic", "$DF", "Invalid diff file format", &source},
        {"no length", "$DF3$", Other("read beyond EOF"), &source},
        {"truncated stream",
         orvo_test::WriteDiff({DiffCommand::FromSource(0, 5), DiffCommand::Bytes("abc")}).substr(0, 8),
         "Invalid diff file", &source},
        {"command cut inside its word", std::string("$DF3$\x01\x05", 7), Other("read beyond EOF"), &source},
        {"command cut inside its offset", std::string("$DF3$\x03\x05\x00\x80", 9), Other("read beyond EOF"), &source},
        {"literal past the end", orvo_test::WriteDiff({DiffCommand::Bytes("abc")}).substr(0, 10), "Invalid diff file",
         &source},
        {"literal bytes left over", orvo_test::WriteDiff({DiffCommand::Bytes("abc")}, "!"), "Invalid diff file",
         &source},
        {"invalid compressed integer", std::string("$DF3$\xFC", 6), Other("invalid compressed integral format"),
         &source},
        {"six-byte compressed integer", std::string("$DF3$\xF8\0\0\0\0\0", 11), Other("integer overflow"), &source},
        {"five-byte form with payload bits", std::string("$DF3$\xF1\0\0\0\0", 10), Other("integer overflow"), &source},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected;
        // The interpreter has a say on bad streams too: whether it gives up must agree with
        // whether the table expects an error, so a wrong entry in the table is noticed as well.
        bool interpretable = true;
        try {
            expected = Interpret(c.diff, *c.src);
        } catch (const std::runtime_error&) {
            interpretable = false;
        }
        std::string out;
        EXPECT_EQ(Restore(c.diff, *c.src, out), c.error);
        EXPECT_EQ(interpretable, c.error.empty());
        if (c.error.empty()) {
            EXPECT_EQ(out, expected);
        }
    }
}

TEST_F(RestorerTest, LiteralPastTheEndWritesNothingOfIt) {
    std::string diff = orvo_test::WriteDiff({DiffCommand::Bytes("head"), DiffCommand::Bytes("tail")});
    // Both commands are intact, but of the second literal only "ta" is left. The first must have
    // been written, and the second refused as a whole before its two remaining bytes are.
    diff.resize(diff.size() - 2);
    std::string out;
    EXPECT_EQ(Restore(diff, "", out), "Invalid diff file");
    EXPECT_EQ(out, "head");
}

TEST_F(RestorerTest, OutputIsBoundedByTheExpectedSize) {
    orvo_test::WriteFileBytes(dir.file("src"), "");
    orvo_test::WriteFileBytes(dir.file("diff"),
                              orvo_test::WriteDiff({DiffCommand::Bytes("ab"), DiffCommand::FromOutput(0, 100)}));
    const std::wstring outPath = AnsiToWide(dir.file("out"));
    const std::string error = orvo_test::ErrorOf([&] {
        const unicore::file_write_win32 output(
            CreateFileW(outPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        // The two bytes of "ab" fit into the limit of 50, but the run of 100 would make 102. It is
        // refused before any of it is written, not cut off at 50.
        DiffLib::RestoreNewFile(unicore::file_read_win32(AnsiToWide(dir.file("src"))),
                                unicore::file_read_win32(AnsiToWide(dir.file("diff"))), output, nullptr, 50);
    });
    EXPECT_EQ(error, "Invalid diff file");
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("out")), "ab");
}

// Asks for the stop on its third report: the value is stored first, so the size is then 3 and the
// answer is false.
class Abort : public DiffLib::IProgressCallback {
public:
    bool OnProgress(uint32_t percent) override {
        seen.push_back(percent);
        return seen.size() < 3;
    }
    std::vector<uint32_t> seen;
};

TEST_F(RestorerTest, ProgressReportsPercentOfTheCommandSectionAndCanAbort) {
    // Four literal commands of two bytes each: positions 0, 2, 4, 6 of an 8-byte section.
    const std::string diff = orvo_test::WriteDiff(
        {DiffCommand::Bytes("a"), DiffCommand::Bytes("b"), DiffCommand::Bytes("c"), DiffCommand::Bytes("d")});
    Abort progress;
    // Stopping on request is a false result and not an exception. The reports come before commands
    // at 0, 2 and 4 of 8 bytes, thus 0, 25 and 50 percent; the fourth command's 75 is never
    // reported.
    EXPECT_FALSE(DiffLib::ParseDiff(
        unicore::file_vector_shared(diff.data(), diff.size()),
        [] {
            // Static, because the pointer returned must stay valid after the lambda has ended, for
            // as long as the parser calls it.
            static struct : DiffLib::IDiffParserResultCallback {
                void CopyFromSource(uint32_t, uint32_t) override {}
                void CopyFromOutput(uint32_t, uint32_t) override {}
                void CopyFromDiff(uint32_t, uint32_t) override {}
            } sink;
            return &sink;
        }(),
        &progress));
    EXPECT_EQ(progress.seen, (std::vector<uint32_t>{0, 25, 50}));
    EXPECT_EQ(
        orvo_test::ErrorOf([&] { DiffLib::ParseDiff(unicore::file_vector_shared(diff.data(), diff.size()), nullptr); }),
        "invalid result callback");
}

TEST_F(RestorerTest, RoundTripsOnGeneratedFiles) {
    // The seed is fixed and the generator's sequence is set by the standard, so a failure comes
    // back with the same files.
    std::mt19937 random(18);
    const size_t sizes[] = {1, 1000, 70000, 3 * 1000 * 1000, 24 * 1000 * 1000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string source(size, '\0');
        for (char& c : source) c = static_cast<char>(random());
        // The target: blocks moved about, a few edits, an insertion and a tail of new bytes.
        std::string target = source.substr(size / 2) + source.substr(0, size / 2);
        // The first byte is edited each time, then one after every step of 1 to 100000 bytes; XOR
        // with a nonzero value changes the byte it meets.
        for (size_t i = 0; i < target.size(); i += 1 + random() % 100000) target[i] ^= 0x5A;
        target.insert(target.size() / 3, "inserted bytes");
        // The tail's length follows from the size: 1, 223, 70, 3 and 24 bytes for the five sizes.
        target += std::string(size % 777, 'T');
        const std::string diff = orvo_test::WriteDiff(orvo_test::MakeDiffCommands(source, target));
        // For the larger sizes only the restorer runs, checked against the known target.
        if (size <= 70000) {
            EXPECT_EQ(Interpret(diff, source), target);
        }
        std::string out;
        EXPECT_EQ(Restore(diff, source, out), "");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
        // EXPECT_EQ would try to do.
        EXPECT_TRUE(out == target) << "output differs";
    }
}

}  // namespace
