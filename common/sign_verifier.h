#pragma once
// Verification of the signed text files (.info, .mark, .sign, .delta): the parser of the
// signature line, the RSA verifier that holds the public key, and the key setting of a run.
//
// Signature line: <signature hash="sha256" cipher="rsa1024" value="HEX"/>, then a line feed;
// the value is an RSASSA-PKCS1-v1_5 / SHA-256 signature of every byte after that line feed.
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include <crypto++/rsa.h>
#include <crypto++/sha.h>

namespace SignUtility {

// The template of the signature line; "$hash", "$ciph" and "$sign" stand for the three values.
extern const std::string kSignatureTemplate;
extern const std::string kHashName;    // "sha256"
extern const std::string kCipherName;  // "rsa1024"
extern const std::wstring kHashNameW;  // L"sha256", the hash-kind name of the protocol records

// The public half of the release key pair (hex text of a DER X.509 SubjectPublicKeyInfo). Only
// public keys are built into the program; files are signed outside it.
const std::string& BuildPublicKeyText();

// The verification key of this run. It is a platform setting: the key "sign_public_key" of the
// platform settings file, or the environment variable ORVO_SIGN_PUBLIC_KEY, which takes
// precedence (platform::PlatformSetting); the build's key when neither is set. Tests and the
// demo set it to the test key. Read on every call.
std::string ConfiguredPublicKeyText();

// Receives one character of a hashed field at a time while a signature line is parsed.
class CSignatureTemplate {
public:
    class ISignInfoReceiver {
    public:
        virtual ~ISignInfoReceiver() = default;
        virtual void PutHashChar(char c) = 0;
        virtual void PutCipherChar(char c) = 0;
        virtual void PutSignChar(char c) = 0;
    };

    // Throws unicore::exception for a null receiver.
    explicit CSignatureTemplate(ISignInfoReceiver* receiver);

    // Feeds the next character of the line; throws unicore::exception when it does not fit.
    void PutChar(char c);
    // The template character at the current position; throws beyond the template's end.
    char GetTemplateChar() const;

private:
    int state;        // 0 template text, 1 hash value, 2 cipher value, 3 signature value
    size_t position;  // next template character
    ISignInfoReceiver* receiver;
};

// The three values of a signature line, checked character by character.
class CSignatureInfo : public CSignatureTemplate::ISignInfoReceiver {
public:
    void PutHashChar(char c) override;
    void PutCipherChar(char c) override;
    void PutSignChar(char c) override;
    // The final check once the whole line has been fed.
    void Validate() const;

    const std::string& GetHashName() const { return hash; }
    const std::string& GetCipherName() const { return cipher; }
    const std::string& GetSignValue() const { return sign; }

private:
    std::string hash;
    std::string cipher;
    std::string sign;
};

// Parses and validates a signature line (without its line feed); returns the hex signature.
std::string ParseSignatureLine(const std::string& line);

// Called with each block of the verified bytes as they are read (before the verdict is known:
// whoever keeps them must drop them when verification fails).
typedef std::function<void(const char* data, size_t size)> PayloadReceiver;

// True when signatureHex is the signature of everything left in the stream under the key; false
// when it is not or has the wrong length. A malformed key throws the library's error.
bool VerifySignature(const std::string& publicKeyText, std::istream& stream, const std::string& signatureHex,
                     const PayloadReceiver& receiver = PayloadReceiver());

// Holds the verification key, loaded once; immutable and shared by every verifying thread.
class CSignVerifier {
public:
    explicit CSignVerifier(const std::string& publicKeyText);
    ~CSignVerifier();

    // Checks the line, then verifies the rest of the stream; throws unicore::exception
    // "Подпись файла не подтверждена" when the signature does not verify. The receiver, when
    // given, gets every byte that was verified.
    void Verify(std::istream& stream, const std::string& signatureLine,
                const PayloadReceiver& receiver = PayloadReceiver()) const;
    // The same for a payload in memory.
    void Verify(const char* payload, size_t size, const std::string& signatureLine) const;

    const std::string& GetPublicKeyText() const { return publicKey; }

private:
    // The loaded key, or (a key text that does not load) one loaded into reloaded, which throws.
    const CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier& Key(
        std::unique_ptr<CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier>& reloaded) const;

    const std::string publicKey;
    // Shared by copies and used by any number of threads at once: its verifying operations are
    // const and keep no state.
    std::shared_ptr<const CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier> loaded;
};

}  // namespace SignUtility
