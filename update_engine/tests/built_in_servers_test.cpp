// The built-in public servers are never looked up from a test: the test main's resolver fails a
// test that resolves one, naming it, through the own HTTP client and the libcurl requester alike.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "server_access/http/http_client.h"
#include "server_access/protocol/curl_requester.h"
#include "update_engine/settings/registry_helper.h"

namespace {

// The failures the statement records, from any thread; they are not this test's.
std::vector<std::string> FailuresOf(const std::function<void()>& statement) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        statement();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

// "http://host/path" -> "host"
std::string HostOf(const std::wstring& url) {
    const std::string text = WideToAnsi(url);
    const size_t start = text.find("://") + 3;
    return text.substr(start, text.find_first_of(":/", start) - start);
}

void ExpectOneFailureNaming(const std::vector<std::string>& failures, const std::string& name) {
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("\"" + name + "\""), std::string::npos) << failures[0];
}

}  // namespace

TEST(BuiltInServersTest, ATestThatResolvesOneFailsNamingIt) {
    const UpdateUtil::ServerListPtr servers = UpdateUtil::RegistryHelper::DefaultServers();
    ASSERT_FALSE(servers->empty());
    for (const std::wstring& server : *servers) {
        SCOPED_TRACE(WideToAnsi(server));
        const std::wstring url = server + L"/ping";
        const std::string host = HostOf(url);

        UpdATLEx::CUpdAtlExHttpClient client;
        bool requested = true;
        ExpectOneFailureNaming(FailuresOf([&] { requested = client.RequestUrl(url); }), host);
        EXPECT_FALSE(requested);

        bool refused = false;
        ExpectOneFailureNaming(FailuresOf([&] {
                                   try {
                                       UpdateServerLib::Curl::ProbeUrl(url, UpdateServerLib::ProxyParams(), nullptr, 0);
                                   } catch (const UpdateServerLib::Curl::Error::Connection&) {
                                       refused = true;
                                   }
                               }),
                               host);
        EXPECT_TRUE(refused);
    }
}

// Through a proxy libcurl resolves only the proxy's name: that one is refused, the server's is not
// asked for.
TEST(BuiltInServersTest, ANamedProxyIsRefusedAlone) {
    const std::wstring url = UpdateUtil::RegistryHelper::DefaultServers()->front() + L"/ping";
    UpdateServerLib::ProxyParams proxy;
    proxy.host = L"proxy.quillbrae.example";
    proxy.port = 3128;
    bool refused = false;
    ExpectOneFailureNaming(FailuresOf([&] {
                               try {
                                   UpdateServerLib::Curl::ProbeUrl(url, proxy, nullptr, 0);
                               } catch (const UpdateServerLib::Curl::Error::Connection&) {
                                   refused = true;
                               }
                           }),
                           "proxy.quillbrae.example");
    EXPECT_TRUE(refused);
}
