#pragma once
// The proxy parameters one server search tries, one fastest-server lookup each, until a server
// answers, the search is stopped or no alternative is left. The first set is the host's answer
// for the first server (proxy keeper). Then, with stored connection settings, only a lookup
// with renewed credentials after a refused authentication (never with NTLM); without them the
// automatic sequence: the system proxy, then the previous update client's proxy, each without
// authentication, with NTLM and with the previous client's login and password, the later modes
// only after a refused authentication (at most kMaxAuthRenewals renewals). An automatic alternative that leads to a server is saved
// as the stored proxy settings, so later searches use it directly.
//
// The system proxy is resolved the way the system resolves it for the server (enable flag,
// per-protocol list, exceptions); its parameters carry the resolved host and port with the
// system-proxy flag, and requests use that same proxy. The previous client's login and password
// go only to that client's own proxy (same host and port), never to another one.
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include "platform/base/types.h"
#include "server_access/http/http_requester.h"
#include "server_access/proxy/proxy_keeper.h"
#include "server_access/proxy/server_access_host.h"
#include "server_access/servers/fastest_server.h"

namespace UpdateUtil {

typedef boost::optional<AtlHttpClient::up_proxy_descr> ProxyParamsChoice;

// What the modes do to a set of parameters (host, port and the system-proxy flag stay).
struct NoProxyAuth {
    bool Apply(AtlHttpClient::up_proxy_descr& params) const;
};
struct NtlmProxyAuth {
    bool Apply(AtlHttpClient::up_proxy_descr& params) const;
};
struct CredentialsProxyAuth {
    // Fills login and password for the proxy of params; false when it has none for that proxy.
    typedef std::function<bool(const AtlHttpClient::up_proxy_descr& params, std::wstring& login,
                               std::wstring& password)>
        Credentials;
    Credentials credentials;
    // False (params unchanged) when the credentials function has none for this proxy.
    bool Apply(AtlHttpClient::up_proxy_descr& params) const;
};

class ProxyAuthModes {
public:
    explicit ProxyAuthModes(const CredentialsProxyAuth::Credentials& credentials);
    // Applies the next mode that applies to params; false when none is left.
    bool ApplyNext(AtlHttpClient::up_proxy_descr& params);
    bool IsExhausted() const { return position_ >= modes_.size(); }
    void Reset() { position_ = 0; }

private:
    std::vector<boost::variant<NoProxyAuth, NtlmProxyAuth, CredentialsProxyAuth>> modes_;
    size_t position_ = 0;
};

// The system proxy for the server URL (resolved once; "unknown" is asked again next time).
class SystemProxySource {
public:
    explicit SystemProxySource(const std::wstring& serverUrl) : server_url_(serverUrl) {}
    bool Resolve();
    bool GetProxy(AtlHttpClient::up_proxy_descr& params);

private:
    std::wstring server_url_;
    bool resolved_ = false;
    AtlHttpClient::up_proxy_descr params_;
};

// The previous update client's proxy (read once; unreadable options are asked again).
class OldClientAuth {
public:
    explicit OldClientAuth(IServerAccessHost* host) : host_(host) {}
    bool Resolve();
    bool GetProxy(AtlHttpClient::up_proxy_descr& params);
    // The credentials function of the third mode: the previous client's login and password,
    // only for its own proxy (host compared without letter case, and port).
    bool operator()(const AtlHttpClient::up_proxy_descr& params, std::wstring& login, std::wstring& password);

private:
    IServerAccessHost* host_;
    bool resolved_ = false;
    AtlHttpClient::up_proxy_descr params_;
};

class StoredSettingsAlternative {
public:
    StoredSettingsAlternative(ProxyKeeper* keeper, const std::wstring& serverUrl, bool ntlm)
        : keeper_(keeper), server_url_(serverUrl), ntlm_(ntlm) {}
    ProxyParamsChoice Next(bool authFailed);

private:
    ProxyKeeper* keeper_;
    std::wstring server_url_;
    bool ntlm_;
    int renewals_ = 0;
};

class AutomaticAlternatives {
public:
    AutomaticAlternatives(IServerAccessHost* host, const std::wstring& serverUrl);
    ProxyParamsChoice Next(bool authFailed);

private:
    std::vector<boost::variant<SystemProxySource, OldClientAuth>> sources_;
    size_t position_ = 0;
    ProxyAuthModes modes_;
    bool fresh_ = true;
};

class ConnectionAlternatives {
public:
    ConnectionAlternatives(ProxyKeeper* keeper, IServerAccessHost* host, const std::wstring& serverUrl, bool ntlm);
    // The parameters of the next lookup, none when no alternative is left.
    ProxyParamsChoice Next(bool authFailed);
    // Saves the parameters an automatic alternative handed out last (nothing after the first
    // lookup, nothing with stored settings).
    void Commit();

private:
    boost::variant<StoredSettingsAlternative, AutomaticAlternatives> alternative_;
    ProxyParamsChoice current_;
};

class FastestServerProbe {
public:
    // One lookup over the servers with one set of parameters (default: FindFastestServer).
    typedef std::function<UpdateServerLib::FastestServerResult(
        const std::vector<std::wstring>& servers, const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent)>
        Lookup;

    FastestServerProbe(ProxyKeeper* keeper, IServerAccessHost* host, Lookup lookup = Lookup());
    // The servers are never empty.
    UpdateServerLib::FastestServerResult Run(const std::vector<std::wstring>& servers, HANDLE stopEvent);

private:
    ProxyKeeper* keeper_;
    IServerAccessHost* host_;
    Lookup lookup_;
};

}  // namespace UpdateUtil
