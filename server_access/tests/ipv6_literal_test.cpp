// A server and a proxy at the IPv6 loopback literal [::1]: both HTTP clients reach them, with the
// literal as it stands in the URL or the proxy address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/network/sockets.h"
#include "server_access/http/http_requester.h"
#include "server_access/protocol/curl_requester.h"

namespace {

// Listens on [::1] (ephemeral port) and answers every request with 200 "ok"; keeps the request
// lines. Stopped (and joined) when destroyed.
class Ipv6LoopbackServer {
public:
    Ipv6LoopbackServer() {
        fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(address.sin6_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Ipv6LoopbackServer() {
        if (fd_ < 0) return;
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    bool Listening() const { return fd_ >= 0; }
    int port() const { return port_; }
    std::vector<std::string> RequestLines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

private:
    void Serve() {
        while (!stop_) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                lines_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class Ipv6Literal : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        if (!server_.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
    }
    void TearDown() override { WSACleanup(); }

    Ipv6LoopbackServer server_;
};

}  // namespace

TEST_F(Ipv6Literal, BothClientsReachAServerAndAProxyAtTheLiteral) {
    const std::wstring server = L"http://[::1]:" + std::to_wstring(server_.port());
    AtlHttpClient::CUpdHttpRequest own;
    own.GetFromServer(AtlHttpClient::up_server_descr(server, AtlHttpClient::up_proxy_descr()), L"/ping", nullptr);
    AtlHttpClient::CUpdHttpRequest().GetUrl(server + L"/infolist", AtlHttpClient::up_proxy_descr(), "", 0, 0, nullptr);
    UpdateServerLib::Curl::ProbeUrl(server + L"/ping", UpdateServerLib::ProxyParams(),
                                    UpdateServerLib::Curl::StopPredicate(), 5000);

    // The same listener as a proxy at "[::1]".
    AtlHttpClient::up_proxy_descr proxy;
    proxy.host = L"[::1]";
    proxy.port = static_cast<uint32_t>(server_.port());
    AtlHttpClient::CUpdHttpRequest().GetFromServer(AtlHttpClient::up_server_descr(L"http://update.test", proxy),
                                                   L"/ping", nullptr);
    UpdateServerLib::ProxyParams curlProxy;
    curlProxy.host = L"[::1]";
    curlProxy.port = static_cast<uint32_t>(server_.port());
    UpdateServerLib::Curl::ProbeUrl(L"http://update.test/ping", curlProxy, UpdateServerLib::Curl::StopPredicate(),
                                    5000);

    const std::vector<std::string> lines = server_.RequestLines();
    EXPECT_EQ(
        (std::vector<std::string>{"GET /ping HTTP/1.1", "GET /infolist HTTP/1.1", "GET /ping HTTP/1.1",
                                  "GET http://update.test/ping HTTP/1.1", "GET http://update.test/ping HTTP/1.1"}),
        lines);
}
