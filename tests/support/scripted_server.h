#pragma once
// A scripted TCP server on 127.0.0.1 (ephemeral port) for byte-exact HTTP cases: every accepted
// connection runs the handler on a thread of its own, which reads requests and answers with
// exactly the bytes it chooses (in pieces, with delays, or not at all).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo_test {

struct HttpRequestRecord {
    std::string head;  // request line and header lines, through the empty line
    std::string body;  // Content-Length bytes (no chunked requests)
    std::string method;
    std::string target;                          // as in the request line
    std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by ","
    int connection = 0;                          // index of the connection it came on
    int peer_port = 0;                           // the client's port of that connection

    // "" when absent; name in any letter case.
    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const;
};

class ScriptedServer {
public:
    class Connection {
    public:
        // Reads one request (head and Content-Length body); false when the peer closed, the
        // server stops or nothing complete arrives within the time-out.
        bool ReadRequest(HttpRequestRecord& request, int timeoutMs = 10000);
        void Send(const std::string& bytes);
        // Sends the pieces one by one with a pause between them.
        void SendPieces(const std::vector<std::string>& pieces, int delayMs);
        // Waits until the peer closes the connection or the server stops; true when the peer
        // closed.
        bool WaitPeerClose(int timeoutMs);
        // Orderly close (FIN) or reset (RST).
        void Close();
        void Reset();
        int index() const { return index_; }

    private:
        friend class ScriptedServer;
        Connection(ScriptedServer* server, int fd, int index, int peerPort)
            : server_(server), fd_(fd), index_(index), peer_port_(peerPort) {}
        ScriptedServer* server_;
        int fd_;
        int index_;
        int peer_port_;
        std::string pending_;
    };

    using Handler = std::function<void(Connection&)>;

    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::wstring Url(const std::string& path = "/") const;
    std::vector<HttpRequestRecord> Requests() const;
    int ConnectionCount() const { return connections_.load(); }
    bool Stopping() const { return stopping_.load(); }

    // A handler that answers each request read on a connection with the next of the given
    // responses (shared across connections, in order), keeping the connection open; after the
    // last one it closes the connection.
    static Handler Responses(std::vector<std::string> responses);

private:
    void AcceptLoop();
    void Record(const HttpRequestRecord& request);
    void ForgetFd(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::vector<HttpRequestRecord> requests_;
};

// A complete response with Content-Length.
std::string HttpResponseText(int status, const std::string& body, const std::string& extraHeaders = std::string(),
                             const std::string& reason = "X");

}  // namespace orvo_test
