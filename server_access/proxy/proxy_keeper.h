#pragma once
// The engine's proxy: asks the host's proxy lookup for the proxy of a server, waits for the
// answer, keeps it and turns it into the proxy parameters every request carries; renews the
// proxy credentials by asking the host on its own thread; saves parameters that an automatic
// alternative found as the user's stored proxy settings.
//
// One question at a time: GetProxy waits until an earlier question of another thread is
// answered, then asks with a serial number of its own and waits for exactly that answer
// (answers to other questions, late ones included, are ignored). A null answer (the lookup's
// "unknown") means no proxy. Both waits are thread-interruption points. Answers that arrive
// after the keeper is gone are dropped.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "server_access/http/http_requester.h"
#include "server_access/proxy/connection_options.h"
#include "server_access/proxy/server_access_host.h"

namespace UpdateUtil {

// Renewals of the proxy credentials for one request or one search: a proxy that refuses the
// renewed credentials again ends it with the refusal instead of asking for ever.
const int kMaxAuthRenewals = 3;

class ProxyKeeper {
public:
    explicit ProxyKeeper(IServerAccessHost* host);
    ProxyKeeper(const ProxyKeeper&) = delete;
    ProxyKeeper& operator=(const ProxyKeeper&) = delete;

    // Asks the host with GetProxyRequestHost(serverUrl) and "HTTP" and blocks until the answer
    // to this question has arrived; a failure of the host's function propagates.
    AtlHttpClient::up_proxy_descr GetProxy(const std::wstring& serverUrl);
    // Asks the host to renew the credentials of the current answer (login and password only);
    // true when new credentials came back.
    bool RenewAuthData();
    // The parameters of the current answer, with the credentials stored now.
    AtlHttpClient::up_proxy_descr CurrentProxyParams();

    // Host and port from the options; kind 1 NTLM with the current logon, kind 2 the stored
    // login and password (without asking anyone); never the system-proxy flag. Null: no proxy.
    static AtlHttpClient::up_proxy_descr MakeProxyParams(const OrvoUtil::ConnectionOptions::ProxyOptionsPtr& options);
    // For "http://" in any letter case: the text up to the next "/" (host and port); else "".
    static std::wstring GetProxyRequestHost(const std::wstring& serverUrl);

    struct State;

private:
    IServerAccessHost* host_;
    std::shared_ptr<State> state_;
};

// One renewal: posts the question to the host's thread and waits for its answer.
class UpdateAuthInfo : public std::enable_shared_from_this<UpdateAuthInfo> {
public:
    explicit UpdateAuthInfo(IServerAccessHost* host) : host_(host) {}
    // False at once unless the options use login and password.
    bool Run(const OrvoUtil::ConnectionOptions::ProxyOptionsPtr& options);
    // On the host's thread: asks the options for credentials with the user asked.
    void OnProxyOptions(const OrvoUtil::ConnectionOptions::ProxyOptionsPtr& options);

private:
    IServerAccessHost* host_;
    boost::mutex mutex_;
    boost::condition_variable answered_cv_;
    bool answered_ = false;
    bool renewed_ = false;
};

// Stores the parameters as the user's proxy settings: mode 1 (system proxy) with the
// system-proxy flag, else 2; authentication 1 with NTLM, else 2 with authenticate, else 0; the
// allow-any-client flag of the settings stored now.
void SaveProxyParams(const AtlHttpClient::up_proxy_descr& params);

}  // namespace UpdateUtil
