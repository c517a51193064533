/*
 * Checks OrgStatFile and its DataBlock against bytes assembled by hand. Block produces the CRC and
 * records of one block, OrgFile wraps such blocks in a version-1 file, and Put stores the result
 * in the test's temporary folder. OpenError turns the outcome of opening into text, so refusals
 * and successes fit in one table. The merge table needs no file, as it builds DataBlock objects
 * straight from the bytes. Written files are version 2, and the tests read them back only by
 * passing true as the third constructor argument.
 */
#include "statistics/org_stat_file.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statistics/tests/stat_test_util.h"

using namespace Stat;
using stat_test::ToHex;
typedef OrgStatFile::CountersRecord Rec;

namespace {

// One block for OrgFile. The wide and narrow keys identify it together: two blocks that share the
// wide key but differ in the narrow one stay separate in a merge.
struct BlockSpec {
    std::wstring wide;
    std::string narrow;
    ByteVector bytes;  // CRC included
};

// Lays out a block as a four-byte CRC followed by the compressed key and three counters of each
// record. The records are written in the order given, unsorted and unchecked, so a test can pass
// equal keys. No records give a block of four bytes.
ByteVector Block(const std::vector<Rec>& records, bool spoilCrc = false) {
    ByteVector out;
    ByteWriter w(out);
    // Keeps room for the CRC, which is known only once the records are written.
    w.WriteU32(0);
    for (const Rec& r : records) {
        w.WriteCompressed(r.key);
        w.WriteCompressed(r.counter1);
        w.WriteCompressed(r.counter2);
        w.WriteCompressed(r.counter3);
    }
    w.Cut();
    // The CRC covers the records alone, from byte 4 on. Flipping its lowest bit makes it certain
    // to differ from the right value.
    uint32_t crc = RangeCrc32(out, 4, static_cast<uint32_t>(out.size() - 4)) ^ (spoilCrc ? 1u : 0u);
    // A new writer starts at the front of the vector, so this replaces the four zero bytes and
    // appends nothing.
    ByteWriter(out).WriteU32(crc);
    return out;
}

// A version-1 file; sizes can be overridden to make it inconsistent.
std::string OrgFile(const std::vector<BlockSpec>& blocks, int dOverride = -1, int sizeOverride = -1,
                    const std::string& tail = "") {
    // Entries and data are collected apart because the header states both lengths before either of
    // them. The blocks lie in the data area in the order of their entries.
    ByteVector entries, data;
    ByteWriter e(entries), d(data);
    for (const BlockSpec& b : blocks) {
        WriteCompactWideString(e, b.wide);
        WriteNarrowString(e, b.narrow);
        // An override of 0 or more goes into every entry in place of the real size, while the
        // bytes written stay the same.
        e.WriteCompressed(sizeOverride >= 0 ? static_cast<uint32_t>(sizeOverride)
                                            : static_cast<uint32_t>(b.bytes.size()));
        d.Write(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()));
    }
    e.Cut();
    d.Cut();
    ByteVector file;
    ByteWriter f(file);
    f.Write("#OS:O:v1#", 9);
    // The header length includes its own CRC, so a file without entries states 4, and a stated 3
    // cannot be right.
    f.WriteU32(static_cast<uint32_t>(entries.size()) + 4);
    f.WriteU32(dOverride >= 0 ? static_cast<uint32_t>(dOverride) : static_cast<uint32_t>(data.size()));
    f.WriteU32(RangeCrc32(entries, 0, static_cast<uint32_t>(entries.size())));
    f.Write(entries.data(), static_cast<uint32_t>(entries.size()));
    f.Write(data.data(), static_cast<uint32_t>(data.size()));
    f.Cut();
    // The tail follows the data and is counted in no length.
    return stat_test::ToString(file) + tail;
}

