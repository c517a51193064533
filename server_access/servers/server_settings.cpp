#include "server_access/servers/server_settings.h"

#include <set>
#include <utility>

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
    std::lock_guard<std::mutex> hold(flag_mutex_);
    reselect_ = true;
    if (exclude && current_) table_.Exclude(current_->server_url);
}

int ServerSettings::SelectServer(HANDLE stopEvent, int kind) {
    std::lock_guard<std::mutex> selecting(server_mutex_);
    {
        std::lock_guard<std::mutex> flags(flag_mutex_);
        if (current_ && !reselect_) return kind;
        if (reselect_) {
            current_.reset();
            reselect_ = false;
        }
    }
    int found = kind;
    std::shared_ptr<AtlHttpClient::up_server_descr> server = FindFastestServer(stopEvent, found);
    if (server) {
        std::lock_guard<std::mutex> flags(flag_mutex_);
        current_ = server;
        return found;
    }
    pause_(kNoServerPauseMilliseconds, stopEvent);
    throw unicore::exception("Can't find server");
}

std::shared_ptr<AtlHttpClient::up_server_descr> ServerSettings::FindFastestServer(HANDLE stopEvent, int& kind) {
    const std::vector<std::wstring> servers = table_.GetServers();
    if (servers.empty()) return nullptr;
    const UpdateServerLib::FastestServerResult result = Search(servers, stopEvent);
    if (!result.url.empty()) {
        auto server = std::make_shared<AtlHttpClient::up_server_descr>(result.url, result.proxy);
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
    return nullptr;
}

UpdateServerLib::FastestServerResult ServerSettings::Search(const std::vector<std::wstring>& servers,
                                                            HANDLE stopEvent) {
    if (search_) return search_(servers, stopEvent);
    return FastestServerProbe(&keeper_, host_, lookup_).Run(servers, stopEvent);
}

bool ServerSettings::RenewAuthData() {
    std::lock_guard<std::mutex> hold(server_mutex_);
    if (!keeper_.RenewAuthData()) return false;
    // The renewed credentials reach the next attempt only through a new descriptor.
    const AtlHttpClient::up_proxy_descr renewed = keeper_.CurrentProxyParams();
    std::lock_guard<std::mutex> flags(flag_mutex_);
    if (current_) current_ = std::make_shared<AtlHttpClient::up_server_descr>(current_->server_url, renewed);
    return true;
}

void ServerSettings::ClearExcludedServers() { table_.Clear(); }

}  // namespace UpdateUtil
