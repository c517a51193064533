#include "platform/network/descriptor_sockets.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int OpenDescriptorSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

int DuplicateDescriptorSocket(int socket) { return ::fcntl(socket, F_DUPFD_CLOEXEC, 0); }

int ShutdownDescriptorSocket(int socket) { return ::shutdown(socket, SHUT_RDWR); }

int CloseDescriptorSocket(int socket) { return ::close(socket); }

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
    if (pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0) blockedHere_ = !sigismember(&before, SIGPIPE);
}

BrokenPipeSignalBlock::~BrokenPipeSignalBlock() {
    if (!blockedHere_) return;
    const sigset_t pipe = BrokenPipeSet();
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

}  // namespace platform