// Gives "key:c1,c2,c3" for each record with a blank between records, and "" for a block without
// any.
std::string Records(OrgStatFile::DataBlock& block) {
    std::string out;
    for (const Rec& r : block.Records()) {
        out += (out.empty() ? "" : " ") + std::to_string(r.key) + ":" + std::to_string(r.counter1) + "," +
               std::to_string(r.counter2) + "," + std::to_string(r.counter3);
    }
    return out;
}

// Opens with the third constructor argument left at its default, under which a version-2 file is
// refused.
std::string OpenError(const std::string& path) {
    try {
        OrgStatFile file(std::wstring(path.begin(), path.end()), OPEN_EXISTING);
        return "opened " + std::to_string(file.Blocks().size());
    } catch (const std::exception& e) {
        return e.what();
    }
}

class OrgStatFileTest : public ::testing::Test {
protected:
    // Writes the file and returns its full path. The loop in RefusedFiles uses one name for all
    // its cases, each replacing the last.
    std::string Put(const std::string& name, const std::string& bytes) {
        orvo_test::WriteFileBytes(dir.file(name), bytes);
        return dir.file(name);
    }
    std::wstring W(const std::string& path) { return std::wstring(path.begin(), path.end()); }
    orvo_test::TempDir dir;
};

}  // namespace

TEST_F(OrgStatFileTest, EmptyFileWritesTheMinimalVersionTwoForm) {
    const std::string path = Put("empty.bin", "");
    {
        OrgStatFile file(W(path), OPEN_EXISTING);
        EXPECT_TRUE(file.Blocks().empty());
        file.Write(L"");
    }
    // After the nine bytes of magic come header length 5, data length 0, the CRC and one zero byte
    // for the empty metadata. The 5 is four bytes of CRC plus that one byte, and D202EF8D, stored
    // lowest byte first, is the CRC-32 of a single zero byte.
    EXPECT_EQ(ToHex(stat_test::ToBytes(orvo_test::ReadFileBytes(path))),
              "23 4F 53 3A 4F 3A 76 32 23 05 00 00 00 00 00 00 00 8D EF 02 D2 00");
}

