/*
 * Implements the WinSock calls on non-blocking descriptors. A handle is turned into a shared
 * SocketObject, which is then worked on under its own mutex. WSASend and WSARecv first try the
 * transfer on the calling thread; what would block stays in the object as a pending operation, and
 * Wake makes the I/O thread poll for it. A non-blocking connect and selected network events also
 * rely on that thread. Results come back through the overlapped structure and its event, or
 * through the recorded events that WSAEnumNetworkEvents hands out.
 */
#include "platform/network/sockets.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/dcheck.h"
#include "platform/kernel/sync.h"
#include "platform/network/sockets_internal.h"

using platform::socket_detail::CancelOp;
using platform::socket_detail::EnsureMonitor;
using platform::socket_detail::Lookup;
using platform::socket_detail::PendingOp;
using platform::socket_detail::Record;
using platform::socket_detail::SetWsaError;
using platform::socket_detail::SocketObject;
using platform::socket_detail::SocketPtr;
using platform::socket_detail::SocketTable;
using platform::socket_detail::Table;
using platform::socket_detail::TryReceive;
using platform::socket_detail::TrySend;
using platform::socket_detail::Wake;
using platform::socket_detail::WsaFromErrno;

namespace {

std::atomic<int> g_startupCount{0};

// Every buffer with a length has its bytes.
bool BuffersUsable(const WSABUF* buffers, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (!buffers[i].buf && buffers[i].len) return false;
    }
    return true;
}

}  // namespace

// Errors are returned directly, not left in the last error. The major version is the low byte: a
// request for 2.0 is answered with 2.2, 1.1 is echoed back, and a major version of 0 is refused.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    if (LOBYTE(versionRequested) < 1) return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof(*data));
    data->wVersion = LOBYTE(versionRequested) >= 2 ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_startupCount;
    return 0;
}

