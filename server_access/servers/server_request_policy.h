#pragma once
// The policy every server request runs under: three decorators made afresh for each Execute,
// error signalling (outermost), re-authorisation and repetition (innermost). Each decorator
// reads the current server before every call inward.
//
// - Repeater: up to 5 attempts with a 1-second pause before attempts 2 to 5. A refused
//   authentication, an interruption of the search or of the thread passes at once. An attempt
//   that got no answer within the time-out leaves an ERROR record before the next one. After the
//   fifth failure the current server is excluded and marked stale, an ERROR record names it with
//   the last failure and the proxy, and the request fails with unicore::exception "Repeater
//   tries exhausted".
// - Authorizer: a refused authentication asks the server settings to renew the proxy
//   credentials (which rebuilds the current server's proxy parameters) and runs the request
//   anew; at most kMaxRenewals times per request, then the refusal passes.
// - ErrorSignaller: refused authentication and every other unicore::exception except an
//   interruption are reported to the host (ReportAuthError, ReportConnectError) and rethrown.
//
// A request ended by the caller's stop event is not repeated, not renewed, not reported and
// does not exclude the server: every decorator tests the stop event after each failure and then
// lets the failure pass as it is.
#include <functional>

#include "platform/base/types.h"
#include "server_access/http/http_requester.h"
#include "server_access/proxy/proxy_keeper.h"
#include "server_access/proxy/server_access_host.h"
#include "server_access/servers/server_pause.h"

namespace UpdateUtil {

class ServerSettings;

// One request; it fails by throwing and writes what it produces through bound references.
typedef std::function<void(const AtlHttpClient::up_server_descr& server)> ServerRequest;

class ServerRequestExecutor {
public:
    ServerRequestExecutor(IServerAccessHost* host, ServerSettings* settings, PauseFunction pause = InterruptiblePause);

    // Runs the request under the policy; stopEvent (may be null) is the caller's stop event.
    // With no current server it fails before any decorator runs, without a report.
    void Execute(const ServerRequest& request, HANDLE stopEvent = nullptr);
    // A copy of the current server (for requests that run without the policy).
    AtlHttpClient::up_server_descr GetCurrentServer();

private:
    IServerAccessHost* host_;
    ServerSettings* settings_;
    PauseFunction pause_;
};

class ErrorSignaller {
public:
    ErrorSignaller(IServerAccessHost* host, ServerSettings* settings, HANDLE stopEvent)
        : host_(host), settings_(settings), stop_(stopEvent) {}
    ServerRequest Wrap(const ServerRequest& inner) const;
    void operator()(const ServerRequest& inner) const;

private:
    IServerAccessHost* host_;
    ServerSettings* settings_;
    HANDLE stop_;
};

class Authorizer {
public:
    static const int kMaxRenewals = kMaxAuthRenewals;
    static const wchar_t kLogChannel[];  // "Соединение с сервером Authorizer"

    Authorizer(ServerSettings* settings, HANDLE stopEvent) : settings_(settings), stop_(stopEvent) {}
    ServerRequest Wrap(const ServerRequest& inner) const;
    void operator()(const ServerRequest& inner) const;

private:
    ServerSettings* settings_;
    HANDLE stop_;
};

class Repeater {
public:
    static constexpr int kAttempts = 5;
    static const unsigned kPauseMilliseconds = 1000;
    static const wchar_t kLogChannel[];  // "Попытки обратиться к серверу"

    Repeater(ServerSettings* settings, HANDLE stopEvent, PauseFunction pause)
        : settings_(settings), stop_(stopEvent), pause_(std::move(pause)) {}
    ServerRequest Wrap(const ServerRequest& inner) const;
    void operator()(const ServerRequest& inner) const;

private:
    ServerSettings* settings_;
    HANDLE stop_;
    PauseFunction pause_;
};

}  // namespace UpdateUtil
