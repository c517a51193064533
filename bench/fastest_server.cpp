// The fastest-server lookup over 8 local servers whose answers come after different delays: the
// time until the lookup returns its winner beside the fastest server's own answer time (one
// probe of it alone), and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server_access/curl_requester.h"
#include "server_access/fastest_server.h"
#include "server_access/protocol_v3.h"

namespace {

// A loopback server: "/ping" answers 200 after its delay, everything else 404 at once. Each
// connection is served on a thread of its own; a client that leaves ends the wait.
class DelayedServer {
public:
    explicit DelayedServer(int delayMs) : delay_ms_(delayMs) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 64);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~DelayedServer() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        accept_thread_.join();
        for (auto& t : connections_) t.join();
    }
    std::wstring Url() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

private:
    void AcceptLoop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            connections_.emplace_back([this, client] { Serve(client); });
        }
    }
    void Serve(int client) {
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(client);
                return;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        const bool ping = request.compare(0, 10, "GET /ping ") == 0;
        if (ping) {
            // Wait for the delay unless the client goes away first.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_);
            while (!stopping_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) break;
                pollfd p{client, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left)) > 0) {
                    if (recv(client, buffer, sizeof buffer, MSG_PEEK) <= 0) {
                        close(client);
                        return;
                    }
                }
            }
        }
        const std::string answer = ping ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong"
                                        : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client);
    }

    int delay_ms_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::vector<std::thread> connections_;  // touched only by the accept thread until the end
};

double Seconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_LookupVersusFastestAnswer(benchmark::State& state) {
    // Delays 30, 60, ... 240 ms; the list starts with the slowest.
    std::vector<std::unique_ptr<DelayedServer>> servers;
    std::vector<std::wstring> urls;
    for (int i = 8; i >= 1; --i) {
        servers.emplace_back(new DelayedServer(30 * i));
        urls.push_back(servers.back()->Url());
    }
    const std::wstring fastest = urls.back();
    double lookup = 0, alone = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const UpdateServerLib::FastestServerResult r =
            UpdateServerLib::FindFastestServer(urls, AtlHttpClient::up_proxy_descr(), nullptr);
        lookup += Seconds(start);
        if (r.url != fastest) {
            // A loaded machine can delay the fastest server's answer past the next one's (30 ms
            // later); say which one won.
            static std::string error;
            error = r.url.empty() ? std::string("no server won")
                                  : "the fastest server did not win: " + std::string(r.url.begin(), r.url.end());
            state.SkipWithError(error.c_str());
            break;
        }
        start = std::chrono::steady_clock::now();
        UpdateServerLib::Curl::Ping(fastest, UpdateServerLib::ProxyParams(), [] { return false; });
        alone += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["winner_ms"] = 1000 * lookup / n;
    state.counters["fastest_alone_ms"] = 1000 * alone / n;
    state.counters["ratio"] = alone > 0 ? lookup / alone : 0;
}
BENCHMARK(BM_LookupVersusFastestAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