int WSACleanup() {
    int count = g_startupCount.load();
    // Decrements only from a positive count, so extra calls cannot take it below 0. A successful
    // exchange leaves the old value in count: the counter goes from 1 to 0 while count stays 1,
    // which the test below reads as success.
    while (count > 0 && !g_startupCount.compare_exchange_weak(count, count - 1)) {}
    if (count <= 0) {
        SetWsaError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() { return int(GetLastError()); }
void WSASetLastError(int error) { SetLastError(DWORD(error)); }

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags) {
    (void)flags;
    if (info || group) {
        SetWsaError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    if (af != AF_INET && af != AF_INET6) {
        SetWsaError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        SetWsaError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        SetWsaError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    // Non-blocking even for sockets that act as blocking: the object's nonBlocking flag decides
    // how connect behaves, and the I/O thread must not stall on one socket.
    int fd = ::socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        SetWsaError(WsaFromErrno(errno));
        return INVALID_SOCKET;
    }
    EnsureMonitor();
    auto object = std::make_shared<SocketObject>();
    object->fd = fd;
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Handles come from a counter that moves on by 4, not from the descriptor, so a stale handle
    // does not reach a later socket that got the same descriptor number.
    SOCKET s = t.next;
    t.next += 4;
    t.sockets[s] = object;
    SetLastError(0);
    return s;
}

// Takes the handle out of the table first, so new lookups fail, then cancels under the object's
// mutex, which the I/O thread also holds while it works on the socket. Threads that already have
// the SocketPtr find closed set and the descriptor at -1.
int closesocket(SOCKET s) {
    SocketPtr object;
    {
        SocketTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.sockets.find(s);
        if (it == t.sockets.end()) {
            SetWsaError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        object = it->second;
        t.sockets.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        object->closed = true;
        CancelOp(object->recv);
        CancelOp(object->send);
        // A thread may be using this descriptor directly, without the I/O thread. Shutting the
        // connection down ends its wait, and keeping the descriptor open in lingeringFd stops the
        // number from being reused under it.
        if (object->directReaders > 0) {
            ::shutdown(object->fd, SHUT_RDWR);
            object->lingeringFd = object->fd;
        } else {
            ::close(object->fd);
        }
        object->fd = -1;
    }
    Wake();
    return 0;
}

int bind(SOCKET s, const struct sockaddr* name, int nameLength) {
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    if (!name || nameLength <= 0) return SetWsaError(WSAEFAULT), SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(object->mutex);
    // If another thread closed the socket after Lookup, the descriptor is -1 here and the call
    // fails instead of hitting a reused number.
    if (::bind(object->fd, name, socklen_t(nameLength)) != 0) {
        SetWsaError(WsaFromErrno(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

// The descriptor itself does not block, so a connect in progress shows as EINPROGRESS. A
// non-blocking socket then leaves the outcome to the I/O thread, which records FD_CONNECT if
// selected; a blocking one waits for it in this call.
int connect(SOCKET s, const struct sockaddr* name, int nameLength) {
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    if (!name || nameLength <= 0) return SetWsaError(WSAEFAULT), SOCKET_ERROR;
    std::unique_lock<std::mutex> lock(object->mutex);
    if (object->connected) return SetWsaError(WSAEISCONN), SOCKET_ERROR;
    if (object->connecting) return SetWsaError(WSAEALREADY), SOCKET_ERROR;
    int r;
    do {
        r = ::connect(object->fd, name, socklen_t(nameLength));
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        object->connected = true;
        if (object->nonBlocking) {
            // As on the original platform, a non-blocking connect reports through FD_CONNECT.
            if (object->selectMask & FD_CONNECT) Record(*object, FD_CONNECT_BIT, 0);
            lock.unlock();
            Wake();
            return SetWsaError(WSAEWOULDBLOCK), SOCKET_ERROR;
        }
        return 0;
    }
    if (errno != EINPROGRESS) {
        SetWsaError(WsaFromErrno(errno));
        return SOCKET_ERROR;
    }
    if (object->nonBlocking) {
        object->connecting = true;
        lock.unlock();
        Wake();
        return SetWsaError(WSAEWOULDBLOCK), SOCKET_ERROR;
    }
    // A blocking socket: wait for the outcome here.
    int fd = object->fd;
    // The mutex is released so that other calls on the socket are not held up for the whole wait.
    // connecting stays false, which keeps the I/O thread from reading SO_ERROR first, as reading
    // it clears it.
    lock.unlock();
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
    lock.lock();
    if (object->closed) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(object->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err) return SetWsaError(WsaFromErrno(err)), SOCKET_ERROR;
    object->connected = true;
    return 0;
}

int shutdown(SOCKET s, int how) {
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (::shutdown(object->fd, how) != 0) return SetWsaError(WsaFromErrno(errno)), SOCKET_ERROR;
    return 0;
}

int getsockname(SOCKET s, struct sockaddr* name, int* nameLength) {
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    if (!name || !nameLength || *nameLength <= 0) return SetWsaError(WSAEFAULT), SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(object->mutex);
    socklen_t len = socklen_t(*nameLength);
    if (::getsockname(object->fd, name, &len) != 0) {
        return SetWsaError(WsaFromErrno(errno)), SOCKET_ERROR;
    }
    *nameLength = int(len);
    return 0;
}

// All selected events start armed, so a condition that already holds, such as waiting data, is
// reported on the next poll pass. Events recorded under an earlier selection are dropped.
int WSAEventSelect(SOCKET s, WSAEVENT event, LONG networkEvents) {
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    if (networkEvents && !event) return SetWsaError(WSAEINVAL), SOCKET_ERROR;
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        object->nonBlocking = true;
        object->selectEvent = networkEvents ? event : WSA_INVALID_EVENT;
        object->selectMask = networkEvents;
        object->armed = networkEvents;
        object->recorded = 0;
    }
    Wake();
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents) {
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    if (!networkEvents) return SetWsaError(WSAEFAULT), SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(object->mutex);
    networkEvents->lNetworkEvents = object->recorded;
    for (int i = 0; i < FD_MAX_EVENTS; ++i) networkEvents->iErrorCode[i] = object->errors[i];
    object->recorded = 0;
    std::memset(object->errors, 0, sizeof(object->errors));
    // Reset while the mutex is held: an event recorded by the I/O thread between the copy and the
    // reset would otherwise lose its signal.
    if (event) ResetEvent(event);
    return 0;
}

WSAEVENT WSACreateEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) SetWsaError(WSA_NOT_ENOUGH_MEMORY);
    return event;
}

BOOL WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }
BOOL WSASetEvent(WSAEVENT event) { return SetEvent(event); }
BOOL WSAResetEvent(WSAEVENT event) { return ResetEvent(event); }

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout, BOOL alertable) {
    (void)alertable;
    return WaitForMultipleObjects(count, events, waitAll, timeout);
}

// Copies the caller's bytes into the operation, so the buffers are free again on return even when
// the send is pending; the overlapped structure must live until completion. With no buffers the
// call completes at once with 0 bytes.
int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    ORVO_DCHECK(flags == 0);  // no out-of-band or routing flags
    if (completion || !overlapped) return SetWsaError(WSAEINVAL), SOCKET_ERROR;
    if (bufferCount && !buffers) return SetWsaError(WSAEFAULT), SOCKET_ERROR;
    ORVO_DCHECK(BuffersUsable(buffers, bufferCount));
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    std::unique_lock<std::mutex> lock(object->mutex);
    if (!object->connected) return SetWsaError(WSAENOTCONN), SOCKET_ERROR;
    if (object->send.active) return SetWsaError(WSAEINPROGRESS), SOCKET_ERROR;
    PendingOp& op = object->send;
    op.active = true;
    op.overlapped = overlapped;
    op.done = 0;
    op.data.clear();
    for (DWORD i = 0; i < bufferCount; ++i) op.data.append(buffers[i].buf, buffers[i].len);
    op.total = op.data.size();
    overlapped->Internal = WSA_IO_PENDING;
    overlapped->InternalHigh = 0;
    if (TrySend(*object, op)) {
        if (overlapped->Internal != 0) {
            return SetWsaError(int(overlapped->Internal)), SOCKET_ERROR;
        }
        if (bytesSent) *bytesSent = DWORD(overlapped->InternalHigh);
        return 0;
    }
    // The socket's send buffer is full, so FD_WRITE becomes due again once there is room.
    object->armed |= (object->selectMask & FD_WRITE);
    // Pending: the event is not signalled until the operation completes.
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
    // Up to here the mutex kept the I/O thread from completing the send; resetting the event after
    // unlocking could wipe out the completion's signal.
    lock.unlock();
    Wake();
    return SetWsaError(WSA_IO_PENDING), SOCKET_ERROR;
}

// Unlike WSASend this keeps pointers, not bytes: the WSABUF array is copied, but the memory it
// points to must stay valid until the receive completes or is cancelled. One successful read
// completes it, so fewer bytes than the buffers hold are normal.
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (completion || !overlapped) return SetWsaError(WSAEINVAL), SOCKET_ERROR;
    if (!buffers || !bufferCount) return SetWsaError(WSAEFAULT), SOCKET_ERROR;
    ORVO_DCHECK(BuffersUsable(buffers, bufferCount));
    SocketPtr object = Lookup(s);
    if (!object) return SetWsaError(WSAENOTSOCK), SOCKET_ERROR;
    std::unique_lock<std::mutex> lock(object->mutex);
    if (!object->connected) return SetWsaError(WSAENOTCONN), SOCKET_ERROR;
    if (object->recv.active) return SetWsaError(WSAEINPROGRESS), SOCKET_ERROR;
    if (flags) *flags = 0;
    PendingOp& op = object->recv;
    op.active = true;
    op.overlapped = overlapped;
    op.buffers.assign(buffers, buffers + bufferCount);
    overlapped->Internal = WSA_IO_PENDING;
    overlapped->InternalHigh = 0;
    if (TryReceive(*object, op)) {
        if (overlapped->Internal != 0) {
            return SetWsaError(int(overlapped->Internal)), SOCKET_ERROR;
        }
        if (bytesReceived) *bytesReceived = DWORD(overlapped->InternalHigh);
        return 0;
    }
    // Pending: the event is not signalled until the operation completes.
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
    lock.unlock();
    Wake();
    return SetWsaError(WSA_IO_PENDING), SOCKET_ERROR;
}

