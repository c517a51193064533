/*
 * Computes SHA-256 digests and random bytes as hex text, encrypts text under a passphrase and
 * packs or unpacks gzip streams. String hashing, encryption and packing each build a Crypto++
 * chain in one statement: the source pumps its whole input while it is being constructed, so the
 * result is complete on the next line. Hashing a file and unpacking gzip run their own read loops
 * instead and report failures as std::runtime_error. The only state kept between calls is the
 * random generator of each thread.
 */
#include "common/crypto_helpers.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <crypto++/default.h>
#include <crypto++/files.h>
#include <crypto++/filters.h>
#include <crypto++/gzip.h>
#include <crypto++/hex.h>
#include <crypto++/osrng.h>
#include <crypto++/sha.h>
#include <zlib.h>

#include "platform/base/text.h"
#include "platform/base/utf.h"
#include "platform/files/crt_files.h"

namespace SignUtility {

std::string AnsiPathToOs(const std::string& path) {
    std::wstring wide;
    wide.reserve(path.size());
    for (char c : path) {
        if (c == '\0') break;
        // The cast keeps bytes from 0x80 up positive where char is signed: 0xC0 is passed as 192,
        // not as -64.
        wide += platform::Cp1251ToWide(static_cast<unsigned char>(c));
    }
    return platform::OsPath(wide);
}

namespace {

std::string HexOfDigest(const CryptoPP::byte* digest, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string FileSha256Hex(const std::string& path) {
    // Large reads straight into one block, handed to the hash as they come (the library picks
    // the processor's SHA instructions where present): no stream buffer, no filter chain copies.
    constexpr size_t kBlock = 1 << 20;
    const std::string osPath = AnsiPathToOs(path);
    platform::ScopedCrtFile file(std::fopen(osPath.c_str(), "rb"));
    if (!file) throw std::runtime_error("FileSha256Hex: cannot open " + path);
    std::setvbuf(file.Get(), nullptr, _IONBF, 0);
    std::unique_ptr<CryptoPP::byte[]> block(new CryptoPP::byte[kBlock]);
    CryptoPP::SHA256 hash;
    for (;;) {
        const size_t got = std::fread(block.get(), 1, kBlock, file.Get());
        if (got > 0) hash.Update(block.get(), got);
        // A short read means the end or an error, and ferror below tells which. A file of exactly
        // 1 MiB takes two reads: the second returns 0 bytes, adds nothing to the hash and ends the
        // loop.
        if (got < kBlock) break;
    }
    if (std::ferror(file.Get())) throw std::runtime_error("FileSha256Hex: cannot read " + path);
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    return HexOfDigest(digest, sizeof digest);
}

std::string StringSha256Hex(const std::string& bytes) {
    std::string out;
    CryptoPP::SHA256 hash;
    // Each filter owns the one attached to it, so the new objects are released with the source.
    // The argument true also signals the end of input, which makes HashFilter emit the digest; the
    // last false picks lower-case digits.
    CryptoPP::StringSource(
        bytes, true, new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false)));
    return out;
}

std::string RandomHexString(size_t count) {
    // One generator per thread, each seeded from the operating system when first used.
    thread_local CryptoPP::AutoSeededRandomPool pool;
    std::vector<CryptoPP::byte> bytes(count);
    if (count) pool.GenerateBlock(bytes.data(), bytes.size());
    std::string out;
    CryptoPP::ArraySource(bytes.data(), bytes.size(), true,
                          new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string EncryptToHexString(const std::string& plaintext, const std::string& passphrase) {
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::DefaultEncryptorWithMAC(
                               reinterpret_cast<const CryptoPP::byte*>(passphrase.data()), passphrase.size(),
                               new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true)));
    return out;
}

std::string DecryptHexString(const std::string& hexCipherText, const std::string& passphrase) {
    std::string out;
    // The last argument of the decryptor makes it throw on a failed check; the exception leaves
    // before out is returned, so no partial plaintext reaches the caller.
    CryptoPP::StringSource(hexCipherText, true,
                           new CryptoPP::HexDecoder(new CryptoPP::DefaultDecryptorWithMAC(
                               reinterpret_cast<const CryptoPP::byte*>(passphrase.data()), passphrase.size(),
                               new CryptoPP::StringSink(out), true)));
    return out;
}

void GzipStream(std::istream& in, std::ostream& out) {
    CryptoPP::FileSource(in, true, new CryptoPP::Gzip(new CryptoPP::FileSink(out), 6, 15, true));
}

// zlib rather than the library's Gunzip: that one copies whatever follows the first member
// into the output unchanged; here the unpacking ends with the member.
void GunzipStream(std::istream& in, std::ostream& out) {
    z_stream z{};
    // Adding 16 to MAX_WBITS (15) gives 31, which makes zlib expect a gzip wrapper and check its
    // CRC and length.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("Gunzip: can't initialise");
    std::vector<unsigned char> input(64 * 1024);
    std::vector<unsigned char> output(256 * 1024);
    int rc = Z_OK;
    try {
        while (rc != Z_STREAM_END) {
            // One call can fill the output before the input is used up; the rest must be consumed
            // before the buffer is overwritten.
            if (z.avail_in == 0) {
                in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
                const std::streamsize got = in.gcount();
                if (got <= 0) {
                    if (in.bad()) throw std::runtime_error("Gunzip: read error");
                    throw std::runtime_error("Gunzip: unexpected end of data");
                }
                z.next_in = input.data();
                z.avail_in = static_cast<uInt>(got);
            }
            z.next_out = output.data();
            z.avail_out = static_cast<uInt>(output.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_DATA_ERROR) {
                throw std::runtime_error(std::string("Gunzip: ") + (z.msg ? z.msg : "damaged data"));
            }
            if (rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
                throw std::runtime_error("Gunzip: inflate failed");
            }
            // inflate lowers avail_out by what it wrote: 262144 - 262044 leaves 100 bytes to pass
            // on. The last part is written too, since the loop tests for Z_STREAM_END only
            // afterwards.
            const size_t produced = output.size() - z.avail_out;
            if (produced) {
                out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(produced));
                if (!out) throw std::runtime_error("Gunzip: write error");
            }
        }
    } catch (...) {
        // A throw inside the loop would skip the normal release below, so zlib's state is freed
        // here before the exception goes on.
        inflateEnd(&z);
        throw;
    }
    inflateEnd(&z);
    out.flush();
}

}  // namespace SignUtility
