#include "update_engine/download/package_downloader_signaller.h"

namespace UpdateUtil {

typedef boost::signals2::connection Connection;

Connection PackageDownloaderSignaller::ConnectPackageDownloadStarted(const NameSlot& slot) {
    return packageDownloadStarted.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectDownloadProgress(const ProgressSlot& slot) {
    return downloadProgress.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectPackageProcessingStarted(const NameSlot& slot) {
    return packageProcessingStarted.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectPackageDownloaded(const NameSlot& slot) {
    return packageDownloaded.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectDownloadFinished(const Slot& slot) {
    return downloadFinished.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectSpareEvent(const NameSlot& slot) { return spareEvent.connect(slot); }
Connection PackageDownloaderSignaller::ConnectPackageDownloadFailed(const NameSlot& slot) {
    return packageDownloadFailed.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectNothingDownloaded(const Slot& slot) {
    return nothingDownloaded.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectDownloadAborted(const Slot& slot) {
    return downloadAborted.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectFileDownloadStarted(const NameSlot& slot) {
    return fileDownloadStarted.connect(slot);
}

void PackageDownloaderSignaller::PostName(NameSignal& signal, std::string name) {
    root->PostToMainThread([&signal, name] { signal(name); });
}

void PackageDownloaderSignaller::Post(PlainSignal& signal) {
    root->PostToMainThread([&signal] { signal(); });
}

void PackageDownloaderSignaller::EmitPackageDownloadStarted(std::string name) {
    PostName(packageDownloadStarted, std::move(name));
}
void PackageDownloaderSignaller::EmitDownloadProgress(std::shared_ptr<const UpdateServerLib::V3::PackageInfo> package,
                                                      uint32_t bytes) {
    root->PostToMainThread([this, package, bytes] { downloadProgress(package, bytes); });
}
void PackageDownloaderSignaller::EmitPackageProcessingStarted(std::string name) {
    PostName(packageProcessingStarted, std::move(name));
}
void PackageDownloaderSignaller::EmitPackageDownloaded(std::string name) {
    PostName(packageDownloaded, std::move(name));
}
void PackageDownloaderSignaller::EmitDownloadFinished() { Post(downloadFinished); }
void PackageDownloaderSignaller::EmitSpareEvent(std::string text) { PostName(spareEvent, std::move(text)); }
void PackageDownloaderSignaller::EmitPackageDownloadFailed(std::string name) {
    PostName(packageDownloadFailed, std::move(name));
}
void PackageDownloaderSignaller::EmitNothingDownloaded() { Post(nothingDownloaded); }
void PackageDownloaderSignaller::EmitDownloadAborted() { Post(downloadAborted); }
void PackageDownloaderSignaller::EmitFileDownloadStarted(std::string fileName) {
    PostName(fileDownloadStarted, std::move(fileName));
}

}  // namespace UpdateUtil
