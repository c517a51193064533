// The keeper of a test process (see peer_process.h): a small program of its own, started by the
// test process with one end of a socket pair as descriptor kKeeperSocket, its mark (argument 1)
// and the start of the test process (argument 2, clock ticks since boot); it leaves the test
// process's tree and sends its process id as the first message. The test process sends
// it a pidfd of every process it starts and the folders (and mounts) to remove should it die;
// every process started after the keeper carries the keeper's mark in its environment
// (kOwnersVariable), its descendants too, which is how the keeper finds what product code started.
// Once the test process's end is closed (the test process is gone, or ends normally), it stops
// each process still running, then unmounts and removes what is still registered, and ends.
// A program rather than a fork of the test process: a fork of a sanitized test process cost every
// test process a copy of its page tables and the faults of its copied pages.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "tests/support/peer_keeper.h"

using namespace orvo_test::peer;

namespace {

constexpr long kKeeperGraceMs = 5000;
constexpr long kKeeperKillWaitMs = 2000;
constexpr size_t kCommLength = 15;

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

long NowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The keeper's state. Zero at first (no image in the executable).
struct KeeperState {
    pollfd fds[kMaxWatched + 1];  // [0] the socket, then a pidfd per process
    pid_t pids[kMaxWatched + 1];
    int count;
    char paths[kMaxFolders][kMaxPath];
    char kinds[kMaxFolders];  // kRemoveFolder, kUnmount, 0 for a free slot
    char mark[64];            // this keeper's mark in kOwnersVariable
    size_t markLength;
    // The start (clock ticks since boot) of the process that made the mark: a process started
    // before it cannot carry the mark, and its environment is not read.
    unsigned long long markedSince;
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

// The start time of a process (clock ticks since boot, field 22 of its stat file, relative to
// dir); 0 when it cannot be read.
unsigned long long StartTime(int dir, const char* path) {
    const long fd = Sys(SYS_openat, dir, long(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[1024];
    const long n = Sys(SYS_read, fd, long(stat), sizeof stat - 1);
    Sys(SYS_close, fd);
    if (n <= 0) return 0;
    // The name (field 2) may hold spaces and parentheses: the fields count from its last ')'.
    long i = n - 1;
    while (i >= 0 && stat[i] != ')') --i;
    if (i < 0) return 0;
    int field = 2;
    for (++i; i < n && field < 22; ++i) {
        if (stat[i] == ' ') ++field;
    }
    unsigned long long ticks = 0;
    while (i < n && stat[i] >= '0' && stat[i] <= '9') ticks = ticks * 10 + (stat[i++] - '0');
    return ticks;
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
            // Reading another process's environment is costly (at every test process's end, for
            // each process of a busy machine): the older processes are left out by their start.
            const char stat[] = "/stat";
            for (size_t i = 0; i < sizeof stat; ++i) path[digits + i] = stat[i];
            const unsigned long long started = StartTime(int(proc), path);
            bool marked = started == 0 || started >= k.markedSince;
            const char environ[] = "/environ";
            for (size_t i = 0; i < sizeof environ; ++i) path[digits + i] = environ[i];
            marked = marked && FileHolds(int(proc), path, k.mark, k.markLength);
            if (marked) {
                const char comm[] = "/comm";
                for (size_t i = 0; i < sizeof comm; ++i) path[digits + i] = comm[i];
                marked = !FileHolds(int(proc), path, kKeeperName, kCommLength);  // comm: the name's first 15 bytes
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
    alignas(8) char entries[2048];  // small: one on the stack for each level of the tree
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
    // Out of the test process's tree: a runner that stops a test with its descendants (ctest on a
    // timeout) would stop the keeper too, before its clean-up. The first process ends at once
    // (the test process reaps it); the second tells the test process its number. Without a second,
    // there is no keeper.
    const long child = Sys(SYS_fork);
    if (child != 0) Sys(SYS_exit_group, child > 0 ? 0 : 1);
    const pid_t self = pid_t(Sys(SYS_getpid));
    Sys(SYS_sendto, sock, long(&self), sizeof self, MSG_NOSIGNAL, 0);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    KeeperState& k = gKeeper;
    const size_t length = std::strlen(argv[1]);
    if (length >= sizeof k.mark) return 2;
    std::memcpy(k.mark, argv[1], length);
    k.markLength = length;
    for (const char* c = argv[2]; *c >= '0' && *c <= '9'; ++c) k.markedSince = k.markedSince * 10 + (*c - '0');
    KeeperMain(kKeeperSocket);
}
