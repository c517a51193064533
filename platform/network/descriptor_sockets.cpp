/*
 * Thin wrappers over the socket system calls for plain descriptors, a count of the descriptors the
 * process holds, and a guard that keeps SIGPIPE from the calling thread. The wrappers pass result
 * and errno straight through. The guard's two halves belong on one thread: the constructor blocks
 * the signal and notes whether it did so itself, the destructor clears what is pending and
 * unblocks.
 */
#include "platform/network/descriptor_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {

int OpenDescriptorSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

int DuplicateDescriptorSocket(int socket) { return ::fcntl(socket, F_DUPFD_CLOEXEC, 0); }

int ShutdownDescriptorSocket(int socket) { return ::shutdown(socket, SHUT_RDWR); }

int CloseDescriptorSocket(int socket) { return ::close(socket); }

DescriptorUse CurrentDescriptorUse() {
    DescriptorUse use;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        use.limit = SIZE_MAX;
    } else {
        use.limit = static_cast<size_t>(limit.rlim_cur);
    }
    // The entries of /proc/self/fd but ".", ".." and the listing's own descriptor. No descriptor
    // left for the listing: all are held.
    DIR* listing = ::opendir("/proc/self/fd");
    // Any other failure to open the listing leaves the count at 0.
    if (!listing && (errno == EMFILE || errno == ENFILE)) use.open = use.limit;
    if (listing) {
        const int own = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            if (std::atoi(entry->d_name) != own) ++use.open;
        }
        ::closedir(listing);
    }
    return use;
}

namespace {

sigset_t BrokenPipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

BrokenPipeSignalBlock::BrokenPipeSignalBlock() {
    const sigset_t pipe = BrokenPipeSet();
    sigset_t before;
    // Stays false when SIGPIPE was already blocked or the call failed, so the destructor changes
    // nothing then.
    if (pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0) blockedHere_ = !sigismember(&before, SIGPIPE);
}

BrokenPipeSignalBlock::~BrokenPipeSignalBlock() {
    if (!blockedHere_) return;
    const sigset_t pipe = BrokenPipeSet();
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now = {0, 0};
        // Unblocking with a SIGPIPE still pending would deliver it at once. The zero time-out ends
        // the loop when none is left.
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

}  // namespace platform
