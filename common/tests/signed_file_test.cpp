// Signature lines, the verifier and signed files, against fixtures made by the fixture signer and
// signatures cross-checked with openssl.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/sign_verifier.h"
#include "common/signed_file.h"
#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "tests/support/error_text.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"

using SignUtility::CSignedFileBase;
using SignUtility::CSignVerifier;

namespace {

using orvo_test::A;
using orvo_test::ErrorOf;

// With the names filled in, the head is 49 characters and the tail is 3. With 256 digits and a
// line feed the payload starts at 309, a number that the offset tests rely on.
const std::string kHead = "<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"";
const std::string kTail = "\"/>";

// Cuts by length and does not search, so the line must be complete: the exact head, a value of any
// length and the exact tail.
std::string ValueOf(const std::string& line) {
    return line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
}

// Gives two lower-case digits for each byte, for example 0xcf becomes "cf". The loop variable is
// unsigned, so bytes above 0x7f do not turn into negative indexes.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Returns the raw status of std::system, so callers compare it with 0 and nothing else. The
// appended redirection hides the output and would override one for standard output in the command
// itself.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Each test gets its own folder and a verifier loaded with the public half of the fixture key, so
// texts from SignWithTestKey are accepted.
class SignedFileTest : public ::testing::Test {
protected:
    SignedFileTest() : verifier(orvo_test::TestPublicKeyHex()) {}
    CSignVerifier verifier;
    orvo_test::TempDir dir{"orvo-signed"};
};

}  // namespace

TEST(SignatureLineTest, ParsesValidLinesAndRejectsEachMalformedPart) {
    // A 1024-bit signature is 128 bytes, thus 256 hex digits.
    const std::string digits(256, 'a');
    struct Case {
        std::string line;
        std::wstring error;  // L"" when the line passes the parser
    };
    // The error names the first part that fails while the line is read from left to right. An
    // empty line is reported as a bad hash name, since that is the first value found lacking, and
    // a NUL byte counts as an ordinary mismatch and does not end the line.
    const std::vector<Case> cases = {
        {kHead + digits + kTail, L""},
        {kHead + std::string(256, 'F') + kTail, L""},
        {kHead + "0", L""},            // ends inside the value: the template need not be used up
        {kHead + digits + "\"", L""},  // ends before "/>"
        {kHead + digits + kTail + "\r", L"Неправильная сигнатура (выход за границы шаблона)"},
        {kHead + digits + kTail + " ", L"Неправильная сигнатура (выход за границы шаблона)"},
        {"<signature hash=\"SHA256\" cipher=\"rsa1024\" value=\"00\"/>",
         L"Недопустимое значение алгоритма хэширования"},
        {"<signature hash=\"sha1\" cipher=\"rsa1024\" value=\"00\"/>", L"Недопустимое значение алгоритма хэширования"},
        {"<signature hash=\"sha2567\" cipher=\"rsa1024\" value=\"00\"/>",
         L"Недопустимое значение алгоритма хэширования"},
        {"<signature hash=\"\" cipher=\"rsa1024\" value=\"00\"/>", L"Недопустимое значение алгоритма хэширования"},
        {"<signature hash=\"sha-256\" cipher=\"rsa1024\" value=\"00\"/>",
         L"Недопустимое значение алгоритма хэширования"},
        {"<signature hash=\"sha25\" cipher=\"rsa1024\" value=\"00\"/>", L"Недопустимое значение алгоритма хэширования"},
        {"<signature hash=\"sha256\" cipher=\"rsa2048\" value=\"00\"/>", L"Недопустимое значение алгоритма шифрования"},
        {"<signature hash=\"sha256\" cipher=\"RSA1024\" value=\"00\"/>", L"Недопустимое значение алгоритма шифрования"},
        {"<signature hash=\"sha256\" cipher=\"rsa\" value=\"00\"/>", L"Недопустимое значение алгоритма шифрования"},
        {"<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"\"/>", L"Недопустимое значение подписи"},
        {"<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"0g\"/>", L"Недопустимое значение подписи"},
        {"<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"", L"Недопустимое значение подписи"},
        {"<signature hash=\"sha256\" cipher=\"rsa1024\"", L"Недопустимое значение подписи"},
        {"<signature  hash=\"sha256\" cipher=\"rsa1024\" value=\"00\"/>",
         L"Неправильная сигнатура (несовпадение с шаблоном)"},
        {"<Signature hash=\"sha256\" cipher=\"rsa1024\" value=\"00\"/>",
         L"Неправильная сигнатура (несовпадение с шаблоном)"},
        {std::string("<sig\0nature hash=\"sha256\"", 25), L"Неправильная сигнатура (несовпадение с шаблоном)"},
        {kHead + "00" + std::string(1, '\0') + "11" + kTail, L"Недопустимое значение подписи"},
        {"", L"Недопустимое значение алгоритма хэширования"},
    };
    // A line that passes gives an empty text from ErrorOf, which matches the empty error in the
    // table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ErrorOf([&] { SignUtility::ParseSignatureLine(c.line); }), WideToAnsi(c.error));
    }
    // The digits come back as written, with their case kept and an odd count allowed; whether the
    // value fits the key is left to the verification.
    EXPECT_EQ(SignUtility::ParseSignatureLine(kHead + "0aF" + kTail), "0aF");
}

