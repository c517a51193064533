/*
 * Accepts loopback connections on one thread and runs the handler for each on a further thread,
 * keeping the requests read for the test to inspect. Data flows from the socket into a
 * connection's pending_ buffer, is cut into HttpRequestRecord objects there, and a copy goes into
 * the server's shared list. The mutex guards that list and the list of sockets, which handler
 * threads and the accept thread both touch. Sockets not reset by a handler stay open until the
 * server's destructor, which stops accepting, wakes and joins the handlers and only then closes
 * them.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace orvo_test {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// Splits the request line at its first and last space, so "GET /a b HTTP/1.1" gives the target "/a
// b". With a single space, as in "GET /x", both positions are equal and the rest of the line is
// the target.
void ParseHead(HttpRequestRecord& r) {
    size_t lineEnd = r.head.find("\r\n");
    std::string line = r.head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 != std::string::npos) {
        r.method = line.substr(0, sp1);
        r.target = sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : line.substr(sp1 + 1);
    }
    size_t pos = lineEnd == std::string::npos ? r.head.size() : lineEnd + 2;
    while (pos < r.head.size()) {
        size_t end = r.head.find("\r\n", pos);
        // end == pos is the empty line that closes the head.
        if (end == std::string::npos || end == pos) break;
        std::string h = r.head.substr(pos, end - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string name = Lower(h.substr(0, colon));
            size_t v = colon + 1;
            while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
            std::string value = h.substr(v);
            auto it = r.headers.find(name);
            if (it == r.headers.end()) {
                r.headers[name] = value;
            } else {
                // Two lines "X-A: 1" and "x-a: 2" become one entry "x-a" with the value "1,2".
                it->second += "," + value;
            }
        }
        pos = end + 2;
    }
}

}  // namespace

std::string HttpRequestRecord::Header(const std::string& name) const {
    auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool HttpRequestRecord::Has(const std::string& name) const { return headers.count(Lower(name)) > 0; }

// Each line in extraHeaders must end with its own CRLF, since the CRLF after it is the empty line
// before the body.
std::string HttpResponseText(int status, const std::string& body, const std::string& extraHeaders,
                             const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

// Bytes beyond the request stay in pending_, so a pipelined second request is answered from there
// without touching the socket. That buffer is checked before the deadline and the stop flag, so a
// request already complete is still delivered.
bool ScriptedServer::Connection::ReadRequest(HttpRequestRecord& request, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    request = HttpRequestRecord();
    request.connection = index_;
    request.peer_port = peer_port_;
    size_t headEnd = std::string::npos;
    size_t needed = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = pending_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                request.head = pending_.substr(0, headEnd + 4);
                ParseHead(request);
                std::string cl = request.Header("content-length");
                // A head of 40 bytes with Content-Length 5 needs 45 bytes in pending_; without the
                // header the request ends with its head.
                needed = headEnd + 4 + (cl.empty() ? 0 : size_t(std::stoull(cl)));
            }
        }
        if (headEnd != std::string::npos && pending_.size() >= needed) {
            request.body = pending_.substr(headEnd + 4, needed - headEnd - 4);
            pending_.erase(0, needed);
            // Recorded before the handler can answer, so a client that has its response finds the
            // request in Requests().
            server_->Record(request);
            return true;
        }
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || server_->Stopping()) return false;
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 100 ms at a time, so that a stopping server is noticed well before a long
        // time-out ends.
        int r = ::poll(&p, 1, left < 100 ? left : 100);
        if (r <= 0) continue;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        pending_.append(buffer, size_t(n));
    }
}

void ScriptedServer::Connection::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error, where SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void ScriptedServer::Connection::SendPieces(const std::vector<std::string>& pieces, int delayMs) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Send(pieces[i]);
    }
}

// Whatever the peer still sends is read and thrown away, so a later ReadRequest does not see it. A
// receive error, such as a reset, counts as closed too.
bool ScriptedServer::Connection::WaitPeerClose(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!server_->Stopping() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) return true;
        }
    }
    return false;
}

// Ends only the sending side: the peer sees the end of the stream, while its bytes can still be
// read here.
void ScriptedServer::Connection::Close() { ::shutdown(fd_, SHUT_WR); }

void ScriptedServer::Connection::Reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close drop unsent data and send RST rather than FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    // Must come before close: the number may be reused at once, and the server's destructor would
    // then shut down and close somebody else's descriptor.
    server_->ForgetFd(fd_);
    ::close(fd_);
    fd_ = -1;
}

void ScriptedServer::ForgetFd(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int& f : fds_) {
        if (f == fd) f = -1;
    }
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads which one it was.
    a.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, as the loop uses both descriptors set up above.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    uint64_t one = 1;
    ssize_t w = ::write(wake_fd_, &one, sizeof(one));
    (void)w;
    // Once the accept thread has ended, threads_ and fds_ grow no more.
    accept_thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) {
            // Wakes handlers blocked in send or recv. The descriptors stay open until their
            // threads are joined, so no handler works on a reused number.
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined without the mutex, because a handler may still need it in Record or ForgetFd.
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
}

std::wstring ScriptedServer::Url(const std::string& path) const {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // Widens byte by byte, so the path has to be ASCII.
    return std::wstring(url.begin(), url.end());
}

std::vector<HttpRequestRecord> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedServer::Record(const HttpRequestRecord& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

void ScriptedServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0) continue;
        // Leaves before accepting anything more, even when a connection is waiting too.
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int peerPort = ntohs(peer.sin_port);
        int index = connections_++;
        std::lock_guard<std::mutex> lock(mutex_);
        // Listed before its thread starts, so that a Reset in the handler finds the entry to
        // forget.
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, index, peerPort] {
            Connection connection(this, fd, index, peerPort);
            handler_(connection);
            // Returning from the handler ends the response stream for the peer; after Reset fd_ is
            // -1 and there is nothing left to shut down.
            if (connection.fd_ >= 0) ::shutdown(connection.fd_, SHUT_WR);
        });
    }
}

// The list and the counter are held by shared pointers, since copies of the handler and its
// concurrent connections must draw from one sequence. With two responses, the third request read
// gets i = 2, on whichever connection, and its handler returns without answering.
ScriptedServer::Handler ScriptedServer::Responses(std::vector<std::string> responses) {
    auto list = std::make_shared<std::vector<std::string>>(std::move(responses));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    return [list, next](Connection& c) {
        HttpRequestRecord request;
        while (c.ReadRequest(request)) {
            size_t i = (*next)++;
            if (i >= list->size()) return;
            c.Send((*list)[i]);
        }
    };
}

}  // namespace orvo_test
