/*
 * Turns signed package descriptions into parsed ones, from a file or from memory. Both routes
 * check the signature before the parser sees the payload, and a failure that throws leaves no
 * object behind. The detected format then decides whether the file name comes from the path.
 */
#include "server_access/protocol/info_file.h"

#include <cstring>
#include <utility>

#include "common/signed_file.h"
#include "common/strings.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"

namespace UpdateServerLib {
namespace V3 {

InfoFile::InfoFile(const std::string& path_, uint32_t size_, const SignUtility::CSignVerifier& verifier,
                   bool dataSizeOptional_)
    : dataSizeOptional(dataSizeOptional_), path(path_), size(size_), format(0) {
    const SignUtility::CSignedFileBase signedFile(path, verifier);
    PackageInfo info;
    const int parsedFormat = ParsePackageInfo(signedFile.GetPayload(), info, dataSizeOptional);
    packageInfo = info;
    format = parsedFormat;
    // Must follow the assignments of packageInfo and format: SetLocation tests the format and
    // overwrites the parsed file name.
    SetLocation(path, size);
}

void InfoFile::SetLocation(const std::string& path_, uint32_t size_) {
    path = path_;
    size = size_;
    if (format == 1) {
        const size_t slash = path.find_last_of("\\/");
        // For example, "pkg\app.info" gives "app.info"; a path without a separator is used whole.
        packageInfo.fileName = AnsiToWide(slash == std::string::npos ? path : path.substr(slash + 1));
    }
}

InfoFile::InfoFile(const std::string& text, const SignUtility::CSignVerifier& verifier, bool dataSizeOptional_)
    : InfoFile(Bytes{text.data(), text.size()}, verifier, dataSizeOptional_) {}

// The bytes are borrowed only during construction, because the parser receives its own string.
InfoFile::InfoFile(Bytes text, const SignUtility::CSignVerifier& verifier, bool dataSizeOptional_)
    : dataSizeOptional(dataSizeOptional_), size(0), format(0) {
    const SignUtility::CSignedFileBase signedFile(text.data, text.size, verifier);
    const char* payload = text.data + signedFile.GetDataOffset();
    const size_t length = text.size - signedFile.GetDataOffset();
    const void* nul = std::memchr(payload, '\0', length);
    // Without a NUL the description runs to the end of the buffer; bytes after the first NUL are
    // not parsed.
    const size_t xmlLength = nul ? size_t(static_cast<const char*>(nul) - payload) : length;
    PackageInfo info;
    format = ParsePackageInfo(std::string(payload, xmlLength), info, dataSizeOptional);
    packageInfo = std::move(info);
}

bool GetFileStamp(const std::wstring& path, uint64_t& size, FILETIME& written) {
    // Write sharing is not granted, so the open fails while another handle has the file open for
    // writing; renaming and deleting remain possible.
    const platform::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Both outputs are left untouched here, whereas a failed query below sets size to 0.
    if (!file) return false;
    LARGE_INTEGER length;
    const bool ok = GetFileSizeEx(file.Get(), &length) && GetFileTime(file.Get(), nullptr, nullptr, &written);
    size = ok ? uint64_t(length.QuadPart) : 0;
    return ok;
}

}  // namespace V3
}  // namespace UpdateServerLib