TEST(SignatureLineTest, TemplateRefusesNullReceiverAndReadsBeyondItsEnd) {
    EXPECT_EQ(ErrorOf([] { SignUtility::CSignatureTemplate t(nullptr); }),
              A(L"Нулевой указатель ISignInfoReceiver* sign_info_ptr в вызове "
                L"CSignatureTemplate::CSignatureTemplate( )"));
    EXPECT_EQ(SignUtility::kSignatureTemplate.size(), 54u);
    SignUtility::CSignatureInfo info;
    SignUtility::CSignatureTemplate t(&info);
    // A new template stands at its first character, the opening bracket of the signature line.
    EXPECT_EQ(t.GetTemplateChar(), '<');
}

TEST(SignatureLineTest, ReadsAtMost1023BytesBeforeTheLineFeed) {
    const std::wstring notFound = L"Некорректный файл (не найдена подпись): ";
    const std::wstring tooLong = L"Некорректная подпись в файле (выход за максимальный размер): ";
    {
        std::istringstream in("");
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase::ReadSignatureLine(in, "name"); }), A(notFound.c_str()) + "name");
    }
    {
        // The limit is not exceeded here, but the input ends without a line feed, so the message
        // is the one for a missing signature.
        std::istringstream in(std::string(1023, 'x'));
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase::ReadSignatureLine(in, "n"); }), A(notFound.c_str()) + "n");
    }
    {
        // The longest line allowed. The line feed is consumed but not returned, so the stream
        // stands at the first payload byte.
        std::istringstream in(std::string(1023, 'x') + "\nrest");
        EXPECT_EQ(CSignedFileBase::ReadSignatureLine(in, "n"), std::string(1023, 'x'));
        EXPECT_EQ(in.get(), 'r');
    }
    {
        // One byte more is refused as too long, even though a line feed follows directly.
        std::istringstream in(std::string(1024, 'x') + "\n");
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase::ReadSignatureLine(in, "n"); }), A(tooLong.c_str()) + "n");
    }
    {
        // A NUL byte inside the line is kept. The explicit length 5 is needed because the literal
        // would otherwise end at that byte.
        std::istringstream in(std::string("a\0b\nc", 5));
        EXPECT_EQ(CSignedFileBase::ReadSignatureLine(in, ""), std::string("a\0b", 3));
    }
}

