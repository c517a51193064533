#pragma once
// Starts Debian's squid on 127.0.0.1 with an ephemeral port and its own configuration in a
// temporary folder, as a test proxy with Basic (basic_ncsa_auth over an htpasswd file) and/or
// NTLM (ntlm_fake_auth, which accepts any well-formed handshake) authentication, and stops it
// when destroyed. Only loopback destinations are allowed; nothing is cached.
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace orvo_test {

struct SquidOptions {
    bool basic = false;                                      // offer Basic with the users below
    bool ntlm = false;                                       // offer NTLM (listed before Basic when both are on)
    std::vector<std::pair<std::string, std::string>> users;  // login, password (Basic)
    std::string realm = "orvo test proxy";
    bool via = false;  // add a Via header to forwarded requests (lets a server tell them apart)
};

// Basic for one user, with Via on what it forwards.
inline SquidOptions BasicSquidOptions(const std::string& login, const std::string& password) {
    SquidOptions options;
    options.basic = true;
    options.users = {{login, password}};
    options.via = true;
    return options;
}

class Squid {
public:
    explicit Squid(const SquidOptions& options);
    ~Squid();
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;

    // True once squid accepts connections; false (with Error()) when it could not start.
    bool Start();
    void Stop();

    bool Running() const { return pid_ > 0; }
    // The squid process, -1 when it is not running.
    pid_t pid() const { return pid_; }
    unsigned short Port() const { return port_; }
    const std::string& Error() const { return error_; }
    // The access log (one line per request: client, result code/status, method, URL, user ...).
    // squid writes it asynchronously: it is complete only after Stop(). Both logs stay readable
    // until the object is destroyed.
    std::string AccessLog() const;
    std::string CacheLog() const;
    // What is missing of squid (looked up in PATH), its helpers and htpasswd (in PATH), "" when
    // all are there.
    static std::string Missing();

private:
    bool WriteConfig();

    SquidOptions options_;
    std::string dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace orvo_test
