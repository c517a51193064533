/*
 * Downloads packages in two stages: a describer asks the server what to send, then a worker thread
 * fetches the answers one by one. On the host's thread, Download starts the describer, whose
 * filtered answer becomes the plan and starts the worker. For each planned package the worker
 * waits until the server has it ready, fetches its .sign, reuses or continues files left on disk,
 * transfers the rest and passes the result on for processing. A delta that fails there is replaced
 * once by the full package. Signals report the progress and the outcome, and a stop travels
 * through the worker as boost::thread_interrupted.
 */
#include "update_engine/package_downloader.h"

#include <set>

#include <boost/thread/thread.hpp>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/worker_thread.h"
#include "platform/base/dcheck.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"
#include "platform/messages/timers.h"
#include "server_access/protocol/package_name.h"
#include "server_access/servers/server_connection.h"
#include "server_access/servers/server_pause.h"
#include "statistics/traffic_log.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/download/package_description.h"
#include "update_engine/download/package_descriptor.h"
#include "update_engine/download/package_files_storage.h"
#include "update_engine/download/package_unpacker.h"
#include "update_engine/files/bounded_download.h"
#include "update_engine/files/sign_file.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/update_util_context_internal.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"Downloader";
const unsigned kProgressIntervalMs = 100;

using UpdateServerLib::prepare_packet_descr;
using UpdateServerLib::V3::InfoFile;
using UpdateServerLib::V3::PackageDownloadInfo;
using UpdateServerLib::V3::PackageInfo;
using UpdateServerLib::V3::PackageParsedName;

// The file's size, -1 when there is none.
int64_t SizeOf(const std::wstring& path) {
    struct _stat64 status;
    if (_wstat64(path.c_str(), &status) != 0) return -1;
    return status.st_size;
}

// True for a folder as well as a file, since only the presence of attributes is tested.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void DeleteLogged(const std::wstring& path) {
    if (!DeleteFileW(path.c_str())) OrvoLog::Log<2>(kCategory) << L"Can't delete " << path;
}

// Leaves out the source version and the delta mark, so a delta's name becomes the name of the
// package it produces. The .sign is requested and the staged msi is named by that.
PackageParsedName TargetOf(const PackageParsedName& name) {
    return PackageParsedName(name.GetName(), name.GetDescription(), name.GetVersion());
}

}  // namespace

// Counts every portion but reports at most once per interval, except that a call with 0 bytes
// reports at once. The unsigned subtraction survives the wrap of GetTickCount: from 4294967290 to
// 100 it gives 106, which is over the interval of 100.
bool DownloadStatusListener::OnDataReceived(unsigned bytes) {
    byteCount += bytes;
    const uint32_t tick = GetTickCount();
    if ((bytes == 0 || static_cast<uint32_t>(tick - lastTick) > kProgressIntervalMs) && progress_) {
        lastTick = tick;
        progress_(package_, byteCount);
    }
    return true;
}

// A source version equal to the package's own is no delta: for a package of version 3, an empty
// source or 3 means the full package, and 2 means a delta.
bool IsDeltaAnswer(const prepare_packet_descr& answer) {
    if (answer.src_ver.empty()) return false;
    return UpdateServerLib::V3::PackageVersion(answer.src_ver) != PackageParsedName::Parse(answer.pkg).GetVersion();
}

PackageParsedName MakeDownloadName(const prepare_packet_descr& answer) {
    PackageParsedName name = PackageParsedName::Parse(answer.pkg);
    if (IsDeltaAnswer(answer)) {
        // The source version comes from the server and becomes part of the name from which local
        // paths are made, so it is checked before use, and the finished full name once more below.
        UpdateServerLib::CheckPackageFullName(answer.src_ver);
        name.fromVersion = UpdateServerLib::V3::PackageVersion(answer.src_ver);
        name.delta = true;
    }
    UpdateServerLib::CheckPackageFullName(name.GetFullName());
    return name;
}

