#include "common/sign_verifier.h"

#include <memory>
#include <vector>

#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>

#include "common/exceptions.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace SignUtility {

namespace {

// Wide literal -> Windows-1251 bytes (every text below is in the code page).
std::string Ansi(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) {
        unsigned char byte = '?';
        platform::WideToCp1251(*text, &byte);
        out += static_cast<char>(byte);
    }
    return out;
}

[[noreturn]] void Fail(const wchar_t* text) { throw unicore::exception(Ansi(text)); }

bool IsLatinOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsPrefixOf(const std::string& text, const std::string& whole) {
    return text.size() <= whole.size() && whole.compare(0, text.size(), text) == 0;
}

// The release key pair's public half; the private half is kept outside the source tree.
const char kReleasePublicKey[] =
    "30819F300D06092A864886F70D010101050003818D0030818902818100D3B46A208084F3B752A70B4F2CC0E7"
    "5676768FA83B4A7F8638670A7661E7FB8BB6980B72B3DF0643CD71CCF4015D5F69CF1584A562ECB6438E1685"
    "F3D6C573AC87A43D350B364818BA4EEFA2323645A5253D3BB466E415BF5E4FB57F7C549C2D8E3794280B87ED"
    "E5CD741FA55D0A4F873E5539867D3669F326C38630D45DD0A30203010001";

}  // namespace

const std::string kSignatureTemplate = "<signature hash=\"$hash\" cipher=\"$ciph\" value=\"$sign\"/>";
const std::string kHashName = "sha256";
const std::string kCipherName = "rsa1024";
const std::wstring kHashNameW = L"sha256";

const std::string& BuildPublicKeyText() {
    static const std::string key = kReleasePublicKey;
    return key;
}

std::string ConfiguredPublicKeyText() {
    return platform::PlatformSetting("sign_public_key", BuildPublicKeyText());
}

// --- signature line ---

CSignatureTemplate::CSignatureTemplate(ISignInfoReceiver* receiver_)
    : state(0), position(0), receiver(receiver_) {
    if (!receiver) {
        Fail(L"Нулевой указатель ISignInfoReceiver* sign_info_ptr в вызове "
             L"CSignatureTemplate::CSignatureTemplate( )");
    }
}

char CSignatureTemplate::GetTemplateChar() const {
    if (position >= kSignatureTemplate.size()) Fail(L"Неправильная сигнатура (выход за границы шаблона)");
    return kSignatureTemplate[position];
}

void CSignatureTemplate::PutChar(char c) {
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
    if (!IsPrefixOf(hash, kHashName)) Fail(L"Недопустимое значение алгоритма хэширования");
}

void CSignatureInfo::PutCipherChar(char c) {
    if (!IsLatinOrDigit(c)) Fail(L"Недопустимое значение алгоритма шифрования");
    cipher += c;
    if (!IsPrefixOf(cipher, kCipherName)) Fail(L"Недопустимое значение алгоритма шифрования");
}

void CSignatureInfo::PutSignChar(char c) {
    if (!IsHexDigit(c)) Fail(L"Недопустимое значение подписи");
    sign += c;
}

void CSignatureInfo::Validate() const {
    if (hash != kHashName) Fail(L"Недопустимое значение алгоритма хэширования");
    if (cipher != kCipherName) Fail(L"Недопустимое значение алгоритма шифрования");
    if (sign.empty()) Fail(L"Недопустимое значение подписи");
}

std::string ParseSignatureLine(const std::string& line) {
    CSignatureInfo info;
    CSignatureTemplate parser(&info);
    for (char c : line) parser.PutChar(c);
    info.Validate();
    return info.GetSignValue();
}

// --- verification ---

bool VerifySignature(const std::string& publicKeyText, std::istream& stream,
                     const std::string& signatureHex, const PayloadReceiver& receiver) {
    typedef CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier Verifier;
    Verifier verifier;
    {
        CryptoPP::StringSource key(publicKeyText, true, new CryptoPP::HexDecoder);
        verifier.AccessKey().Load(key);
    }

    std::string signature;
    CryptoPP::StringSource(signatureHex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(signature)));
    if (signature.size() != verifier.SignatureLength()) return false;

    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator(verifier.NewVerificationAccumulator());
    verifier.InputSignature(*accumulator, reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                            signature.size());
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = stream.gcount();
        if (got > 0) {
            accumulator->Update(reinterpret_cast<const CryptoPP::byte*>(buffer.data()),
                                static_cast<size_t>(got));
            if (receiver) receiver(buffer.data(), static_cast<size_t>(got));
        }
        if (!stream) break;
    }
    // A read error leaves the payload unfinished: it is not the signed message.
    if (stream.bad()) return false;
    return verifier.VerifyAndRestart(*accumulator);
}

CSignVerifier::CSignVerifier(const std::string& publicKeyText) : publicKey(publicKeyText) {}

void CSignVerifier::Verify(std::istream& stream, const std::string& signatureLine,
                           const PayloadReceiver& receiver) const {
    const std::string signature = ParseSignatureLine(signatureLine);
    if (!VerifySignature(publicKey, stream, signature, receiver)) Fail(L"Подпись файла не подтверждена");
}

}  // namespace SignUtility
