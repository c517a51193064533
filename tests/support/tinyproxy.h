#pragma once
// tinyproxy on 127.0.0.1 (a free port) as an HTTP proxy, optionally with Basic authentication.
#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace orvo_test {

class TinyProxy {
public:
    // Empty login: no authentication.
    TinyProxy(const std::string& login = std::string(), const std::string& password = std::string());
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // False (with the reason in error()) when tinyproxy did not come up.
    bool Start();
    void StopProxy();
    // What is missing of tinyproxy (looked up in PATH), "" when it is there.
    static std::string Missing();
    int port() const { return port_; }
    // The tinyproxy process, -1 when it is not running.
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    std::string Log() const;

private:
    TempDir dir_;
    std::string login_;
    std::string password_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace orvo_test