// Compares names without their versions, so the server may answer with another version of an asked
// package. An asked name that cannot be parsed is left out of the set, and answers for it are then
// refused. One refused answer does not affect the others.
std::vector<prepare_packet_descr> KeepAskedAnswers(const std::vector<prepare_packet_descr>& answers,
                                                   const std::vector<std::string>& asked) {
    std::set<std::string> names;
    for (const std::string& full : asked) {
        OrvoCommon::Attempt<std::exception>(kCategory, L"parse an asked package name",
                                            [&] { names.insert(PackageParsedName::Parse(full).GetName()); });
    }
    std::vector<prepare_packet_descr> kept;
    for (const prepare_packet_descr& answer : answers) {
        std::string plain;
        try {
            plain = MakeDownloadName(answer).GetName();
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << "Refused answer for (" << answer.pkg << "): " << e.what();
            continue;
        }
        // Sizes are later cast to uint32_t, where a negative one would turn into a huge length.
        if (!names.count(plain) || answer.size < 0) {
            OrvoLog::Log<2>(kCategory) << "Answer for a package not asked for or of a bad size: " << answer.pkg;
            continue;
        }
        kept.push_back(answer);
    }
    return kept;
}

// The public methods belong to the host's thread, and Run with all it calls to the worker's. They
// meet in plan_, which is filled before the worker starts, and in the worker's stop event.
class PackageDownloader::PackageDownloaderImpl {
public:
    PackageDownloaderImpl(UpdateUtilContextInternal* root, const PackageDownloaderOptions& options)
        : root_(root),
          options_(options),
          describer_(new PackageDescriptor(root, ErrorFunction())),
          worker_([this] { Run(); }, ErrorFunction()),
          signaller_(new PackageDownloaderSignaller(root)) {
        stopped_ = root->ConnectStopped([this] { Stop(); });
    }

    ~PackageDownloaderImpl() {
        // Disconnected first, so that a stop signal cannot call Stop on a half-destroyed object.
        // The worker is stopped explicitly because signaller_, declared after worker_, is
        // destroyed before it, and the worker emits through it.
        stopped_.disconnect();
        describer_.reset();
        worker_.Stop();
    }

    void Download(const std::vector<std::string>& names) {
        ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
        if (worker_.IsRunning()) {
            root_->GetCallbacks().OnError("Download process is already ran");
            return;
        }
        describing_ = true;
        // The callbacks remember the epoch of their start. If Stop raises it from 0 to 1 in the
        // meantime, an answer carrying 0 is ignored and cannot start the worker after the stop.
        const unsigned start = epoch_;
        describer_->Start(
            names,
            [this, start, names](const PreparedPackages& answer) {
                if (start == epoch_) OnDescribedForDownload(KeepAskedAnswers(*answer, names));
            },
            [this, start](const std::string& text) {
                if (start == epoch_) OnDescriptionError(text, true);
            });
    }

    bool IsRunning() {
        ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
        // The describer also serves GetRealPackageSizes, so its running counts only while
        // describing_ says that it works for a download.
        return worker_.IsRunning() || (describing_ && describer_->IsRunning());
    }

    void Stop() {
        ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
        // Raised before the describer is stopped, so that even an answer delivered during the stop
        // is already out of date.
        ++epoch_;  // what the stopped describe still delivers is dropped
        describing_ = false;
        describer_->Stop();
        worker_.Stop();
        plan_.reset();
    }

    void GetRealPackageSizes(const std::vector<std::string>& names, SizesCallback callback) {
        ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
        // There is one slot for the callback: a new question replaces the callback of the one
        // before.
        sizesCallback_ = std::move(callback);
        describer_->Start(
            names,
            [this, names](const PreparedPackages& answer) { OnSizesDescribed(KeepAskedAnswers(*answer, names)); },
            [this](const std::string& text) { OnDescriptionError(text, false); });
    }

    IPackageDownloaderSignaller* GetSignaller() { return signaller_.get(); }

private:
    Thread::ErrorFunction ErrorFunction() {
        // Captures the context and not this, so the copies held by the describer and the worker do
        // not depend on this object. The constructor calls this in its initializer list, which
        // works because root_ is the first member and already set.
        UpdateUtilContextInternal* context = root_;
        return [context](const std::string& text) { context->GetCallbacks().OnError(text); };
    }

    void OnDescribedForDownload(const std::vector<prepare_packet_descr>& answer) {
        if (worker_.IsRunning()) {
            OrvoLog::Log<1>(kCategory) << "Description received: download process is already ran.";
            return;
        }
        // The plan has to be in place before the worker starts, as Work reads it. An empty plan
        // starts the worker too: it uploads the statistics and then reports that nothing was
        // downloaded.
        plan_ = std::make_shared<std::vector<prepare_packet_descr>>(answer);
        describing_ = false;
        worker_.Start();
    }

