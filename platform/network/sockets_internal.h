#pragma once
// Internal to the sockets: the socket table, the pending overlapped operations and the
// process-wide I/O thread that completes them. Not for callers outside platform/network/.
//
// Locking: the table's mutex may be taken before a socket's mutex, never the other way round.
// The functions that take a SocketObject& expect its mutex held.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/network/sockets.h"

namespace platform {
namespace socket_detail {

// An overlapped send or receive that waits for the socket.
struct PendingOp {
    bool active = false;
    LPWSAOVERLAPPED overlapped = nullptr;
    std::vector<WSABUF> buffers;  // receive: the caller's buffers
    std::string data;             // send: what is still to be sent
    size_t done = 0;
    size_t total = 0;
};

// A socket of the table; its fields are used under mutex.
struct SocketObject {
    std::mutex mutex;
    int fd = -1;
    bool closed = false;
    bool nonBlocking = false;
    bool connecting = false;
    bool connected = false;
    WSAEVENT selectEvent = WSA_INVALID_EVENT;
    LONG selectMask = 0;
    LONG armed = 0;
    LONG recorded = 0;
    int errors[FD_MAX_EVENTS] = {};
    PendingOp recv;
    PendingOp send;
    // Threads inside platform::ReceiveWaiting; while there are any, closesocket shuts the
    // descriptor down (waking their poll) and the last of them closes it.
    int directReaders = 0;
    int lingeringFd = -1;
};

typedef std::shared_ptr<SocketObject> SocketPtr;

// The open sockets by handle, and this process's I/O thread.
struct SocketTable {
    std::mutex mutex;
    std::map<SOCKET, SocketPtr> sockets;
    SOCKET next = 0x104;
    std::atomic<int> wakeFd{-1};
    pid_t monitorPid = 0;  // the process whose I/O thread runs (a forked child starts its own)
};

// The process's one table; it lives until the process ends.
SocketTable& Table();

// Sets the last error to a WinSock error and returns it.
int SetWsaError(int error);
int WsaFromErrno(int err);

// The socket's object, null for a handle that is not an open socket.
SocketPtr Lookup(SOCKET s);
// Wakes the I/O thread, so that it polls what the sockets wait for now.
void Wake();
// Starts the I/O thread of this process when it has none (a forked child starts its own).
void EnsureMonitor();

// Records a network event and signals the selected event object when the event is selected.
void Record(SocketObject& s, int bit, int error);
// Ends a pending operation with error (0: success) and the bytes it transferred.
void Complete(PendingOp& op, int error, size_t bytes);
// Ends a pending operation with WSA_OPERATION_ABORTED.
void CancelOp(PendingOp& op);
// Receive into the pending buffers; true when the operation ended (completed or failed).
bool TryReceive(SocketObject& s, PendingOp& op);
// Sends what is left; true when the operation ended.
bool TrySend(SocketObject& s, PendingOp& op);

}  // namespace socket_detail
}  // namespace platform
