#pragma once
#include <cstddef>

// Plain socket descriptors for libraries that open and close their own sockets through callbacks
// (libcurl): the descriptor itself, not a WinSock SOCKET of the handle table. Each call returns
// what the system call does (-1 on failure, errno set).
namespace platform {

// A new socket, not inherited by child processes.
int OpenDescriptorSocket(int family, int type, int protocol);
// A second descriptor of the same socket, not inherited by child processes: shutting down
// through either shuts the socket down, and the socket closes once both are closed.
int DuplicateDescriptorSocket(int socket);
// Shuts both directions: a blocked transfer on it wakes at once.
int ShutdownDescriptorSocket(int socket);
int CloseDescriptorSocket(int socket);

// The process's descriptors: how many it may hold at once (the soft limit; SIZE_MAX without one)
// and how many it holds now (all of them when not one is left to count them with).
struct DescriptorUse {
    size_t limit = 0;
    size_t open = 0;
};
DescriptorUse CurrentDescriptorUse();

// While it lives, SIGPIPE is held back from the calling thread: a library that writes to a socket
// whose peer has gone gets EPIPE instead of ending the process, and a SIGPIPE raised meanwhile is
// taken before the thread's mask is restored. Costs no process-wide signal handler change, so
// threads using it never race on the SIGPIPE disposition. Nested blocks leave the outer one's
// mask alone.
class BrokenPipeSignalBlock {
public:
    BrokenPipeSignalBlock();
    ~BrokenPipeSignalBlock();
    BrokenPipeSignalBlock(const BrokenPipeSignalBlock&) = delete;
    BrokenPipeSignalBlock& operator=(const BrokenPipeSignalBlock&) = delete;

private:
    bool blockedHere_ = false;
};

}  // namespace platform
