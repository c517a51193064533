/*
 * Builds the engine's parts, ties them to the host's thread and takes them down again. Reports
 * from the parts go through the callbacks wrapper, which queues the host's callback on an executor
 * instead of calling it directly. Start puts a fresh executor in place and Stop runs the queue of
 * the current one, so the engine can be started again after a stop. Start, Stop and destruction
 * belong to the host thread, while executorLock_ guards the executor pointer against posts from
 * elsewhere. UpdateUtilContext is the outer shell and forwards to the root it creates.
 */
#include "update_engine/update_util_context_internal.h"

#include "common/fallback.h"
#include "platform/network/sockets.h"
#include "update_engine/catalog/info_sync.h"
#include "update_engine/catalog/server_sync.h"
#include "update_engine/settings/update_util_strings.h"
#include "update_engine/statistics_upload.h"

namespace UpdateUtil {

// An empty callback posts nothing: the host asked for no report.
void UpdateUtilCallbacksWrapper::OnAuthFailed(const AtlHttpClient::up_server_descr& server,
                                              const std::wstring& text) const {
    // The callback, server and text are copied into the queued call, since the references may be
    // gone by the time it runs. The two methods below do the same.
    auto callback = callbacks_.authFailed;
    if (callback) root_->PostToMainThread([callback, server, text] { callback(server, text); });
}

void UpdateUtilCallbacksWrapper::OnConnectFailed(const AtlHttpClient::up_server_descr& server,
                                                 const std::wstring& text) const {
    auto callback = callbacks_.connectFailed;
    if (callback) root_->PostToMainThread([callback, server, text] { callback(server, text); });
}

void UpdateUtilCallbacksWrapper::OnError(const std::string& text) const {
    auto callback = callbacks_.error;
    if (callback) root_->PostToMainThread([callback, text] { callback(text); });
}

EngineOptions::EngineOptions() { server.statUpload = MakeStatisticsUpload(); }

WinsockHolder::WinsockHolder() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);
}

WinsockHolder::~WinsockHolder() { WSACleanup(); }

UpdateUtilContextInternal::UpdateUtilContextInternal(const UpdateUtilCallbacks& callbacks,
                                                     const ProxyRequestFunction& proxyRequest,
                                                     const EngineOptions& options)
    : globalLocker_(new UpdateGlobalLocker()),
      executor_(new OrvoCommon::PostponedExec()),
      callbacksWrapper_(this, callbacks),
      proxyRequest_(proxyRequest) {
    verifier_.reset(new SignUtility::CSignVerifier(SignUtility::ConfiguredPublicKeyText()));
    serverConnection_.reset(new ServerConnection(this, options.server));
    // Built from the connection and the verifier, so both must exist before it and are released
    // after it in the destructor.
    syncServer_.reset(new SyncServerConnection(*serverConnection_, *verifier_));
    fileStorage_.reset(new PackageFilesStorage(this));
    SweepLeftoverStaging();
    catalog_.reset(new PackagesCatalog(*this, options.catalog));
    downloader_.reset(new PackageDownloader(this, options.downloader));
}

void UpdateUtilContextInternal::SweepLeftoverStaging() {
    // Under the update lock only: a synchronisation of another process may be using the folder.
    OrvoCommon::Attempt<std::exception>(L"InfoSync", L"remove a leftover info staging folder", [this] {
        // The lock is held until the end of the lambda and so covers the removal. When it is not
        // obtained, the folder is left alone.
        const auto lock = MakeScopedLock(*globalLocker_, 0);
        if (lock) RemoveLeftoverInfoSyncStaging();
    });
}

// The downloader is stopped first so that its last posts are in the queue, which then runs while
// all parts are still alive. The parts go afterwards, users before what they use. After a running
// engine's Stop, StopExecutor is called a second time on the same executor, which therefore has to
// accept a repeated Stop.
UpdateUtilContextInternal::~UpdateUtilContextInternal() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
    if (started_) Stop();
    downloader_->Stop();
    StopExecutor();  // what the downloader posted runs before it goes
    downloader_.reset();
    fileStorage_.reset();
    catalog_.reset();
    syncServer_.reset();
    verifier_.reset();
    serverConnection_.reset();
}

