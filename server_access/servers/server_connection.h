#pragma once
// The engine's one place that knows which update server is in use and which protocol it speaks:
// the server settings (selection, exclusion, proxy keeper), the request executor over them and
// the request set of the current server's protocol version. GetProtocol selects a server when
// none is chosen or the choice is stale, switches the request set to the winner's kind and
// applies the operation to the set.
//
// The request set is replaced under a lock and handed to each operation as a copy, so an
// operation of one thread never sees the set that another thread's selection replaces. A
// selection and the switch of the request set run under one lock, so the set always follows the
// kind of the current server, also when two threads select at once.
#include <memory>
#include <mutex>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include "common/exceptions.h"
#include "platform/base/types.h"
#include "server_access/proxy/server_access_host.h"
#include "server_access/servers/server_request_policy.h"
#include "server_access/servers/server_request_sets.h"
#include "server_access/servers/server_settings.h"

namespace UpdateUtil {

struct ServerConnectionOptions {
    ServerSettingsOptions settings;
    PauseFunction requestPause = InterruptiblePause;  // the Repeater's pauses
    StatUploadFunction statUpload;                    // empty: the upload does nothing
};

class ServerConnection {
public:
    // The first alternative is the version-2 set, the second the version-3 set.
    typedef boost::variant<ServerConnectionV2, ServerConnectionV3> Protocol;

    explicit ServerConnection(IServerAccessHost* host,
                              const ServerConnectionOptions& options = ServerConnectionOptions());
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // 0 without a request set, 1 version 2, 2 version 3.
    int GetProtocolKind();
    // Makes the set of kind 1 or 2 current unless it already is; other kinds change nothing.
    void SetProtocol(int kind);

    // Selects the server when needed (failures of the selection propagate), then applies the
    // operation (a visitor of both sets) to the request set; unicore::exception
    // "Протокол не инициализирован" when there is none.
    template <class Operation>
    decltype(auto) GetProtocol(Operation&& operation, HANDLE stopEvent) {
        Protocol protocol = SelectProtocol(stopEvent);
        return boost::apply_visitor(operation, protocol);
    }

    // The package file through whichever protocol the server speaks.
    void Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                  HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener);
    void UploadStat(HANDLE stopEvent);

    // Excludes the current server and marks it stale (the downloader's failures).
    void ExcludeCurrentServer();
    // Marks the current server stale without excluding it.
    void ResetCurrentServer();
    void ClearExcludedServers();

    ServerSettings& Settings() { return settings_; }
    ServerRequestExecutor& Executor() { return executor_; }

private:
    Protocol SelectProtocol(HANDLE stopEvent);
    int KindLocked() const;

    IServerAccessHost* host_;
    StatUploadFunction stat_upload_;
    std::mutex select_lock_;  // a selection and the request set made from its kind, taken first
    std::mutex protocol_lock_;
    boost::optional<Protocol> protocol_;
    ServerSettings settings_;
    ServerRequestExecutor executor_;
};

}  // namespace UpdateUtil
