/*
 * Answers proxy requests by turning the stored mode into a callback queued on the host's executor.
 * RequestProxyOptions builds a dispatcher, then either reports straight from the settings or
 * starts a detached thread that looks up the system proxy. The dispatcher packs each answer into a
 * reporter, which later creates the ProxyOptions and runs the callback. Credentials do not travel
 * with the answer; GetAuthData reads them when asked. One shared StopFlag links the service, its
 * copies, the dispatchers and the reporters.
 */
#include "server_access/proxy/connection_options.h"

#include <atomic>
#include <thread>

#include "common/fallback.h"
#include "server_access/proxy/proxy_settings.h"
#include "server_access/proxy/system_proxy.h"

namespace OrvoUtil {

// Atomic because Stop and a lookup thread may touch it at the same time. It is held through
// shared_ptr, so a late thread or reporter can still read it after the service is gone. Nothing
// sets it back to false.
struct ConnectionOptions::StopFlag {
    std::atomic<bool> stopped{false};
};

// The reporters run on the host's thread; each drops its answer once the service was stopped.
struct ConnectionOptions::ProxyOptionsRequestResultDispatcher::ReporterNoProxy {
    const ConnectionOptions* owner;
    Callback callback;
    std::shared_ptr<IExtContext> context;
    std::shared_ptr<IClientIdentity> client;
    std::shared_ptr<const StopFlag> stop;

    void operator()() const {
        // Post tested the flag when queueing; this second test catches a Stop that came while the
        // reporter was waiting.
        if (stop->stopped) return;
        callback(std::make_shared<ProxyOptions>(false, std::wstring(), 80, 0, context, client, owner));
    }
};

struct ConnectionOptions::ProxyOptionsRequestResultDispatcher::ReporterUseProxy {
    const ConnectionOptions* owner;
    Callback callback;
    std::shared_ptr<IExtContext> context;
    std::shared_ptr<IClientIdentity> client;
    std::wstring host;
    uint32_t port;
    // Comes from the stored settings even when host and port were found by the system proxy
    // lookup.
    uint32_t auth_kind;
    std::shared_ptr<const StopFlag> stop;

    void operator()() const {
        if (stop->stopped) return;
        callback(std::make_shared<ProxyOptions>(true, host, port, auth_kind, context, client, owner));
    }
};

// Carries no owner, context or client, since a null answer has nowhere to put them.
struct ConnectionOptions::ProxyOptionsRequestResultDispatcher::ReporterUnknown {
    Callback callback;
    std::shared_ptr<const StopFlag> stop;

