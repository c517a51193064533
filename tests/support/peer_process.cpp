#include "tests/support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvo_test {
namespace peer {
namespace {

// Reaps the process when it has ended: true when it is gone (ended now or no child of ours).
bool Reaped(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid || r < 0;
}

// ---- The keeper ----
// A fork of the test process that never execs: it makes system calls only. It holds one end of a
// socket pair, the test process the other; the test process sends it a pidfd of every process it
// starts. Once the test process's end is closed (the test process is gone), it stops each of them
// still running and ends.
constexpr int kKeeperSocket = 3;
constexpr int kMaxWatched = 1024;
constexpr long kKeeperGraceMs = 5000;

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

long NowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits up to timeoutMs (-1: no bound) for the socket or a watched process; the watched
// processes that ended are dropped. Returns poll's result.
int KeeperPoll(pollfd* fds, int* count, long timeoutMs) {
    timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000};
    const long r = Sys(SYS_ppoll, long(fds), *count, timeoutMs < 0 ? 0 : long(&t), 0, 0);
    for (int i = *count - 1; i >= 1 && r > 0; --i) {
        if (fds[i].revents != 0) {
            Sys(SYS_close, fds[i].fd);
            fds[i] = fds[--*count];
        }
    }
    return int(r);
}

// Takes one pidfd from the socket into fds; false when the test process's end is closed.
bool KeeperReceive(pollfd* fds, int* count) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const long n = Sys(SYS_recvmsg, kKeeperSocket, long(&msg), MSG_CMSG_CLOEXEC);
    if (n == 0) return false;
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (*count < kMaxWatched + 1) {
            fds[(*count)++] = pollfd{fd, POLLIN, 0};
        } else {
            Sys(SYS_close, fd);
        }
    }
    return true;
}

[[noreturn]] void KeeperMain(int sock) {
    // Its own process group (a terminal's or a runner's signal to the test's group leaves it),
    // no descriptor of the test process but its socket, nothing blocked.
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, "orvo-peer-keeper");
    if (sock != kKeeperSocket) {
        Sys(SYS_dup3, sock, kKeeperSocket, 0);
    }
    Sys(SYS_close_range, kKeeperSocket + 1, ~0U, 0);
    const long null = Sys(SYS_openat, AT_FDCWD, long("/dev/null"), O_RDWR);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) {
        if (null != fd) Sys(SYS_dup3, null, fd, 0);
    }
    if (null > 2) Sys(SYS_close, null);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    pollfd fds[kMaxWatched + 1];
    int count = 1;
    fds[0] = pollfd{kKeeperSocket, POLLIN, 0};
    for (;;) {
        fds[0].revents = 0;
        if (KeeperPoll(fds, &count, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0 && !KeeperReceive(fds, &count)) break;
    }
    // The test process is gone: what it started and left running is stopped.
    for (int i = 1; i < count; ++i) Sys(SYS_pidfd_send_signal, fds[i].fd, SIGTERM, 0, 0);
    fds[0].fd = -1;
    const long deadline = NowMs() + kKeeperGraceMs;
    while (count > 1 && NowMs() < deadline) KeeperPoll(fds, &count, deadline - NowMs());
    for (int i = 1; i < count; ++i) Sys(SYS_pidfd_send_signal, fds[i].fd, SIGKILL, 0, 0);
    Sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

class Keeper {
public:
    static Keeper& Get() {
        static Keeper keeper;
        return keeper;
    }

    // The keeper stops the process when the test process ends without stopping it.
    void Watch(pid_t pid) {
        const int pidfd = int(Sys(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (sock_ < 0) Start();
        if (sock_ >= 0) {
            char byte = 0;
            iovec io{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
            while (::sendmsg(sock_, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
        }
        ::close(pidfd);
    }

    // At the test process's normal end: the keeper ends with nothing left to stop and is reaped.
    ~Keeper() {
        if (sock_ < 0) return;
        ::close(sock_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Reaped(pid_)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void Start() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            Sys(SYS_close, pair[0]);
            KeeperMain(pair[1]);
        }
        ::close(pair[1]);
        if (pid < 0) {
            ::close(pair[0]);
            return;
        }
        sock_ = pair[0];
        pid_ = pid;
    }

    std::mutex mutex_;
    int sock_ = -1;
    pid_t pid_ = -1;
};

// The environment with entries (NAME=VALUE) set in it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& set : entries) {
            const size_t eq = set.find('=');
            if (eq != std::string::npos && entry.compare(0, eq + 1, set, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork: after it the child only makes system
    // calls until it execs.
    std::vector<std::string> argStrings = argv;
    std::vector<char*> args = Pointers(argStrings);
    std::vector<std::string> envStrings;
    std::vector<char*> env;
    if (!options.environment.empty()) {
        envStrings = EnvironmentWith(options.environment);
        env = Pointers(envStrings);
    }
    char* const* envp = options.environment.empty() ? environ : env.data();
    int log = -1;
    int null = -1;
    if (!options.logPath.empty()) {
        log = ::open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (log < 0 || null < 0) {
            if (log >= 0) ::close(log);
            if (null >= 0) ::close(null);
            return -1;
        }
    }
    // The exec's failure comes back on this pipe; it closes without a word when the exec works.
    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0) {
        if (log >= 0) ::close(log);
        if (null >= 0) ::close(null);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (log >= 0) {
            ::dup2(null, 0);
            ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : log, 1);
            ::dup2(log, 2);
        } else if (options.stdoutFd >= 0) {
            ::dup2(options.stdoutFd, 1);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp);
        const int error = errno;
        while (::write(failure[1], &error, sizeof error) < 0 && errno == EINTR) {}
        Sys(SYS_exit_group, 127);
    }
    ::close(failure[1]);
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    if (pid < 0) {
        ::close(failure[0]);
        return -1;
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {}
    ::close(failure[0]);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return -1;
    }
    Keeper::Get().Watch(pid);
    return pid;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    SpawnOptions options;
    options.logPath = logPath;
    return Spawn(argv, options);
}

bool WaitForPort(int port, pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pid > 0 && Reaped(pid)) return false;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            ::close(fd);
            if (ok) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Stop(pid_t pid, int graceMs) {
    if (pid <= 0 || Reaped(pid)) return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Reaped(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

int RunProgram(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv, "/dev/null");
    if (pid <= 0) return -1;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace peer
}  // namespace orvo_test
