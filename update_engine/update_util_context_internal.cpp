#include "update_engine/update_util_context_internal.h"

#include "common/fallback.h"
#include "platform/network/sockets.h"
#include "update_engine/catalog/info_sync.h"
#include "update_engine/catalog/server_sync.h"
#include "update_engine/settings/update_util_strings.h"
#include "update_engine/statistics_upload.h"

namespace UpdateUtil {

void UpdateUtilCallbacksWrapper::OnAuthFailed(const AtlHttpClient::up_server_descr& server,
                                              const std::wstring& text) const {
    auto callback = callbacks.authFailed;
    root->PostToMainThread([callback, server, text] { callback(server, text); });
}

void UpdateUtilCallbacksWrapper::OnConnectFailed(const AtlHttpClient::up_server_descr& server,
                                                 const std::wstring& text) const {
    auto callback = callbacks.connectFailed;
    root->PostToMainThread([callback, server, text] { callback(server, text); });
}

void UpdateUtilCallbacksWrapper::OnError(const std::string& text) const {
    auto callback = callbacks.error;
    root->PostToMainThread([callback, text] { callback(text); });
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
    : globalLocker(new UpdateGlobalLocker()),
      executor(new OrvoCommon::PostponedExec()),
      callbacksWrapper(this, callbacks),
      proxyRequest(proxyRequest) {
    verifier.reset(new SignUtility::CSignVerifier(SignUtility::ConfiguredPublicKeyText()));
    serverConnection.reset(new ServerConnection(this, options.server));
    syncServer.reset(new SyncServerConnection(*serverConnection, *verifier));
    fileStorage.reset(new PackageFilesStorage(this));
    SweepLeftoverStaging();
    catalog.reset(new PackagesCatalog(*this, options.catalog));
    downloader.reset(new PackageDownloader(this, options.downloader));
}

void UpdateUtilContextInternal::SweepLeftoverStaging() {
    // Under the update lock only: a synchronisation of another process may be using the folder.
    const auto lock = MakeScopedLock(*globalLocker, 0);
    if (!lock) return;
    OrvoCommon::Attempt<std::exception>(L"InfoSync", L"remove a leftover info staging folder",
                                        [] { RemoveLeftoverInfoSyncStaging(); });
}

UpdateUtilContextInternal::~UpdateUtilContextInternal() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread);
    if (started) Stop();
    downloader->Stop();
    StopExecutor();  // what the downloader posted runs before it goes
    downloader.reset();
    fileStorage.reset();
    catalog.reset();
    syncServer.reset();
    verifier.reset();
    serverConnection.reset();
}

void UpdateUtilContextInternal::Start() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread);
    if (started) return;
    std::unique_ptr<OrvoCommon::PostponedExec> fresh(new OrvoCommon::PostponedExec());
    {
        std::lock_guard<std::mutex> guard(executorLock);
        executor.swap(fresh);
    }
    fresh.reset();  // the old one runs what it still queues, here and now
    startedSignal();
    started = true;
}

void UpdateUtilContextInternal::Stop() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread);
    if (!started) return;
    stoppedSignal();
    StopExecutor();
    started = false;
}

void UpdateUtilContextInternal::StopExecutor() {
    OrvoCommon::PostponedExec* current;
    {
        std::lock_guard<std::mutex> guard(executorLock);
        current = executor.get();
    }
    // Only this thread replaces the executor; its Stop runs the queue without our lock held, so
    // the queued calls may post (their posts are dropped).
    current->Stop();
}

void UpdateUtilContextInternal::PostToMainThread(const std::function<void()>& f) {
    std::lock_guard<std::mutex> guard(executorLock);
    executor->Post(f);
}

boost::signals2::connection UpdateUtilContextInternal::ConnectStarted(const std::function<void()>& slot) {
    return startedSignal.connect(slot);
}

boost::signals2::connection UpdateUtilContextInternal::ConnectStopped(const std::function<void()>& slot) {
    return stoppedSignal.connect(slot);
}

void UpdateUtilContextInternal::ReportConnectError(const AtlHttpClient::up_server_descr& server,
                                                   const std::wstring& exceptionText) {
    UpdateUtil::ReportConnectError(*this, server, exceptionText);
}

void UpdateUtilContextInternal::ReportAuthError(const AtlHttpClient::up_server_descr& server,
                                                const std::wstring& exceptionText) {
    UpdateUtil::ReportAuthError(*this, server, exceptionText);
}

UpdateUtilContext::UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest)
    : root(new UpdateUtilContextInternal(callbacks, proxyRequest)) {}

UpdateUtilContext::UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest,
                                     const EngineOptions& options)
    : root(new UpdateUtilContextInternal(callbacks, proxyRequest, options)) {}

namespace {

EngineOptions WithReminderTiming(const ReminderTiming& timing) {
    EngineOptions options;
    options.catalog.reminderFirstWait = timing.firstWait;
    options.catalog.reminderPeriod = timing.period;
    return options;
}

}  // namespace

UpdateUtilContext::UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest,
                                     const ReminderTiming& timing)
    : root(new UpdateUtilContextInternal(callbacks, proxyRequest, WithReminderTiming(timing))) {}

UpdateUtilContext::~UpdateUtilContext() = default;

void UpdateUtilContext::Start() { root->Start(); }

void UpdateUtilContext::Stop() { root->Stop(); }

bool UpdateUtilContext::IsStarted() const { return root->IsStarted(); }

IPackagesInfoStorage* UpdateUtilContext::GetPackagesInfoStorage() { return root->GetPackagesInfoStorage(); }

IUpdateGlobalLocker* UpdateUtilContext::GetUpdateGlobalLocker() { return root->GetUpdateGlobalLockerPtr(); }

IPackageDownloader* UpdateUtilContext::GetPackageDownloader() { return root->GetPackageDownloader(); }

void UpdateUtilContext::ResetCurrentServer() { root->ResetCurrentServer(); }

}  // namespace UpdateUtil
