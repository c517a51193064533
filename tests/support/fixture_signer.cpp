/*
 * Signs text with an RSA key and places the signature line in front of it. Text, stream and file
 * signing share one path: the PEM key is decoded and validated, the payload is hashed in pieces,
 * and the signature becomes a line of hex. Streams are read once for the signature and again for
 * the copy, because the line precedes the payload. The test keys are read from a folder on first
 * use and kept for the life of the process. Failures are reported as exceptions.
 */
#include "tests/support/fixture_signer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/osrng.h>
#include <crypto++/queue.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>

namespace orvo_test {

namespace {

typedef CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256> Scheme;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + path);
    std::ostringstream text;
    // For an empty file this sets the output stream's fail state, but str() still returns the
    // empty text.
    text << in.rdbuf();
    return text.str();
}

// The base64 body between "-----BEGIN <label>-----" and "-----END <label>-----".
bool PemBody(const std::string& pem, const std::string& label, std::string& der) {
    // The dashes are part of the search, so the label "PRIVATE KEY" does not match inside "BEGIN
    // RSA PRIVATE KEY".
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    const size_t b = pem.find(begin);
    if (b == std::string::npos) return false;
    const size_t e = pem.find(end, b + begin.size());
    if (e == std::string::npos) return false;
    const std::string body = pem.substr(b + begin.size(), e - b - begin.size());
    der.clear();
    // With true the source pumps everything in its constructor, so der is complete after this
    // statement. The decoder skips line breaks, and each filter owns the one attached to it.
    CryptoPP::StringSource(body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
    return true;
}

CryptoPP::RSA::PrivateKey LoadPrivateKey(const std::string& pem) {
    CryptoPP::RSA::PrivateKey key;
    std::string der;
    if (PemBody(pem, "PRIVATE KEY", der)) {
        CryptoPP::StringSource source(der, true);
        key.Load(source);  // PKCS#8
    } else if (PemBody(pem, "RSA PRIVATE KEY", der)) {
        CryptoPP::StringSource source(der, true);
        key.BERDecodePrivateKey(source, false, source.MaxRetrievable());  // PKCS#1
    } else {
        throw std::runtime_error("no PEM private key");
    }
    CryptoPP::AutoSeededRandomPool rng;
    // A damaged key is reported here instead of producing signatures that do not verify.
    if (!key.Validate(rng, 2)) throw std::runtime_error("invalid private key");
    return key;
}

// The hash and cipher names are fixed text, not taken from the key. The hex has two upper-case
// digits a byte: a 128-byte signature gives 256.
std::string LineOf(const std::string& signature) {
    std::string hex;
    CryptoPP::StringSource(signature, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
    return "<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"" + hex + "\"/>";
}

// Signs from the stream's current position to its end, holding one buffer at a time.
std::string SignAccumulated(std::istream& in, const CryptoPP::RSA::PrivateKey& key) {
    CryptoPP::AutoSeededRandomPool rng;
    Scheme::Signer signer(key);
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator(signer.NewSignatureAccumulator(rng));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short and sets the fail state, so its bytes are used before the
        // state is tested. 70000 bytes arrive as 65536 and then 4464, and the loop ends.
        const std::streamsize got = in.gcount();
        if (got > 0)
            accumulator->Update(reinterpret_cast<const CryptoPP::byte*>(buffer.data()), static_cast<size_t>(got));
        if (!in) break;
    }
    if (in.bad()) throw std::runtime_error("read error");
    std::string signature(signer.SignatureLength(), '\0');
    // Sign deletes the accumulator it is given, so ownership is released to it; keeping it in the
    // pointer would delete it twice.
    const size_t length = signer.Sign(rng, accumulator.release(), reinterpret_cast<CryptoPP::byte*>(&signature[0]));
    signature.resize(length);
    return signature;
}

}  // namespace

std::string SignatureLine(const std::string& payload, const std::string& privateKeyPem) {
    std::istringstream in(payload);
    return LineOf(SignAccumulated(in, LoadPrivateKey(privateKeyPem)));
}

std::string SignText(const std::string& payload, const std::string& privateKeyPem) {
    return SignatureLine(payload, privateKeyPem) + "\n" + payload;
}

