/*
 * Checks that a signed delta file opens only with a good signature and header, and that it turns
 * an installed package into the new one or leaves nothing behind. The fixture builds a source, a
 * target, the header that describes both and the commands between them; each test writes these, or
 * a spoilt variant, into its own temporary folder. Opening verifies the signature and reads the
 * header, and restoring then unpacks the difference, applies it and compares the result with the
 * header's size and hash. Because spoilt headers are signed again with the test key, their
 * failures come from the step under test. Listing the folder afterwards shows leftovers.
 */
#include "update_engine/download/delta_file.h"

#include <dirent.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "tests/support/delta_writer.h"
#include "tests/support/error_text.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"
#include "update_engine/download/gunzip_file.h"

namespace {

using orvo_test::DiffCommand;
using UpdateServerLib::CDeltaFile;

using orvo_test::A;

// The source is 5036 bytes: 5000 of x and a text of 36. The target drops the first five, adds the
// eight bytes of "new tail" and puts the five back at the end, 5044 bytes in all, so it mixes
// moved source blocks with new bytes.
class DeltaFileTest : public ::testing::Test {
protected:
    // The default initialisers of source and dir have run before this body, which needs both. The
    // header and the commands must be made from the same source and target, or every good case
    // would fail its hash check.
    DeltaFileTest() : verifier(orvo_test::TestPublicKeyHex()) {
        target = source.substr(5) + "new tail" + source.substr(0, 5);
        header = orvo_test::HeaderFor("a-2-from-1", "a-1", source, target);
        diff = orvo_test::WriteDiff(orvo_test::MakeDiffCommands(source, target));
        Write("a-1.msi", source);
    }

    std::wstring Path(const std::string& name) const { return AnsiToWide(dir.file(name)); }
    // Replaces a file of the same name, so a table loop can write its next case over the last one,
    // and returns the wide path that the engine's calls take.
    std::wstring Write(const std::string& name, const std::string& bytes) const {
        orvo_test::WriteFileBytes(dir.file(name), bytes);
        return Path(name);
    }
    std::wstring WriteDelta(const std::string& text) const { return Write("a-2-from-1.delta", text); }

    // Leaving out names that begin with a dot drops the folder's own "." and ".." entries. A
    // folder that cannot be opened gives an empty set, which fails the comparisons below instead
    // of passing them.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        if (DIR* d = opendir(dir.path().c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] != '.') names.insert(e->d_name);
            }
            closedir(d);
        }
        return names;
    }

    SignUtility::CSignVerifier verifier;
    orvo_test::TempDir dir{"orvo-delta"};
    std::string source = std::string(5000, 'x') + "source body of the installed package";
    std::string target;
    orvo_test::DeltaHeader header;
    std::string diff;
};

TEST_F(DeltaFileTest, ReadsTheHeaderAndRestoresTheNewFile) {
    const std::string file = orvo_test::MakeDeltaFile(header, diff);
    {
        // The inner block ends the delta object's life before the folder is listed, so a file it
        // kept for its lifetime must be gone by then.
        const CDeltaFile delta(WriteDelta(file), verifier);
        EXPECT_EQ(delta.GetFullName(), "a-2-from-1");
        EXPECT_EQ(delta.GetSourcePackage(), "a-1");
        EXPECT_EQ(delta.GetSourceDescription().size, source.size());
        EXPECT_EQ(delta.GetTargetDescription().hash_value, orvo_test::Sha256Hex(target));
        // The closing tag has 16 characters and its newline is one more, so the difference begins
        // 17 bytes after the place where the tag is found.
        EXPECT_EQ(delta.GetDiffOffset(), file.find("</package_delta>\n") + 17);
        EXPECT_NO_THROW(delta.CheckSourceFile(Path("a-1.msi")));
        delta.Restore(Path("a-1.msi"), Path("a-2.msi"));
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("a-2.msi")), target);
    }
    // Only the inputs and the result remain: no payload copy, no unpacked difference, no .tmp.
    EXPECT_EQ(Files(), (std::set<std::string>{"a-1.msi", "a-2-from-1.delta", "a-2.msi"}));
}

