/*
 * Verifies a payload against a signature line, using RSA with PKCS #1 v1.5 padding and SHA-256.
 * CSignatureTemplate matches the line character by character and passes the field values to
 * CSignatureInfo; Validate has to follow the last character, because the checks on the way accept
 * a name that has only begun. The resulting hex text primes an accumulator, the payload is added
 * to it, and only then does the verifier give its verdict. CSignVerifier keeps a loaded key for
 * repeated use, while VerifySignature loads one for each call.
 */
#include "common/sign_verifier.h"

#include <memory>
#include <vector>

#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/base/ascii.h"
#include "platform/base/sandbox.h"

namespace SignUtility {

namespace {

// Every text below is thrown in the ANSI code page (Windows-1251).
[[noreturn]] void Fail(const wchar_t* text) { throw unicore::exception(WideToAnsi(text)); }

// Plain ranges keep the answer independent of the locale, and a char with a negative value is just
// outside them.
bool IsLatinOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsPrefixOf(const std::string& text, const std::string& whole) {
    return text.size() <= whole.size() && whole.compare(0, text.size(), text) == 0;
}

// The release key pair's public half; the private half is kept outside the source tree.
// A 1024-bit key with the public exponent 17: 160 bytes of DER, 320 hex digits.
const char kReleasePublicKey[] =
    "30819D300D06092A864886F70D010101050003818B0030818702818100B73DFB29639EC9A9A56D37DFDD81AE"
    "E34A8C492BF35C6D1B194C410581F0848D1066A56363AB92859F50A7030663DCB80C17F0C0F61A15BACC4B2A"
    "E3FB3220B9E402AC87006396C18EC5F0596B53D334B3B20757B80276D2E092A2FC7FCCE641CB6C3EC2D6A5B9"
    "076549FDACFBFCDB5608D52F0B85DA68B8337E60D62E9C3977020111";

}  // namespace

// Drives the parser: text outside the fields must match exactly, blanks included. A field is '$'
// and four letters, since PutChar steps over 5 characters, and a quote must follow it, since a
// quote ends the value.
const std::string kSignatureTemplate = "<signature hash=\"$hash\" cipher=\"$ciph\" value=\"$sign\"/>";
const std::string kHashName = "sha256";
const std::string kCipherName = "rsa1024";
const std::wstring kHashNameW = L"sha256";

const std::string& BuildPublicKeyText() {
    // Made on the first call, so the key text is also available to code that runs while other
    // static objects are being initialised.
    static const std::string key = kReleasePublicKey;
    return key;
}

std::string ConfiguredPublicKeyText() { return platform::PlatformSetting("sign_public_key", BuildPublicKeyText()); }

// --- signature line ---

CSignatureTemplate::CSignatureTemplate(ISignInfoReceiver* receiver_) : state(0), position(0), receiver(receiver_) {
    if (!receiver) {
        Fail(
            L"Нулевой указатель ISignInfoReceiver* sign_info_ptr в вызове "
            L"CSignatureTemplate::CSignatureTemplate( )");
    }
}

char CSignatureTemplate::GetTemplateChar() const {
    // Reached by any character after the closing '>', when position equals the template's length.
    if (position >= kSignatureTemplate.size()) Fail(L"Неправильная сигнатура (выход за границы шаблона)");
    return kSignatureTemplate[position];
}

void CSignatureTemplate::PutChar(char c) {
    // State 0 matches literal template text; 1, 2 and 3 mean that characters belong to the hash,
    // cipher or signature field. The quote that ends a field is not consumed here: it goes on to
    // be matched against the template's own quote, where position already stands.
    if (state != 0) {
        if (c == '"') {
            state = 0;
        } else {
            if (state == 1) receiver->PutHashChar(c);
            else if (state == 2) receiver->PutCipherChar(c);
            else receiver->PutSignChar(c);
            return;
        }
    }
    const char t = GetTemplateChar();
    // The character that meets '$' is already the first one of the value, so it goes to the
    // receiver while position jumps past the field name. With an empty value this character is the
    // closing quote, which CSignatureInfo refuses.
    if (t == '$') {
        const std::string field = kSignatureTemplate.substr(position, 5);
        if (field == "$hash") {
            state = 1;
            position += 5;
            receiver->PutHashChar(c);
        } else if (field == "$ciph") {
            state = 2;
            position += 5;
            receiver->PutCipherChar(c);
        } else {
            state = 3;
            position += 5;
            receiver->PutSignChar(c);
        }
        return;
    }
    if (t != c) Fail(L"Неправильная сигнатура (несовпадение с шаблоном)");
    ++position;
}

void CSignatureInfo::PutHashChar(char c) {
    if (!IsLatinOrDigit(c)) Fail(L"Недопустимое значение алгоритма хэширования");
    hash += c;
    // Testing after each character stops a wrong name at once: "sha2" may go on, "sha3" fails at
    // the '3', and "sha2567" fails for being longer than the name.
    if (!IsPrefixOf(hash, kHashName)) Fail(L"Недопустимое значение алгоритма хэширования");
}

void CSignatureInfo::PutCipherChar(char c) {
    if (!IsLatinOrDigit(c)) Fail(L"Недопустимое значение алгоритма шифрования");
    cipher += c;
    if (!IsPrefixOf(cipher, kCipherName)) Fail(L"Недопустимое значение алгоритма шифрования");
}

void CSignatureInfo::PutSignChar(char c) {
    if (platform::AsciiHexValue(c) < 0) Fail(L"Недопустимое значение подписи");
    sign += c;
}

void CSignatureInfo::Validate() const {
    // Full equality catches what the prefix test lets through, such as "sha2", and fields never
    // reached: an empty line leaves hash empty and fails here.
    if (hash != kHashName) Fail(L"Недопустимое значение алгоритма хэширования");
    if (cipher != kCipherName) Fail(L"Недопустимое значение алгоритма шифрования");
    if (sign.empty()) Fail(L"Недопустимое значение подписи");
}

std::string ParseSignatureLine(const std::string& line) {
    // Declared before parser, which reports to it by pointer, so it outlives the parser.
    CSignatureInfo info;
    CSignatureTemplate parser(&info);
    for (char c : line) parser.PutChar(c);
    info.Validate();
    return info.GetSignValue();
}

// --- verification ---

typedef CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier RsaVerifier;

namespace {

std::unique_ptr<RsaVerifier> LoadVerifier(const std::string& publicKeyText) {
    std::unique_ptr<RsaVerifier> verifier(new RsaVerifier);
    // The argument true pumps the whole text through the decoder during construction, and the
    // source owns the decoder. Load then parses the decoded bytes as DER and throws when they are
    // no valid key.
    CryptoPP::StringSource key(publicKeyText, true, new CryptoPP::HexDecoder);
    verifier->AccessKey().Load(key);
    return verifier;
}

// The bytes of a hex text read as the library's hex decoder reads it (other characters skipped,
// an odd last digit dropped), without its filter chain: this runs once per verified file.
std::string DecodeHex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    // Holds the first digit of a pair, or -1 when none is waiting. "4A 6" gives the single byte
    // 0x4A: the blank is skipped and the 6 finds no partner.
    int high = -1;
    for (char c : hex) {
        const int value = platform::AsciiHexValue(c);
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<char>((high << 4) | value));
            high = -1;
        }
    }
    return bytes;
}