void SignStream(std::istream& in, std::ostream& out, const std::string& privateKeyPem) {
    // The payload starts where the caller left the stream, which need not be the beginning.
    const std::streampos start = in.tellg();
    const std::string line = LineOf(SignAccumulated(in, LoadPrivateKey(privateKeyPem)));
    // Reading to the end left the fail state set, and seekg does nothing until it is cleared.
    in.clear();
    in.seekg(start);
    if (!in) throw std::runtime_error("input is not seekable");
    out << line << '\n';
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) out.write(buffer.data(), got);
        if (!in) break;
    }
    if (in.bad()) throw std::runtime_error("read error");
    // Pushes out buffered bytes so that a failed write shows in the check that follows.
    out.flush();
    if (!out) throw std::runtime_error("write error");
}

void SignFile(const std::string& inputPath, const std::string& outputPath, const std::string& privateKeyPem) {
    // Through a temporary file beside the output, so that input and output may be one file.
    const std::string temp = outputPath + ".signing";
    {
        std::ifstream in(inputPath, std::ios::binary);
        if (!in) throw std::runtime_error("can't open " + inputPath);
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("can't create " + temp);
        try {
            SignStream(in, out, privateKeyPem);
        } catch (...) {
            out.close();
            std::remove(temp.c_str());
            throw;
        }
        // Closing writes what is still buffered, so a full disk may show only now; the output must
        // not be replaced before this check.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            throw std::runtime_error("can't write " + temp);
        }
    }
    // Both streams are closed by here. The rename replaces an existing output in one step, so a
    // failure up to this point leaves the old file as it was.
    if (std::rename(temp.c_str(), outputPath.c_str()) != 0) {
        std::remove(temp.c_str());
        throw std::runtime_error("can't rename to " + outputPath);
    }
}

std::string PublicKeyHexOf(const std::string& privateKeyPem) {
    const CryptoPP::RSA::PrivateKey key = LoadPrivateKey(privateKeyPem);
    CryptoPP::RSA::PublicKey pub(key);
    CryptoPP::ByteQueue der;
    pub.Save(der);  // X.509 SubjectPublicKeyInfo
    std::string hex;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), true);
    der.CopyTo(encoder);
    // Passes on whatever the encoder still holds; hex is read only after it.
    encoder.MessageEnd();
    return hex;
}

std::string TestKeysDir() {
    if (const char* dir = std::getenv("ORVO_TEST_KEYS_DIR")) {
        // An empty variable counts as unset.
        if (*dir) return dir;
    }
    return std::string(ORVO_SOURCE_DIR) + "/tests/keys";
}

std::string TestPrivateKeyPem() {
    // Read once, so ORVO_TEST_KEYS_DIR has to be set before the first call. A read that throws is
    // tried again at the next call.
    static const std::string pem = ReadWhole(TestKeysDir() + "/test_private.pem");
    return pem;
}

std::string TestPublicKeyHex() {
    static const std::string hex = [] {
        std::string text = ReadWhole(TestKeysDir() + "/test_public.hex");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return hex;
}

std::string OtherPrivateKeyPem() {
    static const std::string pem = ReadWhole(TestKeysDir() + "/other_private.pem");
    return pem;
}

void UseTestKey() { setenv("ORVO_SIGN_PUBLIC_KEY", TestPublicKeyHex().c_str(), 1); }

std::string SignWithTestKey(const std::string& payload) { return SignText(payload, TestPrivateKeyPem()); }

// Corrects the padding by the size missed. For size 1000, if no padding gives 400 bytes, pad
// becomes 600 and the next round gives 1000, provided the line keeps its length.
std::string SignWithTestKeyToSize(const std::function<std::string(size_t)>& padding, size_t size) {
    size_t pad = 0;
    // The signature line's length may change with the payload: tried again until it fits.
    for (int tries = 0; tries < 16; ++tries) {
        const std::string signedText = SignWithTestKey(padding(pad));
        if (signedText.size() == size) return signedText;
        // The excess is larger than the padding that could be taken away, so pad would fall below
        // zero and wrap around.
        if (signedText.size() > size && signedText.size() - size > pad) break;
        pad = pad + size - signedText.size();
    }
    throw std::runtime_error("a signed text of " + std::to_string(size) + " bytes cannot be made");
}

}  // namespace orvo_test
