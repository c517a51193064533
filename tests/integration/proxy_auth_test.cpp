// Proxy authentication against a real squid: the NTLM handshake (ntlm_fake_auth) and Basic
// (basic_ncsa_auth), through the HTTP client and its authentication objects, and through the
// requester layer with nginx as the origin.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_access/http/download_listeners.h"
#include "server_access/http/http_auth.h"
#include "server_access/http/http_client.h"
#include "server_access/http/http_errors.h"
#include "server_access/http/http_requester.h"
#include "tests/support/missing_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/squid.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace UpdATLEx;

// A loopback origin that serves one body for every GET, honouring "Range: bytes=N-", and
// counts the requests it received.
class Origin {
public:
    explicit Origin(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] { Run(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    unsigned short Port() const { return port_; }
    int Requests() const { return requests_; }
    std::string LastRequest() {
        std::lock_guard<std::mutex> guard(lock_);
        return last_;
    }
    std::wstring Url(const std::string& path) const {
        std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
        return std::wstring(url.begin(), url.end());
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            ++requests_;
            {
                std::lock_guard<std::mutex> guard(lock_);
                last_ = request;
            }
            std::string response;
            size_t range = request.find("\r\nRange: bytes=");
            if (range != std::string::npos) {
                size_t from = std::strtoul(request.c_str() + range + 15, nullptr, 10);
                if (from > body_.size()) from = body_.size();
                std::string part = body_.substr(from);
                response = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                           std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) +
                           "\r\nContent-Length: " + std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n" +
                           part;
            } else {
                response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
            }
            send(c, response.data(), response.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex lock_;
    std::string last_;
    std::thread thread_;
};

std::string Body(const CUpdAtlExHttpClient& client) {
    return std::string(reinterpret_cast<const char*>(client.GetBody()), client.GetBodyBytesInBuffer());
}

int CountLines(const std::string& log, const std::string& needle) {
    int n = 0;
    size_t pos = 0;
    while ((pos = log.find(needle, pos)) != std::string::npos) {
        ++n;
        pos += needle.size();
    }
    return n;
}

class ProxyAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
        setenv("ORVO_LOGON_USER", "alice", 1);
        setenv("ORVO_LOGON_DOMAIN", "WONDERLAND", 1);
        setenv("ORVO_LOGON_PASSWORD", "rabbit", 1);
    }
    void TearDown() override {
        unsetenv("ORVO_LOGON_USER");
        unsetenv("ORVO_LOGON_DOMAIN");
        unsetenv("ORVO_LOGON_PASSWORD");
    }

    static RequestOptions Options(const std::wstring& headers) {
        RequestOptions options;
        options.timeout = 20000;
        if (!headers.empty()) options.extraHeaders = headers;
        return options;
    }
};

TEST_F(ProxyAuthTest, NtlmHandshakeThroughSquid) {
    orvo_test::SquidOptions so;
    so.ntlm = true;
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    Origin origin("hello through ntlm");

    // The requester layer sends "Connection: close"; the handshake must still stay on one
    // connection.
    for (const wchar_t* headers : {L"Connection: close\r\n", L""}) {
        CUpdAtlExHttpClient client;
        client.SetProxy(L"127.0.0.1", squid.Port());
        client.SetAuthConfigured(true);
        CNTLMAuthObject ntlm;
        ntlm.SetProxyOnly(true);
        client.AddAuthObject(L"NTLM", &ntlm, nullptr, AuthTarget::Proxy);
        RequestOptions options = Options(headers);
        ASSERT_TRUE(client.RequestUrl(origin.Url("/file"), &options)) << "status " << client.GetStatus() << "\n"
                                                                      << squid.AccessLog();
        EXPECT_EQ(200, client.GetStatus());
        EXPECT_EQ("hello through ntlm", Body(client));
        EXPECT_FALSE(ntlm.IsFailed());
    }
    // squid logged the user of the AUTHENTICATE message (its log is complete once it stopped).
    squid.Stop();
    const std::string log = squid.AccessLog();
    EXPECT_NE(std::string::npos, log.find("alice")) << log;
    EXPECT_EQ(2, origin.Requests());
    // The origin never sees the proxy's credentials.
    EXPECT_EQ(std::string::npos, origin.LastRequest().find("Authorization"));
}

TEST_F(ProxyAuthTest, NtlmWithoutLogonCredentialsGetsTheRefusal) {
    unsetenv("ORVO_LOGON_USER");
    orvo_test::SquidOptions so;
    so.ntlm = true;
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    Origin origin("x");
    CUpdAtlExHttpClient client;
    client.SetProxy(L"127.0.0.1", squid.Port());
    client.SetAuthConfigured(true);
    CNTLMAuthObject ntlm;
    client.AddAuthObject(L"NTLM", &ntlm, nullptr, AuthTarget::Proxy);
    RequestOptions options = Options(L"");
    EXPECT_FALSE(client.RequestUrl(origin.Url("/"), &options));
    EXPECT_EQ(407, client.GetStatus());
    EXPECT_EQ(0, origin.Requests());
}

TEST_F(ProxyAuthTest, BasicThroughSquid) {
    orvo_test::SquidOptions so;
    so.basic = true;
    so.users = {{"bob", "builder"}};
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    Origin origin("hello through basic");

    {
        CUpdAtlExHttpClient client;
        client.SetProxy(L"127.0.0.1", squid.Port());
        client.SetAuthConfigured(true);
        AtlHttpClient::CLoginPasswBasicAuth basic(L"bob", L"builder");
        basic.SetProxyOnly(true);
        client.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
        RequestOptions options = Options(L"Connection: close\r\n");
        ASSERT_TRUE(client.RequestUrl(origin.Url("/ok"), &options)) << squid.AccessLog();
        EXPECT_EQ(200, client.GetStatus());
        EXPECT_EQ("hello through basic", Body(client));
        EXPECT_EQ(L"orvo test proxy", basic.GetRealm());
    }
    {
        CUpdAtlExHttpClient client;
        client.SetProxy(L"127.0.0.1", squid.Port());
        client.SetAuthConfigured(true);
        AtlHttpClient::CLoginPasswBasicAuth basic(L"bob", L"wrong");
        client.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
        RequestOptions options = Options(L"Connection: close\r\n");
        EXPECT_FALSE(client.RequestUrl(origin.Url("/refused"), &options));
        EXPECT_EQ(407, client.GetStatus());
        EXPECT_TRUE(basic.IsFailed());
    }
    squid.Stop();
    const std::string log = squid.AccessLog();
    EXPECT_EQ(2, CountLines(log, "/ok")) << log;  // the 407, then the answer
    // The refused login costs exactly one repeated request.
    EXPECT_EQ(2, CountLines(log, "/refused")) << log;
    EXPECT_EQ(1, origin.Requests());
}

TEST_F(ProxyAuthTest, BothSchemesOfferedNtlmAnswersFirst) {
    orvo_test::SquidOptions so;
    so.ntlm = true;
    so.basic = true;
    so.users = {{"bob", "builder"}};
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();
    Origin origin("either");
    CUpdAtlExHttpClient client;
    client.SetProxy(L"127.0.0.1", squid.Port());
    client.SetAuthConfigured(true);
    AtlHttpClient::CLoginPasswBasicAuth basic(L"bob", L"builder");
    client.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    RequestOptions options = Options(L"Connection: close\r\n");
    // Only Basic registered: the NTLM challenge is passed over, the Basic one answered.
    ASSERT_TRUE(client.RequestUrl(origin.Url("/b"), &options)) << squid.AccessLog();
    EXPECT_EQ("either", Body(client));
}

// ---------------------------------------------------------------------------------------------
// Through the requester layer, nginx as the origin.

std::string TestFile(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

AtlHttpClient::up_proxy_descr ProxyParams(const orvo_test::Squid& squid, bool ntlm, const std::wstring& login = L"",
                                          const std::wstring& password = L"") {
    AtlHttpClient::up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = squid.Port();
    proxy.authenticate = true;
    proxy.ntlm = ntlm;
    proxy.login = login;
    proxy.password = password;
    return proxy;
}

TEST_F(ProxyAuthTest, RequesterNtlmThroughSquid) {
    orvo_test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    const std::string content = TestFile(10000);
    nginx.WriteFile("pkg/file.bin", content);
    orvo_test::SquidOptions so;
    so.ntlm = true;
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();

    AtlHttpClient::up_server_descr server(nginx.Url("/pkg"), ProxyParams(squid, true));
    AtlHttpClient::CUpdHttpRequest request;
    ASSERT_NO_THROW(request.GetFromServer(server, L"/file.bin", nullptr)) << squid.AccessLog();
    ASSERT_EQ(content.size(), request.GetBodyLength());
    EXPECT_EQ(content, std::string(reinterpret_cast<const char*>(request.GetBody()), request.GetBodyLength()));
    squid.Stop();
    EXPECT_NE(std::string::npos, squid.AccessLog().find("alice"));
}

TEST_F(ProxyAuthTest, RequesterBasicThroughSquid) {
    orvo_test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    nginx.WriteFile("info.txt", "basic body");
    orvo_test::SquidOptions so;
    so.basic = true;
    so.users = {{"bob", "builder"}};
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();

    {
        AtlHttpClient::CUpdHttpRequest request;
        ASSERT_NO_THROW(
            request.GetUrl(nginx.Url("/info.txt"), ProxyParams(squid, false, L"bob", L"builder"), "", 0, 0, nullptr));
        EXPECT_EQ("basic body", std::string(reinterpret_cast<const char*>(request.GetBody()), request.GetBodyLength()));
    }
    {
        AtlHttpClient::CUpdHttpRequest request;
        EXPECT_THROW(
            request.GetUrl(nginx.Url("/info.txt"), ProxyParams(squid, false, L"bob", L"nope"), "", 0, 0, nullptr),
            AtlHttpClient::auth_error_exception);
    }
    // Authentication off: the 407 is not answered.
    {
        AtlHttpClient::up_proxy_descr proxy = ProxyParams(squid, false, L"bob", L"builder");
        proxy.authenticate = false;
        AtlHttpClient::CUpdHttpRequest request;
        EXPECT_THROW(request.GetUrl(nginx.Url("/info.txt"), proxy, "", 0, 0, nullptr),
                     AtlHttpClient::auth_error_exception);
    }
}

TEST_F(ProxyAuthTest, ResumedDownloadThroughSquidWithBasic) {
    orvo_test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    const std::string content = TestFile(50000);
    nginx.WriteFile("pkg/big.msiz", content);
    orvo_test::SquidOptions so;
    so.basic = true;
    so.users = {{"bob", "builder"}};
    orvo_test::Squid squid(so);
    ASSERT_TRUE(squid.Start()) << squid.Error();

    orvo_test::TempDir dir;
    const std::string target = dir.file("big.msiz");
    const size_t already = 12345;
    orvo_test::WriteFileBytes(target, content.substr(0, already));

    AtlHttpClient::up_server_descr server(nginx.Url("/pkg"), ProxyParams(squid, false, L"bob", L"builder"));
    {
        AtlHttpClient::FileWriteListener listener(dir.wpath() + L"/big.msiz", nullptr, false);
        AtlHttpClient::CUpdHttpRequest request;
        ASSERT_NO_THROW(request.GetFromServer(server, L"/big.msiz", nullptr, &listener, static_cast<DWORD>(already)))
            << squid.AccessLog();
        EXPECT_EQ(206, request.Client().GetStatus());
        AtlHttpClient::CUpdHttpRequest::FlushListener(&listener, request);
    }
    EXPECT_EQ(content, orvo_test::ReadFileBytes(target));
    squid.Stop();
    const std::string log = squid.AccessLog();
    EXPECT_NE(std::string::npos, log.find("/206 ")) << log;
    EXPECT_NE(std::string::npos, log.find(" bob ")) << log;
}

}  // namespace