TEST_F(DeltaFileTest, SourceCheckComparesSizeThenHash) {
    const CDeltaFile delta(WriteDelta(orvo_test::MakeDeltaFile(header, diff)), verifier);
    // One changed byte at an equal length gets past the size comparison and must fail on the hash.
    // The second file, one byte longer, has a wrong hash too, so its size error shows which
    // comparison comes first.
    std::string sameSize = source;
    sameSize[3] = 'y';
    EXPECT_EQ(orvo_test::ErrorOf([&] { delta.CheckSourceFile(Write("other.msi", sameSize)); }),
              A(L"неправильный хэш файла"));
    EXPECT_EQ(orvo_test::ErrorOf([&] { delta.CheckSourceFile(Write("other.msi", source + "!")); }),
              A(L"неправильный размер файла"));
}

TEST_F(DeltaFileTest, HeaderFailures) {
    const std::string src = "<src_file size=\"1\" hash=\"sha256\" hash_value=\"00\"/>";
    const std::string dst = "<dst_file size=\"1\" hash=\"sha256\" hash_value=\"00\"/>";
    const std::string names = "<full_name>a-2-from-1</full_name><src_package>a-1</src_package>";
    struct Case {
        std::string header;
        std::string error;
    };
    // Each case leaves out or spoils one thing and keeps the rest valid, so the expected text
    // belongs to that one check. In the second case the closing tag appears only inside an XML
    // comment, so its text is present but no such element is. A size of -1 is present but cannot
    // be converted, hence the conversion's error and not that of a missing attribute.
    const Case cases[] = {
        {"<package_delta><full_name x=></package_delta>\n",
         A(L"Ошибка при разборе XML: ") + "<package_delta><full_name x=></package_delta>\n"},
        {"<other></other>\n<!-- </package_delta>\n-->", A(L"не найден элемент package_delta")},
        {"<package_delta><src_package>a-1</src_package>" + src + dst + "</package_delta>\n",
         A(L"не найден элемент full_name")},
        {"<package_delta><full_name>a</full_name>" + src + dst + "</package_delta>\n",
         A(L"не найден элемент src_package")},
        {"<package_delta>" + names + dst + "</package_delta>\n", A(L"не найден элемент src_file")},
        {"<package_delta>" + names + src + "</package_delta>\n", A(L"не найден элемент dst_file")},
        {"<package_delta>" + names + "<src_file hash=\"sha256\" hash_value=\"0\"/>" + dst + "</package_delta>\n",
         A(L"не найден атрибут size")},
        {"<package_delta>" + names + "<src_file size=\"1\" hash_value=\"0\"/>" + dst + "</package_delta>\n",
         A(L"не найден атрибут hash")},
        {"<package_delta>" + names + src + "<dst_file size=\"1\" hash=\"sha256\"/>" + "</package_delta>\n",
         A(L"не найден атрибут hash_value")},
        {"<package_delta>" + names + "<src_file size=\"-1\" hash=\"sha256\" hash_value=\"0\"/>" + dst +
             "</package_delta>\n",
         "other exception: bad lexical cast: source type value could not be interpreted as target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The bytes after the header are no gzip member, yet the expected errors are all about the
        // header: it is read when the object is made, before the payload has to be unpacked.
        const std::wstring path = WriteDelta(orvo_test::SignWithTestKey(c.header + "gzip"));
        EXPECT_EQ(orvo_test::ErrorOf([&] { CDeltaFile(path, verifier); }), c.error);
    }
    EXPECT_EQ(Files(), (std::set<std::string>{"a-1.msi", "a-2-from-1.delta"}));
}

TEST_F(DeltaFileTest, HostileOrDamagedDeltasLeaveNoOutput) {
    const std::string good = orvo_test::MakeDeltaFile(header, diff);
    std::string tampered = good;
    // Flipping one bit keeps the length, so only the signature check can notice the change.
    tampered[good.size() - 10] ^= 1;
    orvo_test::DeltaHeader wrongTarget = header;
    wrongTarget.targetHash = orvo_test::Sha256Hex("something else");
    orvo_test::DeltaHeader shortTarget = header;
    shortTarget.targetSize = std::to_string(target.size() - 1);
    // A few command bytes describe 2 + 16383 + 16383 = 32768 bytes of output, far above the 5044
    // that the header promises.
    const std::string huge = orvo_test::WriteDiff(
        {DiffCommand::Bytes("ab"), DiffCommand::FromOutput(0, 16383), DiffCommand::FromOutput(0, 16383)});
    struct Case {
        const char* what;
        std::string file;
        bool opens;  // the signature and header are good
    };
    const Case cases[] = {
        {"tampered", tampered, false},
        {"truncated", good.substr(0, good.size() - 30), false},
        {"truncated gzip member",
         orvo_test::SignWithTestKey(orvo_test::HeaderText(header) + orvo_test::Gzip(diff).substr(0, 20)), true},
        {"no gzip member", orvo_test::SignWithTestKey(orvo_test::HeaderText(header)), true},
        {"bad difference", orvo_test::MakeDeltaFile(header, "$DF3$\x05xx"), true},
        {"target hash differs", orvo_test::MakeDeltaFile(wrongTarget, diff), true},
        {"output longer than the target", orvo_test::MakeDeltaFile(shortTarget, diff), true},
        {"output grows without bound", orvo_test::MakeDeltaFile(header, huge), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("a-2.msi", "previous result");
        const std::wstring path = WriteDelta(c.file);
        // Only making the object can reach the handler, because the macro around Restore swallows
        // what that throws. So a case marked as opening fails the test if the constructor throws,
        // and one marked as not opening fails it if the constructor returns.
        try {
            const CDeltaFile delta(path, verifier);
            EXPECT_TRUE(c.opens);
            EXPECT_ANY_THROW(delta.Restore(Path("a-1.msi"), Path("a-2.msi")));
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.opens) << e.what();
        }
        // An earlier file under the output name is not replaced; no temporary file remains.
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("a-2.msi")), "previous result");
        EXPECT_EQ(Files(), (std::set<std::string>{"a-1.msi", "a-2-from-1.delta", "a-2.msi"}));
    }
}

