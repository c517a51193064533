#include "platform/network/sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/dcheck.h"
#include "platform/kernel/sync.h"
#include "platform/base/utf.h"

namespace {

struct PendingOp {
    bool active = false;
    LPWSAOVERLAPPED overlapped = nullptr;
    std::vector<WSABUF> buffers;  // receive: the caller's buffers
    std::string data;             // send: what is still to be sent
    size_t done = 0;
    size_t total = 0;
};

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

struct SocketTable {
    std::mutex mutex;
    std::map<SOCKET, SocketPtr> sockets;
    SOCKET next = 0x104;
    std::atomic<int> wakeFd{-1};
    pid_t monitorPid = 0;  // the process whose I/O thread runs (a forked child starts its own)
};

SocketTable& Table() {
    static SocketTable* table = new SocketTable();  // lives until the process ends
    return *table;
}

std::atomic<int> g_startupCount{0};

int SetWsaError(int error) {
    SetLastError(DWORD(error));
    return error;
}

int WsaFromErrno(int err) { return int(platform::WsaErrorFromErrno(err)); }

SocketPtr Lookup(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.sockets.find(s);
    if (it == t.sockets.end()) return nullptr;
    return it->second;
}

void Wake() {
    int fd = Table().wakeFd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof(one));
    (void)r;
}

void Record(SocketObject& s, int bit, int error) {
    s.recorded |= (1 << bit);
    s.errors[bit] = error;
    if (s.selectEvent && (s.selectMask & (1 << bit))) SetEvent(s.selectEvent);
}

void Complete(PendingOp& op, int error, size_t bytes) {
    ORVO_DCHECK(op.active);
    LPWSAOVERLAPPED ov = op.overlapped;
    op.active = false;
    op.overlapped = nullptr;
    op.buffers.clear();
    op.data.clear();
    op.data.shrink_to_fit();
    if (!ov) return;
    ov->InternalHigh = bytes;
    ov->Internal = ULONG_PTR(error);
    if (ov->hEvent) SetEvent(ov->hEvent);
}

// Receive into the pending buffers; true when the operation ended (completed or failed).
bool TryReceive(SocketObject& s, PendingOp& op) {
    std::vector<iovec> iov(op.buffers.size());
    for (size_t i = 0; i < op.buffers.size(); ++i) {
        iov[i].iov_base = op.buffers[i].buf;
        iov[i].iov_len = op.buffers[i].len;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t n;
    do {
        n = ::recvmsg(s.fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    s.armed |= (s.selectMask & FD_READ);
    if (n < 0) {
        Complete(op, WsaFromErrno(errno), 0);
    } else {
        Complete(op, 0, size_t(n));
    }
    return true;
}

// Sends what is left; true when the operation ended.
bool TrySend(SocketObject& s, PendingOp& op) {
    while (op.done < op.data.size()) {
        ssize_t n = ::send(s.fd, op.data.data() + op.done, op.data.size() - op.done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            Complete(op, WsaFromErrno(errno), 0);
            return true;
        }
        op.done += size_t(n);
    }
    Complete(op, 0, op.total);
    return true;
}

short InterestOf(const SocketObject& s) {
    short events = 0;
    if (s.connecting) events |= POLLOUT;
    if (s.recv.active) events |= POLLIN;
    if (s.send.active) events |= POLLOUT;
    if (s.selectEvent) {
        if (!s.recv.active && (s.armed & s.selectMask & (FD_READ | FD_ACCEPT))) events |= POLLIN;
        // Without FD_READ, waiting data must not wake the poll: only the peer's shutdown does.
        if (!s.recv.active && (s.armed & s.selectMask & FD_CLOSE)) events |= POLLRDHUP;
        if (s.connected && (s.armed & s.selectMask & FD_WRITE)) events |= POLLOUT;
    }
    return events;
}

void Process(SocketObject& s, short revents) {
    const short anyIn = POLLIN | POLLERR | POLLHUP;
    const short anyOut = POLLOUT | POLLERR | POLLHUP;
    if (s.connecting && (revents & anyOut)) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        s.connecting = false;
        s.connected = err == 0;
        if (s.selectMask & FD_CONNECT) Record(s, FD_CONNECT_BIT, err ? WsaFromErrno(err) : 0);
    }
    if (s.recv.active && (revents & anyIn)) TryReceive(s, s.recv);
    if (s.send.active && (revents & anyOut)) TrySend(s, s.send);
    if (s.selectEvent && !s.recv.active && (revents & (anyIn | POLLRDHUP)) &&
        (s.armed & s.selectMask & (FD_READ | FD_CLOSE))) {
        char byte;
        ssize_t n = ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 && (revents & POLLRDHUP) && !(s.armed & s.selectMask & FD_READ)) {
            // Data still waiting, but the peer has shut down its side.
            s.armed &= ~FD_CLOSE;
            if (s.selectMask & FD_CLOSE) Record(s, FD_CLOSE_BIT, 0);
        } else if (n > 0) {
            if (s.armed & s.selectMask & FD_READ) {
                s.armed &= ~FD_READ;
                Record(s, FD_READ_BIT, 0);
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            int error = n == 0 ? 0 : WsaFromErrno(errno);
            s.armed &= ~(FD_READ | FD_CLOSE);
            if (s.selectMask & FD_CLOSE) Record(s, FD_CLOSE_BIT, error);
        }
    }
    if (s.selectEvent && s.connected && (revents & POLLOUT) && (s.armed & s.selectMask & FD_WRITE)) {
        s.armed &= ~FD_WRITE;
        Record(s, FD_WRITE_BIT, 0);
    }
}

void MonitorLoop() {
    SocketTable& t = Table();
    std::vector<pollfd> fds;
    std::vector<SocketPtr> objects;
    for (;;) {
        fds.clear();
        objects.clear();
        int wakeFd = t.wakeFd.load();
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            for (auto& entry : t.sockets) {
                SocketPtr s = entry.second;
                std::lock_guard<std::mutex> slock(s->mutex);
                if (s->closed) continue;
                short events = InterestOf(*s);
                if (!events) continue;
                fds.push_back(pollfd{s->fd, events, 0});
                objects.push_back(s);
            }
        }
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t n = ::read(wakeFd, &value, sizeof(value));
            (void)n;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            SocketObject& s = *objects[i - 1];
            std::lock_guard<std::mutex> slock(s.mutex);
            if (s.closed) continue;
            Process(s, fds[i].revents);
        }
    }
}