TEST_F(SignedFileTest, VerifiesFixtureAndKeepsExactlyThePayload) {
    // The payload contains a carriage return and line feed, so any translation of line ends on the
    // way through the file would show.
    const std::string payload = "<?xml version=\"1.0\"?>\r\n<package_info>\0</package_info>\n";
    const std::string text = orvo_test::SignWithTestKey(payload);
    const std::string path = dir.file("a.info");
    orvo_test::WriteFileBytes(path, text);

    // The same text is opened in three ways: by path, from a stream, and by path with an output
    // stream. The first two keep the payload in memory.
    CSignedFileBase file(path, verifier);
    EXPECT_EQ(file.GetFileName(), path);
    EXPECT_EQ(file.GetPayload(), payload);
    EXPECT_EQ(file.GetDataOffset(), file.GetSignatureLine().size() + 1);
    EXPECT_EQ(file.GetDataOffset(), 309u);  // 39 template characters, 6 + 7 names, 256 digits, line feed
    // The offset counts from the start of the file, so it can be used to find the payload without
    // parsing the line again.
    EXPECT_EQ(text.substr(file.GetDataOffset()), payload);

    std::istringstream in(text);
    CSignedFileBase fromStream(in, verifier);
    EXPECT_EQ(fromStream.GetFileName(), "");
    EXPECT_EQ(fromStream.GetPayload(), payload);
    EXPECT_TRUE(in.eof());

    std::ostringstream copy;
    CSignedFileBase copied(path, verifier, copy);
    EXPECT_EQ(copy.str(), payload);
    // With an output stream the payload goes there alone and GetPayload stays empty, which lets
    // large files pass without being held in memory.
    EXPECT_EQ(copied.GetPayload(), "");
}

TEST_F(SignedFileTest, EmptyPayloadAndLowerCaseDigitsVerify) {
    std::string text = orvo_test::SignWithTestKey("");
    std::istringstream in(text);
    EXPECT_NO_THROW(CSignedFileBase(in, verifier));

    const size_t begin = kHead.size();
    // Only the 256 value digits are lowered. They stand for the same bytes in either case, so the
    // signature must still verify.
    for (size_t i = begin; i < begin + 256; ++i) text[i] = static_cast<char>(std::tolower(text[i]));
    std::istringstream lower(text);
    EXPECT_NO_THROW(CSignedFileBase(lower, verifier));
}

TEST_F(SignedFileTest, AnyFlippedByteIsRefused) {
    const std::string text = orvo_test::SignWithTestKey("<package_info><full_name>a-1</full_name></package_info>\n");
    for (size_t i = 0; i < text.size(); ++i) {
        // The lowest and the highest bit of each byte are flipped in turn. A mask of 0x20 would
        // not do, because on a letter digit it only switches the case, and such a value verifies.
        for (unsigned char mask : {0x01, 0x80}) {
            std::string damaged = text;
            damaged[i] = static_cast<char>(damaged[i] ^ mask);
            // When the line feed after the signature is hit, the line runs on to the payload's own
            // line feed and no longer fits the template, so this byte is covered too.
            std::istringstream in(damaged);
            EXPECT_THROW(CSignedFileBase(in, verifier), unicore::exception) << "byte " << i;
            EXPECT_THROW(CSignedFileBase(damaged.data(), damaged.size(), verifier), unicore::exception)
                << "byte " << i << " in memory";
        }
    }
    // The undamaged text passes in memory, so the refusals above come from the flipped bits.
    EXPECT_NO_THROW(CSignedFileBase(text.data(), text.size(), verifier));
    // One byte more or one less at the end.
    std::istringstream longer(text + "x");
    EXPECT_THROW(CSignedFileBase(longer, verifier), unicore::exception);
    std::istringstream shorter(text.substr(0, text.size() - 1));
    EXPECT_THROW(CSignedFileBase(shorter, verifier), unicore::exception);
}

TEST_F(SignedFileTest, PayloadChangeWrongKeyAndWrongLengthFailVerification) {
    const std::string verifyFailed = A(L"Подпись файла не подтверждена");
    const std::string text = orvo_test::SignWithTestKey("data");
    {
        // Turns "data" into "datb", a payload of the same length under an unchanged signature.
        std::istringstream in(text.substr(0, text.size() - 1) + "b");
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(in, verifier); }), verifyFailed);
    }
    {
        // The line is well formed and the signature is correct for its own key, but not for the
        // one loaded in the verifier.
        std::istringstream in(orvo_test::SignText("data", orvo_test::OtherPrivateKeyPem()));
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(in, verifier); }), verifyFailed);
    }
    {
        const std::string line = text.substr(0, text.find('\n'));
        std::string value = ValueOf(line);
        // Values of 127 and 129 bytes pass the parser, which does not check the length, and are
        // then reported like any other signature that does not match.
        std::istringstream in(kHead + value.substr(0, 254) + kTail + "\ndata");  // 127 bytes
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(in, verifier); }), verifyFailed);
        std::istringstream longer(kHead + value + "00" + kTail + "\ndata");
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(longer, verifier); }), verifyFailed);
    }
    {
        // The program's own key does not accept test fixtures.
        CSignVerifier release(SignUtility::BuildPublicKeyText());
        std::istringstream in(text);
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(in, release); }), verifyFailed);
    }
    {
        // A key text that does not load fails every verification, not the making of the verifier.
        CSignVerifier broken("30819F");
        // Tried twice with the same verifier: a failed loading of the key must not leave it in a
        // state that lets a later call through.
        for (int i = 0; i < 2; ++i) {
            std::istringstream in(text);
            EXPECT_THROW(CSignedFileBase(in, broken), std::exception);
            EXPECT_THROW(CSignedFileBase(text.data(), text.size(), broken), std::exception);
        }
    }
}

