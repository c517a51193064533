// SHA-256, random text, passphrase encryption and gzip, against sha256sum and gzip(1).
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto_helpers.h"
#include "common/strings.h"
#include "tests/support/temp_dir.h"

using namespace SignUtility;

namespace {

// Output of a shell command (stdout only), or "" when it fails.
std::string Capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the command to end and gives its status. When popen fails, status keeps the
    // caller's value, so a caller that checks it should start with something other than 0.
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

// command -v exits with 0 only when the shell can resolve the name, so tests can leave out checks
// whose tool is not installed.
bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Repeatable noise from a linear congruential generator: the same size and seed give the same
// bytes. The top byte of x is used because the low bits of such a generator repeat after short
// periods. Unsigned arithmetic wraps by definition, so the overflow is intended.
std::string Bytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string Gzip(const std::string& data) {
    std::istringstream in(data);
    std::ostringstream out;
    GzipStream(in, out);
    return out.str();
}

std::string Gunzip(const std::string& data) {
    std::istringstream in(data);
    std::ostringstream out;
    GunzipStream(in, out);
    return out.str();
}

// True for an empty string as well, so callers check the length separately.
bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

TEST(Sha256Test, KnownVectorsAndSha256sum) {
    EXPECT_EQ(StringSha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(StringSha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(StringSha256Hex(std::string("a\0b", 3)), StringSha256Hex(std::string("a\0b", 3)));
    // The hashes differ only if hashing goes on past the NUL byte.
    EXPECT_NE(StringSha256Hex(std::string("a\0b", 3)), StringSha256Hex("a"));

    orvo_test::TempDir dir("orvo-sha");
    // An empty file, a single byte, an exact power of two and an uneven size, so reading in blocks
    // meets both full and partial last blocks.
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(1000003)}) {
        const std::string path = dir.file("f" + std::to_string(size));
        const std::string data = Bytes(size, static_cast<unsigned>(size));
        orvo_test::WriteFileBytes(path, data);
        const std::string hash = FileSha256Hex(path);
        EXPECT_EQ(hash.size(), 64u);
        EXPECT_TRUE(IsLowerHex(hash));
        EXPECT_EQ(hash, StringSha256Hex(data));
        if (HaveTool("sha256sum")) {
            // sha256sum prints the 64 digits first and the file name after them.
            EXPECT_EQ(hash, Capture("sha256sum '" + path + "'").substr(0, 64));
        }
    }
    EXPECT_THROW(FileSha256Hex(dir.file("missing")), std::exception);
    // ANSI paths with both separators.
    orvo_test::WriteFileBytes(dir.path() + "/" + WideToUtf8(L"Файл.msi"), "abc");
    // The file was created under its UTF-8 name but is asked for by its ANSI name behind a
    // backslash, so both the encoding and the separator must be converted to find it.
    EXPECT_EQ(FileSha256Hex(dir.path() + "\\" + WideToAnsi(L"Файл.msi")), StringSha256Hex("abc"));
}

TEST(RandomHexTest, LowerCaseHexOfTheCountAndDistinctAcrossThreads) {
    EXPECT_EQ(RandomHexString(0), "");
    const std::string one = RandomHexString(16);
    // The argument counts bytes, and each byte gives two digits.
    EXPECT_EQ(one.size(), 32u);
    EXPECT_TRUE(IsLowerHex(one));
    EXPECT_NE(one, RandomHexString(16));

    // Each thread appends only to its own element, and the outer vector keeps its size while they
    // run, so no lock is needed.
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while the threads are already running.
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 200; ++i) results[t].push_back(RandomHexString(16));
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : results) all.insert(list.begin(), list.end());
    // The set drops duplicates, so the count of 1600 is reached only when all strings differ.
    EXPECT_EQ(all.size(), 8u * 200u);
}

TEST(PassphraseCipherTest, RoundTripsAndRefusesWrongPassphraseOrDamage) {
    for (const std::string& plain : {std::string(), std::string("p"), WideToAnsi(L"пароль Secret"), Bytes(1000, 5)}) {
        const std::string hex = EncryptToHexString(plain, "passphrase");
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(DecryptHexString(hex, "passphrase"), plain);
        EXPECT_THROW(DecryptHexString(hex, "passphrasf"), std::exception);
        std::string damaged = hex;
        // The last digit is replaced by a different one in either case: '0' becomes '1' and the
        // rest become '0'.
        damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
        EXPECT_THROW(DecryptHexString(damaged, "passphrase"), std::exception);
    }
    // Passphrases may hold any byte.
    const std::string pass("a\0b", 3);
    EXPECT_EQ(DecryptHexString(EncryptToHexString("x", pass), pass), "x");
    // This would decipher if the passphrase were cut at its NUL byte, leaving "a".
    EXPECT_THROW(DecryptHexString(EncryptToHexString("x", pass), "a"), std::exception);
}