TEST_F(DeltaFileTest, RestoredFileIsCheckedAgainstTheTargetDescription) {
    orvo_test::DeltaHeader wrongHash = header;
    // Changes the digit whatever it was: a 0 becomes 1 and anything else becomes 0.
    wrongHash.targetHash[0] = wrongHash.targetHash[0] == '0' ? '1' : '0';
    orvo_test::DeltaHeader longer = header;
    // The output is complete and its hash is right; only the described size, 5045 against 5044, is
    // wrong.
    longer.targetSize = std::to_string(target.size() + 1);
    const struct {
        const char* what;
        orvo_test::DeltaHeader header;
        std::string error;
    } cases[] = {
        {"the described target", header, ""},
        {"one hash digit differs", wrongHash, A(L"неправильный хэш файла")},
        {"target longer than the output", longer, A(L"неправильный размер файла")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CDeltaFile delta(WriteDelta(orvo_test::MakeDeltaFile(c.header, diff)), verifier);
        EXPECT_EQ(orvo_test::ErrorOf([&] { delta.Restore(Path("a-1.msi"), Path("a-2.msi")); }), c.error);
        EXPECT_EQ(Files().count("a-2.msi"), c.error.empty() ? 1u : 0u);
        // Without this the result of the good case would still be there for the next one, whose
        // count has to be 0.
        std::remove(dir.file("a-2.msi").c_str());
    }
}

TEST_F(DeltaFileTest, RestoreReadsTheVerifiedCopyNotTheFileAgain) {
    const std::wstring path = WriteDelta(orvo_test::MakeDeltaFile(header, diff));
    const CDeltaFile delta(path, verifier);
    // The delta file is replaced by another one after it was verified.
    orvo_test::DeltaHeader other = orvo_test::HeaderFor("a-2-from-1", "a-1", source, "evil");
    // The replacement is signed and fits the same source, so reading it again would succeed and
    // produce "evil". Only the content of the result can tell which of the two deltas was used.
    WriteDelta(orvo_test::MakeDeltaFile(other, orvo_test::WriteDiff({DiffCommand::Bytes("evil")})));
    delta.Restore(Path("a-1.msi"), Path("a-2.msi"));
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("a-2.msi")), target);
}

TEST_F(DeltaFileTest, GunzipFileUnpacksOneMember) {
    UpdateServerLib::GunzipFile(Write("a-2.msiz", orvo_test::Gzip(target)), Path("a-2.msi"));
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("a-2.msi")), target);
    // The first 15 bytes hold gzip's fixed ten-byte header and only five more, so the member
    // starts properly and then ends too early.
    EXPECT_ANY_THROW(UpdateServerLib::GunzipFile(Write("bad.msiz", orvo_test::Gzip(target).substr(0, 15)), Path("x")));
    EXPECT_ANY_THROW(UpdateServerLib::GunzipFile(Path("missing.msiz"), Path("y")));
}

}  // namespace
