#pragma once
// nginx started by the tests on 127.0.0.1, serving static files from a temporary folder (Range
// requests, 206, HEAD with Content-Length). The process helpers of the peer launchers (peer::) come
// with it.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace orvo_test {

class NginxServer {
public:
    // extraServerConfig goes into the server block (e.g. "location /r { return 302 /a; }").
    explicit NginxServer(const std::string& extraServerConfig = std::string());
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // False (with the reason in error()) when nginx did not come up.
    bool Start();
    // What is missing of nginx (looked up in PATH), "" when it is there.
    static std::string Missing();
    void StopServer();

    int port() const { return port_; }
    // The nginx process, -1 when it is not running.
    pid_t pid() const { return pid_; }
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