// Looks the socket up again on each round, because it may be closed during the wait. The wait
// holds no lock, so the I/O thread can complete the operation. Without hEvent there is nothing to
// wait on, and a pending operation gives WSA_IO_INCOMPLETE even when wait is set.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD transferred, BOOL wait, LPDWORD flags) {
    if (!overlapped || !transferred) {
        SetWsaError(WSAEFAULT);
        return FALSE;
    }
    for (;;) {
        SocketPtr object = Lookup(s);
        ULONG_PTR status;
        ULONG_PTR bytes;
        if (object) {
            // The I/O thread completes operations under this mutex, so the status and byte count
            // read here belong together.
            std::lock_guard<std::mutex> lock(object->mutex);
            status = overlapped->Internal;
            bytes = overlapped->InternalHigh;
        } else {
            // Closed: every operation of the socket has completed or was cancelled.
            status = overlapped->Internal;
            bytes = overlapped->InternalHigh;
            if (status == WSA_IO_PENDING) status = WSAENOTSOCK;
        }
        if (status == WSA_IO_PENDING) {
            if (!wait || !overlapped->hEvent) {
                SetWsaError(WSA_IO_INCOMPLETE);
                return FALSE;
            }
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
            continue;
        }
        if (flags) *flags = 0;
        *transferred = DWORD(bytes);
        // The byte count is delivered for failed operations too; a cancelled one gives 0 bytes and
        // WSA_OPERATION_ABORTED.
        if (status != 0) {
            SetWsaError(int(status));
            return FALSE;
        }
        return TRUE;
    }
}
