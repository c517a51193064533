#pragma once
// What one server search saw, for the record of a search that found no server: the proxy
// parameters of each lookup in turn and, per server, the failure of each of its probes (the
// last one of each). The probes report from their own threads.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server_access/http/http_requester.h"
#include "server_access/servers/fastest_server.h"

namespace UpdateUtil {

class ServerSearchTrace {
public:
    // Servers named in the text; the rest are counted.
    static constexpr size_t kServersShown = 5;

    // A lookup begins with these parameters.
    void BeginLookup(const AtlHttpClient::up_proxy_descr& proxy);
    // The lookup's options with the default probes ("/infolist", "/ping"), each reporting its
    // failure here.
    UpdateServerLib::FastestServerOptions TracingOptions();
    // Each server of the search (the first kServersShown) with its probes' failures, "not probed"
    // for one that no traced probe reached, the answers of 500 to 599 the result lists where no
    // probe was traced, and the proxies of the lookups: "http://a/ (ошибка связи), http://b/
    // (/infolist: ...; /ping: ...) and 3 more servers; through no proxy, then proxy p:3128".
    std::wstring Describe(const std::vector<std::wstring>& servers,
                          const UpdateServerLib::FastestServerResult& result) const;

private:
    void ProbeFailed(const std::wstring& url, const wchar_t* probe, const std::wstring& cause);
    void Traced(const std::wstring& url, const wchar_t* probe, const std::function<void()>& run);

    mutable std::mutex lock_;
    bool probes_traced_ = false;
    std::vector<AtlHttpClient::up_proxy_descr> lookups_;
    // Per server URL: probe path -> its last failure.
    std::map<std::wstring, std::map<std::wstring, std::wstring>> failures_;
};

}  // namespace UpdateUtil
