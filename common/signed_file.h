#pragma once
// A signed text file: the signature line, a line feed, and the signed payload. Construction
// verifies the signature or throws unicore::exception.
//
// Each file is read once: the bytes a caller goes on to use are the very bytes that were
// verified, handed out by the object (GetPayload) or copied to a sink during verification.
// Never reopen the file at GetDataOffset() to read the payload: it may have changed meanwhile.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "common/sign_verifier.h"

namespace SignUtility {

class CSignedFileBase {
public:
    // Opens path (narrow, ANSI) for binary reading, verifies it and keeps the verified payload in
    // memory (GetPayload). For the small description files (.info, .mark, .sign): a payload
    // larger than kMaxSmallFileSize (common/fs_helpers.h) is refused.
    CSignedFileBase(const std::string& path, const CSignVerifier& verifier);
    // The same, but the payload is written to payloadCopy while it is verified and not kept
    // (for large files: .delta). The copy is trustworthy only when the constructor returns.
    CSignedFileBase(const std::string& path, const CSignVerifier& verifier, std::ostream& payloadCopy);
    // On a stream the caller opened: verifies from the current position to the end and keeps
    // the payload (bounded as above). The stream is left at its end; failures pass unchanged (no
    // file name added).
    CSignedFileBase(std::istream& stream, const CSignVerifier& verifier);
    CSignedFileBase(std::istream& stream, const CSignVerifier& verifier, std::ostream& payloadCopy);
    // On a signed text in memory, which the caller keeps: verifies data + GetDataOffset() up to
    // data + size where it lies, without copying it (GetPayload stays empty). Failures pass
    // unchanged, as for a stream.
    CSignedFileBase(const char* data, size_t size, const CSignVerifier& verifier);
    virtual ~CSignedFileBase();

    // Offset of the payload in the file: the signature line's length plus one.
    uint32_t GetDataOffset() const { return static_cast<uint32_t>(signatureLine_.size() + 1); }
    const std::string& GetFileName() const { return fileName_; }
    const std::string& GetSignatureLine() const { return signatureLine_; }
    // The verified payload (empty for the constructors with a payload copy).
    const std::string& GetPayload() const { return payload_; }

    // Reads the first line (at most 1023 bytes before its line feed) byte by byte.
    static std::string ReadSignatureLine(std::istream& stream, const std::string& fileName);
    // The same on bytes in memory.
    static std::string ReadSignatureLine(const char* data, size_t size, const std::string& fileName);

private:
    void OpenPath(const CSignVerifier& verifier, std::ostream* payloadCopy);
    void ReadStream(std::istream& stream, const CSignVerifier& verifier, std::ostream* payloadCopy);

    std::string fileName_;
    std::string signatureLine_;
    std::string payload_;
};

}  // namespace SignUtility