TEST_F(OrgStatFileTest, RefusedFiles) {
    const BlockSpec good{L"Москва", "msk", Block({{1, 1, 1, 1}})};
    // Each case is built to fail one check. The twelve zero bytes after a wrong magic stand for
    // the three header numbers, so the file is not too short as well. "header of 3" gives its
    // length, 17, because the literal contains zero bytes. "sizes below D" states one data byte
    // more than the block has and adds "x" to supply it, which leaves only the sum of the sizes
    // wrong. Bytes after the stated data are accepted.
    struct Case {
        const char* name;
        std::string bytes;
        const char* outcome;
    } cases[] = {
        {"five bytes", "#OS:O", "read beyond EOF"},
        {"version two", "#OS:O:v2#" + std::string(12, '\0'), "OrgStatFile: invalid magic"},
        {"other magic", "#OS:X:v1#" + std::string(12, '\0'), "OrgStatFile: invalid magic"},
        {"no entries", OrgFile({}), "opened 0"},
        {"header of 3", std::string("#OS:O:v1#\x03\0\0\0\0\0\0\0", 17) + "abc", "OrgStatFile: invalid data"},
        {"data longer than the file", OrgFile({good}, 1000), "OrgStatFile: invalid data"},
        {"block size 3", OrgFile({{L"a", "b", ByteVector(3)}}, -1, 3), "OrgStatFile: invalid header data"},
        {"sizes below D", OrgFile({good}, static_cast<int>(good.bytes.size()) + 1, -1, "x"),
         "OrgStatFile: invalid header data"},
        {"trailing bytes", OrgFile({good}, -1, -1, "trailing"), "opened 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenError(Put("case.bin", c.bytes)), c.outcome);
    }
    std::string spoiled = OrgFile({good});
    // Nine bytes of magic and two four-byte lengths put the CRC at bytes 17 to 20, so this changes
    // its last byte and leaves both lengths intact.
    spoiled[20] ^= 0x40;  // inside the header CRC
    EXPECT_EQ(OpenError(Put("crc.bin", spoiled)), "OrgStatFile: invalid header");
}

// A block with a wrong CRC counts as having no records, on either side, and raises no error.
// Counters wrap at 32 bits: 4294967295 + 2 gives 1. With equal keys, one record of each side is
// used up at a time, so 5,5 merged with 5 adds to the first and leaves the second at 1.
TEST(OrgDataBlockTest, MergeTable) {
    struct Case {
        const char* name;
        ByteVector own, other;
        const char* merged;
    } cases[] = {
        {"interleaved", Block({{1, 1, 1, 1}, {3, 1, 2, 3}}), Block({{2, 5, 5, 5}, {3, 10, 20, 30}}),
         "1:1,1,1 2:5,5,5 3:11,22,33"},
        {"wrap", Block({{1, 4294967295u, 0, 0}}), Block({{1, 2, 0, 0}}), "1:1,0,0"},
        {"damaged other", Block({{1, 1, 1, 1}}), Block({{2, 2, 2, 2}}, true), "1:1,1,1"},
        {"damaged own", Block({{1, 1, 1, 1}}, true), Block({{2, 2, 2, 2}}), "2:2,2,2"},
        {"two equal keys in own", Block({{5, 1, 0, 0}, {5, 1, 0, 0}}), Block({{5, 1, 0, 0}}), "5:2,0,0 5:1,0,0"},
        {"both empty", Block({}), Block({}), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrgStatFile::DataBlock own(L"k", "n", c.own), other(L"k", "n", c.other);
        own.Merge(other);
        EXPECT_EQ(Records(own), c.merged);
    }
    // One block is a bare CRC and the other has no bytes at all, not even a CRC. The merge still
    // yields a well-formed empty block, since the CRC of an empty range is 0.
    OrgStatFile::DataBlock empty(L"k", "n", Block({})), none(L"k", "n", ByteVector());
    empty.Merge(none);
    EXPECT_EQ(ToHex(ByteVector(empty.Data(), empty.Data() + empty.Size())), "00 00 00 00");
}

TEST_F(OrgStatFileTest, MergeByKeysAndWriteReadsBack) {
    const std::string a =
        Put("a.bin",
            OrgFile({{L"Москва", "msk", Block({{1, 1, 1, 1}, {3, 3, 3, 3}})}, {L"Киев", "kv", Block({{7, 7, 7, 7}})}}));
    const std::string b = Put("b.bin", OrgFile({{L"Москва", "msk", Block({{2, 2, 2, 2}, {3, 1, 1, 1}})},
                                                {L"Москва", "spb", Block({{9, 9, 9, 9}})}}));
    const std::string out = dir.file("all.bin");
    {
        OrgStatFile result(W(out), CREATE_ALWAYS);
        OrgStatFile first(W(a), OPEN_EXISTING), second(W(b), OPEN_EXISTING);
        result.Merge(first);
        result.Merge(second);
        // Four blocks went in, but Москва|msk is in both files, so three remain.
        ASSERT_EQ(result.Blocks().size(), 3u);
        result.Write(L"<metadata/>");
    }
    {
        // Reads the version-2 file just written, metadata included. Record 3 was 3,3,3 in one file
        // and 1,1,1 in the other, hence 4,4,4.
        OrgStatFile back(W(out), OPEN_EXISTING, true);
        EXPECT_EQ(back.Metadata(), L"<metadata/>");
        ASSERT_EQ(back.Blocks().size(), 3u);
        EXPECT_EQ(Records(*back.FindBlock(L"Москва", "msk")), "1:1,1,1 2:2,2,2 3:4,4,4");
        EXPECT_EQ(Records(*back.FindBlock(L"Москва", "spb")), "9:9,9,9");
        EXPECT_EQ(Records(*back.FindBlock(L"Киев", "kv")), "7:7,7,7");
    }
    // The same file opened without that argument is refused by its magic.
    EXPECT_EQ(OpenError(out), "OrgStatFile: invalid magic");
}
