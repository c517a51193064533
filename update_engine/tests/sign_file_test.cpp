/*
 * Checks how a sign file is read and how it is used to judge another file. The SignPayload tests
 * hand bare data_file tags to ParseSignPayload and look at the parsed fields or the error. The
 * SignFileTest tests write signed files into a temporary folder, let CSignFile verify them with
 * the test public key and then call CheckFile on files with matching or differing contents.
 * Together they fix an order: the signature comes before the attributes, and the size comes before
 * the hash.
 */
#include "update_engine/files/sign_file.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/strings.h"
#include "tests/support/delta_writer.h"
#include "tests/support/error_text.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"

namespace {

using UpdateServerLib::CSignFile;
using UpdateServerLib::ParseSignPayload;

using orvo_test::A;

// 64 characters is the length of a SHA-256 digest in hex: 32 bytes, two digits each. The parser
// tests compare it just as text; no file has to match it.
const std::string kHash = std::string(64, 'a');

TEST(SignPayload, TableOfPayloads) {
    struct Case {
        std::string payload;
        std::string error;  // "" for success, "bad_lexical_cast" for the conversion's error
        uint32_t size;
    };
    const std::string hash = " hash=\"sha256\" hash_value=\"" + kHash + "\"";
    // Attribute order, an unknown attribute and leading zeros do not matter. 4294967295 is the
    // largest 32-bit size and one more is refused, as is "-1", which must not wrap round to that
    // maximum. A blank or a trailing letter fails because the whole text has to convert. The md5
    // row also lacks hash_value, yet the algorithm is what gets reported, so that is checked
    // first.
    const Case cases[] = {
        {"<data_file size=\"123\"" + hash + "/>", "", 123},
        {"<data_file extra=\"x\" hash_value=\"" + kHash + "\" hash=\"sha256\" size=\"7\"/>", "", 7},
        {"<data_file size=\"00123\"" + hash + "/>", "", 123},
        {"<data_file size=\"4294967295\"" + hash + "/>", "", 4294967295u},
        {"<data_file size=\" 123\"" + hash + "/>", "bad_lexical_cast", 0},
        {"<data_file size=\"123a\"" + hash + "/>", "bad_lexical_cast", 0},
        {"<data_file size=\"4294967296\"" + hash + "/>", "bad_lexical_cast", 0},
        {"<data_file size=\"-1\"" + hash + "/>", "bad_lexical_cast", 0},
        {"<data_file size=\"\"" + hash + "/>", "bad_lexical_cast", 0},
        {"<data_file" + hash + "/>", A(L"Некорректный sign-файл - нет размера файла"), 0},
        {"<data_file size=\"1\" hash_value=\"" + kHash + "\"/>", A(L"Некорректный sign-файл - нет типа хэша"), 0},
        {"<data_file size=\"1\" hash=\"SHA256\" hash_value=\"" + kHash + "\"/>",
         A(L"Неправильный алгоритм хэширования: ") + "SHA256", 0},
        {"<data_file size=\"1\" hash=\"md5\"/>", A(L"Неправильный алгоритм хэширования: ") + "md5", 0},
        {"<data_file size=\"1\" hash=\"sha256\"/>", A(L"Некорректный sign-файл - нет хэша файла"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // The conversion error is recognised by its type, the other failures by their exact
        // message.
        if (c.error == "bad_lexical_cast") {
            EXPECT_THROW(ParseSignPayload(c.payload), boost::bad_lexical_cast);
        } else if (!c.error.empty()) {
            EXPECT_EQ(orvo_test::ErrorOf([&] { ParseSignPayload(c.payload); }), c.error);
        } else {
            const UpdateServerLib::data_file_descr d = ParseSignPayload(c.payload);
            EXPECT_EQ(d.size, c.size);
            EXPECT_EQ(d.hash, "sha256");
            EXPECT_EQ(d.hash_value, kHash);
        }
    }
}

TEST(SignPayload, OtherTagIsRefusedByTheLineParser) {
    EXPECT_THROW(ParseSignPayload("<other size=\"1\"/>"), unicore::exception);
}

// Gives each test its own folder and a verifier whose public key belongs to the key that
// MakeSignFile and SignWithTestKey sign with.
class SignFileTest : public ::testing::Test {
protected:
    SignFileTest() : verifier(orvo_test::TestPublicKeyHex()) {}

    // Returns the path of the written file, so a call can be passed straight to CSignFile or
    // CheckFile.
    std::wstring Write(const std::string& name, const std::string& bytes) {
        orvo_test::WriteFileBytes(dir.file(name), bytes);
        return AnsiToWide(dir.file(name));
    }

    SignUtility::CSignVerifier verifier;
    orvo_test::TempDir dir{"orvo-sign"};
};

TEST_F(SignFileTest, ReadsAndChecksTheDescribedFile) {
    const std::string msi = "installer bytes";
    const CSignFile sign(Write("a-2.sign", orvo_test::MakeSignFile(msi)), verifier);
    EXPECT_EQ(sign.GetDescription().size, msi.size());
    EXPECT_EQ(sign.GetDescription().hash_value, orvo_test::Sha256Hex(msi));
    EXPECT_TRUE(sign.CheckFile(Write("a-2.msi", msi)));
    // Same size, other bytes: the hash decides.
    std::string other = msi;
    // Flipping the lowest bit turns "i" into "h" and keeps the length at 15 bytes, so the size
    // check passes.
    other[0] ^= 1;
    EXPECT_FALSE(sign.CheckFile(Write("b.msi", other)));
    // A missing file answers false.
    EXPECT_FALSE(sign.CheckFile(AnsiToWide(dir.file("missing.msi"))));
}

TEST_F(SignFileTest, SizeIsComparedBeforeHashing) {
    const std::string msi = "installer bytes";
    const CSignFile sign(Write("a-2.sign", orvo_test::MakeSignFile(msi)), verifier);
    // 16 bytes against the 15 that were signed.
    EXPECT_FALSE(sign.CheckFile(Write("long.msi", msi + "x")));
    // A named pipe has size 0: opening it to hash it would block for ever, so an answer at all
    // shows that the size mismatch ended the check before any hashing.
    ASSERT_EQ(mkfifo(dir.file("pipe.msi").c_str(), 0600), 0);
    EXPECT_FALSE(sign.CheckFile(AnsiToWide(dir.file("pipe.msi"))));
}

TEST_F(SignFileTest, UpperCaseHashReadsButNeverMatches) {
    const std::string msi = "bytes";
    std::string hash = orvo_test::Sha256Hex(msi);
    for (char& c : hash) c = static_cast<char>(toupper(c));
    // The size must be the true length of "bytes", 5; otherwise CheckFile would answer false
    // because of the size and the test would say nothing about the hash's case.
    const std::string payload = "<data_file size=\"5\" hash=\"sha256\" hash_value=\"" + hash + "\"/>";
    const CSignFile sign(Write("a.sign", orvo_test::SignWithTestKey(payload)), verifier);
    // The description keeps the hash as written. Nothing folds its case, so it differs from the
    // lower-case digest computed for the file.
    EXPECT_EQ(sign.GetDescription().hash_value, hash);
    EXPECT_FALSE(sign.CheckFile(Write("a.msi", msi)));
}

TEST_F(SignFileTest, SignatureIsCheckedBeforeAnyAttribute) {
    // Both texts also name a wrong algorithm. An error about the algorithm would show that
    // attributes were read before the signature had been accepted.
    const std::string texts[] = {
        "<data_file hash=\"md5\"/>",                                                        // no signature line
        orvo_test::SignText("<data_file hash=\"md5\"/>", orvo_test::OtherPrivateKeyPem()),  // other key
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string error = orvo_test::ErrorOf([&] { CSignFile(Write("x.sign", text), verifier); });
        EXPECT_EQ(error.find(A(L"Неправильный алгоритм")), std::string::npos) << error;
        // An empty text would mean that the constructor accepted the file.
        EXPECT_NE(error, "");
    }
}

TEST_F(SignFileTest, MissingFileFailsAsOneWithoutSignature) {
    // A sign file that cannot be opened is not reported as such: it gives the message for an
    // absent signature, with nothing after the colon.
    EXPECT_EQ(orvo_test::ErrorOf([&] { CSignFile(AnsiToWide(dir.file("none.sign")), verifier); }),
              A(L"Некорректный файл (не найдена подпись): "));
}

}  // namespace