// A signed text in memory is read and refused exactly as the same text in a stream.
TEST_F(SignedFileTest, MemoryAndStreamGiveTheSameVerdicts) {
    const std::string text = orvo_test::SignWithTestKey("<package_info/>\n");
    const std::string line = text.substr(0, text.find('\n'));
    // The cases cover a good text, missing and overlong lines, a NUL in the line, a stray carriage
    // return, an absent payload and one extra byte at the end.
    const std::string cases[] = {
        text,
        "",
        std::string(1023, 'x'),
        std::string(1023, 'x') + "\nrest",
        std::string(1024, 'x') + "\n",
        std::string("a\0b\nc", 5),
        line + "\r\n" + text.substr(line.size() + 1),
        line,
        line + "\n",
        text + "x",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c.substr(0, 60));
        std::istringstream in(c);
        // A refusal is recorded by its message and leaves the offset at 0, so comparing both pairs
        // checks errors and successes alike.
        std::string streamVerdict = "ok";
        size_t streamOffset = 0;
        try {
            streamOffset = CSignedFileBase(in, verifier).GetDataOffset();
        } catch (const std::exception& e) {
            streamVerdict = e.what();
        }
        std::string memoryVerdict = "ok";
        size_t memoryOffset = 0;
        try {
            memoryOffset = CSignedFileBase(c.data(), c.size(), verifier).GetDataOffset();
        } catch (const std::exception& e) {
            memoryVerdict = e.what();
        }
        EXPECT_EQ(memoryVerdict, streamVerdict);
        EXPECT_EQ(memoryOffset, streamOffset);
        // The constructor has used up the first stream, so the line reader needs a fresh one over
        // the same text. It is compared separately because its message carries the name passed in.
        std::istringstream again(c);
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase::ReadSignatureLine(c.data(), c.size(), "n"); }),
                  ErrorOf([&] { CSignedFileBase::ReadSignatureLine(again, "n"); }));
    }
}

TEST_F(SignedFileTest, OpenedByPathMessagesCarryThePath) {
    const std::string missing = dir.file("missing.info");
    EXPECT_EQ(ErrorOf([&] { CSignedFileBase(missing, verifier); }),
              A(L"Не могу открыть подписанный файл для чтения: ") + missing);

    // Contents of a bad file, the message they cause, and whether the path is already part of that
    // message.
    struct Case {
        std::string content;
        std::string error;
        bool readerNamesFile;  // the line reader's messages end with the file name already
    };
    const std::string text = orvo_test::SignWithTestKey("x");
    const std::string line = text.substr(0, text.find('\n'));
    const std::vector<Case> cases = {
        {"", A(L"Некорректный файл (не найдена подпись): "), true},
        {"no line feed", A(L"Некорректный файл (не найдена подпись): "), true},
        {std::string(1024, 'x'), A(L"Некорректная подпись в файле (выход за максимальный размер): "), true},
        {line + "\r\nx", A(L"Неправильная сигнатура (выход за границы шаблона)"), false},
        {text + "y", A(L"Подпись файла не подтверждена"), false},
    };
    const std::string path = dir.file("bad.info");
    for (const Case& c : cases) {
        orvo_test::WriteFileBytes(path, c.content);
        // Opening by path appends ": " and the path to whatever went wrong. Messages from the line
        // reader end with the path already, so there it appears twice, as in "...: /x/bad.info:
        // /x/bad.info".
        const std::string expected = c.error + (c.readerNamesFile ? path : std::string()) + ": " + path;
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(path, verifier); }), expected) << c.content.substr(0, 20);
    }
}

