#pragma once
// The engine root behind the facade: owns the global update lock, WinSock for its lifetime, the
// postponed-call executor that carries every engine event to the host's thread, the host's
// callbacks and proxy lookup, the server connection, the signature verifier, the catalog, the package file storage and the
// package downloader.
// Construction, Start, Stop and destruction run on the host's thread (checked in debug builds);
// PostToMainThread and the callbacks wrapper from any thread. The executor is replaced under a lock, so a post never
// reaches an executor that Start has replaced.
#include <functional>
#include <memory>
#include <mutex>

#include <boost/signals2/signal.hpp>

#include "common/postponed_exec.h"
#include "common/sign_verifier.h"
#include "platform/base/dcheck.h"
#include "server_access/servers/server_connection.h"
#include "update_engine/base/update_global_locker.h"
#include "update_engine/catalog/catalog_context.h"
#include "update_engine/catalog/catalog_threads.h"
#include "update_engine/catalog/info_files.h"
#include "update_engine/catalog/packages_catalog.h"
#include "update_engine/catalog/sync_server_connection.h"
#include "update_engine/download/package_context.h"
#include "update_engine/download/package_files_storage.h"
#include "update_engine/engine.h"
#include "update_engine/engine_server_access_host.h"
#include "update_engine/package_downloader.h"

namespace UpdateUtil {

// What tests and benchmarks change of the engine; the defaults are the product's (the server
// connection uploads the statistics of the repository's folders).
struct EngineOptions {
    EngineOptions();

    CatalogTiming catalog;
    ServerConnectionOptions server;
    PackageDownloaderOptions downloader;
};

// Posts each host callback through the root, with copies of its arguments; an empty callback
// posts nothing.
class UpdateUtilCallbacksWrapper {
public:
    UpdateUtilCallbacksWrapper(UpdateUtilContextInternal* root, const UpdateUtilCallbacks& callbacks)
        : root_(root), callbacks_(callbacks) {}

    void OnAuthFailed(const AtlHttpClient::up_server_descr& server, const std::wstring& text) const;
    void OnConnectFailed(const AtlHttpClient::up_server_descr& server, const std::wstring& text) const;
    void OnError(const std::string& text) const;

private:
    UpdateUtilContextInternal* root_;
    UpdateUtilCallbacks callbacks_;
};

// Initialises WinSock 2.0 for its lifetime.
class WinsockHolder {
public:
    WinsockHolder();
    ~WinsockHolder();
    WinsockHolder(const WinsockHolder&) = delete;
    WinsockHolder& operator=(const WinsockHolder&) = delete;
};

class UpdateUtilContextInternal : public ICatalogContext, public IPackageContext, public EngineServerAccessHost {
public:
    UpdateUtilContextInternal(const UpdateUtilCallbacks& callbacks, const ProxyRequestFunction& proxyRequest,
                              const EngineOptions& options = EngineOptions());
    ~UpdateUtilContextInternal() override;
    UpdateUtilContextInternal(const UpdateUtilContextInternal&) = delete;
    UpdateUtilContextInternal& operator=(const UpdateUtilContextInternal&) = delete;

    void Start();
    void Stop();
    bool IsStarted() const { return started_; }

    IPackagesInfoStorage* GetPackagesInfoStorage() override { return catalog_.get(); }
    PackageFilesStorage* GetPackageFilesStorage() { return fileStorage_.get(); }
    PackageDownloader* GetPackageDownloader() { return downloader_.get(); }
    IUpdateGlobalLocker* GetUpdateGlobalLockerPtr() { return globalLocker_.get(); }
    const UpdateUtilCallbacksWrapper& GetCallbacks() const { return callbacksWrapper_; }
    ServerConnection* GetServerConnection() override { return serverConnection_.get(); }
    void ResetCurrentServer() { serverConnection_->ResetCurrentServer(); }

    boost::signals2::connection ConnectStarted(const std::function<void()>& slot);

    // ICatalogContext
    const SignUtility::CSignVerifier& GetSignVerifier() override { return *verifier_; }
    IUpdateGlobalLocker& GetUpdateGlobalLocker() override { return *globalLocker_; }
    ISyncServer& GetSyncServer() override { return *syncServer_; }
    void PostToMainThread(const std::function<void()>& f) override;
    boost::signals2::connection ConnectStopped(const std::function<void()>& slot) override;
    InfoFilesCache* GetInfoFilesCache() override { return &infoFilesCache_; }

    // IServerAccessHost, beside what EngineServerAccessHost answers
    ProxyRequestFunction GetProxyRequestFunction() override { return proxyRequest_; }
    void ReportConnectError(const AtlHttpClient::up_server_descr& server, const std::wstring& exceptionText) override;
    void ReportAuthError(const AtlHttpClient::up_server_descr& server, const std::wstring& exceptionText) override;

private:
    void StopExecutor();
    // Removes the info staging folder a killed synchronisation left behind.
    void SweepLeftoverStaging();

    platform::ThreadChecker hostThread_;  // the constructing thread
    boost::signals2::signal<void()> startedSignal_;
    boost::signals2::signal<void()> stoppedSignal_;
    bool started_ = false;
    std::unique_ptr<UpdateGlobalLocker> globalLocker_;
    WinsockHolder winsock_;
    std::mutex executorLock_;
    std::unique_ptr<OrvoCommon::PostponedExec> executor_;  // under executorLock_
    UpdateUtilCallbacksWrapper callbacksWrapper_;
    ProxyRequestFunction proxyRequest_;
    std::unique_ptr<ServerConnection> serverConnection_;
    std::unique_ptr<SignUtility::CSignVerifier> verifier_;
    InfoFilesCache infoFilesCache_;  // outlives the catalog and its synchronisations
    std::unique_ptr<SyncServerConnection> syncServer_;
    std::unique_ptr<PackageFilesStorage> fileStorage_;
    std::unique_ptr<PackagesCatalog> catalog_;
    std::unique_ptr<PackageDownloader> downloader_;
};

}  // namespace UpdateUtil