// The accumulator primed with the signature; none when the signature has the wrong length.
std::unique_ptr<CryptoPP::PK_MessageAccumulator> Accumulator(const RsaVerifier& verifier,
                                                             const std::string& signatureHex) {
    const std::string signature = DecodeHex(signatureHex);
    // A 1024-bit key has signatures of 128 bytes, which is 256 hex digits. Any other length yields
    // null, which callers treat as a failed verification.
    if (signature.size() != verifier.SignatureLength()) return nullptr;
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator(verifier.NewVerificationAccumulator());
    // The accumulator has to carry the signature, because VerifyAndRestart receives nothing else
    // to compare with.
    verifier.InputSignature(*accumulator, reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
    return accumulator;
}

// The receiver gets each block before the verdict is known, so what it has collected counts only
// once the result is true. A signature of the wrong length returns before anything is read and
// without calling the receiver.
bool VerifyStream(const RsaVerifier& verifier, std::istream& stream, const std::string& signatureHex,
                  const PayloadReceiver& receiver) {
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator = Accumulator(verifier, signatureHex);
    if (!accumulator) return false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = stream.gcount();
        // A final short read sets the stream's failure state yet still delivers bytes, so they are
        // used before the stream is tested. 100000 bytes arrive as 65536 and 34464; exactly 65536
        // bytes take a second read that delivers none.
        if (got > 0) {
            accumulator->Update(reinterpret_cast<const CryptoPP::byte*>(buffer.data()), static_cast<size_t>(got));
            if (receiver) receiver(buffer.data(), static_cast<size_t>(got));
        }
        if (!stream) break;
    }
    // A read error leaves the payload unfinished: it is not the signed message.
    if (stream.bad()) return false;
    return verifier.VerifyAndRestart(*accumulator);
}

}  // namespace

bool VerifySignature(const std::string& publicKeyText, std::istream& stream, const std::string& signatureHex,
                     const PayloadReceiver& receiver) {
    // The temporary verifier lasts until the end of the full expression, and so through the whole
    // of VerifyStream.
    return VerifyStream(*LoadVerifier(publicKeyText), stream, signatureHex, receiver);
}

CSignVerifier::CSignVerifier(const std::string& publicKeyText) : publicKey(publicKeyText) {
    // The key is loaded once for every file verified with it. A key text that does not load is
    // loaded again by each verification, which then throws the library's error as it always has.
    try {
        loaded = LoadVerifier(publicKey);
    } catch (const std::exception&) {
        loaded.reset();
    }
}

CSignVerifier::~CSignVerifier() = default;

// The caller owns reloaded, so a key loaded here lives as long as the caller's variable; when the
// stored key is present, reloaded stays empty. The reference must not outlast either of them.
const RsaVerifier& CSignVerifier::Key(std::unique_ptr<RsaVerifier>& reloaded) const {
    if (loaded) return *loaded;
    reloaded = LoadVerifier(publicKey);
    return *reloaded;
}

void CSignVerifier::Verify(std::istream& stream, const std::string& signatureLine,
                           const PayloadReceiver& receiver) const {
    // Parsed first, so a malformed line throws before the stream is read or the receiver called.
    const std::string signature = ParseSignatureLine(signatureLine);
    std::unique_ptr<RsaVerifier> reloaded;
    if (!VerifyStream(Key(reloaded), stream, signature, receiver)) Fail(L"Подпись файла не подтверждена");
}

void CSignVerifier::Verify(const char* payload, size_t size, const std::string& signatureLine) const {
    const std::string signature = ParseSignatureLine(signatureLine);
    std::unique_ptr<RsaVerifier> reloaded;
    const RsaVerifier& verifier = Key(reloaded);
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator = Accumulator(verifier, signature);
    if (accumulator) accumulator->Update(reinterpret_cast<const CryptoPP::byte*>(payload), size);
    // A signature of the wrong length and one that does not match the payload end in the same
    // error.
    if (!accumulator || !verifier.VerifyAndRestart(*accumulator)) Fail(L"Подпись файла не подтверждена");
}

}  // namespace SignUtility
