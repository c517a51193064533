#pragma once
// The update engine as its host sees it: one facade object per start of work. It owns the
// engine root, which owns every engine service; the host connects to the catalog's signals,
// starts the engine and stops it. Every engine event and host callback is delivered on the
// thread that last started the engine (before the first Start: the constructing thread), in
// the order it was posted; after Stop nothing is delivered until the next Start.
// The first check for updates comes from the catalog's reminder (ReminderTiming), not from Start.
//
// Also here for the host: the catalog interface (packages_info_storage.h), the global update
// lock (update_global_locker.h), the package downloader (package_downloader.h), the update
// settings (registry_helper.h), the engine's texts (update_util_strings.h) and the update
// helpers with the names of the lock's objects (update_helpers.h).
#include <functional>
#include <memory>
#include <string>

#include "platform/base/types.h"
#include "server_access/http/http_requester.h"
#include "server_access/proxy/connection_options.h"
#include "server_access/proxy/server_access_host.h"  // ProxyRequestFunction
#include "update_engine/base/update_global_locker.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/catalog/packages_info_storage.h"
#include "update_engine/package_downloader.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/update_util_strings.h"

namespace UpdateUtil {

// The host's callbacks; each may be empty. They run on the host's thread, later than the report.
struct UpdateUtilCallbacks {
    typedef std::function<void(const AtlHttpClient::up_server_descr& server, const std::wstring& text)> ServerFailure;

    ServerFailure authFailed;
    ServerFailure connectFailed;
    std::function<void(const std::string& text)> error;
};

class UpdateUtilContextInternal;
struct EngineOptions;

// The auto-update reminder's timing in milliseconds, for a host that shortens it (tests, the
// demo); the defaults are the product's.
struct ReminderTiming {
    DWORD firstWait = 60000;
    DWORD period = 1200000;
};

class UpdateUtilContext {
public:
    // Builds the engine root on the calling thread (which must run a message loop); the
    // catalog's threads start at once. Throws what building a service throws, among them a
    // unicore::exception "Can't create update access mutex "Global\OrvoUpdateAccess": error
    // ..." (naming the object, the system's error and why its folder cannot be used) when an
    // object of the global update lock cannot be made: the engine never runs without them, and
    // the host's start fails then. Start, Stop and
    // the destructor run on this thread, the host's (checked in debug builds).
    UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest);
    UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest, const EngineOptions& options);
    UpdateUtilContext(UpdateUtilCallbacks callbacks, ProxyRequestFunction proxyRequest, const ReminderTiming& timing);
    ~UpdateUtilContext();
    UpdateUtilContext(const UpdateUtilContext&) = delete;
    UpdateUtilContext& operator=(const UpdateUtilContext&) = delete;

    // Only when stopped: a new executor on the calling thread (what the old one still queues
    // runs at once, before Start returns); the started signal.
    void Start();
    // Only when started: the stopped signal (a running synchronisation is cancelled), then
    // the executor stops (what it queues runs at once; later posts are dropped).
    void Stop();
    bool IsStarted() const;

    IPackagesInfoStorage* GetPackagesInfoStorage();
    IUpdateGlobalLocker* GetUpdateGlobalLocker();
    // Downloads packages in the background; its events reach this thread (package_downloader.h).
    IPackageDownloader* GetPackageDownloader();
    // The next request selects its server again, without excluding the current one.
    void ResetCurrentServer();

    UpdateUtilContextInternal& Internal() { return *root_; }

private:
    std::unique_ptr<UpdateUtilContextInternal> root_;
};

}  // namespace UpdateUtil
