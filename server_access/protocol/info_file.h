#pragma once
// A signed package description (.info or .mark file): verified, then parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/sign_verifier.h"
#include "platform/base/types.h"
#include "server_access/protocol/package_info.h"

namespace UpdateServerLib {
namespace V3 {

class InfoFile {
public:
    // Verifies and parses the file at path (narrow, ANSI). The file is read once: the parsed
    // description is the verified payload. size is the caller's (its directory listing's).
    InfoFile(const std::string& path, uint32_t size, const SignUtility::CSignVerifier& verifier, bool dataSizeOptional);
    // Verifies and parses a signed description held in memory; the description ends at the
    // payload's first NUL. No path, no size.
    InfoFile(const std::string& text, const SignUtility::CSignVerifier& verifier, bool dataSizeOptional);
    // The same on a signed description in memory (verified and parsed where it lies).
    struct Bytes {
        const char* data;
        size_t size;
    };
    InfoFile(Bytes text, const SignUtility::CSignVerifier& verifier, bool dataSizeOptional);

    // The file the description was read from or saved to, and its size: for a description
    // verified in memory and then saved, or a file moved under another name. A format-1
    // description takes its file name from the path, as when read from it.
    void SetLocation(const std::string& path, uint32_t size);

    const PackageInfo& GetPackageInfo() const { return packageInfo; }
    // Moves the description out (the object keeps an empty one).
    PackageInfo TakePackageInfo() { return std::move(packageInfo); }
    const PackageParsedName& GetParsedName() const { return packageInfo.parsedName; }
    uint32_t GetSize() const { return size; }
    int GetFormat() const { return format; }
    const std::string& GetPath() const { return path; }
    bool IsDataSizeOptional() const { return dataSizeOptional; }

private:
    bool dataSizeOptional;
    std::string path;
    PackageInfo packageInfo;
    uint32_t size;
    int format;
};

// The size and write time of the file at path (wide), read through an open handle; false when it
// cannot be opened. What a verified description is recorded with, so that an unchanged file
// need not be verified again.
bool GetFileStamp(const std::wstring& path, uint64_t& size, FILETIME& written);

}  // namespace V3
}  // namespace UpdateServerLib
