#pragma once
// Downloads of a known or small size are bounded: the transfer is stopped once its target file
// would grow past the bound, it fails, and nothing of it is kept. Descriptions (.info) and
// .sign files are small (kSmallFileLimit); a package transfer may pass the size its describe
// gave by kPackageSlack at most.
#include <cstdint>
#include <functional>
#include <string>

#include "common/fs_helpers.h"
#include "common/sign_verifier.h"
#include "server_access/http/download_listeners.h"

namespace UpdateUtil {

// The bound every reading of a description or .sign file keeps.
const uint64_t kSmallFileLimit = kMaxSmallFileSize;
const uint64_t kPackageSlack = 64 * 1024;

// The bound of a package transfer whose describe gave expected bytes.
inline uint64_t PackageTransferLimit(uint32_t expected) { return uint64_t(expected) + kPackageSlack; }

// The size of the file at path; 0 when it cannot be read.
uint64_t SizeOfFile(const std::wstring& path);

// Stops the transfer (false) once the target file and the block being received pass the limit;
// from then on every block is refused, so a repeated request stops at once. Otherwise hands the
// block to the outer listener, when there is one.
class BoundedDownloadListener : public AtlHttpClient::IDataRecvListener {
public:
    BoundedDownloadListener(const std::wstring& path, uint64_t limit, AtlHttpClient::IDataRecvListener* outer = nullptr)
        : path_(path), limit_(limit), outer_(outer), seen_(SizeOfFile(path)) {}

    bool OnDataReceived(unsigned bytes) override;
    bool Overrun() const { return overrun_; }

private:
    std::wstring path_;
    uint64_t limit_;
    AtlHttpClient::IDataRecvListener* outer_;
    // The file's size at the last look plus what was received since: never below its size, as
    // a file grows by no more than what is received.
    uint64_t seen_;
    bool overrun_ = false;
};

// Fetches into path through download (which passes the listener it is given to the request).
typedef std::function<void(const std::wstring& path, AtlHttpClient::IDataRecvListener* listener)> DownloadFunction;

// download into path, bounded by limit: a file that passes it is deleted and unicore::exception
// "Download exceeds its size: " + path + " (more than its bound of " + limit + " bytes)" thrown
// (also when the request itself ended without noticing); other failures pass on as they are.
void BoundedDownload(const std::wstring& path, uint64_t limit, AtlHttpClient::IDataRecvListener* outer,
                     const DownloadFunction& download);

// Fetches a .sign description to path: under path + ".new", bounded by kSmallFileLimit, its
// signature verified, then renamed over path. On any failure (the download's, a bad signature,
// the rename) the temporary file is deleted, path stays as it was and the failure passes on.
void FetchSignFile(const std::wstring& path, const SignUtility::CSignVerifier& verifier,
                   const DownloadFunction& download);

}  // namespace UpdateUtil
