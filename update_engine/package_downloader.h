#pragma once
// The package downloader: has the wanted packages described by the server (the describer
// thread), then runs a worker that first uploads the usage statistics and then, package by
// package, waits until the server has the package ready, fetches its .sign description into the
// sign folder, downloads the package file into the temp folder with resume from a partial file
// (Temp\<full name>.msiz or .delta plus ".part"), records the transfer in the download traffic
// log and has the package file storage turn it into Temp\<target full name>.msi. Every step is
// reported through the signaller, whose events reach the host's thread in order. Logs under
// "Downloader".
//
// Download, Stop, IsRunning, GetRealPackageSizes and every describe callback run on the host's
// thread (the constructing one; checked in debug builds); the worker on a thread of its own. The engine root's stop runs Stop.
//
// Beside the plain protocol:
// - every describe answer must name a package that was asked for (its plain name), with a size
//   that is not negative; other answers are dropped (names already pass the shared name check);
// - a Temp\<target>.msi already present counts as downloaded only when it matches its verified
//   Sign\<target>.sign; otherwise it is deleted and the package fetched again;
// - a partial file as long as the package is taken as complete (a stop between the last byte and
//   the rename leaves one) and one longer than the package is deleted and fetched afresh;
// - after a "download" or "prepare" answer turns "ready", the final answer's source version and
//   size count (the download name, the sizes compared and reported);
// - every request of a package, the re-describe of the preparation wait included, runs with the
//   worker's stop event, so Stop ends any step at once;
// - a full package is unpacked into its staged .msi while it arrives, written and hashed in the
//   same pass on a thread of the unpacker's own, a few blocks behind the transfer
//   (UnpackingListener, bounded by the size its .sign describes); the partial file
//   still receives the packed bytes, so a transfer resumed after a restart reads what it holds
//   first; when the unpacking could not follow the transfer, post-processing unpacks the file;
// - a transfer is stopped once it passes the described size by kPackageSlack (a .sign once it
//   passes kSmallFileLimit, bounded_download.h): it fails and its partial file is deleted;
// - a delta that cannot be applied here (post-processing fails) is no fault of the server: the
//   full package is described (DescribeFullOperation, also for every question while the server
//   prepares it, so that the delta is not offered again) and downloaded in the same run, and its
//   failures count as those of any full package.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "platform/base/types.h"
#include "server_access/http/download_listeners.h"
#include "server_access/protocol/package_info.h"
#include "server_access/protocol/protocol_v2.h"
#include "update_engine/download/package_downloader_signaller.h"

namespace UpdateUtil {

class UpdateUtilContextInternal;

class IPackageDownloader {
public:
    struct RealPackageSize {
        uint32_t size = 0;
        bool delta = false;  // the package would come as a delta
    };
    // Plain package name -> its download's size.
    typedef std::map<std::string, RealPackageSize> RealPackageSizes;
    typedef std::function<void(const std::shared_ptr<RealPackageSizes>&)> SizesCallback;

    // Starts a background download of the packages (full names); returns at once.
    virtual void Download(const std::vector<std::string>& packages) = 0;
    // The worker runs, or a describe for a download does.
    virtual bool IsRunning() = 0;
    // Stops the describer, then the worker (interruption, stop event, join); forgets the plan.
    virtual void Stop() = 0;
    // Describes the packages and hands the sizes to callback on the host's thread (an empty map
    // when the describe fails); downloads nothing.
    virtual void GetRealPackageSizes(const std::vector<std::string>& packages, SizesCallback callback) = 0;
    virtual IPackageDownloaderSignaller* GetSignaller() = 0;

protected:
    ~IPackageDownloader() = default;
};

struct PackageDownloaderOptions {
    DWORD preparationInterval = 10000;  // ms between the questions while a package is prepared
};

// Counts the bytes of one transfer and reports them at most every 100 ms (and for every empty
// block) to the progress function.
class DownloadStatusListener : public AtlHttpClient::IDataRecvListener {
public:
    typedef std::function<void(const std::shared_ptr<const UpdateServerLib::V3::PackageInfo>&, unsigned)> Progress;

    explicit DownloadStatusListener(std::shared_ptr<const UpdateServerLib::V3::PackageInfo> package,
                                    Progress progress = Progress())
        : package_(std::move(package)), progress_(std::move(progress)) {}

    bool OnDataReceived(unsigned bytes) override;

    uint32_t lastTick = 0;
    uint32_t byteCount = 0;  // set to the partial file's size before the transfer

private:
    std::shared_ptr<const UpdateServerLib::V3::PackageInfo> package_;
    Progress progress_;
};

// Whether a prepare answer offers a delta: it names a source version other than the package's
// own (a version-2 request names the description's own version for a full package, and the
// server may hand it back).
bool IsDeltaAnswer(const UpdateServerLib::prepare_packet_descr& answer);
// The name a prepare answer is downloaded under: its package, made a delta from its source
// version when IsDeltaAnswer. Throws unicore::exception for a name or source version that does
// not parse or does not pass the shared name check.
UpdateServerLib::V3::PackageParsedName MakeDownloadName(const UpdateServerLib::prepare_packet_descr& answer);

// The answers that name an asked package (by plain name) with a size that is not negative, in
// their order; the others are logged and dropped.
std::vector<UpdateServerLib::prepare_packet_descr> KeepAskedAnswers(
    const std::vector<UpdateServerLib::prepare_packet_descr>& answers, const std::vector<std::string>& asked);

class PackageDownloader final : public IPackageDownloader {
public:
    PackageDownloader(UpdateUtilContextInternal* root,
                      const PackageDownloaderOptions& options = PackageDownloaderOptions());
    ~PackageDownloader();
    PackageDownloader(const PackageDownloader&) = delete;
    PackageDownloader& operator=(const PackageDownloader&) = delete;

    void Download(const std::vector<std::string>& packages) override;
    bool IsRunning() override;
    void Stop() override;
    void GetRealPackageSizes(const std::vector<std::string>& packages, SizesCallback callback) override;
    IPackageDownloaderSignaller* GetSignaller() override;

    class PackageDownloaderImpl;

private:
    std::unique_ptr<PackageDownloaderImpl> impl_;
};

}  // namespace UpdateUtil
