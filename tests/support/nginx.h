#pragma once
// Real peers started by the tests on 127.0.0.1: nginx serving static files from a temporary
// folder (Range requests, 206, HEAD with Content-Length), plus the process helpers the peer
// launchers share.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvo_test {

namespace peer {

// A free TCP port on 127.0.0.1 (bound and released; the caller retries when it is taken).
int FreePort();
// Starts a program (no shell); -1 on failure. Output goes to logPath.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath);
// True once 127.0.0.1:port accepts connections; false when the process ended or time ran out.
bool WaitForPort(int port, pid_t pid, int timeoutMs);
// SIGTERM, then SIGKILL after a grace period; reaps the process.
void Stop(pid_t pid, int graceMs = 3000);

}  // namespace peer

class NginxServer {
public:
    // extraServerConfig goes into the server block (e.g. "location /r { return 302 /a; }").
    explicit NginxServer(const std::string& extraServerConfig = std::string());
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // False (with the reason in error()) when nginx did not come up.
    bool Start();
    void StopServer();

    int port() const { return port_; }
    const std::string& docroot() const { return docroot_; }
    const std::string& error() const { return error_; }
    // Writes a file under the document root.
    void WriteFile(const std::string& relative, const std::string& bytes) const;
    std::string FilePath(const std::string& relative) const { return docroot_ + "/" + relative; }
    std::wstring Url(const std::string& path = "/") const;
    std::string NarrowUrl(const std::string& path = "/") const;
    std::string AccessLog() const;

private:
    TempDir dir_;
    std::string docroot_;
    std::string extra_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace orvo_test
