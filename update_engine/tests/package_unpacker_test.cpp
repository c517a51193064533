// The one-pass unpacking of a packed package, from a whole file and while a transfer writes it:
// blocks handed over before they are written (as the transfer's file writer does), a partial file
// of an earlier run, a transfer that starts its file afresh, damaged and oversized members, and
// the outer listener's answers.
#include "update_engine/download/package_unpacker.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/utf.h"
#include "platform/files/files.h"
#include "tests/support/delta_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using UpdateUtil::PackageUnpacker;
using UpdateUtil::UnpackingListener;

class Counter : public AtlHttpClient::IDataRecvListener {
public:
    bool OnDataReceived(unsigned bytes) override {
        ++calls;
        total += bytes;
        return answer;
    }
    int calls = 0;
    size_t total = 0;
    bool answer = true;
};

class UnpackerTest : public ::testing::Test {
protected:
    std::wstring W(const std::string& name) const { return platform::Utf8ToUtf16(dir.file(name)); }
    std::string Read(const std::string& name) const { return orvo_test::ReadFileBytes(dir.file(name)); }
    bool Exists(const std::string& name) const { return access(dir.file(name).c_str(), F_OK) == 0; }
    // As the transfer's writer appends: to the same file.
    void Append(const std::string& name, const std::string& bytes) const {
        std::FILE* file = std::fopen(dir.file(name).c_str(), "ab");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        EXPECT_EQ(std::fclose(file), 0);
    }

    // A transfer of bytes into the partial file in blocks of `block`, each announced to the
    // listener before it is written.
    void Transfer(UnpackingListener& listener, const std::string& bytes, size_t block, size_t from = 0) const {
        for (size_t at = from; at < bytes.size(); at += block) {
            const std::string piece = bytes.substr(at, block);
            EXPECT_TRUE(listener.OnDataReceived(static_cast<unsigned>(piece.size())));
            Append("a.part", piece);
        }
    }

    // The packed bytes with the byte at (by default) the middle changed.
    std::string Damaged(size_t at = std::string::npos) const {
        std::string bytes = packed;
        bytes[at == std::string::npos ? bytes.size() / 2 : at] ^= 0x55;
        return bytes;
    }

    orvo_test::TempDir dir{"unpacker"};
    const std::string msi = "the installer " + orvo_test::PseudoRandomBytes(600000, 3) + std::string(900000, 'z');
    const std::string packed = orvo_test::Gzip(msi);
};

TEST_F(UnpackerTest, AWholeFileIsUnpackedAndHashedInOnePass) {
    orvo_test::WriteFileBytes(dir.file("a.msiz"), packed + "bytes after the member are ignored");
    const DiffLib::WrittenFile written = UpdateUtil::UnpackPackageFile(W("a.msiz"), W("a.msi"), msi.size());
    EXPECT_EQ(written.size, msi.size());
    EXPECT_EQ(written.sha256Hex, orvo_test::Sha256Hex(msi));
    EXPECT_TRUE(Read("a.msi") == msi);
}

TEST_F(UnpackerTest, DamagedTruncatedOrOversizedMembersFail) {
    const std::string damaged = Damaged();
    const struct {
        const char* what;
        std::string bytes;
        size_t bound;
        const char* error;  // the start of the failure's text
    } cases[] = {
        {"truncated", packed.substr(0, packed.size() / 2), msi.size(), "Gunzip: unexpected end of data"},
        {"damaged", damaged, msi.size(), "Gunzip: "},
        {"longer than described", packed, msi.size() - 1, "Gunzip: more data than described"},
        {"no gzip member", "plain text, not packed", msi.size(), "Gunzip: "},
        {"wrong CRC-32 in the trailer", Damaged(packed.size() - 8), msi.size(), "Gunzip: incorrect data check"},
        {"wrong size in the trailer", Damaged(packed.size() - 1), msi.size(), "Gunzip: incorrect length check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvo_test::WriteFileBytes(dir.file("a.msiz"), c.bytes);
        try {
            UpdateUtil::UnpackPackageFile(W("a.msiz"), W("a.msi"), c.bound);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).compare(0, std::strlen(c.error), c.error), 0) << e.what();
        }
    }
    EXPECT_ANY_THROW(UpdateUtil::UnpackPackageFile(W("missing.msiz"), W("b.msi"), msi.size()));
}

// Inflated as it is read, or on the unpacker's own thread.
TEST_F(UnpackerTest, AGrowingFileIsFollowed) {
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "as it is read");
        orvo_test::WriteFileBytes(dir.file("a.msiz"), "");
        PackageUnpacker unpacker(W("a.msiz"), W("a.msi"), msi.size(), background);
        EXPECT_EQ(unpacker.Advance(), 0u);
        Append("a.msiz", packed.substr(0, 1000));
        EXPECT_EQ(unpacker.Advance(), 1000u);
        Append("a.msiz", packed.substr(1000));
        EXPECT_EQ(unpacker.Advance(), packed.size());
        EXPECT_EQ(unpacker.Finish().sha256Hex, orvo_test::Sha256Hex(msi));
        EXPECT_TRUE(Read("a.msi") == msi);
    }
}

