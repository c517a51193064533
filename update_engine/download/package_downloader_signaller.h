/*
 * Splits the downloader's events into an interface for subscribing and a class that also emits
 * them. Code that holds the interface can connect slots but not raise events; the emitting side
 * needs the concrete class. Each event has one signal, one Connect method and one Emit method, and
 * these agree on the arguments.
 */
#pragma once
// The events of the package downloader. Every emission is posted through the engine root, so
// subscribers run later on the host's thread, in emission order, whichever thread emitted.
// Connect and disconnect on the host's thread; the signaller must outlive what it posted (the
// engine's stop runs or drops the queue before the downloader goes).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/signals2/signal.hpp>

#include "server_access/protocol/package_info.h"
#include "update_engine/download/package_context.h"

namespace UpdateUtil {

class IPackageDownloaderSignaller {
public:
    // For events with a single string. The reference is valid during the call only, so a slot that
    // needs the string later must copy it.
    typedef std::function<void(const std::string&)> NameSlot;
    // A slot may keep the shared pointer beyond the call, but cannot change the package through
    // it. The number is passed on just as the emitter gave it.
    typedef std::function<void(const std::shared_ptr<const UpdateServerLib::V3::PackageInfo>&, uint32_t)> ProgressSlot;
    typedef std::function<void()> Slot;

    // Virtual, so that an implementation can be deleted through the interface.
    virtual ~IPackageDownloaderSignaller() = default;
    virtual boost::signals2::connection ConnectPackageDownloadStarted(const NameSlot& slot) = 0;
    virtual boost::signals2::connection ConnectDownloadProgress(const ProgressSlot& slot) = 0;
    virtual boost::signals2::connection ConnectPackageProcessingStarted(const NameSlot& slot) = 0;
    virtual boost::signals2::connection ConnectPackageDownloaded(const NameSlot& slot) = 0;
    virtual boost::signals2::connection ConnectDownloadFinished(const Slot& slot) = 0;
    virtual boost::signals2::connection ConnectSpareEvent(const NameSlot& slot) = 0;
    virtual boost::signals2::connection ConnectPackageDownloadFailed(const NameSlot& slot) = 0;
    virtual boost::signals2::connection ConnectNothingDownloaded(const Slot& slot) = 0;
    virtual boost::signals2::connection ConnectDownloadAborted(const Slot& slot) = 0;
    virtual boost::signals2::connection ConnectFileDownloadStarted(const NameSlot& slot) = 0;
};

// Not copyable: queued tasks refer to the signals of this very object, and a copy would not have
// its subscribers.
class PackageDownloaderSignaller : public IPackageDownloaderSignaller {
public:
    explicit PackageDownloaderSignaller(IPackageContext* root) : root_(root) {}
    PackageDownloaderSignaller(const PackageDownloaderSignaller&) = delete;
    PackageDownloaderSignaller& operator=(const PackageDownloaderSignaller&) = delete;

    boost::signals2::connection ConnectPackageDownloadStarted(const NameSlot& slot) override;
    boost::signals2::connection ConnectDownloadProgress(const ProgressSlot& slot) override;
    boost::signals2::connection ConnectPackageProcessingStarted(const NameSlot& slot) override;
    boost::signals2::connection ConnectPackageDownloaded(const NameSlot& slot) override;
    boost::signals2::connection ConnectDownloadFinished(const Slot& slot) override;
    boost::signals2::connection ConnectSpareEvent(const NameSlot& slot) override;
    boost::signals2::connection ConnectPackageDownloadFailed(const NameSlot& slot) override;
    boost::signals2::connection ConnectNothingDownloaded(const Slot& slot) override;
    boost::signals2::connection ConnectDownloadAborted(const Slot& slot) override;
    boost::signals2::connection ConnectFileDownloadStarted(const NameSlot& slot) override;

    // The Emit methods queue the event and do not wait for the slots, so the emitter cannot learn
    // from a return whether anyone has handled it. Strings are taken by value, which lets a caller
    // move them in.
    void EmitPackageDownloadStarted(std::string name);
    void EmitDownloadProgress(std::shared_ptr<const UpdateServerLib::V3::PackageInfo> package, uint32_t bytes);
    void EmitPackageProcessingStarted(std::string name);
    void EmitPackageDownloaded(std::string name);
    void EmitDownloadFinished();
    void EmitSpareEvent(std::string text);
    void EmitPackageDownloadFailed(std::string name);
    void EmitNothingDownloaded();
    void EmitDownloadAborted();
    void EmitFileDownloadStarted(std::string fileName);

private:
    typedef boost::signals2::signal<void(const std::string&)> NameSignal;
    typedef boost::signals2::signal<void()> PlainSignal;

    // Queues a call of signal with name. The signal is held by reference until the task runs, so
    // it must be a member of this object and not a local.
    void PostName(NameSignal& signal, std::string name);
    void Post(PlainSignal& signal);

    // Not owned; every emission goes through it, so it must stay valid as long as anything may
    // emit.
    IPackageContext* root_;
    NameSignal packageDownloadStarted_;
    // The two arguments do not fit NameSignal, so this event is posted without PostName.
    boost::signals2::signal<void(const std::shared_ptr<const UpdateServerLib::V3::PackageInfo>&, uint32_t)>
        downloadProgress_;
    NameSignal packageProcessingStarted_;
    NameSignal packageDownloaded_;
    PlainSignal downloadFinished_;
    NameSignal spareEvent_;
    NameSignal packageDownloadFailed_;
    PlainSignal nothingDownloaded_;
    PlainSignal downloadAborted_;
    NameSignal fileDownloadStarted_;
};

}  // namespace UpdateUtil
