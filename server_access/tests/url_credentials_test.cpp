// A server URL or proxy address that carries a user name and password: both clients refuse it
// before anything is sent and say why in the log, and no log record holds the password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/network/sockets.h"
#include "server_access/http/http_errors.h"
#include "server_access/http/http_requester.h"
#include "server_access/proxy/proxy_settings.h"
#include "server_access/proxy/system_proxy.h"
#include "server_access/protocol/curl_requester.h"
#include "server_access/servers/server_request_policy.h"
#include "server_access/servers/fastest_server.h"
#include "server_access/servers/server_settings.h"
#include "server_access/tests/fake_server_access_host.h"
#include "tests/support/log_files.h"
#include "tests/support/scripted_server.h"

namespace {

using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;

const wchar_t kPassword[] = L"S3cretPw";

// "http://alice:S3cretPw@127.0.0.1:<port>"
std::wstring WithCredentials(const ScriptedServer& server) {
    return L"http://alice:" + std::wstring(kPassword) + L"@127.0.0.1:" + std::to_wstring(server.port());
}

// What a failure gave: the exception's text, "" for success.
std::string Failure(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const UpdateServerLib::Curl::Error::RefusedUrl& e) {
        return std::string("RefusedUrl:") + e.what();
    } catch (const UpdateServerLib::Curl::Error::Connection& e) {
        return std::string("Connection:") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

class UrlCredentials : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    ScriptedServer server_{ScriptedServer::Responses({HttpResponseText(200, "ok"), HttpResponseText(200, "ok")})};
};

const std::string kRefusal =
    "it carries a user name or password (a text before \"@\"), and credentials are never taken from a URL";

}  // namespace

// The own client would parse the escaped "@" into the host and refuse the port; libcurl would
// send the credentials as Basic. Both refuse, and neither connects.
TEST_F(UrlCredentials, BothClientsRefuseAUrlWithCredentialsBeforeSending) {
    const std::wstring url = WithCredentials(server_);
    const AtlHttpClient::up_server_descr descr(url, AtlHttpClient::up_proxy_descr());
    EXPECT_EQ(WideToAnsi(L"Невозможно запросить URL"),
              Failure([&] { AtlHttpClient::CUpdHttpRequest().GetFromServer(descr, L"/ping", nullptr); }));
    EXPECT_EQ(WideToAnsi(L"Невозможно запросить URL"), Failure([&] {
                  AtlHttpClient::CUpdHttpRequest().GetUrl(url + L"/infolist", AtlHttpClient::up_proxy_descr(), "", 0, 0,
                                                          nullptr);
              }));
    EXPECT_EQ("RefusedUrl:URL refused: " + kRefusal, Failure([&] {
                  UpdateServerLib::Curl::ProbeUrl(url + L"/ping", UpdateServerLib::ProxyParams(),
                                                  UpdateServerLib::Curl::StopPredicate(), 3000);
              }));
    EXPECT_EQ(0, server_.ConnectionCount());

    // Without them the same server answers both.
    const std::wstring plain = server_.Url("");
    EXPECT_EQ("", Failure([&] {
                  AtlHttpClient::CUpdHttpRequest().GetFromServer(
                      AtlHttpClient::up_server_descr(plain, AtlHttpClient::up_proxy_descr()), L"/ping", nullptr);
              }));
    EXPECT_EQ("", Failure([&] {
                  UpdateServerLib::Curl::ProbeUrl(plain + L"/ping", UpdateServerLib::ProxyParams(),
                                                  UpdateServerLib::Curl::StopPredicate(), 3000);
              }));
}

TEST_F(UrlCredentials, TheLibcurlProbeRefusesAProxyAddressWithCredentials) {
    UpdateServerLib::ProxyParams proxy;
    proxy.host = L"alice:" + std::wstring(kPassword) + L"@127.0.0.1";
    proxy.port = static_cast<uint32_t>(server_.port());
    EXPECT_EQ("RefusedUrl:Proxy address refused: " + kRefusal, Failure([&] {
                  UpdateServerLib::Curl::ProbeUrl(L"http://update.test/ping", proxy,
                                                  UpdateServerLib::Curl::StopPredicate(), 3000);
              }));
    EXPECT_EQ(0, server_.ConnectionCount());
}