void EnsureMonitor() {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.monitorPid == ::getpid()) return;
    int old = t.wakeFd.exchange(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (old >= 0) ::close(old);
    t.monitorPid = ::getpid();
    std::thread(MonitorLoop).detach();
}

// Every buffer with a length has its bytes.
bool BuffersUsable(const WSABUF* buffers, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (!buffers[i].buf && buffers[i].len) return false;
    }
    return true;
}

void CancelOp(PendingOp& op) {
    if (op.active) Complete(op, WSA_OPERATION_ABORTED, 0);
}

}  // namespace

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
    SOCKET s = t.next;
    t.next += 4;
    t.sockets[s] = object;
    SetLastError(0);
    return s;
}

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
    if (::bind(object->fd, name, socklen_t(nameLength)) != 0) {
        SetWsaError(WsaFromErrno(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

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

int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    (void)flags;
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
    object->armed |= (object->selectMask & FD_WRITE);
    // Pending: the event is not signalled until the operation completes.
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
    lock.unlock();
    Wake();
    return SetWsaError(WSA_IO_PENDING), SOCKET_ERROR;
}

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
        if (status != 0) {
            SetWsaError(int(status));
            return FALSE;
        }
        return TRUE;
    }
}

namespace {

// Sleeps until the descriptor is readable, the stop descriptor is readable or the deadline
// passes: 1 readable, 0 stop, -1 time-out.
int PollReadable(int fd, int stopFd, int64_t deadlineNs) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int timeoutMs = -1;
        if (deadlineNs >= 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = deadlineNs - (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
            if (left <= 0) return -1;
            timeoutMs = int((left + 999999) / 1000000);
        }
        int r = ::poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 1;   // the receive reports the error
        if (r == 0) continue;  // the deadline is checked above
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return 0;
        return 1;
    }
}

// The overlapped form, for a stop event that cannot be polled (a named one).
int ReceiveOverlapped(SOCKET s, char* buffer, DWORD size, HANDLE stop, DWORD timeout, DWORD* received) {
    WSAEVENT done = WSACreateEvent();
    if (!done) return WSA_NOT_ENOUGH_MEMORY;
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = done;
    WSABUF wsabuf{size, buffer};
    DWORD flags = 0;
    int error = 0;
    if (WSARecv(s, &wsabuf, 1, received, &flags, &overlapped, nullptr) != 0 &&
        (error = WSAGetLastError()) == WSA_IO_PENDING) {
        error = 0;
        const HANDLE events[2] = {stop, done};
        DWORD waited = WSAWaitForMultipleEvents(2, events, FALSE, timeout, FALSE);
        if (waited != WSA_WAIT_EVENT_0 + 1) {
            platform::CancelSocketIo(s, &overlapped);
            error = waited == WSA_WAIT_TIMEOUT   ? WSAETIMEDOUT
                    : waited == WSA_WAIT_EVENT_0 ? WSAEINTR
                                                 : WSAGetLastError();
        } else if (!WSAGetOverlappedResult(s, &overlapped, received, FALSE, &flags)) {
            error = WSAGetLastError();
        }
    }
    WSACloseEvent(done);
    return error;
}

}  // namespace

namespace platform {

int ReceiveWaiting(SOCKET s, char* buffer, DWORD size, HANDLE stop, DWORD timeout, DWORD* received) {
    ORVO_DCHECK(received != nullptr);
    *received = 0;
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
        if (object->recv.active) return WSAEINPROGRESS;
        ++object->directReaders;
        fd = object->fd;
    }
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
    int64_t deadline = -1;
    if (timeout != INFINITE) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + int64_t(timeout) * 1000000;
    }
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0) {
            *received = DWORD(n);
            std::lock_guard<std::mutex> lock(object->mutex);
            return object->closed ? WSAENOTSOCK : 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WsaFromErrno(errno);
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
        if (!overlapped || object->recv.overlapped == overlapped) CancelOp(object->recv);
        if (!overlapped || object->send.overlapped == overlapped) CancelOp(object->send);
    }
    Wake();
    return true;
}

int SocketDescriptor(SOCKET s) {
    SocketPtr object = Lookup(s);
    if (!object) return -1;
    std::lock_guard<std::mutex> lock(object->mutex);
    return object->fd;
}

}  // namespace platform
