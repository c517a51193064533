// The fastest-server lookup over several local test update servers at once (version 3, version 2,
// slow, refusing, answering 5xx), its pre-test through squid with Basic authentication, a stop
// during the lookup and an empty list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "server_access/servers/fastest_server.h"
#include "tests/support/missing_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/squid.h"
#include "tests/support/update_server.h"
#include "tests/support/test_handles.h"

using namespace UpdateServerLib;

namespace {

// Runs FindFastestServer against live local servers and checks the whole result: chosen URL, kind,
// failure list, flags and the proxy settings that come back. The base fixture starts the servers
// with scripted rules and owns them until the test ends; the derived one puts a squid with one
// known user in front of them. Scripted delays and error answers decide which server can win, so
// the position in the list does not matter. Failures are counted per URL because one server can
// stand in the failure list twice, once for each probe.
size_t CountOf(const std::vector<std::wstring>& list, const std::wstring& url) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), url));
}

class FastestServerTest : public ::testing::Test {
protected:
    void SetUp() override { ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing()); }

    // The returned reference stays valid while more servers are added, because the vector holds
    // pointers and growing it does not move the servers. A failed start is recorded with EXPECT,
    // so the test body still runs on.
    orvo_test::TestUpdateServer& Add(const std::string& protocol, const std::string& rules = "[]") {
        orvo_test::UpdateServerOptions options;
        options.protocol = protocol;
        servers_.emplace_back(new orvo_test::TestUpdateServer(options));
        orvo_test::TestUpdateServer& server = *servers_.back();
        server.WriteRepoFile("maps-2.0.info", "not needed for the probes");
        EXPECT_TRUE(server.Start()) << server.error();
        server.SetRules(rules);
        return server;
    }

    // Takes a free port and starts nothing on it, so a connection there is refused as long as no
    // other program binds the port first.
    static std::wstring RefusingUrl() { return L"http://127.0.0.1:" + std::to_wstring(orvo_test::peer::FreePort()); }

    std::vector<std::unique_ptr<orvo_test::TestUpdateServer>> servers_;
};

}  // namespace

