// The fastest-server lookup over 1, 5, 20 and 50 local servers: the time until the lookup returns
// its winner beside the fastest server's own answer time (one probe of it alone), run in turn,
// and the median of their ratios (lower is better; the last line is the one for 50 servers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "server_access/curl_requester.h"
#include "server_access/fastest_server.h"
#include "server_access/protocol_v3.h"

namespace {

// Loopback servers, each on a poll loop of its own made before the lookups (as separate
// machines would, the servers answer independently, and no thread is made while a lookup runs):
// "/ping" answers 200 after the server's delay, everything else 404 at once; a client that leaves
// ends its wait.
class DelayedServers {
public:
    DelayedServers() = default;
    ~DelayedServers() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& l : listeners_) close(l.fd);
        for (auto& c : connections_) close(c.fd);
    }
    // Before Start only.
    std::wstring Add(int delayMs) {
        Listening l;
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        l.delayMs = delayMs;
        int yes = 1;
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(l.fd, 64);
        socklen_t length = sizeof address;
        getsockname(l.fd, reinterpret_cast<sockaddr*>(&address), &length);
        listeners_.push_back(l);
        return L"http://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port));
    }
    void Start() { thread_ = std::thread([this] { Loop(); }); }
    // A server of its own (Add, then Start).
    static std::wstring StartOne(std::vector<std::unique_ptr<DelayedServers>>& servers, int delayMs) {
        servers.emplace_back(new DelayedServers());
        const std::wstring url = servers.back()->Add(delayMs);
        servers.back()->Start();
        return url;
    }

private:
    typedef std::chrono::steady_clock Clock;
    struct Listening {
        int fd = -1;
        int delayMs = 0;
    };
    struct Connection {
        int fd = -1;
        int delayMs = 0;
        std::string request;
        bool answering = false;  // the request is complete
        bool ping = false;
        Clock::time_point due;
    };

    void Loop() {
        std::vector<pollfd> fds;
        while (!stopping_) {
            fds.clear();
            for (auto& l : listeners_) fds.push_back(pollfd{l.fd, POLLIN, 0});
            for (auto& c : connections_) fds.push_back(pollfd{c.fd, POLLIN, 0});
            int timeout = 20;
            const auto now = Clock::now();
            for (auto& c : connections_) {
                if (!c.answering) continue;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count();
                timeout = std::max(0, std::min<int>(timeout, static_cast<int>(left)));
            }
            poll(fds.data(), fds.size(), timeout);
            for (size_t i = 0; i < listeners_.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                for (;;) {
                    const int client = accept4(listeners_[i].fd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (client < 0) break;
                    Connection c;
                    c.fd = client;
                    c.delayMs = listeners_[i].delayMs;
                    pending_.push_back(c);
                }
            }
            for (size_t i = 0; i < connections_.size(); ++i) {
                Connection& c = connections_[i];
                if (fds[listeners_.size() + i].revents) Read(c);
                if (c.fd >= 0 && c.answering && Clock::now() >= c.due) Answer(c);
            }
            connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                              [](const Connection& c) { return c.fd < 0; }),
                               connections_.end());
            connections_.insert(connections_.end(), pending_.begin(), pending_.end());
            pending_.clear();
        }
    }
    void Read(Connection& c) {
        char buffer[2048];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close(c.fd);  // the client left
            c.fd = -1;
            return;
        }
        if (c.answering) return;
        c.request.append(buffer, static_cast<size_t>(n));
        if (c.request.find("\r\n\r\n") == std::string::npos) return;
        c.answering = true;
        c.ping = c.request.compare(0, 10, "GET /ping ") == 0;
        c.due = Clock::now() + std::chrono::milliseconds(c.ping ? c.delayMs : 0);
    }
    void Answer(Connection& c) {
        const std::string answer = c.ping ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong"
                                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(c.fd);
        c.fd = -1;
    }

    std::vector<Listening> listeners_;
    std::vector<Connection> connections_;
    std::vector<Connection> pending_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Argument: the number of servers. The fastest answers "/ping" after 30 ms and stands last in
// the list; the others answer after 300 ms, so they are still running when the winner is known.
// Each iteration runs the lookup and a probe of the fastest server alone, in turn.
void BM_LookupVersusFastestAnswer(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<DelayedServers>> servers;
    std::vector<std::wstring> urls;
    for (int i = 1; i < count; ++i) urls.push_back(DelayedServers::StartOne(servers, 300));
    urls.push_back(DelayedServers::StartOne(servers, 30));
    const std::wstring fastest = urls.back();
    bench::PairedCosts pairs;
    for (auto _ : state) {
        bench::Cost l, a;
        std::wstring winner;
        auto runLookup = [&] {
            l = bench::CostInProcess([&] {
                winner = UpdateServerLib::FindFastestServer(urls, AtlHttpClient::up_proxy_descr(), nullptr).url;
            });
        };
        auto runAlone = [&] {
            a = bench::CostInProcess([&] {
                UpdateServerLib::Curl::Ping(fastest, UpdateServerLib::ProxyParams(), [] { return false; });
            });
        };
        pairs.InTurn(runLookup, runAlone);
        if (winner != fastest) {
            static std::string error;
            error = winner.empty() ? std::string("no server won")
                                   : "the fastest server did not win: " + std::string(winner.begin(), winner.end());
            state.SkipWithError(error.c_str());
            return;
        }
        pairs.Add(l, a);
    }
    // CPU times are the whole process's, the loopback servers' thread included.
    pairs.SetCounters(state, "lookup", "alone");
    bench::ReportRatio("lookup over " + std::to_string(count) + " servers / the fastest server alone",
                       pairs.WallRatio());
}
BENCHMARK(BM_LookupVersusFastestAnswer)->Arg(1)->Arg(5)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(9);

}  // namespace

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, {}); }