// A request to such a server through the request policy fails five times and excludes it; the
// refusals and the exclusion are logged with the user information masked.
TEST_F(UrlCredentials, TheLogOfAFailedRequestHoldsNoPassword) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    const std::wstring url = WithCredentials(server_);
    orvo_test::FakeServerAccessHost host;
    host.SetServers({url});
    UpdateUtil::ServerSettingsOptions options;
    options.search = [](const std::vector<std::wstring>& servers, HANDLE) {
        UpdateServerLib::FastestServerResult r;
        r.url = servers.front();
        r.kind = 2;
        return r;
    };
    options.pause = [](unsigned, HANDLE) {};
    UpdateUtil::ServerSettings settings(&host, options);
    ASSERT_EQ(2, settings.SelectServer(nullptr, 0));
    UpdateUtil::ServerRequestExecutor executor(&host, &settings, [](unsigned, HANDLE) {});
    EXPECT_EQ("Repeater tries exhausted", Failure([&] {
                  executor.Execute(
                      [](const AtlHttpClient::up_server_descr& server) {
                          AtlHttpClient::CUpdHttpRequest().GetFromServer(server, L"/ping", nullptr);
                      },
                      nullptr);
              }));
    Failure([&] {
        UpdateServerLib::Curl::ProbeUrl(url + L"/ping", UpdateServerLib::ProxyParams(),
                                        UpdateServerLib::Curl::StopPredicate(), 3000);
    });
    EXPECT_EQ(0, server_.ConnectionCount());

    // The bytes as they stand, and as UTF-16LE text at either alignment.
    const std::string bytes = orvo_test::ReadLogFileBytes();
    for (const std::string& secret : {WideToAnsi(kPassword), std::string("alice")}) {
        EXPECT_EQ(std::string::npos, bytes.find(secret)) << secret;
        EXPECT_EQ(std::wstring::npos, orvo_test::DecodeUtf16Le(bytes).find(AnsiToWide(secret))) << secret;
        EXPECT_EQ(std::wstring::npos, orvo_test::DecodeUtf16Le(bytes.substr(1)).find(AnsiToWide(secret))) << secret;
    }
    const std::wstring log = orvo_test::DecodeUtf16Le(bytes);
    EXPECT_NE(std::wstring::npos,
              log.find(L"ERROR [Попытки обратиться к серверу] Ошибка при выполнении запроса, временно исключим "
                       L"текущий сервер http://***@127.0.0.1:" +
                       std::to_wstring(server_.port()) +
                       L": 5 attempts failed, the last with Невозможно запросить URL; through no proxy\r\n"));
    const std::wstring masked = L"http://***@127.0.0.1:" + std::to_wstring(server_.port()) + L"/ping: ";
    EXPECT_NE(std::wstring::npos,
              log.find(L"ERROR [HttpClient] URL refused: " + masked + AnsiToWide(kRefusal) + L"\r\n"));
    EXPECT_NE(std::wstring::npos,
              log.find(L"ERROR [CurlRequester] URL refused: " + masked + AnsiToWide(kRefusal) + L"\r\n"));
    EXPECT_EQ(std::wstring::npos, log.find(L"port is not a number"));
}

// Every way an address enters: a server of the update settings' list (the lookup's probes and the
// own client's requests), the stored proxy settings, the system proxy from the environment, each
// handed on to both clients. An address with a user part is refused before anything is sent, with
// one record of each client that names it masked, and no record holds the user or the password.
TEST_F(UrlCredentials, EveryEntryOfAnAddressRefusesOneWithCredentialsBeforeSending) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    const std::wstring port = std::to_wstring(server_.port());
    {
        OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, L"Software\\Quillbrae\\Orvo\\Common\\Connection");
        key.SetString(L"UseProxy", L"custom");
        key.SetString(L"ProxyAddr", L"alice@127.0.0.1:" + port);
    }
    const auto stored = OrvoUtil::ConnectionOptions::ProxySettings::Load();
    setenv("http_proxy", ("http://bob:ProxyS3cret@127.0.0.1:" + WideToAnsi(port)).c_str(), 1);
    const auto system = OrvoUtil::ConnectionOptions::GetIEProxyForUrl(L"127.0.0.1", L"HTTP");
    unsetenv("http_proxy");
    ASSERT_EQ(OrvoUtil::ConnectionOptions::IEProxyAnswer::UseProxy, system.kind);

    struct Case {
        const char* entry;
        std::wstring server;
        std::wstring proxyHost;
        uint32_t proxyPort;
        std::wstring record;  // what both clients' records say after "ERROR [category] "
    };
    const Case cases[] = {
        {"a server of the update settings' list", WithCredentials(server_), L"", 0,
         L"URL refused: http://***@127.0.0.1:" + port + L"/ping: "},
        {"the stored proxy settings", L"http://127.0.0.1:1", stored->host, stored->port,
         L"Proxy address refused: ***@127.0.0.1:" + port + L": "},
        {"the system proxy from the environment", L"http://127.0.0.1:1", system.host, system.port,
         L"Proxy address refused: ***@127.0.0.1:" + port + L": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        AtlHttpClient::up_proxy_descr proxy;
        proxy.host = c.proxyHost;
        proxy.port = c.proxyPort;
        EXPECT_EQ(WideToAnsi(L"Невозможно запросить URL"), Failure([&] {
                      AtlHttpClient::CUpdHttpRequest().GetFromServer(AtlHttpClient::up_server_descr(c.server, proxy),
                                                                     L"/ping", nullptr);
                  }));
        // As the downloads do: the failed request's client is asked for its status.
        AtlHttpClient::CUpdHttpRequest download;
        EXPECT_EQ(WideToAnsi(L"Невозможно запросить URL"), Failure([&] {
                      try {
                          download.GetUrl(c.server + L"/file", proxy, "", 0, 0, nullptr);
                      } catch (...) {
                          EXPECT_GE(0, download.Client().GetStatus());  // no status: nothing was sent
                          throw;
                      }
                  }));
        EXPECT_NE("", Failure([&] {
                      UpdateServerLib::Curl::ProbeUrl(c.server + L"/ping", UpdateServerLib::MakeCurlProxyParams(proxy),
                                                      UpdateServerLib::Curl::StopPredicate(), 3000);
                  }));
        EXPECT_TRUE(UpdateServerLib::FindFastestServer({c.server}, proxy, nullptr).url.empty());
        const std::wstring log = orvo_test::ReadLogFiles();
        EXPECT_NE(std::wstring::npos, log.find(L"ERROR [HttpClient] " + c.record + AnsiToWide(kRefusal) + L"\r\n"));
        EXPECT_NE(std::wstring::npos, log.find(L"ERROR [CurlRequester] " + c.record + AnsiToWide(kRefusal) + L"\r\n"));
    }
    EXPECT_EQ(0, server_.ConnectionCount());
    const std::wstring log = orvo_test::ReadLogFiles();
    for (const wchar_t* secret : {L"alice", L"bob", L"ProxyS3cret", kPassword}) {
        EXPECT_EQ(std::wstring::npos, log.find(secret)) << WideToAnsi(secret);
    }
}
