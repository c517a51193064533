#include "tests/support/squid.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvo_test {
namespace {

const char kSquid[] = "/usr/sbin/squid";
const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";
const char kHtpasswd[] = "/usr/bin/htpasswd";

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = outputFile.empty() ? "/dev/null" : outputFile;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool Accepts(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

}  // namespace

unsigned short FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

int RunProgram(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv, "");
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Squid::Available() {
    return access(kSquid, X_OK) == 0 && access(kBasicHelper, X_OK) == 0 &&
           access(kNtlmHelper, X_OK) == 0 && access(kHtpasswd, X_OK) == 0;
}

Squid::Squid(const SquidOptions& options) : options_(options) {}

Squid::~Squid() {
    Stop();
    if (!dir_.empty() && !std::getenv("ORVO_KEEP_SQUID")) RemoveTree(dir_);
}

bool Squid::WriteConfig() {
    char tmpl[] = "/tmp/orvo-squid-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    // squid drops to the user proxy: its pid file and logs must be writable by it.
    chmod(dir_.c_str(), 0777);

    const std::string passwd = dir_ + "/passwd";
    WriteFileBytes(passwd, "");
    bool first = true;
    for (const auto& user : options_.users) {
        std::vector<std::string> argv = {kHtpasswd, "-b", "-m"};
        if (first) argv.push_back("-c");
        argv.insert(argv.end(), {passwd, user.first, user.second});
        if (RunProgram(argv) != 0) {
            error_ = "htpasswd failed";
            return false;
        }
        first = false;
    }
    chmod(passwd.c_str(), 0644);

    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << dir_ << "/squid.pid\n"
         << "cache_log " << dir_ << "/cache.log\n"
         << "access_log stdio:" << dir_ << "/access.log\n"
         << "cache_store_log none\n"
         << "buffered_logs off\n"
         << "coredump_dir " << dir_ << "\n"
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         << "shutdown_lifetime 0 seconds\n"
         << "pinger_enable off\n"
         << "netdb_filename none\n"
         << "forwarded_for off\n"
         << "via off\n"
         << "client_persistent_connections on\n"
         << "server_persistent_connections off\n";
    if (options_.ntlm) {
        conf << "auth_param ntlm program " << kNtlmHelper << "\n"
             << "auth_param ntlm children 2\n"
             << "auth_param ntlm keep_alive on\n";
    }
    if (options_.basic) {
        conf << "auth_param basic program " << kBasicHelper << " " << passwd << "\n"
             << "auth_param basic children 2\n"
             << "auth_param basic realm " << options_.realm << "\n"
             << "auth_param basic credentialsttl 1 minute\n";
    }
    conf << "acl loopback_dst dst 127.0.0.0/8\n";
    if (options_.basic || options_.ntlm) {
        conf << "acl authed proxy_auth REQUIRED\n"
             << "http_access deny !loopback_dst\n"
             << "http_access allow authed\n";
    } else {
        conf << "http_access allow loopback_dst\n";
    }
    conf << "http_access deny all\n";
    WriteFileBytes(dir_ + "/squid.conf", conf.str());
    chmod((dir_ + "/squid.conf").c_str(), 0644);
    return true;
}

bool Squid::Start() {
    if (pid_ > 0) return true;
    if (!Available()) {
        error_ = "squid is not installed";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!dir_.empty()) {
            RemoveTree(dir_);
            dir_.clear();
        }
        port_ = FreeLoopbackPort();
        if (port_ == 0 || !WriteConfig()) return false;
        pid_ = Spawn({kSquid, "-N", "-f", dir_ + "/squid.conf"}, dir_ + "/squid.out");
        if (pid_ <= 0) {
            error_ = "cannot start squid";
            pid_ = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Accepts(port_)) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ = "squid did not start: " + CacheLog() + ReadFileBytes(dir_ + "/squid.out");
        Stop();
    }
    return false;
}

void Squid::Stop() {
    if (pid_ <= 0) return;
    // A clean shutdown (about two seconds even with shutdown_lifetime 0) lets squid reap its
    // helpers; SIGKILL only when it hangs.
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

std::string Squid::AccessLog() const { return dir_.empty() ? "" : ReadFileBytes(dir_ + "/access.log"); }
std::string Squid::CacheLog() const { return dir_.empty() ? "" : ReadFileBytes(dir_ + "/cache.log"); }

}  // namespace orvo_test
