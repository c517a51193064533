#include "tests/support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
// socket pair, the test process the other. The test process sends it a pidfd of every process it
// starts and the folders (and mounts) to remove should it die; every process started after the
// keeper carries the keeper's mark in its environment (kOwnersVariable), its descendants too, which
// is how the keeper finds what product code started. Once the test process's end is closed (the
// test process is gone, or ends normally), it stops each process still running, then unmounts and
// removes what is still registered, and ends.
constexpr int kKeeperSocket = 3;
constexpr int kMaxWatched = 1024;
constexpr int kMaxFolders = 256;
constexpr int kMaxPath = 1024;
constexpr long kKeeperGraceMs = 5000;
constexpr long kKeeperKillWaitMs = 2000;
constexpr char kOwnersVariable[] = "ORVO_TEST_OWNERS";
constexpr char kKeeperName[] = "orvo-peer-keeper";

// Messages to the keeper: a kind byte, then a path (folders, mounts) or a pid with its pidfd.
enum KeeperMessage : char {
    kWatchProcess = 'P',
    kRemoveFolder = 'F',
    kForgetFolder = 'f',
    kUnmount = 'M',
    kForgetMount = 'm',
};

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

long NowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The keeper's state: used in the keeper only (in its copy of this process's memory), but for the
// mark, set before the keeper starts. Zero at first (no image in the executable).
struct KeeperState {
    pollfd fds[kMaxWatched + 1];  // [0] the socket, then a pidfd per process
    pid_t pids[kMaxWatched + 1];
    int count;
    char paths[kMaxFolders][kMaxPath];
    char kinds[kMaxFolders];  // kRemoveFolder, kUnmount, 0 for a free slot
    char mark[64];            // this keeper's mark in kOwnersVariable
    size_t markLength;
};
KeeperState gKeeper;

bool SamePath(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return false;
    }
    return a[length] == 0;
}

// Waits up to timeoutMs (-1: no bound) for the socket or a watched process; the watched
// processes that ended are dropped. Returns poll's result.
int KeeperPoll(KeeperState& k, long timeoutMs) {
    timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000};
    const long r = Sys(SYS_ppoll, long(k.fds), k.count, timeoutMs < 0 ? 0 : long(&t), 0, 0);
    for (int i = k.count - 1; i >= 1 && r > 0; --i) {
        if (k.fds[i].revents != 0) {
            Sys(SYS_close, k.fds[i].fd);
            --k.count;
            k.fds[i] = k.fds[k.count];
            k.pids[i] = k.pids[k.count];
        }
    }
    return int(r);
}

bool Watched(const KeeperState& k, pid_t pid) {
    for (int i = 1; i < k.count; ++i) {
        if (k.pids[i] == pid) return true;
    }
    return false;
}

void AddWatched(KeeperState& k, int pidfd, pid_t pid) {
    if (k.count < kMaxWatched + 1 && !Watched(k, pid)) {
        k.fds[k.count] = pollfd{pidfd, POLLIN, 0};
        k.pids[k.count++] = pid;
    } else {
        Sys(SYS_close, pidfd);
    }
}

void Register(KeeperState& k, char kind, const char* path, size_t length) {
    int free = -1;
    for (int i = 0; i < kMaxFolders; ++i) {
        if (k.kinds[i] == kind && SamePath(k.paths[i], path, length)) return;
        if (k.kinds[i] == 0 && free < 0) free = i;
    }
    if (free < 0) return;
    for (size_t i = 0; i < length; ++i) k.paths[free][i] = path[i];
    k.paths[free][length] = 0;
    k.kinds[free] = kind;
}

void Forget(KeeperState& k, char kind, const char* path, size_t length) {
    for (int i = 0; i < kMaxFolders; ++i) {
        if (k.kinds[i] == kind && SamePath(k.paths[i], path, length)) k.kinds[i] = 0;
    }
}

