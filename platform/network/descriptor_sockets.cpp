#include "platform/network/descriptor_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int OpenDescriptorSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

int DuplicateDescriptorSocket(int socket) { return ::fcntl(socket, F_DUPFD_CLOEXEC, 0); }

int ShutdownDescriptorSocket(int socket) { return ::shutdown(socket, SHUT_RDWR); }

int CloseDescriptorSocket(int socket) { return ::close(socket); }

}  // namespace platform
