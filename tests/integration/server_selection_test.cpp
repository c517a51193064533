// Server selection, the request policy and both request sets end to end on 127.0.0.1 against the
// test update server: the faster of a version-2 and a version-3 server wins with its kind, a
// failing server is excluded and the other chosen, a fresh profile finds the server through the
// system proxy (squid with Basic, the previous client's credentials) and keeps what worked, a
// stop ends a search or a request at once, and every operation of both sets as the server saw it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto_helpers.h"
#include "common/registry_access.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "platform/base/handles.h"
#include "platform/base/utf.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_url.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/protocol/protocol_v3.h"
#include "server_access/proxy/proxy_settings.h"
#include "server_access/servers/server_connection.h"
#include "tests/integration/engine_host.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/log_files.h"
#include "tests/support/missing_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/squid.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"
#include "update_engine/settings/old_client_options.h"
#include "update_engine/settings/registry_helper.h"

using namespace UpdateUtil;
using OrvoUtil::ConnectionOptions;

namespace {

struct Event {
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    HANDLE handle;
};

struct KindOf {
    int operator()(ServerConnectionV2&) const { return 1; }
    int operator()(ServerConnectionV3&) const { return 2; }
};

struct InfoList {
    HANDLE stop;
    std::vector<std::string> operator()(ServerConnectionV2& set) const { return set.GetInfoList(stop); }
    std::vector<std::string> operator()(ServerConnectionV3& set) const { return set.GetInfoList(stop); }
};

std::string Description(const std::string& fullName) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\">"
           "<full_name>" +
           fullName + "</full_name><file_name>" + fullName +
           ".msiz</file_name>"
           "<title>T</title><issue>1</issue><author>A</author><data_size>10</data_size>"
           "<description>D</description>"
           "<categories><category id=\"City\" description=\"c\"/></categories>"
           "<package_platforms><package_platform id=\"win32\"/></package_platforms>"
           "</package_info>";
}

void ConfigureServers(const std::vector<std::wstring>& servers) {
    RegistryHelper::SetDefaultServers(false);
    RegistryHelper::SetUpdateServers(std::make_shared<ServerList>(servers));
}