    void OnDescriptionError(const std::string& text, bool forDownload) {
        OrvoLog::Log<1>(kCategory) << "Description error - " << text;
        if (forDownload) {
            describing_ = false;
            signaller_->EmitNothingDownloaded();
            signaller_->EmitDownloadAborted();
        } else if (sizesCallback_) {
            // An empty map still answers the caller, who would otherwise wait for sizes that never
            // come.
            sizesCallback_(std::make_shared<RealPackageSizes>());
        }
    }

    void OnSizesDescribed(const std::vector<prepare_packet_descr>& answer) {
        auto sizes = std::make_shared<RealPackageSizes>();
        for (const prepare_packet_descr& one : answer) {
            // Packages the server cannot prepare, or gives no size for, are missing from the
            // result rather than listed with 0.
            if (one.status == UpdateServerLib::PrepareFault || one.size == 0) continue;
            const PackageParsedName name = MakeDownloadName(one);  // KeepAskedAnswers made sure it parses
            RealPackageSize size;
            size.size = static_cast<uint32_t>(one.size);
            size.delta = name.IsDelta();
            // insert keeps the first entry, so a second answer for the same package name changes
            // nothing.
            sizes->insert(std::make_pair(name.GetName(), size));
        }
        if (sizesCallback_) sizesCallback_(sizes);
    }

    // True once Stop has asked the worker to end.
    bool Stopping() const { return IsStopRequested(worker_.GetStopEvent()); }
    // After a failed request: a stop passes on as an interruption.
    void PassStop() const {
        // A stop can make a request fail with an ordinary exception. Asking the event here keeps
        // that from being taken for a server's fault, which would try something else or exclude
        // the server.
        if (Stopping()) throw boost::thread_interrupted();
        boost::this_thread::interruption_point();
    }

    ServerConnection& Connection() { return *root_->GetServerConnection(); }

