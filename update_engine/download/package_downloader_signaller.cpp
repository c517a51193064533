/*
 * Connects subscribers to the downloader's signals and turns each Emit call into a task posted to
 * the main thread. The emitters go through PostName or Post, except the progress event, which has
 * two arguments and posts its own task. The slots are looked up when the task runs, not at the
 * emission: one connected in between is called, one disconnected in between is not.
 */
#include "update_engine/download/package_downloader_signaller.h"

namespace UpdateUtil {

typedef boost::signals2::connection Connection;

// The returned connection disconnects the slot when asked to, but not by merely being destroyed,
// so a subscriber that goes away first must disconnect. The same holds for the other Connect
// methods.
Connection PackageDownloaderSignaller::ConnectPackageDownloadStarted(const NameSlot& slot) {
    return packageDownloadStarted_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectDownloadProgress(const ProgressSlot& slot) {
    return downloadProgress_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectPackageProcessingStarted(const NameSlot& slot) {
    return packageProcessingStarted_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectPackageDownloaded(const NameSlot& slot) {
    return packageDownloaded_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectDownloadFinished(const Slot& slot) {
    return downloadFinished_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectSpareEvent(const NameSlot& slot) { return spareEvent_.connect(slot); }
Connection PackageDownloaderSignaller::ConnectPackageDownloadFailed(const NameSlot& slot) {
    return packageDownloadFailed_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectNothingDownloaded(const Slot& slot) {
    return nothingDownloaded_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectDownloadAborted(const Slot& slot) {
    return downloadAborted_.connect(slot);
}
Connection PackageDownloaderSignaller::ConnectFileDownloadStarted(const NameSlot& slot) {
    return fileDownloadStarted_.connect(slot);
}

void PackageDownloaderSignaller::PostName(NameSignal& signal, std::string name) {
    // The reference is bound to a member signal and so stays valid after this call returns; the
    // name is copied into the task, which runs later.
    root_->PostToMainThread([&signal, name] { signal(name); });
}

void PackageDownloaderSignaller::Post(PlainSignal& signal) {
    root_->PostToMainThread([&signal] { signal(); });
}

void PackageDownloaderSignaller::EmitPackageDownloadStarted(std::string name) {
    PostName(packageDownloadStarted_, std::move(name));
}
void PackageDownloaderSignaller::EmitDownloadProgress(std::shared_ptr<const UpdateServerLib::V3::PackageInfo> package,
                                                      uint32_t bytes) {
    // The shared pointer keeps the package alive until the slots have run, and each queued event
    // keeps its own byte count.
    root_->PostToMainThread([this, package, bytes] { downloadProgress_(package, bytes); });
}
void PackageDownloaderSignaller::EmitPackageProcessingStarted(std::string name) {
    PostName(packageProcessingStarted_, std::move(name));
}
void PackageDownloaderSignaller::EmitPackageDownloaded(std::string name) {
    PostName(packageDownloaded_, std::move(name));
}
void PackageDownloaderSignaller::EmitDownloadFinished() { Post(downloadFinished_); }
void PackageDownloaderSignaller::EmitSpareEvent(std::string text) { PostName(spareEvent_, std::move(text)); }
void PackageDownloaderSignaller::EmitPackageDownloadFailed(std::string name) {
    PostName(packageDownloadFailed_, std::move(name));
}
void PackageDownloaderSignaller::EmitNothingDownloaded() { Post(nothingDownloaded_); }
void PackageDownloaderSignaller::EmitDownloadAborted() { Post(downloadAborted_); }
void PackageDownloaderSignaller::EmitFileDownloadStarted(std::string fileName) {
    PostName(fileDownloadStarted_, std::move(fileName));
}

}  // namespace UpdateUtil