TEST_F(SignedFileTest, PayloadsKeptInMemoryArePastTheBoundRefused) {
    const std::string tooLarge = A(L"Подписанный файл больше 1048576 байт");
    const std::string path = dir.file("large.info");
    // Exactly 1048576 bytes is still accepted and one byte more is refused. Both texts carry a
    // valid signature, so the size alone makes the difference.
    for (size_t size : {size_t(1024 * 1024), size_t(1024 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        const std::string text = orvo_test::SignWithTestKey(std::string(size, 'p'));
        orvo_test::WriteFileBytes(path, text);
        std::istringstream in(text);
        if (size == 1024 * 1024) {
            EXPECT_EQ(CSignedFileBase(path, verifier).GetPayload().size(), size);
            EXPECT_EQ(CSignedFileBase(in, verifier).GetPayload().size(), size);
            continue;
        }
        // The form opened by path names the file in the message, while the stream form has no name
        // to add.
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(path, verifier); }), tooLarge + ": " + path);
        EXPECT_EQ(ErrorOf([&] { CSignedFileBase(in, verifier); }), tooLarge);
        // A payload copied out (the large .delta files) has no bound.
        std::ostringstream copy;
        CSignedFileBase copied(path, verifier, copy);
        EXPECT_EQ(copy.str().size(), size);
    }
}

TEST_F(SignedFileTest, OpensNarrowCyrillicPath) {
    const std::string name = A(L"Описание.info");
    const std::string path = dir.path() + "/" + name;  // Windows-1251 bytes in the narrow path
    // The file is created under its UTF-8 name and then opened with the Windows-1251 one, so the
    // class has to convert the path before it reaches the file system.
    orvo_test::WriteFileBytes(dir.path() + "/" + WideToUtf8(L"Описание.info"), orvo_test::SignWithTestKey("z"));
    EXPECT_EQ(CSignedFileBase(path, verifier).GetPayload(), "z");
}

TEST_F(SignedFileTest, OpensslSignaturesVerifyAndOursVerifyWithOpenssl) {
    if (Shell("openssl version") != 0) GTEST_SKIP() << "openssl is not installed";
    const std::string keys = orvo_test::TestKeysDir();
    // The payload holds bytes above 0x7f, so both programs must hash it as raw bytes without any
    // text conversion.
    const std::string payload = "<package_info version=\"3\">\n\xcf\xf0\xe8\xe2\xe5\xf2</package_info>\n";
    const std::string payloadPath = dir.file("payload");
    const std::string sigPath = dir.file("sig.bin");
    orvo_test::WriteFileBytes(payloadPath, payload);

    // openssl signs, we verify.
    ASSERT_EQ(Shell("openssl dgst -sha256 -sign '" + keys + "/test_private.pem' -out '" + sigPath + "' '" +
                    payloadPath + "'"),
              0);
    const std::string opensslSignature = orvo_test::ReadFileBytes(sigPath);
    // An RSA signature is as long as the modulus: 1024 bits are 128 bytes.
    ASSERT_EQ(opensslSignature.size(), 128u);
    std::istringstream in(kHead + Hex(opensslSignature) + kTail + "\n" + payload);
    EXPECT_NO_THROW(CSignedFileBase(in, verifier));

    // We sign, openssl verifies; and both give the same (deterministic) signature.
    const std::string line = orvo_test::SignatureLine(payload, orvo_test::TestPrivateKeyPem());
    // The fixture signer writes upper-case digits and Hex gives lower-case ones, so the digits
    // from openssl are raised before the comparison.
    EXPECT_EQ(ValueOf(line), [&] {
        std::string upper = Hex(opensslSignature);
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        return upper;
    }());
    std::string ours;
    const std::string value = ValueOf(line);
    // Turns each pair of digits back into a byte, for example "CF" into 207, because openssl
    // expects the binary signature.
    for (size_t i = 0; i < value.size(); i += 2) ours += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    orvo_test::WriteFileBytes(sigPath, ours);
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify '" + keys + "/test_public.pem' -signature '" + sigPath + "' '" +
                    payloadPath + "'"),
              0);
    // One added space must make openssl refuse. Without this the success above could also come
    // from a command that reports 0 for any input.
    orvo_test::WriteFileBytes(payloadPath, payload + " ");
    EXPECT_NE(Shell("openssl dgst -sha256 -verify '" + keys + "/test_public.pem' -signature '" + sigPath + "' '" +
                    payloadPath + "'"),
              0);
}

