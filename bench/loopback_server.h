#pragma once
// A loopback update server for the benchmarks: "/ping" answers 200 after its delay (a client
// that leaves ends the wait), "/infolist?..." (the version-3 list) answers one package at once,
// everything else 404 at once. Each connection is served on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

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
        if (request.compare(0, 14, "GET /infolist?") == 0) {
            static const std::string list = "<packages><package full_name=\"maps-2.0\"/></packages>";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
                                       "\r\nConnection: close\r\n\r\n" + list;
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
            return;
        }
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

}  // namespace bench