// Takes one message from the socket; false when the test process's end is closed.
bool KeeperReceive(KeeperState& k) {
    char data[1 + kMaxPath];
    iovec io{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const long n = Sys(SYS_recvmsg, kKeeperSocket, long(&msg), MSG_CMSG_CLOEXEC);
    if (n == 0) return false;
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    int pidfd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
    }
    const size_t length = size_t(n) - 1;
    if (data[0] == kWatchProcess && pidfd >= 0 && length == sizeof(pid_t)) {
        pid_t pid;
        std::memcpy(&pid, data + 1, sizeof pid);
        AddWatched(k, pidfd, pid);
        return true;
    }
    if (pidfd >= 0) Sys(SYS_close, pidfd);
    if (length >= kMaxPath || (msg.msg_flags & MSG_TRUNC)) return true;
    if (data[0] == kRemoveFolder || data[0] == kUnmount) Register(k, data[0], data + 1, length);
    if (data[0] == kForgetFolder) Forget(k, kRemoveFolder, data + 1, length);
    if (data[0] == kForgetMount) Forget(k, kUnmount, data + 1, length);
    return true;
}

// An entry of getdents64.
struct DirEntry {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Whether the file (relative to dir) holds the text; reads at most 1 MB.
bool FileHolds(int dir, const char* path, const char* text, size_t length) {
    const long fd = Sys(SYS_openat, dir, long(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192 + 64];
    size_t kept = 0;  // the end of the last read, where a match may begin
    bool found = false;
    for (long total = 0; !found && total < (1 << 20);) {
        const long n = Sys(SYS_read, fd, long(buffer + kept), 8192);
        if (n <= 0) break;
        total += n;
        const size_t end = kept + size_t(n);
        for (size_t i = 0; i + length <= end && !found; ++i) {
            size_t j = 0;
            while (j < length && buffer[i + j] == text[j]) ++j;
            found = j == length;
        }
        kept = length - 1 < end ? length - 1 : end;
        for (size_t i = 0; i < kept; ++i) buffer[i] = buffer[end - kept + i];
    }
    Sys(SYS_close, fd);
    return found;
}

// Adds the running processes whose environment carries the keeper's mark (other keepers aside:
// each ends with its own test process); sends each new one the signal. Answers how many it added.
int WatchMarked(KeeperState& k, int signal) {
    if (k.markLength == 0) return 0;
    const long proc = Sys(SYS_openat, AT_FDCWD, long("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    const pid_t self = pid_t(Sys(SYS_getpid));
    int added = 0;
    alignas(8) char entries[8192];
    for (;;) {
        const long n = Sys(SYS_getdents64, proc, long(entries), sizeof entries);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const DirEntry* e = reinterpret_cast<const DirEntry*>(entries + off);
            off += e->reclen;
            pid_t pid = 0;
            size_t digits = 0;
            while (e->name[digits] >= '0' && e->name[digits] <= '9' && digits < 10) {
                pid = pid * 10 + (e->name[digits++] - '0');
            }
            if (digits == 0 || e->name[digits] != 0 || pid == self || Watched(k, pid)) continue;
            char path[32];
            for (size_t i = 0; i < digits; ++i) path[i] = e->name[i];
            // The pidfd first: while it shows the process running, the number is that process's.
            const long pidfd = Sys(SYS_pidfd_open, pid, 0);
            if (pidfd < 0) continue;
            const char environ[] = "/environ";
            for (size_t i = 0; i < sizeof environ; ++i) path[digits + i] = environ[i];
            bool marked = FileHolds(int(proc), path, k.mark, k.markLength);
            if (marked) {
                const char comm[] = "/comm";
                for (size_t i = 0; i < sizeof comm; ++i) path[digits + i] = comm[i];
                marked = !FileHolds(int(proc), path, kKeeperName, sizeof kKeeperName - 1);
            }
            pollfd check{int(pidfd), POLLIN, 0};
            timespec zero{0, 0};
            if (marked && Sys(SYS_ppoll, long(&check), 1, long(&zero), 0, 0) == 0) {
                Sys(SYS_pidfd_send_signal, pidfd, signal, 0, 0);
                AddWatched(k, int(pidfd), pid);
                ++added;
            } else {
                Sys(SYS_close, pidfd);
            }
        }
    }
    Sys(SYS_close, proc);
    return added;
}

// Removes a tree below dir (no links followed); a folder made read-only is opened up first.
void RemoveTreeAt(int dir, const char* name, int depth) {
    if (Sys(SYS_unlinkat, dir, long(name), 0) == 0 || depth > 40) return;
    const long fd = Sys(SYS_openat, dir, long(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    Sys(SYS_fchmod, fd, 0700);
    alignas(8) char entries[2048];  // small: a level of the tree each, on the stack of the thread that forked
    for (int pass = 0; pass < 4; ++pass) {
        bool removed = false;
        Sys(SYS_lseek, fd, 0, SEEK_SET);
        for (;;) {
            const long n = Sys(SYS_getdents64, fd, long(entries), sizeof entries);
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                const DirEntry* e = reinterpret_cast<const DirEntry*>(entries + off);
                const char* entry = e->name;
                off += e->reclen;
                if (entry[0] == '.' && (entry[1] == 0 || (entry[1] == '.' && entry[2] == 0))) continue;
                RemoveTreeAt(int(fd), entry, depth + 1);
                removed = true;
            }
        }
        if (!removed) break;
    }
    Sys(SYS_close, fd);
    Sys(SYS_unlinkat, dir, long(name), AT_REMOVEDIR);
}

// The test process is gone: what it started (and what they started) and left running is stopped,
// then its mounts and folders go.
[[noreturn]] void KeeperCleanUp(KeeperState& k) {
    k.fds[0].fd = -1;
    for (int i = 1; i < k.count; ++i) Sys(SYS_pidfd_send_signal, k.fds[i].fd, SIGTERM, 0, 0);
    WatchMarked(k, SIGTERM);
    // Those found later (started meanwhile) are stopped as well.
    long deadline = NowMs() + kKeeperGraceMs;
    while (k.count > 1 && NowMs() < deadline) {
        KeeperPoll(k, 50);
        WatchMarked(k, SIGTERM);
    }
    for (int i = 1; i < k.count; ++i) Sys(SYS_pidfd_send_signal, k.fds[i].fd, SIGKILL, 0, 0);
    deadline = NowMs() + kKeeperKillWaitMs;
    while (k.count > 1 && NowMs() < deadline) {
        KeeperPoll(k, 50);
        WatchMarked(k, SIGKILL);
    }
    for (int i = 0; i < kMaxFolders; ++i) {
        if (k.kinds[i] == kUnmount) Sys(SYS_umount2, long(k.paths[i]), MNT_DETACH);
    }
    for (int i = 0; i < kMaxFolders; ++i) {
        if (k.kinds[i] == kRemoveFolder) RemoveTreeAt(AT_FDCWD, k.paths[i], 0);
    }
    Sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

[[noreturn]] void KeeperMain(int sock) {
    // Its own process group (a terminal's or a runner's signal to the test's group leaves it),
    // no descriptor of the test process but its socket, nothing blocked.
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, kKeeperName);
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

    KeeperState& k = gKeeper;
    k.count = 1;
    k.fds[0] = pollfd{kKeeperSocket, POLLIN, 0};
    for (;;) {
        k.fds[0].revents = 0;
        if (KeeperPoll(k, -1) < 0 && errno != EINTR) break;
        if (k.fds[0].revents != 0 && !KeeperReceive(k)) break;
    }
    KeeperCleanUp(k);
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

    // At the test process's normal end: the keeper ends, having stopped what is left, and is reaped.
    ~Keeper() {
        if (sock_ < 0 || ::getpid() != owner_) return;
        ::close(sock_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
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
    void StartLocked() {
        if (sock_ >= 0) return;
        if (!marked_) {
            // A mark no other process carries: this process's number and start time.
            timespec t{};
            ::clock_gettime(CLOCK_REALTIME, &t);
            const std::string mark = "orvo-owner-" + std::to_string(::getpid()) + "-" + std::to_string(t.tv_sec) + "-" +
                                     std::to_string(t.tv_nsec) + ";";
            const char* owners = std::getenv(kOwnersVariable);
            ::setenv(kOwnersVariable, ((owners ? std::string(owners) : std::string()) + mark).c_str(), 1);
            mark.copy(gKeeper.mark, sizeof gKeeper.mark - 1);
            gKeeper.markLength = std::min(mark.size(), sizeof gKeeper.mark - 1);
            marked_ = true;
        }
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
        owner_ = ::getpid();
    }

    std::mutex mutex_;
    int sock_ = -1;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    bool marked_ = false;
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