TEST_F(SignedFileTest, SignFileInPlaceWithLargePayloadVerifies) {
    // The file form of the signer (the orvo-sign tool), input and output one file.
    const std::string path = dir.file("d.delta");
    std::string payload(200000, '\0');
    // The step 7 is odd, so the pattern runs through all 256 byte values. Its second byte is 1 * 7
    // + 3 = 10, a line feed, so only the first line feed of the file may be taken as the end of
    // the signature.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    orvo_test::WriteFileBytes(path, payload);
    // Source and target are the same path, so the payload has to survive the writing of the
    // signature in front of it.
    orvo_test::SignFile(path, path, orvo_test::TestPrivateKeyPem());
    std::ostringstream copy;
    CSignedFileBase file(path, verifier, copy);
    EXPECT_EQ(copy.str(), payload);
    EXPECT_EQ(orvo_test::ReadFileBytes(path).substr(file.GetDataOffset()), payload);
}

// The orvo-sign program of this build (tools/signer), "" when it was not built.
static std::string SignerTool() {
    char self[4096];
    // readlink does not add a terminating NUL, so the string is built from the returned length. A
    // result of 0 or less means that the path of the test program is unknown.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string dirName(self, static_cast<size_t>(n));
    dirName = dirName.substr(0, dirName.find_last_of('/'));  // <build>/common
    const std::string tool = dirName + "/../tools/signer/orvo-sign";
    // Callers skip their test on the empty text, so a build without the tool does not fail.
    return access(tool.c_str(), X_OK) == 0 ? tool : "";
}

TEST_F(SignedFileTest, OrvoSignToolSignsFilesAndPrintsTheKeyText) {
    const std::string tool = SignerTool();
    if (tool.empty()) GTEST_SKIP() << "orvo-sign is not built";
    const std::string keys = orvo_test::TestKeysDir();
    const std::string in = dir.file("in.sign");
    const std::string out = dir.file("out.sign");
    const std::string payload = "<data_file size=\"3\" hash=\"sha256\" hash_value=\"ab\"/>";
    orvo_test::WriteFileBytes(in, payload);
    ASSERT_EQ(Shell("'" + tool + "' --key '" + keys + "/test_private.pem' '" + in + "' '" + out + "'"), 0);
    EXPECT_EQ(CSignedFileBase(out, verifier).GetPayload(), payload);
    // The signature is deterministic, so the tool and the signer in the test library must produce
    // the same file byte for byte.
    EXPECT_EQ(orvo_test::ReadFileBytes(out), orvo_test::SignWithTestKey(payload));

    // A dash stands for standard input or output. std::system is called directly, because Shell
    // would send the standard output to /dev/null and leave the target file empty.
    ASSERT_EQ(std::system(
                  ("'" + tool + "' --key '" + keys + "/test_private.pem' - - < '" + in + "' > '" + out + "'").c_str()),
              0);
    EXPECT_EQ(CSignedFileBase(out, verifier).GetPayload(), payload);

    const std::string hex = dir.file("key.hex");
    ASSERT_EQ(
        std::system(("'" + tool + "' --key '" + keys + "/test_private.pem' --public-hex > '" + hex + "'").c_str()), 0);
    // The printed key ends with a line feed, which is not part of the key text itself.
    EXPECT_EQ(orvo_test::ReadFileBytes(hex), orvo_test::TestPublicKeyHex() + "\n");

    // Both misuses must give a non-zero exit status: a key file that does not exist, and a call
    // without a key and an output.
    EXPECT_NE(Shell("'" + tool + "' --key '" + dir.file("missing.pem") + "' '" + in + "' '" + out + "'"), 0);
    EXPECT_NE(Shell("'" + tool + "' '" + in + "'"), 0);
}

