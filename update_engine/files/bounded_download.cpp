#include "update_engine/files/bounded_download.h"

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "update_engine/files/sign_file.h"

namespace UpdateUtil {

uint64_t SizeOfFile(const std::wstring& path) {
    struct _stat64 status;
    if (_wstat64(path.c_str(), &status) != 0 || status.st_size < 0) return 0;
    return static_cast<uint64_t>(status.st_size);
}

namespace {

[[noreturn]] void ThrowOverrun(const std::wstring& path, uint64_t limit) {
    DeleteFileW(path.c_str());
    throw unicore::exception("Download exceeds its size: " + WideToAnsi(path) + " (more than its bound of " +
                             std::to_string(limit) + " bytes)");
}

}  // namespace

bool BoundedDownloadListener::OnDataReceived(unsigned bytes) {
    if (overrun_) return false;
    // The block is written after this call; what is on disk is what came before it. The file is
    // looked at only when the count says the block could pass the limit (a repeated request may
    // have started the file afresh), so a transfer within its bound costs no look per block.
    if (seen_ + bytes > limit_) seen_ = SizeOfFile(path_);
    if (seen_ + bytes > limit_) {
        overrun_ = true;
        return false;
    }
    seen_ += bytes;
    return outer_ ? outer_->OnDataReceived(bytes) : true;
}

void BoundedDownload(const std::wstring& path, uint64_t limit, AtlHttpClient::IDataRecvListener* outer,
                     const DownloadFunction& download) {
    BoundedDownloadListener listener(path, limit, outer);
    try {
        download(path, &listener);
    } catch (const unicore::exception&) {
        if (listener.Overrun()) ThrowOverrun(path, limit);
        throw;
    }
    // The last block of a response is written without a question.
    if (listener.Overrun() || SizeOfFile(path) > limit) ThrowOverrun(path, limit);
}

void FetchSignFile(const std::wstring& path, const SignUtility::CSignVerifier& verifier,
                   const DownloadFunction& download) {
    const std::wstring fetched = path + L".new";
    DeleteFileW(fetched.c_str());  // a leftover is never resumed
    try {
        BoundedDownload(fetched, kSmallFileLimit, nullptr, download);
        const UpdateServerLib::CSignFile verified(fetched, verifier);
        if (!MoveFileExW(fetched.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            throw unicore::exception("Can't move a fetched .sign file into place: " + WideToAnsi(path));
        }
    } catch (...) {
        DeleteFileW(fetched.c_str());
        throw;
    }
}

}  // namespace UpdateUtil
