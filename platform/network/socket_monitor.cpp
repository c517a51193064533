// The socket table and the I/O thread: one poll over every socket with a pending operation or
// selected network events, and the wake descriptor that makes it poll again.
#include "platform/network/sockets_internal.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/base/dcheck.h"
#include "platform/kernel/sync.h"

namespace platform {
namespace socket_detail {
namespace {

// Builds the poll mask; 0 keeps the socket out of the poll. Selection counts only bits both armed
// and selected: with FD_READ | FD_CLOSE (33), recording FD_READ leaves armed at 32, so it asks for
// POLLRDHUP alone until a receive arms FD_READ again.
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

// Call with the socket's mutex held. The order matters: a finished connect sets connected for the
// FD_WRITE step at the end, and a completed receive re-arms FD_READ, so the peek can report
// remaining data in the same pass.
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
        // Peeking leaves the byte in place: 1 means data, 0 the peer's orderly end, -1 an error or
        // nothing to read.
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
            // End of stream stays readable, so with these bits still armed poll would return at
            // once over and over.
            s.armed &= ~(FD_READ | FD_CLOSE);
            if (s.selectMask & FD_CLOSE) Record(s, FD_CLOSE_BIT, error);
        }
    }
    if (s.selectEvent && s.connected && (revents & POLLOUT) && (s.armed & s.selectMask & FD_WRITE)) {
        s.armed &= ~FD_WRITE;
        Record(s, FD_WRITE_BIT, 0);
    }
}

// Snapshots the sockets under the locks (table first, then socket) and polls without them. Slot 0
// is the wake descriptor, so fds[i] belongs to objects[i - 1]; the SocketPtr copies keep closed
// sockets alive meanwhile.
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
            // Resets the eventfd counter to 0; left unread it would keep poll from sleeping.
            ssize_t n = ::read(wakeFd, &value, sizeof(value));
            (void)n;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            SocketObject& s = *objects[i - 1];
            std::lock_guard<std::mutex> slock(s.mutex);
            // Closed since the snapshot, so its descriptor number may already belong to something
            // else.
            if (s.closed) continue;
            Process(s, fds[i].revents);
        }
    }
}

}  // namespace

SocketTable& Table() {
    static SocketTable* table = new SocketTable();  // lives until the process ends
    return *table;
}

int SetWsaError(int error) {
    SetLastError(DWORD(error));
    return error;
}

int WsaFromErrno(int err) { return int(WsaErrorFromErrno(err)); }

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

// A forked child inherits the table but not the thread, so a changed process id means a new
// eventfd and a new thread; the old descriptor is closed only after the exchange.
void EnsureMonitor() {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.monitorPid == ::getpid()) return;
    int old = t.wakeFd.exchange(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (old >= 0) ::close(old);
    t.monitorPid = ::getpid();
    std::thread(MonitorLoop).detach();
}

void Record(SocketObject& s, int bit, int error) {
    ORVO_DCHECK(bit >= 0 && bit < FD_MAX_EVENTS);
    s.recorded |= (1 << bit);
    s.errors[bit] = error;
    if (s.selectEvent && (s.selectMask & (1 << bit))) SetEvent(s.selectEvent);
}

// The status is written before the event is set, because a waiter may reuse or free the overlapped
// structure as soon as it wakes.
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

void CancelOp(PendingOp& op) {
    if (op.active) Complete(op, WSA_OPERATION_ABORTED, 0);
}

// Returns false only when the operation must stay pending; true means completed, perhaps with an
// error. A read of 0 bytes completes without error, which is how the peer's end shows.
bool TryReceive(SocketObject& s, PendingOp& op) {
    ORVO_DCHECK(op.active);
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
    // A finished receive arms FD_READ again, so data still waiting is reported anew.
    s.armed |= (s.selectMask & FD_READ);
    if (n < 0) {
        Complete(op, WsaFromErrno(errno), 0);
    } else {
        Complete(op, 0, size_t(n));
    }
    return true;
}

// Keeps its place in op.done: if 10000 bytes are queued and the socket takes 4096 before it is
// full, this returns false, and the next call sends the other 5904 from that offset. Success
// reports op.total, not the size of the last piece.
bool TrySend(SocketObject& s, PendingOp& op) {
    ORVO_DCHECK(op.active);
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

}  // namespace socket_detail
}  // namespace platform
