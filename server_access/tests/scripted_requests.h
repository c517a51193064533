#pragma once
// Helpers of the protocol tests that run requests against a scripted server.
#include <functional>
#include <string>

#include "common/strings.h"
#include "server_access/http/http_requester.h"
#include "tests/support/error_text.h"
#include "tests/support/scripted_server.h"

namespace orvo_protocol_tests {

using orvo_test::A;

// The text of the unicore::exception that f throws ("other exception: " + the text for any
// other standard exception; "" when f throws nothing).
using orvo_test::ErrorOf;

// One request per connection, answered by reply(request), then the connection is closed.
inline orvo_test::ScriptedServer::Handler Serve(std::function<std::string(const orvo_test::HttpRequestRecord&)> reply) {
    return [reply](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        c.Send(reply(request));
        c.Close();
    };
}

inline AtlHttpClient::up_server_descr ServerOf(const orvo_test::ScriptedServer& server) {
    return AtlHttpClient::up_server_descr(server.Url(""), AtlHttpClient::up_proxy_descr());
}

// The scripted server as a proxy that takes Basic credentials u:p.
inline AtlHttpClient::up_proxy_descr BasicProxyAt(const orvo_test::ScriptedServer& server) {
    AtlHttpClient::up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = DWORD(server.port());
    proxy.authenticate = true;
    proxy.login = L"u";
    proxy.password = L"p";
    return proxy;
}

}  // namespace orvo_protocol_tests
