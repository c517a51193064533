#pragma once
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

}  // namespace platform