TEST_F(SignedFileTest, OneVerifierServesManyThreads) {
    const std::string good = orvo_test::SignWithTestKey("shared");
    const std::string bad = orvo_test::SignWithTestKey("shared") + "!";
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the expectations run in the
    // main thread after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; everything else is shared by reference and outlives the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::istringstream ok(good);
                std::istringstream damaged(bad);
                try {
                    CSignedFileBase f(ok, verifier);
                } catch (...) {
                    // Every exception is caught here, since one that left the thread function
                    // would end the whole program.
                    ++failures[t];
                }
                try {
                    CSignedFileBase f(damaged, verifier);
                    // Reached only when the damaged text was accepted, which counts as a failure.
                    ++failures[t];
                } catch (const unicore::exception&) {}
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(SignKeySettingTest, DefaultIsTheBuildKeyAndTheSettingOverridesIt) {
    // The variable may be set in the environment of the test run, and it would hide the built-in
    // key.
    unsetenv("ORVO_SIGN_PUBLIC_KEY");
    EXPECT_EQ(SignUtility::ConfiguredPublicKeyText(), SignUtility::BuildPublicKeyText());
    EXPECT_NE(SignUtility::BuildPublicKeyText(), orvo_test::TestPublicKeyHex());

    const std::string ini = platform::LocationPath(platform::Location::Settings) + "/platform.ini";
    // The file is written after the first query, and the next query must already give the new
    // value, so the setting cannot be cached between calls.
    orvo_test::WriteFileBytes(ini, "# test\nsign_public_key=ABCD\n");
    EXPECT_EQ(SignUtility::ConfiguredPublicKeyText(), "ABCD");

    // The settings file still names ABCD at this point, so the test key has to take precedence
    // over it.
    orvo_test::UseTestKey();
    EXPECT_EQ(SignUtility::ConfiguredPublicKeyText(), orvo_test::TestPublicKeyHex());
    CSignVerifier verifier(SignUtility::ConfiguredPublicKeyText());
    std::istringstream in(orvo_test::SignWithTestKey("x"));
    EXPECT_NO_THROW(CSignedFileBase(in, verifier));
    // Both overrides are removed, or later tests in the same process would get the wrong key.
    unsetenv("ORVO_SIGN_PUBLIC_KEY");
    std::remove(ini.c_str());
}

TEST_F(SignedFileTest, LinesThatStopShortOfTheTemplateVerifyAndSetTheOffset) {
    // The parser needs no closing "/>": a line that ends inside the value or after its quote is
    // checked by the signature alone.
    const std::string payload = "<package_info/>\n";
    const std::string value = ValueOf(orvo_test::SignatureLine(payload, orvo_test::TestPrivateKeyPem()));
    struct Case {
        std::string line;
        uint32_t offset;
    };
    // The head has 49 characters and the value 256, and the line feed adds one: 306 without any
    // tail, and one more for each character of the closing part, up to 309.
    const std::vector<Case> cases = {
        {kHead + value + kTail, 309},
        {kHead + value + "\"/", 308},
        {kHead + value + "\"", 307},
        {kHead + value, 306},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.line + "\n" + payload);
        CSignedFileBase file(in, verifier);
        EXPECT_EQ(file.GetDataOffset(), c.offset) << c.line.size();
        // The line is kept as it was read, without the missing end being filled in, so its length
        // still agrees with the offset.
        EXPECT_EQ(file.GetSignatureLine(), c.line);
        EXPECT_EQ(file.GetPayload(), payload);
    }
}

