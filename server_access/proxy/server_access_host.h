#pragma once
// What server access needs of the engine root that owns the server connection. Server access
// lies below the engine, so the engine root implements this interface and hands it to the
// server connection; tests use a fake that runs the host's thread themselves.
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "platform/base/types.h"
#include "server_access/http/http_requester.h"
#include "server_access/proxy/connection_options.h"

namespace UpdateUtil {

// The host's asynchronous proxy lookup: (server host text, scheme, callback). The host answers
// each call once, later and from its own thread; a null answer means "unknown".
typedef std::function<void(const std::wstring& host, const std::wstring& scheme,
                           const OrvoUtil::ConnectionOptions::Callback& callback)>
    ProxyRequestFunction;

// The proxy part of the previous update client's options (deciphered).
struct OldClientProxyOptions {
    boost::optional<std::wstring> proxy_address;
    boost::optional<DWORD> proxy_port;
    boost::optional<std::wstring> proxy_login;
    boost::optional<std::wstring> proxy_password;
};

class IServerAccessHost {
public:
    virtual ~IServerAccessHost() = default;

    // The configured update servers, in their order (the built-in list when the settings select
    // it). May throw; the failure reaches the server search.
    virtual std::vector<std::wstring> GetConfiguredServers() = 0;
    // The previous update client's proxy options; false when they cannot be read.
    virtual bool ReadOldClientProxy(OldClientProxyOptions& options) = 0;
    // The prompt shown when new proxy credentials are asked for.
    virtual std::wstring GetNeedAuthText() = 0;

    // Hand a failed request to the host: the server and the failure's text, which the engine
    // turns into its report text. Called on the request's thread; the host sees it later, on
    // its own thread.
    virtual void ReportConnectError(const AtlHttpClient::up_server_descr& server,
                                    const std::wstring& exceptionText) = 0;
    virtual void ReportAuthError(const AtlHttpClient::up_server_descr& server, const std::wstring& exceptionText) = 0;

    // Runs fn later on the host's thread; dropped while the engine is stopped.
    virtual void PostToMainThread(const std::function<void()>& fn) = 0;
    // A copy of the host's proxy lookup (may be empty: no proxy).
    virtual ProxyRequestFunction GetProxyRequestFunction() = 0;
};

}  // namespace UpdateUtil