void UpdateUtilContextInternal::Start() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
    if (started_) return;
    // The executor used before may already have been stopped and would drop posts. Only the swap
    // happens under the lock; the old one is destroyed outside it, as the calls it still runs may
    // post and would otherwise block on executorLock_.
    std::unique_ptr<OrvoCommon::PostponedExec> fresh(new OrvoCommon::PostponedExec());
    {
        std::lock_guard<std::mutex> guard(executorLock_);
        executor_.swap(fresh);
    }
    fresh.reset();  // the old one runs what it still queues, here and now
    // Sent after the swap, so slots can already post to the new executor. started_ is still false
    // while they run.
    startedSignal_();
    started_ = true;
}

void UpdateUtilContextInternal::Stop() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
    if (!started_) return;
    // The slots run before the executor stops, so what they post is still carried out by
    // StopExecutor.
    stoppedSignal_();
    StopExecutor();
    started_ = false;
}

void UpdateUtilContextInternal::StopExecutor() {
    OrvoCommon::PostponedExec* current;
    {
        std::lock_guard<std::mutex> guard(executorLock_);
        current = executor_.get();
    }
    // Only this thread replaces the executor; its Stop runs the queue without our lock held, so
    // the queued calls may post (their posts are dropped).
    current->Stop();
}

void UpdateUtilContextInternal::PostToMainThread(const std::function<void()>& f) {
    // Held across the Post as well, otherwise Start could swap out and destroy the executor
    // between reading the pointer and using it.
    std::lock_guard<std::mutex> guard(executorLock_);
    executor_->Post(f);
}

boost::signals2::connection UpdateUtilContextInternal::ConnectStarted(const std::function<void()>& slot) {
    // Dropping the returned connection does not disconnect the slot; the caller has to disconnect
    // it before anything the slot uses goes away.
    return startedSignal_.connect(slot);
}

boost::signals2::connection UpdateUtilContextInternal::ConnectStopped(const std::function<void()>& slot) {
    return stoppedSignal_.connect(slot);
}

void UpdateUtilContextInternal::ReportConnectError(const AtlHttpClient::up_server_descr& server,
                                                   const std::wstring& exceptionText) {
    // The qualified name is needed: a plain ReportConnectError would find this member and hide the
    // namespace function.
    UpdateUtil::ReportConnectError(*this, server, exceptionText);
}

void UpdateUtilContextInternal::ReportAuthError(const AtlHttpClient::up_server_descr& server,
                                                const std::wstring& exceptionText) {
    UpdateUtil::ReportAuthError(*this, server, exceptionText);
}

UpdateUtilContext::UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest)
    : root_(new UpdateUtilContextInternal(callbacks, proxyRequest)) {}

UpdateUtilContext::UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest,
                                     const EngineOptions& options)
    : root_(new UpdateUtilContextInternal(callbacks, proxyRequest, options)) {}

namespace {

// Starts from the default options, so the statistics upload set by the EngineOptions constructor
// is kept and only the two reminder times change.
EngineOptions WithReminderTiming(const ReminderTiming& timing) {
    EngineOptions options;
    options.catalog.reminderFirstWait = timing.firstWait;
    options.catalog.reminderPeriod = timing.period;
    return options;
}

}  // namespace

UpdateUtilContext::UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest,
                                     const ReminderTiming& timing)
    : root_(new UpdateUtilContextInternal(callbacks, proxyRequest, WithReminderTiming(timing))) {}

// Defaulted here, where the type behind root_ is complete.
UpdateUtilContext::~UpdateUtilContext() = default;

// The root's rules apply to the host unchanged: Start and Stop come from the host thread, and
// repeating either one has no effect.
void UpdateUtilContext::Start() { root_->Start(); }

void UpdateUtilContext::Stop() { root_->Stop(); }

bool UpdateUtilContext::IsStarted() const { return root_->IsStarted(); }

IPackagesInfoStorage* UpdateUtilContext::GetPackagesInfoStorage() { return root_->GetPackagesInfoStorage(); }

IUpdateGlobalLocker* UpdateUtilContext::GetUpdateGlobalLocker() { return root_->GetUpdateGlobalLockerPtr(); }

IPackageDownloader* UpdateUtilContext::GetPackageDownloader() { return root_->GetPackageDownloader(); }

void UpdateUtilContext::ResetCurrentServer() { root_->ResetCurrentServer(); }

}  // namespace UpdateUtil