TEST_F(SignedFileTest, VerifierReadsFromTheStreamsCurrentPosition) {
    const std::string payload = "abc";
    const std::string line = orvo_test::SignatureLine(payload, orvo_test::TestPrivateKeyPem());
    const std::string value = ValueOf(line);

    std::istringstream in("skipped" + payload);
    // "skipped" has seven letters, so the stream stands at the payload. The verifier must hash
    // from here to the end and not go back to the start.
    in.seekg(7);
    EXPECT_NO_THROW(verifier.Verify(in, line));
    EXPECT_TRUE(in.eof());

    // The same text read from its beginning includes the prefix in the hash, and the signature no
    // longer matches.
    std::istringstream whole("skipped" + payload);
    EXPECT_EQ(ErrorOf([&] { verifier.Verify(whole, line); }), A(L"Подпись файла не подтверждена"));
    std::istringstream bad("x");
    // The line is parsed before a verdict on the data is given, so a wrong hash name is reported
    // as such.
    EXPECT_EQ(ErrorOf([&] { verifier.Verify(bad, "<signature hash=\"sha1\""); }),
              A(L"Недопустимое значение алгоритма хэширования"));

    const std::string key = orvo_test::TestPublicKeyHex();
    std::istringstream good(payload);
    // Unlike the verifier, this function returns its verdict and does not throw for a signature
    // that fails. Each call gets a stream of its own, because the reading uses it up.
    EXPECT_TRUE(SignUtility::VerifySignature(key, good, value));
    std::istringstream lower(payload);
    std::string lowerValue = value;
    for (char& c : lowerValue) c = static_cast<char>(std::tolower(c));
    EXPECT_TRUE(SignUtility::VerifySignature(key, lower, lowerValue));
    std::istringstream changed(payload + "d");
    EXPECT_FALSE(SignUtility::VerifySignature(key, changed, value));
    std::istringstream shortValue(payload);
    EXPECT_FALSE(SignUtility::VerifySignature(key, shortValue, value.substr(0, 254)));
    std::istringstream longValue(payload);
    EXPECT_FALSE(SignUtility::VerifySignature(key, longValue, value + "00"));
    std::istringstream noValue(payload);
    EXPECT_FALSE(SignUtility::VerifySignature(key, noValue, ""));
    std::istringstream brokenKey(payload);
    // A key that does not load is an error of the setup, so it throws and is not reported as a
    // signature that does not match.
    EXPECT_THROW(SignUtility::VerifySignature("00", brokenKey, value), std::exception);
}

TEST_F(SignedFileTest, SignatureValuesReadAsTheLibrarysHexDecoderReadsThem) {
    // The verdict on a value is the one on the bytes the library's hex decoder makes of it
    // (other characters skipped, an odd last digit dropped).
    const std::string payload = "payload\n";
    const std::string value = ValueOf(orvo_test::SignatureLine(payload, orvo_test::TestPrivateKeyPem()));
    std::string spaced;
    // Puts a space after the digits at 0, 7, 14 and so on, thus also between the two digits of a
    // byte.
    for (size_t i = 0; i < value.size(); ++i) spaced += value.substr(i, 1) + (i % 7 == 0 ? " " : "");
    // In value + "0x" the x is skipped and the 0 is left without a partner, so the bytes stay the
    // same. value.substr(1) shifts all pairs by one digit, and "not hex" has the single digit e,
    // which leaves no bytes.
    const std::vector<std::string> values = {value,     value + "0",          value + "0x",     "zz" + value,
                                             spaced,    value.substr(1),      value + "00",     "",
                                             "not hex", value.substr(0, 255), "G" + value + "g"};
    auto decoded = [](const std::string& hex) {
        std::string bytes;
        // The source takes ownership of the filters attached to it and deletes them, and the
        // argument true makes it process the whole text at once.
        CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
        return bytes;
    };
    const std::string signature = decoded(value);
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        std::istringstream in(payload);
        // The expected verdict is computed and not listed: a value must verify exactly when the
        // library decodes it to the bytes of the true signature.
        EXPECT_EQ(decoded(v) == signature, SignUtility::VerifySignature(orvo_test::TestPublicKeyHex(), in, v));
    }
}

TEST(SignKeySettingTest, BuiltInKeyIsA1024BitKeyOf320HexDigits) {
    const std::string& key = SignUtility::BuildPublicKeyText();
    // 320 digits are 160 bytes of encoded key, and the digits must be upper case, as the next
    // check shows.
    EXPECT_EQ(key.size(), 320u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // It loads: a 128-byte signature is checked (and refused), not rejected as malformed.
    std::istringstream in("x");
    EXPECT_FALSE(SignUtility::VerifySignature(key, in, std::string(256, 'A')));
    std::istringstream wrongLength("x");
    // 254 digits are 127 bytes. Even a wrong length gives false and no exception as long as the
    // key itself loads.
    EXPECT_FALSE(SignUtility::VerifySignature(key, wrongLength, std::string(254, 'A')));
    // These names are the ones written into the signature lines, so a change would make files
    // signed so far unreadable to the parser.
    EXPECT_EQ(SignUtility::kHashName, "sha256");
    EXPECT_EQ(SignUtility::kCipherName, "rsa1024");
    EXPECT_EQ(SignUtility::kHashNameW, L"sha256");
}