    // The worker's boundary: whatever ends it early (a stop's interruption included) reports
    // that nothing was downloaded.
    void Run() {
        if (!OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"the download worker", [this] { Work(); })) {
            signaller_->EmitNothingDownloaded();
            plan_.reset();
        }
    }

    void Work() {
        // An interruption passes on; any other failure is recorded and the worker goes on.
        if (!OrvoCommon::Attempt<std::exception>(kCategory, L"upload the statistics",
                                                 [this] { Connection().UploadStat(worker_.GetStopEvent()); })) {
            PassStop();
            OrvoLog::Log<2>(kCategory) << "Can't upload statistic.";
        }
        PassStop();
        // An own reference keeps the vector alive during the loop, even when plan_ is reset.
        const std::shared_ptr<std::vector<prepare_packet_descr>> current = plan_;
        if (!current || current->empty()) {
            signaller_->EmitNothingDownloaded();
            return;
        }
        // Held for the whole run, so the descriptions passed on by reference stay valid and all
        // packages are judged by the same snapshot.
        const InfoFilesSnapshotPtr snapshot = root_->GetPackagesInfoStorage()->GetSnapshot();
        for (const prepare_packet_descr& answer : *current) {
            boost::this_thread::interruption_point();
            const PackageParsedName name = PackageParsedName::Parse(answer.pkg);
            const auto described = snapshot->infoFiles->find(name.GetName());
            // A package without a local description is skipped with no signal, and the run goes
            // on.
            if (described == snapshot->infoFiles->end()) continue;
            signaller_->EmitPackageDownloadStarted(answer.pkg);
            if (DownloadPackage(answer, described->second)) {
                signaller_->EmitPackageDownloaded(answer.pkg);
                continue;
            }
            // The flag tells how far the failed package came. Before processing, the whole run is
            // reported as aborted; afterwards, the package itself is reported as failed and the
            // server that delivered it is excluded.
            if (beforeProcessing_) {
                signaller_->EmitNothingDownloaded();
                signaller_->EmitDownloadAborted();
            } else {
                OrvoLog::Log<2>(kCategory) << "Package (" << answer.pkg << ") failed to download.";
                signaller_->EmitPackageDownloadFailed(answer.pkg);
                Connection().ExcludeCurrentServer();
            }
            // The first failure ends the run: the packages after it in the plan are not tried.
            plan_.reset();
            return;
        }
        plan_.reset();
        signaller_->EmitDownloadFinished();
    }

    // Asks again, with the worker's stop event, until the server has the package ready; false
    // for a fault or an answer that no longer names the package. With fullOf, the question is
    // the one for that description's full package (a delta that could not be applied is not
    // offered again).
    bool WaitForPreparation(prepare_packet_descr& answer, const InfoFile* fullOf) {
        const HANDLE stop = worker_.GetStopEvent();
        while (answer.status != UpdateServerLib::PrepareReady) {
            if (answer.status == UpdateServerLib::PrepareFault) return false;
            // The wait is both the pause between two questions and the check for a stop: a timeout
            // asks again, a set event ends the worker.
            if (WaitForSingleObject(stop, options_.preparationInterval) == WAIT_OBJECT_0)
                throw boost::thread_interrupted();
            boost::this_thread::interruption_point();
            const std::vector<std::string> names{answer.pkg};
            // The single answer for a full package is wrapped in a list, so that both kinds of
            // question pass through the same filter below.
            const PreparedPackages again =
                fullOf ? std::make_shared<std::vector<prepare_packet_descr>>(
                             1, Connection().GetProtocol(DescribeFullOperation{stop, fullOf}, stop))
                       : Connection().GetProtocol(DescribeOperation{root_, stop, &names}, stop);
            // KeepAskedAnswers ignores versions, so the loop after it looks for the exact package
            // text. If the server has moved on from version 2 to 3 while preparing, the wait fails
            // instead of silently switching packages.
            const std::vector<prepare_packet_descr> kept = KeepAskedAnswers(*again, names);
            auto same = kept.begin();
            while (same != kept.end() && same->pkg != answer.pkg) ++same;
            if (same == kept.end()) return false;
            // Status, size and source version are all taken anew, since they may differ from those
            // planned.
            answer = *same;
        }
        // An answer that is ready at once never enters the loop, and the one Processed gets for a
        // full package has not been through KeepAskedAnswers, so the size is checked here as well.
        return answer.size >= 0;
    }

    // A missing, unverifiable or unreadable .sign counts as no match, so the caller downloads
    // again instead of failing.
    bool SignMatches(const PackageParsedName& name, const std::wstring& file) {
        return OrvoCommon::OrFallback<std::exception>(
            kCategory, L"check a package against its description", false,
            [&] { return UpdateServerLib::CSignFile(GetSignPath(name), root_->GetSignVerifier()).CheckFile(file); });
    }

    void Progress(const std::shared_ptr<const PackageInfo>& package, unsigned bytes) {
        signaller_->EmitDownloadProgress(package, bytes);
    }

    // deltaAllowed false: the full package of a delta that could not be applied, asked for as
    // the full package again while the server prepares it; an answer that still offers a delta
    // fails it.
    bool DownloadPackage(const prepare_packet_descr& planned, const InfoFile& described, bool deltaAllowed = true) {
        const PackageInfo& description = described.GetPackageInfo();
        // Set again for each attempt, including the full package that follows a failed delta,
        // whose own processing had cleared it.
        beforeProcessing_ = true;
        prepare_packet_descr answer = planned;
        if (!WaitForPreparation(answer, deltaAllowed ? nullptr : &described)) {
            Connection().ExcludeCurrentServer();
            return false;
        }
        if (!deltaAllowed && IsDeltaAnswer(answer)) return false;
        // The cast relies on WaitForPreparation having refused negative sizes.
        const uint32_t size = static_cast<uint32_t>(answer.size);
        const PackageParsedName name = MakeDownloadName(answer);
        const std::string fullName = name.GetFullName();
        const PackageParsedName target = TargetOf(name);
        const HANDLE stop = worker_.GetStopEvent();

        const std::wstring msi = GetTempMsiPath(name);
        // An msi left by an earlier run is checked against the .sign left with it, so this has to
        // come before that .sign is deleted below. On a match the full size is reported and
        // neither transfer nor processing is needed.
        if (Exists(msi)) {
            if (SignMatches(name, msi)) {
                Progress(std::make_shared<PackageInfo>(description), size);
                return true;
            }
            OrvoLog::Log<2>(kCategory) << L"Stored package does not match its description: " << msi;
            DeleteLogged(msi);
        }

        const std::wstring signPath = GetSignPath(name);
        if (Exists(signPath)) DeleteLogged(signPath);
        // An interruption passes on (it is no std::exception). The result is checked against it.
        if (!OrvoCommon::Attempt<std::exception>(kCategory, L"download a package description", [&] {
                // The small limit keeps a server from filling the disk in place of a short
                // description. Even for a delta the .sign asked for is the target's, because it
                // describes the resulting package and not the difference.
                BoundedDownload(signPath, kSmallFileLimit, nullptr,
                                [&](const std::wstring& path, AtlHttpClient::IDataRecvListener* bound) {
                                    Connection().Download(
                                        PackageDownloadInfo(target, UpdateServerLib::V3::PackageFileSign), path, stop,
                                        bound);
                                });
            })) {
            PassStop();
            return false;
        }

        // A copy with the name and size of what is really transferred, for the progress signals:
        // for a delta these are the delta's own. The shared description stays as it was.
        auto own = std::make_shared<PackageInfo>(description);
        own->fullName = fullName;
        own->parsedName = name;
        own->dataSize = answer.size;
        const std::shared_ptr<const PackageInfo> package = own;

        const std::wstring packageFile = GetTempPackagePath(name);
        if (Exists(packageFile)) {
            // A file of exactly the expected size was fully transferred earlier and only needs
            // processing. Its content is not compared here.
            if (SizeOf(packageFile) == size) {
                Progress(package, size);
                return Processed(answer, name, described, deltaAllowed);
            }
            DeleteLogged(packageFile);
        }

        const std::wstring part = GetTempPartPath(name);
        int64_t startSize = SizeOf(part);
        // With an expected size of 1000, a partial file of 1000 is renamed and processed, one of
        // 1200 is deleted and counted from 0, one of 400 is counted from 400, and a missing one
        // (-1) becomes 0. The size is widened to int64_t in these comparisons, so -1 stays below
        // it.
        if (startSize > 0 && startSize == size) {
            // Whole already: a stop came between the last byte and the rename.
            MoveFileExW(part.c_str(), packageFile.c_str(), MOVEFILE_REPLACE_EXISTING);
            Progress(package, size);
            return Processed(answer, name, described, deltaAllowed);
        }
        if (startSize > size) {
            DeleteLogged(part);
            startSize = -1;
        }
        if (startSize < 0) startSize = 0;

        DownloadStatusListener listener(
            package, [this](const std::shared_ptr<const PackageInfo>& p, unsigned bytes) { Progress(p, bytes); });
        // Progress starts from the bytes already on disk, so a continued download does not fall
        // back to zero.
        listener.byteCount = static_cast<uint32_t>(startSize);
        // A full package is unpacked as it arrives, bounded by its description.
        std::unique_ptr<UnpackingListener> unpacking;
        if (!name.IsDelta()) {
            OrvoCommon::Attempt<std::exception>(kCategory, L"read the package's description", [&] {
                // Inside this lambda the name means the msi's size from the .sign and hides the
                // InfoFile parameter. If the .sign cannot be read, unpacking stays null and the
                // transfer goes on with the plain listener.
                const uint32_t described =
                    UpdateServerLib::CSignFile(signPath, root_->GetSignVerifier()).GetDescription().size;
                unpacking.reset(new UnpackingListener(part, GetStagedMsiPath(target), described, &listener));
            });
        }
        AtlHttpClient::IDataRecvListener* const received =
            unpacking ? static_cast<AtlHttpClient::IDataRecvListener*>(unpacking.get()) : &listener;
        const uint32_t kind =
            name.IsDelta() ? UpdateServerLib::V3::PackageFileDelta : UpdateServerLib::V3::PackageFileMsiz;
        const PackageDownloadInfo info(name, kind);
        // A continued transfer is not announced as a new file.
        if (startSize == 0) signaller_->EmitFileDownloadStarted(WideToAnsi(UpdateServerLib::MakePackageFileName(info)));

        // The transfer is recorded however it ends; an interruption passes on after the record.
        // One that passes the described size is stopped and its partial file deleted.
        bool transferred = false;
        try {
            transferred = OrvoCommon::Attempt<std::exception>(kCategory, L"download a package file", [&] {
                BoundedDownload(part, PackageTransferLimit(size), received,
                                [&](const std::wstring& path, AtlHttpClient::IDataRecvListener* bound) {
                                    Connection().Download(info, path, stop, bound);
                                });
            });
        } catch (const boost::thread_interrupted&) {
            // An interruption would skip the record after the block, so it is written here before
            // passing on. Begin and end are positions in the file: continued at 400 and stopped at
            // 700, the record holds 400 and 700.
            RecordTraffic(answer, fullName, static_cast<uint32_t>(startSize), listener.byteCount);
            throw;
        }
        RecordTraffic(answer, fullName, static_cast<uint32_t>(startSize), listener.byteCount);
        if (!transferred) {
            // A stop leaves as an interruption here; only a real failure returns false. This
            // method leaves the partial file alone, so a later run can find it and count from its
            // size.
            PassStop();
            return false;
        }
        DiffLib::WrittenFile written;
        // Finished while the partial file still has the path that the unpacking listener was
        // given; the rename follows. Only a successful Finish passes its result on, otherwise
        // processing gets null.
        const bool unpacked = unpacking && unpacking->Finish(written);
        MoveFileExW(part.c_str(), packageFile.c_str(), MOVEFILE_REPLACE_EXISTING);
        return Processed(answer, name, described, deltaAllowed, unpacked ? &written : nullptr);
    }

    // Post-processes (unpacked: the package was unpacked as it arrived); a delta that cannot be
    // applied here is no fault of the server: its full package is described and downloaded in
    // its place.
    bool Processed(const prepare_packet_descr& answer, const PackageParsedName& name, const InfoFile& described,
                   bool deltaAllowed, const DiffLib::WrittenFile* unpacked = nullptr) {
        if (ProcessDownloadedPackage(answer, name, unpacked)) return true;
        // The flag limits the replacement to one round: the second DownloadPackage gets false, so
        // a full package that fails too ends here.
        if (!name.IsDelta() || !deltaAllowed) return false;
        OrvoLog::Log<2>(kCategory) << "The delta of (" << answer.pkg
                                   << ") can't be applied: the full package is taken.";
        const HANDLE stop = worker_.GetStopEvent();
        prepare_packet_descr full;
        if (!OrvoCommon::Attempt<std::exception>(kCategory, L"describe the full package", [&] {
                full = Connection().GetProtocol(DescribeFullOperation{stop, &described}, stop);
            })) {
            PassStop();
            return false;
        }
        // The new answer may not be ready yet; DownloadPackage waits for it with the question for
        // the full package.
        return DownloadPackage(full, described, false);
    }

    void RecordTraffic(const prepare_packet_descr& answer, const std::string& fullName, uint32_t begin, uint32_t end) {
        if (!OrvoCommon::Attempt<std::exception>(kCategory, L"append the traffic record", [&] {
                AppendDownloadRecord(GetDownloadsLogPath(), answer.pkg, fullName, begin, end);
            })) {
            // A lost record is only logged, since the traffic statistics must not fail a download.
            OrvoLog::Log<2>(kCategory) << "Can't save traffic counter's log.";
        }
    }

    bool ProcessDownloadedPackage(const prepare_packet_descr& answer, const PackageParsedName& name,
                                  const DiffLib::WrittenFile* unpacked) {
        // Cleared before the signal and the work, so that any failure from here on counts as one
        // of processing.
        beforeProcessing_ = false;
        signaller_->EmitPackageProcessingStarted(answer.pkg);
        return root_->GetPackageFilesStorage()->ProcessPackage(name, unpacked);
    }

    UpdateUtilContextInternal* root_;
    PackageDownloaderOptions options_;
    platform::ThreadChecker hostThread_;  // the constructing thread
    boost::signals2::scoped_connection stopped_;
    // Filled on the host's thread before the worker starts; the worker takes its own reference and
    // resets this one when it ends.
    std::shared_ptr<std::vector<prepare_packet_descr>> plan_;
    // True from Download until its description arrives, fails or is stopped; a question for sizes
    // does not set it.
    bool describing_ = false;
    unsigned epoch_ = 0;  // counts the stops, host's thread only
    SizesCallback sizesCallback_;
    std::unique_ptr<PackageDescriptor> describer_;
    Thread worker_;
    std::unique_ptr<PackageDownloaderSignaller> signaller_;
    // Written in DownloadPackage and ProcessDownloadedPackage, and read by Work after a failure.
    bool beforeProcessing_ = false;  // the worker's
};

PackageDownloader::PackageDownloader(UpdateUtilContextInternal* root, const PackageDownloaderOptions& options)
    : impl_(new PackageDownloaderImpl(root, options)) {}

// Defined here, where PackageDownloaderImpl is a complete type, so that its destructor can run.
PackageDownloader::~PackageDownloader() = default;

// These methods only forward; the rule that they are called on the constructing thread is checked
// in the implementation.
void PackageDownloader::Download(const std::vector<std::string>& packages) { impl_->Download(packages); }
bool PackageDownloader::IsRunning() { return impl_->IsRunning(); }
void PackageDownloader::Stop() { impl_->Stop(); }
void PackageDownloader::GetRealPackageSizes(const std::vector<std::string>& packages, SizesCallback callback) {
    impl_->GetRealPackageSizes(packages, std::move(callback));
}
IPackageDownloaderSignaller* PackageDownloader::GetSignaller() { return impl_->GetSignaller(); }

}  // namespace UpdateUtil
