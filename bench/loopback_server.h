#pragma once
// A loopback update server for the benchmarks: "/ping" answers 200 after its delay (a client
// that leaves ends the wait), "/infolist?..." (the version-3 list) answers one package at once,
// everything else 404 at once. Each server serves all its connections on one poll loop of its
// own, made with the server: like a separate machine it answers independently of the others, and
// serving costs the measured process no thread made during a measurement.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class DelayedServer {
public:
    explicit DelayedServer(int delayMs) : delay_ms_(delayMs) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 128);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~DelayedServer() {
        stopping_ = true;
        thread_.join();
        for (Connection& c : connections_) close(c.fd);
        close(fd_);
    }
    DelayedServer(const DelayedServer&) = delete;
    DelayedServer& operator=(const DelayedServer&) = delete;
    std::wstring Url() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

private:
    typedef std::chrono::steady_clock Clock;
    struct Connection {
        int fd = -1;
        std::string request;
        bool complete = false;  // the request has arrived; the answer is due at `due`
        std::string answer;
        Clock::time_point due;
    };

    void Loop() {
        std::vector<pollfd> fds;
        while (!stopping_) {
            fds.assign(1, pollfd{fd_, POLLIN, 0});
            int timeout = 20;  // also how soon a stop is noticed
            const Clock::time_point now = Clock::now();
            for (const Connection& c : connections_) {
                fds.push_back(pollfd{c.fd, POLLIN, 0});
                if (c.complete) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count();
                    timeout = std::max(0, std::min(timeout, static_cast<int>(left)));
                }
            }
            poll(fds.data(), fds.size(), timeout);
            for (size_t i = 0; i < connections_.size(); ++i) {
                Connection& c = connections_[i];
                if (fds[i + 1].revents) Read(c);
                if (c.fd >= 0 && c.complete && Clock::now() >= c.due) {
                    send(c.fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
                    close(c.fd);
                    c.fd = -1;
                }
            }
            connections_.erase(
                std::remove_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.fd < 0; }),
                connections_.end());
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    const int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
                    if (client < 0) break;
                    Connection c;
                    c.fd = client;
                    connections_.push_back(c);
                }
            }
        }
    }

    void Read(Connection& c) {
        char buffer[2048];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            // The client left (before its answer, a wait for the delay ends here).
            close(c.fd);
            c.fd = -1;
            return;
        }
        if (c.complete) return;
        c.request.append(buffer, static_cast<size_t>(n));
        if (c.request.find("\r\n\r\n") == std::string::npos) return;
        c.complete = true;
        c.due = Clock::now();
        if (c.request.compare(0, 14, "GET /infolist?") == 0) {
            static const std::string list = "<packages><package full_name=\"maps-2.0\"/></packages>";
            c.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
                       "\r\nConnection: close\r\n\r\n" + list;
        } else if (c.request.compare(0, 10, "GET /ping ") == 0) {
            c.due += std::chrono::milliseconds(delay_ms_);
            c.answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong";
        } else {
            c.answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
    }

    int delay_ms_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<Connection> connections_;  // the loop's own
    std::thread thread_;
};

}  // namespace bench