TEST(GzipTest, RoundTripAndHeader) {
    // The long run packs to very little and the noise hardly at all, so the streams meet output
    // both far smaller than the input and about as large.
    for (const std::string& data : {std::string(), std::string("a"), std::string(300000, 'z'), Bytes(200000, 9)}) {
        const std::string packed = Gzip(data);
        // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty data.
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        EXPECT_EQ(packed[2], 8);  // deflate
        EXPECT_EQ(Gunzip(packed), data);
    }
}

TEST(GzipTest, InteroperatesWithGzipBothWays) {
    if (!HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
    orvo_test::TempDir dir("orvo-gzip");
    const std::string data = Bytes(100000, 1) + std::string(100000, 'q');

    const std::string ours = dir.file("ours.gz");
    orvo_test::WriteFileBytes(ours, Gzip(data));
    int status = -1;
    EXPECT_EQ(Capture("gzip -dc '" + ours + "'", &status), data);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::system(("gzip -t '" + ours + "'").c_str()), 0);

    const std::string plain = dir.file("plain");
    orvo_test::WriteFileBytes(plain, data);
    // The levels may give different deflate streams for the same data; both must unpack to it.
    for (const char* level : {"-1", "-9"}) {
        const std::string theirs = Capture(std::string("gzip -c ") + level + " '" + plain + "'");
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(Gunzip(theirs), data);
    }
    // gzip -c writes the file name into the header (FNAME): read past it.
    const std::string named = Capture("gzip -c -N '" + plain + "'");
    EXPECT_EQ(Gunzip(named), data);
}

TEST(GzipTest, UnpacksOneMemberOnlyAndRefusesDamage) {
    const std::string first = Gzip("first member\n");
    const std::string second = Gzip("second\n");
    // gzip itself would unpack both members of such a file; GunzipStream ends after the first one
    // and leaves the rest unread or ignored.
    EXPECT_EQ(Gunzip(first + second), "first member\n");
    EXPECT_EQ(Gunzip(first + "trailing bytes"), "first member\n");

    EXPECT_THROW(Gunzip(""), std::exception);
    EXPECT_THROW(Gunzip("not gzip at all"), std::exception);
    EXPECT_THROW(Gunzip(first.substr(0, first.size() - 3)), std::exception);  // length cut
    EXPECT_THROW(Gunzip(first.substr(0, 5)), std::exception);                 // header cut
    std::string badCrc = first;
    // The last eight bytes are the CRC-32 and then the length, four bytes each, low byte first.
    // size() - 6 therefore falls inside the CRC.
    badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 0x10);
    EXPECT_THROW(Gunzip(badCrc), std::exception);
    std::string badLength = first;
    // The last byte is the highest byte of the length, so the stated 13 bytes become 13 + 16777216
    // while data and CRC stay right.
    badLength[badLength.size() - 1] = static_cast<char>(badLength.back() ^ 0x01);
    EXPECT_THROW(Gunzip(badLength), std::exception);
}

TEST(PassphraseCipherTest, TextsStoredByEarlierRunsStillDecipher) {
    // Written once by EncryptToHexString: stored proxy passwords must stay readable, so the
    // library's default format may not change under them.
    const std::string stored =
        "19CA43C1C181085803D7EE892A0AADDDD36F9C5F4A193DC4334ABC9868B5776AC022DB648F40ADDBE36B9C4DA945649601D752"
        "2350BC205D67D6C6B8B92A431477223022B694EFDB";
    EXPECT_EQ(DecryptHexString(stored, "passphrase"), "stored secret");
    std::string lower = stored;
    // EncryptToHexString writes upper-case digits, but deciphering must accept lower case as well.
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(DecryptHexString(lower, "passphrase"), "stored secret");
    EXPECT_THROW(DecryptHexString(stored, "Passphrase"), std::exception);
    EXPECT_EQ(DecryptHexString(EncryptToHexString("stored secret", "passphrase"), "passphrase"), "stored secret");
}
