/*
 * Gathers what a search meets and turns it into one line of text. The options it hands out wrap
 * both default probes: an exception from a probe is stored as text under server URL and probe
 * path, then goes on to the lookup. Describe joins these failures with the search result and the
 * proxies noted per lookup. The wrapped probes point back to the trace, so it must outlive each
 * lookup that uses them.
 */
#include "server_access/servers/server_search_trace.h"

#include <algorithm>
#include <exception>

#include "server_access/http/http_url.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/protocol/protocol_v3.h"
#include "server_access/servers/request_failure_text.h"

namespace UpdateUtil {

namespace {

const wchar_t kInfoListProbe[] = L"/infolist";
const wchar_t kPingProbe[] = L"/ping";

// Compares only what would be printed, so two proxies with the same text count as one.
bool SameProxy(const AtlHttpClient::up_proxy_descr& a, const AtlHttpClient::up_proxy_descr& b) {
    return ProxyText(a) == ProxyText(b);
}

}  // namespace

void ServerSearchTrace::BeginLookup(const AtlHttpClient::up_proxy_descr& proxy) {
    std::lock_guard<std::mutex> hold(lock_);
    lookups_.push_back(proxy);
}

UpdateServerLib::FastestServerOptions ServerSearchTrace::TracingOptions() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        probes_traced_ = true;
    }
    UpdateServerLib::FastestServerOptions options;
    options.infoListProbe = UpdateServerLib::FastestServerLookup::Probe(
        [this](const std::wstring& url, const UpdateServerLib::ProxyParams& proxy,
               const UpdateServerLib::Curl::StopPredicate& stop) {
            Traced(url, kInfoListProbe, [&] { UpdateServerLib::Curl::GetInfoList(url, proxy, stop); });
        });
    options.pingProbe = UpdateServerLib::FastestServerLookup::Probe(
        [this](const std::wstring& url, const UpdateServerLib::ProxyParams& proxy,
               const UpdateServerLib::Curl::StopPredicate& stop) {
            Traced(url, kPingProbe, [&] { UpdateServerLib::Curl::Ping(url, proxy, stop); });
        });
    return options;
}

void ServerSearchTrace::Traced(const std::wstring& url, const wchar_t* probe, const std::function<void()>& run) {
    try {
        run();
    } catch (...) {
        // The text is made before ProbeFailed takes the lock, and the bare throw passes the
        // original exception on, so tracing does not change what the lookup sees.
        ProbeFailed(url, probe, FailureCause(std::current_exception()));
        throw;
    }
}

void ServerSearchTrace::ProbeFailed(const std::wstring& url, const wchar_t* probe, const std::wstring& cause) {
    std::lock_guard<std::mutex> hold(lock_);
    failures_[url][probe] = cause;
}

std::wstring ServerSearchTrace::Describe(const std::vector<std::wstring>& servers,
                                         const UpdateServerLib::FastestServerResult& result) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::wstring text;
    const size_t shown = std::min(servers.size(), kServersShown);
    for (size_t i = 0; i < shown; ++i) {
        const std::wstring& url = servers[i];
        text += (i == 0 ? L"" : L", ") + UpdATLEx::MaskUserInfo(url);
        // The probes record the address unmasked, so the raw one is looked up; the masked form is
        // for the text only.
        const auto found = failures_.find(url);
        if (found != failures_.end()) {
            const std::map<std::wstring, std::wstring>& probes = found->second;
            // An entry is created together with its first cause, so it is not empty, and with two
            // probe paths at most, first and last are all there is. Two equal causes print once,
            // without the paths.
            const bool alike = probes.size() == 1 || probes.begin()->second == probes.rbegin()->second;
            std::wstring causes;
            if (alike) {
                causes = probes.begin()->second;
            } else {
                for (const wchar_t* probe : {kInfoListProbe, kPingProbe}) {
                    const auto cause = probes.find(probe);
                    if (cause == probes.end()) continue;
                    causes += (causes.empty() ? L"" : L"; ") + std::wstring(probe) + L": " + cause->second;
                }
            }
            text += L" (" + causes + L")";
        } else if (std::find(result.failedServers.begin(), result.failedServers.end(), url) !=
                   result.failedServers.end()) {
            text += L" (an answer of 500 to 599)";
        } else if (probes_traced_) {
            // Said only when the default probes were wrapped; with a caller's own lookup a missing
            // record proves nothing.
            text += L" (not probed)";
        }
    }
    if (servers.size() > shown) text += L" and " + std::to_wstring(servers.size() - shown) + L" more servers";
    if (result.authFailed) text += L"; authentication refused";
    for (size_t i = 0; i < lookups_.size(); ++i) {
        // Drops only neighbouring repeats: lookups through A, A, B, A read as through A, then B,
        // then A.
        if (i > 0 && SameProxy(lookups_[i], lookups_[i - 1])) continue;
        text += (i == 0 ? L"; through " : L", then ") + ProxyText(lookups_[i]);
    }
    return text;
}

}  // namespace UpdateUtil