// Sets the stop event once asked() holds, polled on a thread of its own for at most a minute
// (then the test fails and the event is set all the same). Join waits for that; on any other way
// out the thread is stopped and joined.
class StopWhenAsked {
public:
    StopWhenAsked(const std::function<bool()>& asked, HANDLE stop)
        : thread_([this, asked, stop] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
              while (!done_ && !asked()) {
                  if (std::chrono::steady_clock::now() >= deadline) {
                      ADD_FAILURE() << "the awaited request did not come within a minute";
                      break;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              SetEvent(stop);
          }) {}
    ~StopWhenAsked() {
        done_ = true;
        Join();
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    StopWhenAsked(const StopWhenAsked&) = delete;
    StopWhenAsked& operator=(const StopWhenAsked&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The failure of a server selection run on the host's main thread ("" for none).
std::string SelectionFailure(orvo_test::TestEngineHost& host, ServerConnection& connection) {
    std::string failure;
    host.RunPumping([&] {
        try {
            connection.GetProtocol(KindOf(), nullptr);
        } catch (const unicore::exception& e) {
            failure = e.what();
        }
    });
    return failure;
}

size_t WithoutHeader(const std::vector<orvo_test::UpdateServerRequest>& requests, const std::string& header) {
    size_t n = 0;
    for (const auto& r : requests) n += r.HasHeader(header) ? 0 : 1;
    return n;
}

// The requests the server saw, as "<method> <target>", are exactly these, apart from the losing
// probe of the selection ("GET <probe>"), which may reach the server late.
void ExpectRequests(const orvo_test::TestUpdateServer& server, const std::string& losingProbe,
                    const std::vector<std::string>& seen) {
    std::vector<std::string> requests;
    for (const auto& r : server.Requests()) {
        const std::string line = r.method + " " + r.target;
        if (line != "GET " + losingProbe) requests.push_back(line);
    }
    EXPECT_EQ(seen, requests);
}

// The version-3 list requests the server saw (not the version-2 probe, which has no query).
size_t ListRequests(const orvo_test::TestUpdateServer& server) {
    size_t n = 0;
    for (const auto& r : server.RequestsTo("/infolist")) n += r.query == "platform=win32" ? 1 : 0;
    return n;
}

class ServerSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
        orvo_test::UseTestKey();
    }

    orvo_test::TestUpdateServer& Add(const std::string& protocol, const std::string& rules = "[]") {
        orvo_test::UpdateServerOptions options;
        options.protocol = protocol;
        servers_.emplace_back(new orvo_test::TestUpdateServer(options));
        orvo_test::TestUpdateServer& server = *servers_.back();
        server.WriteRepoFile("maps-2.0.info", orvo_test::SignWithTestKey(Description("maps-2.0")));
        server.WriteRepoFile("maps-2.0.msiz", std::string(5000, 'm'));
        server.WriteRepoFile("maps-2.0-from-1.9.delta", std::string(321, 'd'));
        EXPECT_TRUE(server.Start()) << server.error();
        server.SetRules(rules);
        return server;
    }

    ServerConnectionOptions Options() {
        ServerConnectionOptions options;
        options.requestPause = [](unsigned, HANDLE) {};
        options.statUpload = [](const AtlHttpClient::up_server_descr& server, HANDLE stop, bool oldUpload) {
            const std::string body = "#OC:U:v1#";
            if (oldUpload) {
                UpdateServerLib::UploadStatOld(server, body.data(), uint32_t(body.size()), stop);
            } else {
                UpdateServerLib::UploadStat(server, 0, L"20110307_1.ulstat", body.data(), uint32_t(body.size()), stop);
            }
        };
        return options;
    }

    orvo_test::TestEngineHost host_;
    std::vector<std::unique_ptr<orvo_test::TestUpdateServer>> servers_;
};

}  // namespace

TEST_F(ServerSelectionTest, TheFasterServerWinsWithItsKind) {
    struct Case {
        const char* name;
        std::string v3Rules, v2Rules;
        int kind;
        bool v3Wins;
    };
    const Case cases[] = {
        {"version 2 answers first", R"([{"path": "/ping", "delay_ms": 1500}])", "[]", 1, false},
        {"version 3 answers first", "[]", R"([{"path": "/infolist", "delay_ms": 1500}])", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.clear();
        auto& v3 = Add("3", c.v3Rules);
        auto& v2 = Add("2", c.v2Rules);
        ConfigureServers({v3.Url(), v2.Url()});
        ServerConnection connection(&host_, Options());
        int kind = 0;
        host_.RunPumping([&] { kind = connection.GetProtocol(KindOf(), nullptr); });
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.kind, connection.GetProtocolKind());
        EXPECT_EQ(c.v3Wins ? v3.Url() : v2.Url(), connection.Executor().GetCurrentServer().server_url);
        std::vector<std::string> names;
        host_.RunPumping([&] { names = connection.GetProtocol(InfoList{nullptr}, nullptr); });
        EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, names);
    }
}

