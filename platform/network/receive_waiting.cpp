// Receives that the calling thread waits for itself, and the socket functions of the platform.
#include "platform/network/sockets.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "platform/base/dcheck.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync.h"
#include "platform/network/sockets_internal.h"

using platform::socket_detail::CancelOp;
using platform::socket_detail::Lookup;
using platform::socket_detail::SetWsaError;
using platform::socket_detail::SocketObject;
using platform::socket_detail::SocketPtr;
using platform::socket_detail::Wake;
using platform::socket_detail::WsaFromErrno;

namespace {

// Sleeps until the descriptor is readable, the stop descriptor is readable or the deadline
// passes: 1 readable, 0 stop, -1 time-out.
int PollReadable(int fd, int stopFd, int64_t deadlineNs) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int timeoutMs = -1;
        // A negative deadline means none, and poll then sleeps without a limit.
        if (deadlineNs >= 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = deadlineNs - (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
            if (left <= 0) return -1;
            // Rounded up to whole milliseconds: 1500000 ns left gives 2. Rounding down would turn
            // the last fraction into 0 and make the loop spin until the deadline.
            timeoutMs = int((left + 999999) / 1000000);
        }
        int r = ::poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 1;   // the receive reports the error
        if (r == 0) continue;  // the deadline is checked above
        // Checked before the socket, so the stop wins when both are readable.
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return 0;
        // An error or hang-up on the socket also ends up here, and the next recv tells which it
        // is.
        return 1;
    }
}

// The overlapped form, for a stop event that cannot be polled (a named one).
int ReceiveOverlapped(SOCKET s, char* buffer, DWORD size, HANDLE stop, DWORD timeout, DWORD* received) {
    const platform::ScopedHandle done(WSACreateEvent());
    if (!done) return WSA_NOT_ENOUGH_MEMORY;
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = done.Get();
    WSABUF wsabuf{size, buffer};
    DWORD flags = 0;
    int error = 0;
    // Data that is there at once leaves error at 0 and skips the wait; a failure other than
    // WSA_IO_PENDING is returned as it is.
    if (WSARecv(s, &wsabuf, 1, received, &flags, &overlapped, nullptr) != 0 &&
        (error = WSAGetLastError()) == WSA_IO_PENDING) {
        error = 0;
        // The stop event comes first because the wait reports the lowest signalled index, so it
        // wins over a receive that completed at the same time.
        const HANDLE events[2] = {stop, done.Get()};
        DWORD waited = WSAWaitForMultipleEvents(2, events, FALSE, timeout, FALSE);
        if (waited != WSA_WAIT_EVENT_0 + 1) {
            // The pending receive refers to the local overlapped structure and the caller's
            // buffer, so it is cancelled before this function returns.
            platform::CancelSocketIo(s, &overlapped);
            error = waited == WSA_WAIT_TIMEOUT   ? WSAETIMEDOUT
                    : waited == WSA_WAIT_EVENT_0 ? WSAEINTR
                                                 : WSAGetLastError();
        } else if (!WSAGetOverlappedResult(s, &overlapped, received, FALSE, &flags)) {
            error = WSAGetLastError();
        }
    }
    return error;
}

}  // namespace

namespace platform {

int ReceiveWaiting(SOCKET s, char* buffer, DWORD size, HANDLE stop, DWORD timeout, DWORD* received) {
    ORVO_DCHECK(received != nullptr);
    *received = 0;
    // A receive of size 0 would yield 0 bytes, which on a stream reads like the peer's close.
    if (!buffer || !size) return WSAEFAULT;
    // The stop event comes first, so that a stream of data cannot hide it.
    if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return WSAEINTR;
    const int stopFd = stop ? EventPollFd(stop) : -1;
    if (stop && stopFd < 0) return ReceiveOverlapped(s, buffer, size, stop, timeout, received);
    SocketPtr object = Lookup(s);
    if (!object) return WSAENOTSOCK;
    int fd;
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        if (object->closed) return WSAENOTSOCK;
        if (!object->connected) return WSAENOTCONN;
        // A pending overlapped receive would compete with this one for the same data.
        if (object->recv.active) return WSAEINPROGRESS;
        // Counted under the same lock as the closed check, so the descriptor copied here is
        // covered until Leave runs. The receive itself then works without the lock.
        ++object->directReaders;
        fd = object->fd;
    }
    // Runs on every return from here on. With two readers the count goes 2, 1, 0, and only the
    // second one closes a descriptor left in lingeringFd. The locks taken further down sit in
    // inner scopes and are released before this destructor locks the same mutex.
    struct Leave {
        SocketObject& object;
        ~Leave() {
            std::lock_guard<std::mutex> lock(object.mutex);
            if (--object.directReaders == 0 && object.lingeringFd >= 0) {
                ::close(object.lingeringFd);
                object.lingeringFd = -1;
            }
        }
    } leave{*object};
    // An absolute time on the monotonic clock, so repeated sleeps do not lengthen the wait; -1
    // stands for INFINITE. A timeout of 0 still gets one recv before WSAETIMEDOUT.
    int64_t deadline = -1;
    if (timeout != INFINITE) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + int64_t(timeout) * 1000000;
    }
    for (;;) {
        // Never blocks, whatever mode the descriptor is in; sleeping is left to PollReadable,
        // which also watches the stop event and the deadline.
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0) {
            *received = DWORD(n);
            // If the socket was closed meanwhile, the call fails even though data was read.
            std::lock_guard<std::mutex> lock(object->mutex);
            return object->closed ? WSAENOTSOCK : 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WsaFromErrno(errno);
        // A readable stop descriptor is not yet a stop: when another waiter takes the signal
        // first, the loop goes on receiving.
        int woke = PollReadable(fd, stopFd, deadline);
        if (woke < 0) return WSAETIMEDOUT;
        // Taking the signal also consumes an auto-reset stop event, as a wait on it would.
        if (woke == 0 && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return WSAEINTR;
        std::lock_guard<std::mutex> lock(object->mutex);
        if (object->closed) return WSAENOTSOCK;
    }
}

bool CancelSocketIo(SOCKET s, LPWSAOVERLAPPED overlapped) {
    SocketPtr object = Lookup(s);
    if (!object) {
        SetWsaError(WSAENOTSOCK);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        // A null overlapped matches both directions. One that matches neither cancels nothing, and
        // the call still returns true.
        if (!overlapped || object->recv.overlapped == overlapped) CancelOp(object->recv);
        if (!overlapped || object->send.overlapped == overlapped) CancelOp(object->send);
    }
    Wake();
    return true;
}

// The descriptor is not counted in directReaders, so the caller has to keep the socket open while
// using it.
int SocketDescriptor(SOCKET s) {
    SocketPtr object = Lookup(s);
    if (!object) return -1;
    std::lock_guard<std::mutex> lock(object->mutex);
    return object->fd;
}

}  // namespace platform
