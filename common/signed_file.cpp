/*
 * Splits a signed text at its first line feed and has the verifier check the bytes behind it
 * against the line before it. A path is opened and then takes the same route as a caller's stream;
 * bytes in memory are verified where they lie. The signature line must be taken first: reading it
 * leaves a stream at the payload, and in memory its length gives the payload's offset. Failures
 * leave the constructors as exceptions, so no object exists for a payload that did not verify.
 */
#include "common/signed_file.h"

#include <fstream>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "common/strings.h"

namespace SignUtility {

namespace {

const size_t kMaxLine = 1024;

}  // namespace

CSignedFileBase::CSignedFileBase(const std::string& path, const CSignVerifier& verifier) : fileName_(path) {
    OpenPath(verifier, nullptr);
}

CSignedFileBase::CSignedFileBase(const std::string& path, const CSignVerifier& verifier, std::ostream& payloadCopy)
    : fileName_(path) {
    OpenPath(verifier, &payloadCopy);
}

CSignedFileBase::CSignedFileBase(std::istream& stream, const CSignVerifier& verifier) {
    ReadStream(stream, verifier, nullptr);
}

CSignedFileBase::CSignedFileBase(std::istream& stream, const CSignVerifier& verifier, std::ostream& payloadCopy) {
    ReadStream(stream, verifier, &payloadCopy);
}

CSignedFileBase::CSignedFileBase(const char* data, size_t size, const CSignVerifier& verifier) {
    // Must be stored before Verify is called, because GetDataOffset() is computed from it: a
    // 200-byte line gives offset 201, past the line feed. As a line feed was found, the offset is
    // at most size and the subtraction can't wrap.
    signatureLine_ = ReadSignatureLine(data, size, fileName_);
    verifier.Verify(data + GetDataOffset(), size - GetDataOffset(), signatureLine_);
}

CSignedFileBase::~CSignedFileBase() = default;

void CSignedFileBase::OpenPath(const CSignVerifier& verifier, std::ostream* payloadCopy) {
    // Binary mode, because a text-mode stream may translate line ends and the signature covers the
    // exact bytes.
    std::ifstream file(AnsiPathToOs(fileName_), std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw unicore::exception(WideToAnsi(L"Не могу открыть подписанный файл для чтения: ") + fileName_);
    }
    try {
        ReadStream(file, verifier, payloadCopy);
    } catch (const std::exception& e) {
        throw unicore::exception(std::string(e.what()) + ": " + fileName_);
    }
}

void CSignedFileBase::ReadStream(std::istream& stream, const CSignVerifier& verifier, std::ostream* payloadCopy) {
    signatureLine_ = ReadSignatureLine(stream, fileName_);
    payload_.clear();
    if (payloadCopy) {
        verifier.Verify(stream, signatureLine_, [payloadCopy](const char* data, size_t size) {
            payloadCopy->write(data, static_cast<std::streamsize>(size));
        });
        // A failed write only sets the stream's state unless its exceptions are enabled, so an
        // incomplete copy of a correctly signed payload is noticed here.
        if (!*payloadCopy) throw unicore::exception("can't write the payload copy");
    } else {
        // Kept in memory only for the small description files: a larger one is refused as soon
        // as the bound is passed, without reading it further.
        verifier.Verify(stream, signatureLine_, [this](const char* data, size_t size) {
            if (payload_.size() + size > kMaxSmallFileSize) {
                throw unicore::exception(
                    WideToAnsi(L"Подписанный файл больше " + std::to_wstring(kMaxSmallFileSize) + L" байт"));
            }
            payload_.append(data, size);
        });
    }
}

std::string CSignedFileBase::ReadSignatureLine(std::istream& stream, const std::string& fileName) {
    char buffer[kMaxLine];
    size_t length = 0;
    for (;;) {
        const int c = stream.get();
        if (c == std::char_traits<char>::eof() || !stream) {
            throw unicore::exception(WideToAnsi(L"Некорректный файл (не найдена подпись): ") + fileName);
        }
        if (c == '\n') break;
        buffer[length++] = static_cast<char>(c);
        // Tested right after the store, so the buffer can't overflow: 1023 bytes and a line feed
        // pass, a 1024th byte that is no line feed throws.
        if (length == kMaxLine) {
            throw unicore::exception(WideToAnsi(L"Некорректная подпись в файле (выход за максимальный размер): ") +
                                     fileName);
        }
    }
    return std::string(buffer, length);
}

std::string CSignedFileBase::ReadSignatureLine(const char* data, size_t size, const std::string& fileName) {
    // Same bound as the stream form: the last index looked at is 1023, where a line feed ends the
    // longest accepted line.
    const size_t limit = size < kMaxLine ? size : kMaxLine;
    for (size_t length = 0; length < limit; ++length) {
        if (data[length] == '\n') return std::string(data, length);
    }
    if (size < kMaxLine) {
        throw unicore::exception(WideToAnsi(L"Некорректный файл (не найдена подпись): ") + fileName);
    }
    throw unicore::exception(WideToAnsi(L"Некорректная подпись в файле (выход за максимальный размер): ") + fileName);
}

}  // namespace SignUtility