// A failure of the unpacker's thread reaches a later Advance or Finish, which never waits for
// blocks the failed thread no longer takes.
TEST_F(UnpackerTest, AFailureInTheBackgroundIsThrownLater) {
    const std::string damaged = Damaged(20);  // early: the first block fails
    std::string longer;
    while (longer.size() < (8u << 20)) longer += damaged;  // more blocks than are read ahead
    orvo_test::WriteFileBytes(dir.file("a.msiz"), "");
    PackageUnpacker unpacker(W("a.msiz"), W("a.msi"), msi.size(), true);
    bool thrown = false;
    for (size_t at = 0; at < longer.size() && !thrown; at += 65536) {
        Append("a.msiz", longer.substr(at, 65536));
        try {
            unpacker.Advance();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).compare(0, 8, "Gunzip: "), 0) << e.what();
            thrown = true;
        }
    }
    if (!thrown) {
        EXPECT_ANY_THROW(unpacker.Finish());
    }
}

// The transfer as the request layer writes it: each block is announced, then written.
TEST_F(UnpackerTest, ATransferIsUnpackedWhileItArrives) {
    const std::string other = "another installer " + orvo_test::PseudoRandomBytes(300000, 9);
    const struct {
        const char* what;
        size_t block;
        size_t earlier;      // bytes of the partial file an earlier run left
        bool afresh;         // after half of it the transfer starts the file afresh...
        std::string second;  // ...with these bytes (packed), or the same package
    } cases[] = {
        {"in one block", packed.size(), 0, false, ""},
        {"in small blocks", 4096, 0, false, ""},
        {"with the trailer split between blocks", packed.size() - 5, 0, false, ""},
        {"resumed from an earlier run's partial file", 65536, packed.size() / 3, false, ""},
        {"started afresh with the same package", 65536, 0, true, ""},
        {"started afresh with another package", 65536, 0, true, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dir.file("a.part").c_str());
        if (c.earlier) orvo_test::WriteFileBytes(dir.file("a.part"), packed.substr(0, c.earlier));
        Counter outer;
        UnpackingListener listener(W("a.part"), W("a.msi.new"), msi.size(), &outer);
        std::string expected = msi;
        if (c.afresh) {
            const std::string half = packed.substr(0, packed.size() / 2);
            Transfer(listener, half, c.block);
            // A 200 answer to a repeated request: the file is deleted and written from its start.
            ASSERT_TRUE(DeleteFileW(W("a.part").c_str()));
            orvo_test::WriteFileBytes(dir.file("a.part"), "");
            if (!c.second.empty()) expected = c.second;
            Transfer(listener, orvo_test::Gzip(expected), c.block);
        } else {
            Transfer(listener, packed, c.block, c.earlier);
        }
        EXPECT_GT(outer.calls, 0);
        DiffLib::WrittenFile written;
        ASSERT_TRUE(listener.Finish(written));
        EXPECT_EQ(written.size, expected.size());
        EXPECT_EQ(written.sha256Hex, orvo_test::Sha256Hex(expected));
        EXPECT_TRUE(Read("a.msi.new") == expected);
        EXPECT_TRUE(Read("a.part") == orvo_test::Gzip(expected));  // the packed bytes stay the transfer's
    }
}

TEST_F(UnpackerTest, WhatCannotBeUnpackedLeavesTheTransferAloneAndNoOutput) {
    const std::string damaged = Damaged();
    const struct {
        const char* what;
        std::string bytes;
        size_t bound;
    } cases[] = {
        {"damaged member", damaged, msi.size()},
        {"member not ended", packed.substr(0, packed.size() - 10), msi.size()},
        {"more than described", packed, msi.size() / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dir.file("a.part").c_str());
        Counter outer;
        UnpackingListener listener(W("a.part"), W("a.msi.new"), c.bound, &outer);
        Transfer(listener, c.bytes, 65536);
        EXPECT_EQ(outer.total, c.bytes.size());  // every block handed on
        DiffLib::WrittenFile written;
        EXPECT_FALSE(listener.Finish(written));
        EXPECT_FALSE(Exists("a.msi.new"));
        EXPECT_TRUE(Read("a.part") == c.bytes);
    }
}

TEST_F(UnpackerTest, TheOuterAnswerIsPassedOnAndAnUnfinishedOutputIsDeleted) {
    Counter outer;
    outer.answer = false;
    {
        UnpackingListener listener(W("a.part"), W("a.msi.new"), msi.size(), &outer);
        orvo_test::WriteFileBytes(dir.file("a.part"), "");
        EXPECT_FALSE(listener.OnDataReceived(100));
        Append("a.part", packed.substr(0, 100));
        EXPECT_FALSE(listener.OnDataReceived(100));
        EXPECT_TRUE(Exists("a.msi.new"));
    }
    // Stopped before its end: nothing of the output stays.
    EXPECT_FALSE(Exists("a.msi.new"));
    EXPECT_EQ(outer.calls, 2);
    // Without an outer listener every block is taken.
    UnpackingListener alone(W("b.part"), W("b.msi.new"), msi.size(), nullptr);
    EXPECT_TRUE(alone.OnDataReceived(5));
}

}  // namespace
