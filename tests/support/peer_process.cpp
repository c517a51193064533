#include "tests/support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_keeper.h"

extern char** environ;

namespace orvo_test {
namespace peer {
namespace {

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

// Reaps the process when it has ended: true when it is gone (ended now or no child of ours).
bool Reaped(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid || r < 0;
}

class Keeper {
public:
    static Keeper& Get() {
        static Keeper keeper;
        return keeper;
    }

    // Starts the keeper when it is not running. The first start marks this process's environment
    // (for the processes started from now on): call it while the process has one thread.
    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        StartLocked();
    }

    // The keeper stops the process when the test process ends without stopping it.
    void Watch(pid_t pid) {
        const int pidfd = int(Sys(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return;
        std::string message(1, kWatchProcess);
        message.append(reinterpret_cast<const char*>(&pid), sizeof pid);
        Send(message, pidfd);
        ::close(pidfd);
    }

    void Send(const std::string& message, int fd = -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        StartLocked();
        if (sock_ < 0) return;
        iovec io{const_cast<char*>(message.data()), message.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        if (fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        while (::sendmsg(sock_, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    }

    // At the test process's normal end: the keeper ends, having stopped what is left. Its end is
    // awaited on its pidfd (it is no child of this process), 15 s at most.
    ~Keeper() {
        if (sock_ < 0 || ::getpid() != owner_) return;
        ::close(sock_);
        if (pidfd_ < 0) return;
        pollfd end{pidfd_, POLLIN, 0};
        int r;
        while ((r = ::poll(&end, 1, 15000)) < 0 && errno == EINTR) {}
        if (r == 0) Sys(SYS_pidfd_send_signal, pidfd_, SIGKILL, 0, 0);
        ::close(pidfd_);
    }

private:
    void StartLocked() {
        if (sock_ >= 0) return;
        if (!marked_) {
            // A mark no other process carries: this process's number and start time.
            timespec t{};
            ::clock_gettime(CLOCK_REALTIME, &t);
            mark_ = "orvo-owner-" + std::to_string(::getpid()) + "-" + std::to_string(t.tv_sec) + "-" +
                    std::to_string(t.tv_nsec) + ";";
            const char* owners = std::getenv(kOwnersVariable);
            ::setenv(kOwnersVariable, ((owners ? std::string(owners) : std::string()) + mark_).c_str(), 1);
            marked_ = true;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        // The keeper's end is handed over as kKeeperSocket: from a descriptor above it, as a
        // dup2 onto the same number would keep its close-on-exec.
        const int end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kKeeperSocket + 1);
        ::close(pair[1]);
        pid_t pid = -1;
        if (end >= 0) {
            const std::string program = ORVO_TEST_KEEPER;
            std::string since = std::to_string(OwnStartTime());
            std::vector<char*> argv = {const_cast<char*>(program.c_str()), &mark_[0], &since[0], nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, end, kKeeperSocket);
            if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&actions);
            ::close(end);
        }
        // The first process ends at once; the keeper it leaves sends its number (10 s at most).
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
        pid_t keeper = -1;
        pollfd said{pair[0], POLLIN, 0};
        int r = -1;
        while (pid > 0 && (r = ::poll(&said, 1, 10000)) < 0 && errno == EINTR) {}
        const int pidfd = r == 1 && ::recv(pair[0], &keeper, sizeof keeper, 0) == ssize_t(sizeof keeper)
                              ? int(Sys(SYS_pidfd_open, keeper, 0))
                              : -1;
        if (pidfd < 0) {
            ::close(pair[0]);
            return;
        }
        sock_ = pair[0];
        pidfd_ = pidfd;
        owner_ = ::getpid();
    }

    // This process's start (clock ticks since boot, field 22 of its stat file): no process that
    // carries its mark started before it; 0 when it cannot be read.
    static unsigned long long OwnStartTime() {
        std::ifstream in("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t name = stat.rfind(')');
        if (name == std::string::npos) return 0;
        std::istringstream fields(stat.substr(name + 1));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {}
        return std::strtoull(field.c_str(), nullptr, 10);
    }

    std::mutex mutex_;
    int sock_ = -1;
    int pidfd_ = -1;  // the keeper's
    pid_t owner_ = -1;
    bool marked_ = false;
    std::string mark_;  // this process's mark in kOwnersVariable
};

// A message about a folder: its kind, then the path (made absolute).
void SendPath(KeeperMessage kind, const std::string& path) {
    std::string absolute = path;
    if (absolute.empty()) return;
    if (absolute[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return;
        absolute = std::string(cwd) + "/" + absolute;
    }
    if (absolute.size() >= size_t(kMaxPath)) return;
    Keeper::Get().Send(std::string(1, kind) + absolute);
}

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

void StartKeeper() { Keeper::Get().Start(); }

void RemoveWithTestProcess(const std::string& folder) { SendPath(kRemoveFolder, folder); }
void NoLongerRemoveWithTestProcess(const std::string& folder) { SendPath(kForgetFolder, folder); }
void UnmountWithTestProcess(const std::string& mountPoint) { SendPath(kUnmount, mountPoint); }
void NoLongerUnmountWithTestProcess(const std::string& mountPoint) { SendPath(kForgetMount, mountPoint); }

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
