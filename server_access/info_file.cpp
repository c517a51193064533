/*
 * Builds a package description from a signed file or from signed text: the signed-file class takes
 * the source and the verifier, and its payload is parsed into a local record that is stored
 * afterwards. An exception from either step leaves the constructor, so no half-filled object
 * remains.
 */
#include "server_access/info_file.h"

#include <sstream>

#include "common/signed_file.h"
#include "common/strings.h"

namespace UpdateServerLib {
namespace V3 {

InfoFile::InfoFile(const std::string& path_, uint32_t size_, const SignUtility::CSignVerifier& verifier,
                   bool dataSizeOptional_)
    : dataSizeOptional(dataSizeOptional_), path(path_), size(size_), format(0) {
    const SignUtility::CSignedFileBase signedFile(path, verifier);
    PackageInfo info;
    const int parsedFormat = ParsePackageInfo(signedFile.GetPayload(), info, dataSizeOptional);
    if (parsedFormat == 1) {
        // Format 1 takes the file name from the path, behind the last separator of either kind:
        // "upd/a.info" gives "a.info".
        const size_t slash = path.find_last_of("\\/");
        info.fileName = AnsiToWide(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    packageInfo = info;
    format = parsedFormat;
}

InfoFile::InfoFile(const std::string& text, const SignUtility::CSignVerifier& verifier, bool dataSizeOptional_)
    : dataSizeOptional(dataSizeOptional_), size(0), format(0) {
    std::istringstream stream(text);
    const SignUtility::CSignedFileBase signedFile(stream, verifier);
    const std::string& payload = signedFile.GetPayload();
    PackageInfo info;
    // The payload is cut at its first NUL; without one, find returns npos and substr keeps the
    // whole text.
    format = ParsePackageInfo(payload.substr(0, payload.find('\0')), info, dataSizeOptional);
    packageInfo = info;
}

}  // namespace V3
}  // namespace UpdateServerLib
