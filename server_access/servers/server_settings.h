#pragma once
// Which update server is in use: the current server descriptor, the exclusion table and the
// proxy keeper, and the selection that runs the fastest-server search over the configured
// servers that are not excluded.
//
// Two mutexes, always taken in this order: the server mutex, held through a whole selection
// (search and pause included), while the current server is read and while proxy credentials are
// renewed; then the flag mutex, which guards the reselect flag and the replacement of the
// current server. ResetCurrentServer takes only the flag mutex, so a request may mark the
// server stale while a selection runs. The current server is handed out as a copy; a
// descriptor is never changed, only replaced.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "platform/base/types.h"
#include "server_access/http/http_requester.h"
#include "server_access/proxy/proxy_keeper.h"
#include "server_access/proxy/server_access_host.h"
#include "server_access/servers/connection_alternatives.h"
#include "server_access/servers/fastest_server.h"
#include "server_access/servers/server_exclusion_table.h"
#include "server_access/servers/server_pause.h"
#include "server_access/servers/server_search_trace.h"

namespace UpdateUtil {

// The fastest-server search was ended by its stop event; no server request throws it.
class InterruptedException : public unicore::exception {
public:
    explicit InterruptedException(const std::string& message) : unicore::exception(message) {}
};

// Protocol kinds: 0 none, 1 version 2 ("/infolist" answered first), 2 version 3 ("/ping").
enum ProtocolKind { ProtocolNone = 0, ProtocolV2 = 1, ProtocolV3 = 2 };

// One search over the given (never empty) server list; the default runs the connection
// alternatives with the proxy keeper.
typedef std::function<UpdateServerLib::FastestServerResult(const std::vector<std::wstring>& servers, HANDLE stopEvent)>
    ServerSearch;

struct ServerSettingsOptions {
    ServerSearch search;                       // empty: the connection alternatives
    FastestServerProbe::Lookup lookup;         // their lookup (empty: FindFastestServer)
    PauseFunction pause = InterruptiblePause;  // the 3-second pause after a search without result
    ServerExclusionTable::Clock clock = ServerExclusionTable::SystemClock();
};

class ServerSettings {
public:
    static const unsigned kNoServerPauseMilliseconds = 3000;

    explicit ServerSettings(IServerAccessHost* host, const ServerSettingsOptions& options = ServerSettingsOptions());
    ~ServerSettings();
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;

    // A copy of the current server; unicore::exception "no current server" without one.
    AtlHttpClient::up_server_descr GetCurrentServer();
    // Marks the current server stale; with exclude, excludes its URL as well. The current
    // server stays readable until the next selection replaces it.
    void ResetCurrentServer(bool exclude);
    // With a valid current server: kind, unchanged, without any network request. Otherwise a
    // search; its winner becomes current and its kind is returned. No winner: InterruptedException
    // "fastest server search interrupted" when stopped, else an ERROR record "Can't find server:"
    // with the servers tried, their failures and the proxies, and after a 3-second pause
    // unicore::exception "Can't find server".
    int SelectServer(HANDLE stopEvent, int kind);
    // Asks the proxy keeper to renew the proxy credentials; when it did, the current server's
    // proxy parameters are rebuilt from them. True when renewed.
    bool RenewAuthData();
    void ClearExcludedServers();

    ServerExclusionTable& ExclusionTable() { return table_; }
    ProxyKeeper& Keeper() { return keeper_; }

    static const wchar_t kLogChannel[];  // "ServerSettings"

private:
    // No winner: none, with why set to what the search saw.
    std::shared_ptr<AtlHttpClient::up_server_descr> FindFastestServer(HANDLE stopEvent, int& kind, std::wstring& why);
    UpdateServerLib::FastestServerResult Search(const std::vector<std::wstring>& servers, HANDLE stopEvent,
                                                ServerSearchTrace& trace);

    IServerAccessHost* host_;
    ServerSearch search_;
    FastestServerProbe::Lookup lookup_;
    PauseFunction pause_;
    std::mutex flag_mutex_;
    std::mutex server_mutex_;
    bool reselect_ = false;
    ServerExclusionTable table_;
    ProxyKeeper keeper_;
    std::shared_ptr<const AtlHttpClient::up_server_descr> current_;
};

}  // namespace UpdateUtil