TEST_F(FastestServerTest, VersionThreeWinsAmongMixedServers) {
    // The delays set the order of the answers: 600 ms here against 2500 ms for v2 and 5000 ms for
    // slow. So v3 has to win although it stands last in the list.
    auto& v3 = Add("3", R"([{"path": "/ping", "delay_ms": 600}])");
    auto& v2 = Add("2", R"([{"path": "/infolist", "delay_ms": 2500}])");
    auto& slow = Add("3", R"([{"path": "/*", "delay_ms": 5000}])");
    auto& busy = Add("3", R"([{"path": "/*", "status": 503}])");
    const std::wstring refusing = RefusingUrl();
    const std::vector<std::wstring> list = {slow.Url(), refusing, busy.Url(), v2.Url(), v3.Url()};

    const FastestServerResult r = FindFastestServer(list, AtlHttpClient::up_proxy_descr(), nullptr);
    EXPECT_EQ(v3.Url(), r.url);
    // Kind 2 goes with a winner of version 3; a version 2 winner gives 1, as the next test shows.
    EXPECT_EQ(2, r.kind);
    EXPECT_FALSE(r.authFailed);
    EXPECT_FALSE(r.interrupted);
    // The 503 to each of the two probes enters busy twice. With a total of 2, the refusing server
    // is not listed: a refused connection does not count as a failed server here.
    EXPECT_EQ(2u, CountOf(r.failedServers, busy.Url()));
    EXPECT_EQ(2u, r.failedServers.size());
    // Each server was probed with both requests.
    EXPECT_EQ(1u, v3.RequestsTo("/ping").size());
    EXPECT_EQ(1u, v3.RequestsTo("/infolist").size());
    EXPECT_EQ(1u, v2.RequestsTo("/infolist").size());
}

TEST_F(FastestServerTest, VersionTwoServerGivesKindOne) {
    auto& v2 = Add("2");
    auto& busy = Add("3", R"([{"path": "/*", "status": 500}])");
    const FastestServerResult r =
        FindFastestServer({busy.Url(), v2.Url(), RefusingUrl()}, AtlHttpClient::up_proxy_descr(), nullptr);
    EXPECT_EQ(v2.Url(), r.url);
    EXPECT_EQ(1, r.kind);
}

TEST_F(FastestServerTest, NoServerAnswers) {
    auto& busy = Add("both", R"([{"path": "/*", "status": 503}])");
    // An answer that is not a list cannot win, but it is not entered as a failure either: both
    // entries expected below belong to busy.
    auto& broken = Add("2", R"([{"path": "/infolist", "body": "no list here"}])");
    const FastestServerResult r =
        FindFastestServer({RefusingUrl(), busy.Url(), broken.Url()}, AtlHttpClient::up_proxy_descr(), nullptr);
    EXPECT_TRUE(r.url.empty());
    EXPECT_FALSE(r.authFailed);
    EXPECT_FALSE(r.interrupted);
    EXPECT_EQ(2u, CountOf(r.failedServers, busy.Url()));
    EXPECT_EQ(2u, r.failedServers.size());
}

TEST_F(FastestServerTest, StopDuringTheLookup) {
    auto& a = Add("3", R"([{"path": "/*", "hang": true}])");
    auto& b = Add("2", R"([{"path": "/*", "hang": true}])");
    // Both servers hang, so the event is what ends the lookup. Manual reset keeps it signalled for
    // every wait that looks at it.
    orvo_test::Handle stop = orvo_test::NewManualEvent();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SetEvent(stop.Get());
    });
    const FastestServerResult r = FindFastestServer({a.Url(), b.Url()}, AtlHttpClient::up_proxy_descr(), stop.Get());
    setter.join();
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.url.empty());
}

TEST_F(FastestServerTest, EmptyList) {
    const FastestServerResult r = FindFastestServer({}, AtlHttpClient::up_proxy_descr(), nullptr);
    EXPECT_TRUE(r.url.empty());
    // Kind is 1 even when nothing was probed, so an empty url, not the kind, tells that no server
    // was found.
    EXPECT_EQ(1, r.kind);
    EXPECT_FALSE(r.authFailed);
}

class FastestServerProxyTest : public FastestServerTest {
protected:
    void SetUp() override {
        FastestServerTest::SetUp();
        // A skip in the base SetUp only returns from that function; without this check squid would
        // be started for a test already skipped.
        if (IsSkipped()) return;
        ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
        orvo_test::SquidOptions options;
        options.basic = true;
        options.users = {{"bob", "builder"}};
        squid_.reset(new orvo_test::Squid(options));
        // A fatal failure here keeps the test body from running, so Proxy can rely on a started
        // squid.
        ASSERT_TRUE(squid_->Start()) << squid_->Error();
    }

    AtlHttpClient::up_proxy_descr Proxy(const std::wstring& password) const {
        AtlHttpClient::up_proxy_descr proxy;
        proxy.host = L"127.0.0.1";
        proxy.port = squid_->Port();
        proxy.authenticate = true;
        proxy.login = L"bob";
        proxy.password = password;
        return proxy;
    }

    std::unique_ptr<orvo_test::Squid> squid_;
};

TEST_F(FastestServerProxyTest, RefusedPreTestEndsTheLookupWithTheAuthenticationFlag) {
    auto& a = Add("3");
    auto& b = Add("2");
    const FastestServerResult r = FindFastestServer({a.Url(), b.Url()}, Proxy(L"wrong"), nullptr);
    EXPECT_TRUE(r.url.empty());
    EXPECT_TRUE(r.authFailed);
    EXPECT_FALSE(r.interrupted);
    // After a refused pre-test the proxy settings come back cleared, unlike the single-server case
    // below, where they come back as given.
    EXPECT_TRUE(r.proxy.host.empty());
    EXPECT_FALSE(r.proxy.authenticate);
    EXPECT_EQ(0u, r.proxy.port);
    // No probe reached a server.
    EXPECT_EQ(0u, a.Requests().size());
    EXPECT_EQ(0u, b.Requests().size());
}

TEST_F(FastestServerProxyTest, AcceptedPreTestGoesOnThroughTheProxy) {
    // The 600 ms give both of b's 502 answers time to arrive before a wins; the failure list is
    // expected to hold the two.
    auto& a = Add("3", R"([{"path": "/ping", "delay_ms": 600}])");
    auto& b = Add("3", R"([{"path": "/*", "status": 502}])");
    const FastestServerResult r = FindFastestServer({a.Url(), b.Url()}, Proxy(L"builder"), nullptr);
    EXPECT_EQ(a.Url(), r.url);
    EXPECT_EQ(2, r.kind);
    EXPECT_FALSE(r.authFailed);
    EXPECT_EQ(squid_->Port(), r.proxy.port);
    EXPECT_EQ(2u, CountOf(r.failedServers, b.Url()));
    // The probes came through squid.
    EXPECT_NE(std::string::npos, squid_->AccessLog().find("/ping"));
}

TEST_F(FastestServerProxyTest, ProbesRefusedByTheProxyOfASingleServerSetTheFlag) {
    // One server: no pre-test; both probes meet the 407.
    auto& a = Add("3");
    const FastestServerResult r = FindFastestServer({a.Url()}, Proxy(L"wrong"), nullptr);
    EXPECT_TRUE(r.url.empty());
    EXPECT_TRUE(r.authFailed);
    EXPECT_EQ(squid_->Port(), r.proxy.port);  // the given parameters come back
}

TEST_F(FastestServerTest, NtlmProxyWithTheCurrentLogon) {
    ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
    if (!Curl::SupportsNtlm()) GTEST_SKIP() << "libcurl without NTLM";
    orvo_test::SquidOptions options;
    options.ntlm = true;
    orvo_test::Squid squid(options);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    auto& a = Add("3");
    auto& b = Add("2", R"([{"path": "/infolist", "delay_ms": 2000}])");
    AtlHttpClient::up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = squid.Port();
    // Login and password stay empty: with ntlm set, the current logon has to satisfy the proxy.
    proxy.authenticate = true;
    proxy.ntlm = true;
    const FastestServerResult r = FindFastestServer({a.Url(), b.Url()}, proxy, nullptr);
    EXPECT_EQ(a.Url(), r.url);
    EXPECT_EQ(2, r.kind);
    EXPECT_FALSE(r.authFailed);
}
