// The built-in public servers are never looked up from a test: the test main's resolver fails a
// test that resolves one, naming it, through the own HTTP client and the libcurl requester alike;
// a program the test process starts is refused the name as well, and the refusal is reported to
// the test process.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "server_access/http/http_client.h"
#include "server_access/protocol/curl_requester.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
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

// getent asks the C library (getaddrinfo for ahosts, gethostbyname2 for hosts) as a program of the
// tree or a peer would. Its refusals go to a file of the test's, not the test process's own (which
// would fail this test at its end).
TEST(BuiltInServersTest, AProgramTheTestStartsIsRefusedItAndTheTestProcessToldOfIt) {
    const std::string getent = orvo_test::peer::FindProgram("getent");
    if (getent.empty()) GTEST_SKIP() << "getent (not found in PATH)";
    // Without the library a name server would be asked.
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::string(preload).find("liborvo_test_resolver") != std::string::npos)
        << "the test main did not preload the test resolver for the programs it starts";
    orvo_test::TempDir dir;
    const std::string refusals = dir.file("refusals");
    const std::string host = HostOf(UpdateUtil::RegistryHelper::DefaultServers()->front() + L"/ping");
    for (const char* database : {"ahosts", "hosts"}) {
        SCOPED_TRACE(database);
        orvo_test::WriteFileBytes(refusals, "");
        orvo_test::peer::SpawnOptions options;
        options.logPath = "/dev/null";
        options.environment = {"ORVO_TEST_REFUSALS=" + refusals};
        const pid_t pid = orvo_test::peer::Spawn({getent, database, host}, options);
        ASSERT_GT(pid, 0);
        int status = 0;
        const bool ended = orvo_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, "end of getent",
                                                std::chrono::seconds(60), std::chrono::milliseconds(5));
        if (!ended) orvo_test::peer::Stop(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "getent found " << host << " (" << status << ")";
        const std::string lines = orvo_test::ReadFileBytes(refusals);
        EXPECT_NE(lines.find("getent"), std::string::npos) << lines;
        EXPECT_NE(lines.find("\"" + host + "\""), std::string::npos) << lines;
    }
}