TEST_F(ServerSelectionTest, AFailingServerIsExcludedAndTheOtherChosen) {
    ASSERT_TRUE(orvo_test::EnableLogFolder());
    auto& first = Add("3");
    auto& second = Add("3", R"([{"path": "/ping", "delay_ms": 700}])");
    ConfigureServers({first.Url(), second.Url()});
    ServerConnection connection(&host_, Options());
    host_.RunPumping([&] { connection.GetProtocol(InfoList{nullptr}, nullptr); });
    ASSERT_EQ(first.Url(), connection.Executor().GetCurrentServer().server_url);

    first.ClearRequests();
    second.ClearRequests();
    first.SetRules(R"([{"path": "/infolist", "status": 500}])");
    std::string failure;
    host_.RunPumping([&] {
        try {
            connection.GetProtocol(InfoList{nullptr}, nullptr);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    EXPECT_EQ("Repeater tries exhausted", failure);
    EXPECT_EQ(5u, ListRequests(first));
    EXPECT_NE(std::wstring::npos,
              orvo_test::ReadLogFiles().find(
                  L"ERROR [Попытки обратиться к серверу] Ошибка при выполнении запроса, временно исключим текущий "
                  L"сервер " +
                  first.Url() + L": 5 attempts failed, the last with Ошибка при запросе (HTTP 500); through no proxy"));
    const std::vector<std::wstring> reports = {L"connect " + first.Url() +
                                               L" Произошла ошибка при попытке установки соединения с сервером. "
                                               L"Exception description:Repeater tries exhausted"};
    EXPECT_EQ(reports, host_.Reports());

    first.ClearRequests();
    std::vector<std::string> names;
    host_.RunPumping([&] { names = connection.GetProtocol(InfoList{nullptr}, nullptr); });
    EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, names);
    EXPECT_EQ(second.Url(), connection.Executor().GetCurrentServer().server_url);
    EXPECT_TRUE(first.RequestsTo("/ping").empty());  // excluded: not even probed
    EXPECT_EQ(0u, ListRequests(first));
}

TEST_F(ServerSelectionTest, AServerWhoseTwoProbesAnswered503IsExcludedOnceForTenMinutes) {
    // The healthy server answers late, so that both probes of the other fail before it wins.
    auto& failing = Add("3", R"([{"path": "/*", "status": 503}])");
    auto& healthy = Add("3", R"([{"path": "/*", "delay_ms": 700}])");
    ConfigureServers({failing.Url(), healthy.Url()});
    auto now = std::make_shared<std::atomic<long>>(0);
    const boost::posix_time::ptime start(boost::gregorian::date(2026, 1, 1));
    ServerConnectionOptions options = Options();
    options.settings.clock = [now, start] { return start + boost::posix_time::seconds(now->load()); };
    ServerConnection connection(&host_, options);
    host_.RunPumping([&] { connection.GetProtocol(KindOf(), nullptr); });
    ASSERT_EQ(healthy.Url(), connection.Executor().GetCurrentServer().server_url);
    ASSERT_EQ(1u, failing.RequestsTo("/ping").size());
    ASSERT_EQ(1u, failing.RequestsTo("/infolist").size());

    ServerExclusionTable& table = connection.Settings().ExclusionTable();
    EXPECT_TRUE(table.Filter({failing.Url()}).empty());
    now->store(ServerExclusionTable::kFirstExclusionSeconds);
    EXPECT_EQ(1u, table.Filter({failing.Url()}).size());  // a first exclusion: ten minutes
    // The next exclusion is the second one: three hours.
    table.Exclude(failing.Url());
    now->store(ServerExclusionTable::kFirstExclusionSeconds + ServerExclusionTable::kLaterExclusionSeconds - 1);
    EXPECT_TRUE(table.Filter({failing.Url()}).empty());
}

TEST_F(ServerSelectionTest, AFreshProfileFindsTheServerThroughTheSystemProxyAndKeepsIt) {
    ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
    orvo_test::SquidOptions squidOptions;
    squidOptions.basic = true;
    squidOptions.users = {{"olduser", "oldpass"}};
    squidOptions.via = true;
    orvo_test::Squid squid(squidOptions);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    // The server answers only what came through a proxy.
    auto& server = Add("3", R"([{"path": "/*", "unless_header": "Via", "status": 403}])");
    ConfigureServers({server.Url()});
    {
        OrvoCommon::RegistryWrite ie(HKEY_CURRENT_USER,
                                     L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
        ie.SetDWORD(L"ProxyEnable", 1);
        ie.SetString(L"ProxyServer", L"127.0.0.1:" + std::to_wstring(squid.Port()));
        OrvoCommon::RegistryWrite old(HKEY_LOCAL_MACHINE,
                                      std::wstring(OrvoCommon::kOrvoCommonKey) + L"\\" + kOldUpdateClientOptionsKey);
        old.SetString(L"proxy_address", L"127.0.0.1");
        old.SetDWORD(L"proxy_port", squid.Port());
        old.SetString(L"proxy_login",
                      platform::Utf8ToUtf16(SignUtility::EncryptToHexString("olduser", OldClientPassphrase())));
        old.SetString(L"proxy_password",
                      platform::Utf8ToUtf16(SignUtility::EncryptToHexString("oldpass", OldClientPassphrase())));
    }
    ASSERT_FALSE(ConnectionOptions::HasStoredConnectionSettings());

    {
        ServerConnection connection(&host_, Options());
        std::vector<std::string> names;
        host_.RunPumping([&] { names = connection.GetProtocol(InfoList{nullptr}, nullptr); });
        EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, names);
        const AtlHttpClient::up_proxy_descr proxy = connection.Executor().GetCurrentServer().proxy;
        EXPECT_TRUE(proxy.use_system_proxy);
        EXPECT_EQ(L"127.0.0.1", proxy.host);
        EXPECT_EQ(squid.Port(), proxy.port);
        EXPECT_EQ(L"olduser", proxy.login);
    }
    // The direct probes were refused; the info-list request came through the proxy.
    EXPECT_GT(WithoutHeader(server.Requests(), "Via"), 0u);
    size_t lists = 0;
    for (const auto& r : server.RequestsTo("/infolist")) {
        if (r.query != "platform=win32") continue;
        ++lists;
        EXPECT_TRUE(r.HasHeader("Via"));
    }
    EXPECT_EQ(1u, lists);

    ASSERT_TRUE(ConnectionOptions::HasStoredConnectionSettings());
    const auto stored = ConnectionOptions::ProxySettings::Load();
    EXPECT_EQ(1u, stored->mode);
    EXPECT_EQ(L"127.0.0.1", stored->host);
    EXPECT_EQ(squid.Port(), stored->port);
    EXPECT_EQ(2u, stored->auth_kind);
    EXPECT_EQ(L"olduser", stored->login);
    EXPECT_EQ(L"oldpass", stored->password);

    // The next engine's search uses them directly: nothing goes to the server around the proxy.
    server.ClearRequests();
    ServerConnection next(&host_, Options());
    std::vector<std::string> names;
    host_.RunPumping([&] { names = next.GetProtocol(InfoList{nullptr}, nullptr); });
    EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, names);
    EXPECT_FALSE(server.Requests().empty());
    EXPECT_EQ(0u, WithoutHeader(server.Requests(), "Via"));
    EXPECT_FALSE(next.Executor().GetCurrentServer().proxy.use_system_proxy);
    EXPECT_TRUE(host_.Reports().empty());
}

// The main application's side: stores squid (no authentication) as the user's proxy.
ORVO_TEST_CHILD(StoreTheProxy) {
    OrvoUtil::SetProxySettings(
        ConnectionOptions::ProxySettings(2, L"127.0.0.1", uint32_t(std::stoul(args.at(0))), 0, L"", L"", false));
    return 0;
}

TEST_F(ServerSelectionTest, AProxyStoredByAnotherProcessAfterASearchWithoutItIsUsedByTheNextSearch) {
    ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
    orvo_test::SquidOptions squidOptions;
    squidOptions.via = true;
    orvo_test::Squid squid(squidOptions);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    // The server answers only what came through a proxy.
    auto& server = Add("3", R"([{"path": "/*", "unless_header": "Via", "status": 403}])");
    ConfigureServers({server.Url()});
    ASSERT_FALSE(ConnectionOptions::HasStoredConnectionSettings());
    ServerConnectionOptions options = Options();
    options.settings.pause = [](unsigned, HANDLE) {};
    ServerConnection connection(&host_, options);
    EXPECT_EQ("Can't find server", SelectionFailure(host_, connection));

    auto writer = orvo_test::ChildProcess::Start("StoreTheProxy", {std::to_string(squid.Port())});
    ASSERT_EQ(0, writer.Wait());
    ASSERT_TRUE(ConnectionOptions::HasStoredConnectionSettings());
    connection.ClearExcludedServers();
    server.ClearRequests();
    std::vector<std::string> names;
    host_.RunPumping([&] { names = connection.GetProtocol(InfoList{nullptr}, nullptr); });
    EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, names);
    const AtlHttpClient::up_proxy_descr proxy = connection.Executor().GetCurrentServer().proxy;
    EXPECT_EQ(L"127.0.0.1", proxy.host);
    EXPECT_EQ(squid.Port(), proxy.port);
    EXPECT_FALSE(server.Requests().empty());
    EXPECT_EQ(0u, WithoutHeader(server.Requests(), "Via"));
}

namespace {

// The records of the category written since the log held `before` characters, without their
// time and thread.
std::vector<std::wstring> RecordsSince(size_t before, const std::wstring& category) {
    const std::wstring log = orvo_test::ReadLogFiles();
    std::vector<std::wstring> records;
    for (size_t pos = before; pos < log.size();) {
        const size_t end = log.find(L"\r\n", pos);
        const std::wstring line = log.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
        const size_t fields = line.find(L") ");
        const std::wstring record = fields == std::wstring::npos ? line : line.substr(fields + 2);
        if (record.find(L"[" + category + L"] ") != std::wstring::npos) records.push_back(record);
        if (end == std::wstring::npos) break;
        pos = end + 2;
    }
    return records;
}

std::wstring RefusedUrl() { return L"http://127.0.0.1:" + std::to_wstring(orvo_test::peer::FreePort()) + L"/ver3"; }

}  // namespace

// A search without winner says why: each server (the first five; its user part masked) with
// its probes' failures, and the proxy the lookups went through.
TEST_F(ServerSelectionTest, ASearchWithoutWinnerRecordsEachServersFailureAndTheProxy) {
    ASSERT_TRUE(orvo_test::EnableLogFolder());
    auto& failing = Add("3", R"([{"path": "/*", "status": 500}])");
    auto& healthy = Add("3");
    const std::wstring refused = RefusedUrl();
    const std::wstring withUser = L"http://user:secret@127.0.0.1:" + healthy.Url().substr(17);
    const std::wstring masked = L"http://***@127.0.0.1:" + healthy.Url().substr(17);
    const std::wstring proxyPort = std::to_wstring(orvo_test::peer::FreePort());
    const std::wstring head = L"ERROR [ServerSettings] Can't find server: ";
    struct Case {
        const char* name;
        std::vector<std::wstring> servers;
        std::wstring proxyPort;  // stored proxy settings: 127.0.0.1 and this port
        std::wstring record;
    };
    std::vector<std::wstring> many;
    for (int i = 0; i < 7; ++i) many.push_back(RefusedUrl());
    const Case cases[] = {
        {"a server that refuses", {refused}, L"", head + refused + L" (ошибка связи); through no proxy"},
        {"a server that answers 500",
         {failing.Url()},
         L"",
         head + failing.Url() + L" (request failed (HTTP 500)); through no proxy"},
        {"a URL with a user part",
         {withUser},
         L"",
         head + masked + L" (URL refused: " + AnsiToWide(UpdATLEx::UrlErrorText(UpdATLEx::UrlError::kUserInfo)) +
             L"); through no proxy"},
        {"three at once",
         {refused, failing.Url(), withUser},
         L"",
         head + refused + L" (ошибка связи), " + failing.Url() + L" (request failed (HTTP 500)), " + masked +
             L" (URL refused: " + AnsiToWide(UpdATLEx::UrlErrorText(UpdATLEx::UrlError::kUserInfo)) +
             L"); through no proxy"},
        {"seven", many, L"",
         head + many[0] + L" (ошибка связи), " + many[1] + L" (ошибка связи), " + many[2] + L" (ошибка связи), " +
             many[3] + L" (ошибка связи), " + many[4] + L" (ошибка связи) and 2 more servers; through no proxy"},
        {"a proxy that refuses",
         {healthy.Url()},
         proxyPort,
         head + healthy.Url() + L" (ошибка связи); through proxy 127.0.0.1:" + proxyPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigureServers(c.servers);
        if (!c.proxyPort.empty()) {
            OrvoUtil::SetProxySettings(
                ConnectionOptions::ProxySettings(2, L"127.0.0.1", std::stoul(c.proxyPort), 0, L"", L"", false));
        }
        ServerConnectionOptions options = Options();
        options.settings.pause = [](unsigned, HANDLE) {};
        ServerConnection connection(&host_, options);
        const size_t before = orvo_test::ReadLogFiles().size();
        EXPECT_EQ("Can't find server", SelectionFailure(host_, connection));
        EXPECT_EQ(std::vector<std::wstring>{c.record}, RecordsSince(before, L"ServerSettings"));
        // The search excluded them all: the next one has nothing to try.
        const size_t excluded = orvo_test::ReadLogFiles().size();
        EXPECT_EQ("Can't find server", SelectionFailure(host_, connection));
        EXPECT_EQ(std::vector<std::wstring>{head + L"every configured server (" + std::to_wstring(c.servers.size()) +
                                            L") is excluded for now"},
                  RecordsSince(excluded, L"ServerSettings"));
    }
    EXPECT_EQ(std::wstring::npos, orvo_test::ReadLogFiles().find(L"secret"));
}

TEST_F(ServerSelectionTest, AStopEndsASearchAtOnceWithoutExclusion) {
    auto& server = Add("3", R"([{"path": "/*", "hang": true}])");
    ConfigureServers({server.Url()});
    ServerConnection connection(&host_, Options());
    Event stop;
    StopWhenAsked stopper([&server] { return !server.RequestsTo("/ping").empty(); }, stop.handle);
    bool interrupted = false;
    host_.RunPumping([&] {
        try {
            connection.GetProtocol(KindOf(), stop.handle);
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    });
    stopper.Join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(1u, connection.Settings().ExclusionTable().Filter({server.Url()}).size());
    EXPECT_TRUE(host_.Reports().empty());
}

TEST_F(ServerSelectionTest, AStopEndsARequestAtOnceWithoutRepeatReportOrExclusion) {
    auto& server = Add("3");
    ConfigureServers({server.Url()});
    ServerConnection connection(&host_, Options());
    host_.RunPumping([&] { connection.GetProtocol(KindOf(), nullptr); });
    server.ClearRequests();
    server.SetRules(R"([{"path": "/infolist", "hang": true}])");
    Event stop;
    StopWhenAsked stopper([&server] { return ListRequests(server) > 0; }, stop.handle);
    bool failed = false;
    host_.RunPumping([&] {
        try {
            connection.GetProtocol(InfoList{stop.handle}, stop.handle);
        } catch (const unicore::exception&) {
            failed = true;
        }
    });
    stopper.Join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(1u, ListRequests(server));
    EXPECT_TRUE(host_.Reports().empty());
    EXPECT_EQ(1u, connection.Settings().ExclusionTable().Filter({server.Url()}).size());
    // Still the valid choice: the next operation makes no search.
    server.ClearRules();
    server.ClearRequests();
    host_.RunPumping([&] { connection.GetProtocol(InfoList{nullptr}, nullptr); });
    EXPECT_TRUE(server.RequestsTo("/ping").empty());
}

TEST_F(ServerSelectionTest, ARequestRefusedBeforeItIsSentIsNotRepeatedReportedOrHeldAgainstTheServer) {
    using UpdateServerLib::V3::PackageDownloadInfo;
    using UpdateServerLib::V3::PackageParsedName;
    struct Case {
        const char* name;
        std::string protocol;
        std::function<void(ServerConnectionV2&, ServerConnectionV3&)> request;
    };
    const std::string tooLong(UpdateServerLib::kMaxPackageFullNameBytes + 1, 'm');
    const PackageDownloadInfo emptyName(PackageParsedName::Parse("-1.0"), 2);
    const Case cases[] = {
        {"filtered list of an empty name", "2",
         [](ServerConnectionV2& v2, ServerConnectionV3&) { v2.GetFilteredInfoList({""}, nullptr, L"", nullptr); }},
        {"filtered list of no name", "2",
         [](ServerConnectionV2& v2, ServerConnectionV3&) { v2.SaveFilteredInfoList({}, nullptr, L"", nullptr); }},
        {"delta query of an unsafe name", "2",
         [](ServerConnectionV2& v2, ServerConnectionV3&) {
             v2.QueryDeltaList({UpdateServerLib::packet_to_query_descr{"a b-1", 1, "sha256", "AB"}}, nullptr);
         }},
        {"prepare of an overlong name", "2",
         [tooLong](ServerConnectionV2& v2, ServerConnectionV3&) {
             v2.Prepare({UpdateServerLib::packet_to_prepare_descr{tooLong + "-1", "", 0, "", ""}}, nullptr);
         }},
        {"version-2 download of a path", "2",
         [](ServerConnectionV2& v2, ServerConnectionV3&) { v2.Download("../x-1.msiz", L"unused", nullptr, nullptr); }},
        {"version-3 size of an empty package name", "3",
         [emptyName](ServerConnectionV2&, ServerConnectionV3& v3) { v3.GetRealPackageSize(emptyName, nullptr); }},
        {"version-3 download of an empty package name", "3",
         [emptyName](ServerConnectionV2&, ServerConnectionV3& v3) {
             v3.Download(emptyName, L"unused", nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.clear();
        const size_t reports = host_.Reports().size();
        auto& server = Add(c.protocol);
        ConfigureServers({server.Url()});
        ServerConnection connection(&host_, Options());
        host_.RunPumping([&] { connection.GetProtocol(KindOf(), nullptr); });
        server.ClearRequests();
        ServerConnectionV2 v2(&connection.Executor(), &host_, Options().statUpload);
        ServerConnectionV3 v3(&connection.Executor(), Options().statUpload);
        bool local = false;
        host_.RunPumping([&] {
            try {
                c.request(v2, v3);
            } catch (const AtlHttpClient::local_failure_exception&) {
                local = true;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        EXPECT_TRUE(local);
        // Nothing but the losing probe of the selection, which may reach the server late.
        for (const auto& r : server.Requests()) {
            EXPECT_TRUE(r.method == "GET" && r.query.empty() && (r.path == "/ping" || r.path == "/infolist"))
                << r.method << " " << r.target;
        }
        EXPECT_EQ(reports, host_.Reports().size());
        EXPECT_EQ(1u, connection.Settings().ExclusionTable().Filter({server.Url()}).size());
    }
}

TEST_F(ServerSelectionTest, EveryOperationOfTheVersionThreeSet) {
    auto& server = Add("3");
    ConfigureServers({server.Url()});
    ServerConnection connection(&host_, Options());
    host_.RunPumping([&] { ASSERT_EQ(2, connection.GetProtocol(KindOf(), nullptr)); });
    server.ClearRequests();
    ServerConnectionV3 set(&connection.Executor(), Options().statUpload);
    const UpdateServerLib::V3::PackageDownloadInfo msiz(UpdateServerLib::V3::PackageParsedName::Parse("maps-2.0"), 2);

    EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, set.GetInfoList(nullptr));
    EXPECT_EQ(5000u, set.GetRealPackageSize(msiz, nullptr));
    EXPECT_EQ(5000u, set.GetRealPackageSizeOnce(msiz, nullptr));
    orvo_test::TempDir dir;
    set.Download(msiz, dir.wpath() + L"/a.msiz", nullptr, nullptr);
    connection.Download(msiz, dir.wpath() + L"/b.msiz", nullptr, nullptr);
    EXPECT_EQ(std::string(5000, 'm'), orvo_test::ReadFileBytes(dir.file("b.msiz")));
    set.UploadStat(nullptr);
    connection.UploadStat(nullptr);

    ExpectRequests(server, "/infolist",
                   {"GET /infolist?platform=win32", "HEAD /download/maps-2.0.msiz", "HEAD /download/maps-2.0.msiz",
                    "GET /download/maps-2.0.msiz", "GET /download/maps-2.0.msiz", "POST /stat", "POST /stat"});
    EXPECT_EQ("#OC:U:v1#", server.RequestsTo("/stat").back().body);

    // The size asked once fails at once on a failing server: no repeat, no report, no exclusion.
    server.ClearRequests();
    server.SetRules(R"([{"path": "/download/*", "method": "HEAD", "status": 500}])");
    EXPECT_THROW(set.GetRealPackageSizeOnce(msiz, nullptr), unicore::exception);
    EXPECT_EQ(1u, server.Requests().size());
    EXPECT_TRUE(host_.Reports().empty());
    EXPECT_EQ(1u, connection.Settings().ExclusionTable().Filter({server.Url()}).size());
}

TEST_F(ServerSelectionTest, EveryOperationOfTheVersionTwoSet) {
    auto& server = Add("2");
    ConfigureServers({server.Url()});
    ServerConnection connection(&host_, Options());
    host_.RunPumping([&] { ASSERT_EQ(1, connection.GetProtocol(KindOf(), nullptr)); });
    server.ClearRequests();
    ServerConnectionV2 set(&connection.Executor(), &host_, Options().statUpload);
    SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    orvo_test::TempDir dir;

    EXPECT_EQ(std::vector<std::string>{"maps-2.0"}, set.GetInfoList(nullptr));
    const auto infos = set.GetFilteredInfoList({"maps"}, &verifier, dir.wpath() + L"/", nullptr);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("maps-2.0", infos[0].fullName);
    const auto deltas =
        set.QueryDeltaList({UpdateServerLib::packet_to_query_descr{"maps-1.9", 10, "sha256", "AB"}}, nullptr);
    ASSERT_EQ(1u, deltas->size());
    EXPECT_EQ(321, (*deltas)[0].delta_size);
    const auto prepared = set.Prepare({UpdateServerLib::packet_to_prepare_descr{"maps-2.0", "", 0, "", ""}}, nullptr);
    ASSERT_EQ(1u, prepared->size());
    EXPECT_EQ(UpdateServerLib::PrepareReady, (*prepared)[0].status);
    set.Download("maps-2.0.msiz", dir.wpath() + L"/a.msiz", nullptr, nullptr);
    // Dispatched by record: the same file name as version 3 would ask for.
    const UpdateServerLib::V3::PackageDownloadInfo msiz(UpdateServerLib::V3::PackageParsedName::Parse("maps-2.0"), 2);
    connection.Download(msiz, dir.wpath() + L"/b.msiz", nullptr, nullptr);
    EXPECT_EQ(std::string(5000, 'm'), orvo_test::ReadFileBytes(dir.file("b.msiz")));
    set.UploadStat(nullptr);
    connection.UploadStat(nullptr);

    ExpectRequests(server, "/ping",
                   {"GET /infolist", "POST /filteredinfolist", "POST /querydeltalist", "POST /prepare",
                    "GET /download/maps-2.0.msiz", "GET /download/maps-2.0.msiz",
                    "POST /upload/ustat?20110307_1.ulstat", "POST /upload/ustat?20110307_1.ulstat"});
    EXPECT_EQ("<req_pkginfo name=\"maps\" />\n\n", server.RequestsTo("/filteredinfolist").at(0).body);
    EXPECT_EQ("<req_deltadesc src_pkg=\"maps-1.9\" src_size=\"10\" hash=\"sha256\" src_hash_value=\"AB\" />\n\n",
              server.RequestsTo("/querydeltalist").at(0).body);
    EXPECT_EQ("<req_prepare pkg=\"maps-2.0\" />\n\n", server.RequestsTo("/prepare").at(0).body);
}
