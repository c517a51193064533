#pragma once
// A delta file (.delta): the signature line, an XML header ended by "</package_delta>" and a line
// feed, then one gzip member holding the "$DF3$" difference (diff_parser.h).
//
//   <package_delta><full_name>a-2-from-1</full_name><src_package>a-1</src_package>
//     <src_file size="..." hash="sha256" hash_value="..."/><dst_file .../></package_delta>
//
// Construction verifies the signature while it copies the verified payload to a file of its
// own (path + ".payload", deleted with the object); the header and, later, the difference are
// read from that copy only, never again from the delta file, which may change meanwhile.
#include <cstdint>
#include <fstream>
#include <string>

#include <tinyxml.h>

#include "common/fs_helpers.h"
#include "common/sign_verifier.h"
#include "common/signed_file.h"
#include "update_engine/files/file_description.h"

namespace UpdateServerLib {

namespace Private {

// Owns the verified payload copy; a base of CDeltaFile so that it exists before the signed base
// writes into it.
class DeltaPayloadCopy {
protected:
    explicit DeltaPayloadCopy(const std::wstring& deltaPath);
    ~DeltaPayloadCopy();

    std::wstring copyPath_;
    std::ofstream copy_;
    ScopedTempFiles copyHolder_;
};

}  // namespace Private

// The header's file description: "size" (ToUnsigned), "hash" and "hash_value" attributes, each
// required ("не найден атрибут size" / "hash" / "hash_value"). The hash kind is not checked here.
data_file_descr ReadFileDescr(const TiXmlElement& element);

class CDeltaFile : private Private::DeltaPayloadCopy, public SignUtility::CSignedFileBase {
public:
    // The longest header looked at; a delta whose marker is not found within it has no
    // difference offset (Restore then fails).
    static const uint32_t kMaxHeader = 64 * 1024;

    // Throws the signature's failures, "Ошибка при разборе XML: " + the header as read,
    // "не найден элемент package_delta" / "full_name" / "src_package" / "src_file" / "dst_file",
    // and ReadFileDescr's errors. An element without text gives an empty name.
    CDeltaFile(const std::wstring& path, const SignUtility::CSignVerifier& verifier);
    ~CDeltaFile() override;

    // Returns when the file has the src_file size and hash; throws CheckFileAgainst's errors.
    void CheckSourceFile(const std::wstring& sourcePath) const;

    // Rebuilds the new file from the source: the difference is unpacked to path + ".diff", the
    // output written as output + ".tmp" (hashed as it is written), checked against dst_file (size
    // and hash; "неправильный размер файла", "неправильный хэш файла") and renamed to
    // output. On any failure neither temporary file nor any output remains; an existing file at
    // output is replaced only on success.
    void Restore(const std::wstring& sourcePath, const std::wstring& outputPath) const;

    const std::string& GetFullName() const { return fullName_; }
    const std::string& GetSourcePackage() const { return sourcePackage_; }
    const data_file_descr& GetSourceDescription() const { return sourceFile_; }
    const data_file_descr& GetTargetDescription() const { return targetFile_; }
    // Absolute offset of the gzip member in the delta file; all ones when the header's end
    // marker was not found.
    uint32_t GetDiffOffset() const { return diffOffset_; }

private:
    void ReadHeader();

    std::wstring path_;
    std::string fullName_;
    std::string sourcePackage_;
    data_file_descr sourceFile_;
    data_file_descr targetFile_;
    uint32_t diffOffset_ = 0xFFFFFFFFu;
};

}  // namespace UpdateServerLib