    void operator()() const {
        if (stop->stopped) return;
        callback(ProxyOptionsPtr());
    }
};

ConnectionOptions::ProxyOptions::ProxyOptions(bool useProxy, const std::wstring& host_, uint32_t port_,
                                              uint32_t authKind, const std::shared_ptr<IExtContext>& context_,
                                              const std::shared_ptr<IClientIdentity>& client_,
                                              const ConnectionOptions* owner_)
    : use_proxy(useProxy),
      host(host_),
      port(port_),
      auth_kind(authKind),
      context(context_),
      client(client_),
      owner(owner_) {}

// Decides in two steps whether the client may have the credentials. A client that passes
// CheckClient(false) is subject only to the ask argument; one that passes only CheckClient(true)
// also needs the user's consent unless allow_any_client is set.
std::shared_ptr<ConnectionOptions::ProxyOptions::AuthData> ConnectionOptions::ProxyOptions::GetAuthData(
    bool ask, const std::wstring& prompt) const {
    if (!client) return nullptr;
    bool askUser = ask;
    if (!client->CheckClient(false)) {
        if (!client->CheckClient(true)) return nullptr;
        // With ask false and allow_any_client false this gives true, so the host is asked even
        // though the caller did not request it.
        askUser = ask || !GetProxySettings()->allow_any_client;
    }
    if (askUser && (!context || !context->RequestAuthData(client, prompt))) return nullptr;
    // Read only after RequestAuthData, which puts the user's input into the stored settings; an
    // earlier snapshot could hold the old login and password.
    ProxySettingsPtr stored = GetProxySettings();
    auto data = std::make_shared<AuthData>();
    data->login = stored->login;
    data->password = stored->password;
    return data;
}

// Takes everything a later answer needs from the service now, including the executor, so the
// lookup thread never has to reach back to the ConnectionOptions object.
ConnectionOptions::ProxyOptionsRequestResultDispatcher::ProxyOptionsRequestResultDispatcher(
    const ConnectionOptions& owner_, uint32_t storedAuthKind, const std::shared_ptr<IClientIdentity>& client_,
    const Callback& callback_)
    : owner(&owner_),
      context(owner_.context),
      stored_auth_kind(storedAuthKind),
      client(client_),
      exec(owner_.context ? owner_.context->GetPostponedExec() : nullptr),
      callback(callback_),
      stop(owner_.stop) {}

void ConnectionOptions::ProxyOptionsRequestResultDispatcher::Post(const std::function<void()>& reporter) const {
    // Without a context there is no executor, and the answer is dropped silently: the callback
    // never runs.
    if (exec && !stop->stopped) exec->Post(reporter);
}

void ConnectionOptions::ProxyOptionsRequestResultDispatcher::ReportNoProxy() const {
    Post(ReporterNoProxy{owner, callback, context, client, stop});
}

void ConnectionOptions::ProxyOptionsRequestResultDispatcher::ReportUseProxy(const std::wstring& host,
                                                                            uint32_t port) const {
    Post(ReporterUseProxy{owner, callback, context, client, host, port, stored_auth_kind, stop});
}

void ConnectionOptions::ProxyOptionsRequestResultDispatcher::ReportUnknown() const {
    Post(ReporterUnknown{callback, stop});
}

ConnectionOptions::ConnectionOptions(const std::shared_ptr<IExtContext>& context_)
    : context(context_), stop(std::make_shared<StopFlag>()) {}

void ConnectionOptions::RequestProxyOptions(const std::shared_ptr<IClientIdentity>& client, const std::wstring& host,
                                            const std::wstring& scheme, const Callback& callback) const {
    ProxySettingsPtr settings = GetProxySettings();
    ProxyOptionsRequestResultDispatcher dispatcher(*this, settings->auth_kind, client, callback);
    switch (settings->mode) {
    // std::thread copies the dispatcher and both strings, so the detached thread does not depend
    // on the caller's references staying alive.
    case 1: std::thread(&ConnectionOptions::ProxyRequestThread, dispatcher, host, scheme).detach(); break;
    case 2: dispatcher.ReportUseProxy(settings->host, settings->port); break;
    // Mode 0 and unknown numbers both end here.
    default: dispatcher.ReportNoProxy(); break;
    }
}

// Does not interrupt or wait for a running lookup; that thread finishes on its own and Post
// discards its report.
void ConnectionOptions::Stop() { stop->stopped = true; }

void ConnectionOptions::ProxyRequestThread(ProxyOptionsRequestResultDispatcher dispatcher, std::wstring host,
                                           std::wstring scheme) {
    // A detached thread has no one to throw to: what it swallows is recorded, and the caller
    // still gets an answer.
    const bool answered = OrvoCommon::Attempt<OrvoCommon::AnyException>(L"ConnectionOptions", L"the proxy lookup", [&] {
        const IEProxyAnswer answer = GetIEProxyForUrl(host, scheme);
        if (answer.kind == IEProxyAnswer::NoProxy) {
            dispatcher.ReportNoProxy();
        } else if (answer.kind == IEProxyAnswer::UseProxy) {
            dispatcher.ReportUseProxy(answer.host, answer.port);
        } else {
            dispatcher.ReportUnknown();
        }
    });
    // Reached when the lookup or its report threw. The second report has its own Attempt because
    // it can throw too, and an exception leaving a thread function ends the process through
    // std::terminate.
    if (!answered) {
        OrvoCommon::Attempt<OrvoCommon::AnyException>(L"ConnectionOptions", L"the unknown-proxy report",
                                                      [&] { dispatcher.ReportUnknown(); });
    }
}

}  // namespace OrvoUtil
