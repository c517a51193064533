/*
 * Chooses the update server and keeps the descriptor that requests copy. A selection searches the
 * servers that are not excluded, makes the winner current and excludes those that failed; later
 * selections return at once until ResetCurrentServer marks the server stale. Renewed proxy
 * credentials replace the descriptor without a search.
 */
#include "server_access/servers/server_settings.h"

#include <set>
#include <utility>

#include "common/log.h"

namespace UpdateUtil {

namespace {

// The list without repeats, in first-seen order: a lookup lists a server once per failed probe,
// yet one lookup counts as one failure of the server.
std::vector<std::wstring> EachOnce(const std::vector<std::wstring>& urls) {
    std::vector<std::wstring> once;
    std::set<std::wstring> seen;
    for (const std::wstring& url : urls) {
        if (seen.insert(url).second) once.push_back(url);
    }
    return once;
}

}  // namespace

const wchar_t ServerSettings::kLogChannel[] = L"ServerSettings";

// This object and the table's function keep the bare host pointer, so the host must outlive both.
ServerSettings::ServerSettings(IServerAccessHost* host, const ServerSettingsOptions& options)
    : host_(host),
      search_(options.search),
      lookup_(options.lookup),
      pause_(options.pause),
      table_([host] { return host->GetConfiguredServers(); }, options.clock),
      keeper_(host) {}

ServerSettings::~ServerSettings() = default;

AtlHttpClient::up_server_descr ServerSettings::GetCurrentServer() {
    std::lock_guard<std::mutex> hold(server_mutex_);
    if (!current_) throw unicore::exception("no current server");
    return *current_;
}

void ServerSettings::ResetCurrentServer(bool exclude) {
    // The flag mutex is enough to read the current server, because each write to it happens under
    // this mutex. Without a current server only the flag is set.
    std::lock_guard<std::mutex> hold(flag_mutex_);
    reselect_ = true;
    if (exclude && current_) table_.Exclude(current_->server_url);
}

int ServerSettings::SelectServer(HANDLE stopEvent, int kind) {
    std::lock_guard<std::mutex> selecting(server_mutex_);
    {
        std::lock_guard<std::mutex> flags(flag_mutex_);
        if (current_ && !reselect_) return kind;
        // The flag is cleared before the search. A reset that arrives during the search sets it
        // again, and storing the winner does not clear it, so the next call searches anew.
        if (reselect_) {
            current_.reset();
            reselect_ = false;
        }
    }
    int found = kind;
    std::wstring why;
    std::shared_ptr<AtlHttpClient::up_server_descr> server = FindFastestServer(stopEvent, found, why);
    if (server) {
        std::lock_guard<std::mutex> flags(flag_mutex_);
        current_ = server;
        return found;
    }
    OrvoLog::Log<2>(kLogChannel) << L"Can't find server: " << why;
    // The server mutex is still held, so other selections wait out the pause too, while
    // ResetCurrentServer can proceed.
    pause_(kNoServerPauseMilliseconds, stopEvent);
    throw unicore::exception("Can't find server");
}

std::shared_ptr<AtlHttpClient::up_server_descr> ServerSettings::FindFastestServer(HANDLE stopEvent, int& kind,
                                                                                  std::wstring& why) {
    const std::vector<std::wstring> servers = table_.GetServers();
    if (servers.empty()) {
        // Tells two empty cases apart: nothing configured, or, say, 4 configured and all 4
        // excluded.
        const size_t configured = host_->GetConfiguredServers().size();
        why = configured == 0 ? L"no server is configured"
                              : L"every configured server (" + std::to_wstring(configured) + L") is excluded for now";
        return nullptr;
    }
    ServerSearchTrace trace;
    const UpdateServerLib::FastestServerResult result = Search(servers, stopEvent, trace);
    if (!result.url.empty()) {
        auto server = std::make_shared<AtlHttpClient::up_server_descr>(result.url, result.proxy);
        // Servers that failed are excluded even though another one won: failures a, a with winner
        // b exclude a once.
        table_.ExcludeAll(EachOnce(result.failedServers));
        kind = result.kind;
        return server;
    }
    // A stop that came between two lookups of the search counts as an interruption too.
    if (result.interrupted || IsStopRequested(stopEvent))
        throw InterruptedException("fastest server search interrupted");
    // Every server was tried with every connection alternative; with a refused authentication
    // the servers are not to blame.
    if (!result.authFailed) table_.ExcludeAll(EachOnce(servers));
    why = trace.Describe(servers, result);
    return nullptr;
}

UpdateServerLib::FastestServerResult ServerSettings::Search(const std::vector<std::wstring>& servers, HANDLE stopEvent,
                                                            ServerSearchTrace& trace) {
    // A supplied search leaves the trace empty, so the failure text then holds no proxies and no
    // probe causes.
    if (search_) return search_(servers, stopEvent);
    const FastestServerProbe::Lookup& given = lookup_;
    const FastestServerProbe::Lookup traced = [&trace, &given](const std::vector<std::wstring>& urls,
                                                               const AtlHttpClient::up_proxy_descr& proxy,
                                                               HANDLE stop) {
        trace.BeginLookup(proxy);
        // A supplied lookup runs its own probes: its proxies are traced, its probe failures are
        // not.
        if (given) return given(urls, proxy, stop);
        return UpdateServerLib::FindFastestServer(urls, proxy, stop, trace.TracingOptions());
    };
    return FastestServerProbe(&keeper_, host_, traced).Run(servers, stopEvent);
}

bool ServerSettings::RenewAuthData() {
    std::lock_guard<std::mutex> hold(server_mutex_);
    if (!keeper_.RenewAuthData()) return false;
    // The renewed credentials reach the next attempt only through a new descriptor.
    const AtlHttpClient::up_proxy_descr renewed = keeper_.CurrentProxyParams();
    // Taken only after the keeper has answered, so a reset need not wait for the renewal. The
    // reselect flag stays as it is: a stale server stays stale with new credentials.
    std::lock_guard<std::mutex> flags(flag_mutex_);
    if (current_) current_ = std::make_shared<AtlHttpClient::up_server_descr>(current_->server_url, renewed);
    return true;
}

// The current server and the reselect flag are untouched, so the freed servers count only from the
// next search on.
void ServerSettings::ClearExcludedServers() { table_.Clear(); }

}  // namespace UpdateUtil
