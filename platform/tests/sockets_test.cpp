/*
 * Drives the Winsock-style calls and the descriptor helpers against real sockets, with plain POSIX
 * sockets playing the peer. Listener supplies the loopback end, and the fixtures build on one
 * another: the first starts and cleans up the socket layer, the next adds a connected pair, the
 * last adds a receive buffer. Connections follow one path: select an event, connect, wait on the
 * event, enumerate what happened, then accept. Handles and descriptors are shared with the
 * fixture, so a test that closes one must reset the member, or the teardown closes it again. The
 * DescriptorSockets tests use no fixture and work on bare descriptors.
 */
#include "platform/network/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/sync.h"
#include "platform/network/descriptor_sockets.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/last_error.h"

namespace {

// A plain POSIX listener on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    // The socket is already listening when the constructor returns, so a client can connect at
    // once. The backlog of 8 holds such connections until Accept is called.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialising leaves sin_port at 0, which asks bind for any free port; getsockname
        // then reads back the port that was chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), socklen_t(sizeof(a)));
        ::listen(fd_, 8);
        // getsockname reads this as the room available and overwrites it with the length used, so
        // it has to be set before the call.
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // Blocks until a connection is queued. The returned descriptor belongs to the caller; the
    // destructor closes only the listening one.
    int Accept() { return ::accept(fd_, nullptr, nullptr); }
    int port() const { return port_; }
    sockaddr_in Address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        return a;
    }

private:
    int fd_;
    // Kept in host byte order, so it has to pass through htons again before it goes into an
    // address.
    int port_;
};

// Brackets the test with one WSAStartup and one WSACleanup; a derived fixture must run this SetUp
// first and this TearDown last.
class SocketsTest : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        // A fatal assertion in SetUp keeps the test body from running, so no test calls into a
        // socket layer that did not start.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    }
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }

    // A connected event-driven socket and the accepted peer descriptor.
    SOCKET Connect(Listener& listener, WSAEVENT event, int* peer) {
        SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        EXPECT_NE(s, INVALID_SOCKET);
        // Selecting events makes the socket non-blocking, which is why the connect below returns
        // at once with WSAEWOULDBLOCK. It must come before the connect so that the outcome is
        // recorded on the event.
        EXPECT_EQ(WSAEventSelect(s, event, FD_CONNECT), 0);
        sockaddr_in a = listener.Address();
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), int(sizeof(a))), SOCKET_ERROR);
        EXPECT_WIN32_ERROR(WSAEWOULDBLOCK, WSAGetLastError());
        EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 5000, FALSE), WSA_WAIT_EVENT_0);
        WSANETWORKEVENTS ne{};
        // Enumerating clears the recorded events and resets the event object, so a test can select
        // the same event again and see only what happens later.
        EXPECT_EQ(WSAEnumNetworkEvents(s, event, &ne), 0);
        EXPECT_TRUE(ne.lNetworkEvents & FD_CONNECT);
        EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
        *peer = listener.Accept();
        // One thread can play both sides because the kernel completes the connection in the
        // listener's backlog: the client sees FD_CONNECT before Accept has been called.
        return s;
    }
};

// A connected event-driven socket (connectEvent_ selected for FD_CONNECT) and its peer
// descriptor; what a test has not closed itself is closed at the end.
class ConnectedSocketsTest : public SocketsTest {
protected:
    void SetUp() override {
        SocketsTest::SetUp();
        connectEvent_ = WSACreateEvent();
        socket_ = Connect(listener_, connectEvent_, &peer_);
        // If this fails, the test body is skipped but TearDown still runs, so the members need
        // start values that TearDown can tell from open handles.
        ASSERT_GE(peer_, 0);
    }
    // INVALID_SOCKET and -1 mark what a test has already closed. The handles go first and the base
    // class last, since closesocket needs the socket layer still started.
    void TearDown() override {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        WSACloseEvent(connectEvent_);
        if (peer_ >= 0) ::close(peer_);
        SocketsTest::TearDown();
    }
    void ClosePeer() {
        ::close(peer_);
        // Descriptor numbers are reused, so a second close of the old number could hit something
        // opened since.
        peer_ = -1;
    }

    // Constructed with the fixture object, before SetUp runs, so the port is known by the time
    // Connect asks for the address.
    Listener listener_;
    WSAEVENT connectEvent_ = WSA_INVALID_EVENT;
    SOCKET socket_ = INVALID_SOCKET;
    int peer_ = -1;
};

TEST_F(SocketsTest, ServiceNamesIgnoreLetterCase) {
    // Three spellings of the name and the plain number must all lead to port 80.
    for (const wchar_t* service : {L"http", L"HTTP", L"Http", L"80"}) {
        ADDRINFOW hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        PADDRINFOW result = nullptr;
        ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", service, &hints, &result), 0);
        ASSERT_NE(result, nullptr);
        // The address holds the port in network byte order, so it is swapped before the
        // comparison.
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_port), 80);
        wchar_t host[64];
        wchar_t serv[32];
        // The numeric flags ask for digits; without them the service could come back as a name
        // instead of "80".
        ASSERT_EQ(
            GetNameInfoW(result->ai_addr, int(result->ai_addrlen), host, 64, serv, 32, NI_NUMERICHOST | NI_NUMERICSERV),
            0);
        EXPECT_STREQ(host, L"127.0.0.1");
        EXPECT_STREQ(serv, L"80");
        FreeAddrInfoW(result);
    }
    PADDRINFOW result = nullptr;
    // The host is a valid literal, so the unknown service alone decides the error, which must
    // appear both as the return value and as the last error.
    EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", L"no-such-service", nullptr, &result), WSATYPE_NOT_FOUND);
    EXPECT_WIN32_ERROR(WSATYPE_NOT_FOUND, WSAGetLastError());
    EXPECT_EQ(GetAddrInfoW(orvo_test::kUnresolvableNameW, L"80", nullptr, &result), WSAHOST_NOT_FOUND);
}

TEST_F(SocketsTest, RefusedConnectReportsItsErrorThroughFdConnect) {
    int port;
    {
        // Borrows a port that was free a moment ago; the inner scope closes the listener, so
        // nothing accepts on that port when the connect is made.
        Listener gone;
        port = gone.port();
    }
    WSAEVENT event = WSACreateEvent();
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(WSAEventSelect(s, event, FD_CONNECT), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), int(sizeof(a)));
    // A refusal on loopback can come back from the connect itself or later through the event. Both
    // paths are accepted, but each must name the same error.
    if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 5000, FALSE), WSA_WAIT_EVENT_0);
        WSANETWORKEVENTS ne{};
        ASSERT_EQ(WSAEnumNetworkEvents(s, event, &ne), 0);
        EXPECT_TRUE(ne.lNetworkEvents & FD_CONNECT);
        // Enumerating succeeds even though the connection failed: the failure sits in the array
        // slot that belongs to FD_CONNECT.
        EXPECT_WIN32_ERROR(WSAECONNREFUSED, ne.iErrorCode[FD_CONNECT_BIT]);
        // Enumerating reset the event.
        EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 0, FALSE), WSA_WAIT_TIMEOUT);
    } else {
        EXPECT_WIN32_ERROR(WSAECONNREFUSED, WSAGetLastError());
    }
    EXPECT_EQ(closesocket(s), 0);
    // The handle is forgotten after the first close, so a repeated close is reported as not a
    // socket.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_WIN32_ERROR(WSAENOTSOCK, WSAGetLastError());
    WSACloseEvent(event);
}

TEST_F(ConnectedSocketsTest, OverlappedReceiveCompletesWhenDataArrives) {
    const SOCKET s = socket_;
    WSAEVENT readEvent = WSACreateEvent();
    // The structure, the buffer and the event are all used until the receive completes, so they
    // have to outlive it.
    WSAOVERLAPPED ov{};
    ov.hEvent = readEvent;
    char buffer[64];
    WSABUF b{sizeof(buffer), buffer};
    DWORD got = 0, flags = 0;
    // The peer has sent nothing yet, so the receive cannot finish at once and must report itself
    // as pending.
    ASSERT_EQ(WSARecv(s, &b, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_WIN32_ERROR(WSA_IO_PENDING, WSAGetLastError());
    // With the wait argument FALSE this is only a poll: it fails with WSA_IO_INCOMPLETE and leaves
    // the receive running.
    EXPECT_FALSE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
    EXPECT_WIN32_ERROR(WSA_IO_INCOMPLETE, WSAGetLastError());
    ASSERT_EQ(::send(peer_, "hello", 5, 0), 5);
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &readEvent, TRUE, 5000, FALSE), WSA_WAIT_EVENT_0);
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
    // A receive completes with what has arrived, not when the buffer is full: 5 bytes out of room
    // for 64.
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // Peer closed: a receive completes with 0 bytes.
    ClosePeer();
    WSAOVERLAPPED ov2{};
    ov2.hEvent = readEvent;
    int rc = WSARecv(s, &b, 1, &got, &flags, &ov2, nullptr);
    // The end of the stream may or may not have arrived by now, so both an immediate and a pending
    // result are allowed. The waiting call below covers both.
    if (rc == SOCKET_ERROR) {
        ASSERT_WIN32_ERROR(WSA_IO_PENDING, WSAGetLastError());
    }
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov2, &got, TRUE, &flags));
    EXPECT_EQ(got, 0u);
    WSACloseEvent(readEvent);
}

TEST_F(ConnectedSocketsTest, WaitEndsOnAStopEventAndClosingCancelsTheReceive) {
    const SOCKET s = socket_;
    WSAEVENT readEvent = WSACreateEvent();
    // Manual-reset and initially unset, so once set it stays set until someone resets it.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAOVERLAPPED ov{};
    ov.hEvent = readEvent;
    char buffer[16];
    WSABUF b{sizeof(buffer), buffer};
    DWORD got = 0, flags = 0;
    ASSERT_EQ(WSARecv(s, &b, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    std::thread setter([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(stop);
    });
    // The index in the array becomes the result: stop is at 0 and gives WSA_WAIT_EVENT_0, while
    // readEvent would give one more.
    WSAEVENT events[2] = {stop, readEvent};
    EXPECT_EQ(WSAWaitForMultipleEvents(2, events, FALSE, 60000, FALSE), WSA_WAIT_EVENT_0);
    setter.join();
    // Closed with the receive still pending, which is the case under test.
    ASSERT_EQ(closesocket(s), 0);
    socket_ = INVALID_SOCKET;
    // Cancelled: the buffer is not written afterwards.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &readEvent, TRUE, 0, FALSE), WSA_WAIT_EVENT_0);
    // The zero time-out above shows the event was set by the time closesocket returned. The
    // outcome can still be read from the OVERLAPPED although the handle is closed.
    EXPECT_FALSE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
    EXPECT_WIN32_ERROR(WSA_OPERATION_ABORTED, WSAGetLastError());
    ::send(peer_, "late", 4, MSG_NOSIGNAL);
    CloseHandle(stop);
    WSACloseEvent(readEvent);
}

TEST_F(ConnectedSocketsTest, LargeSendCompletesWhole) {
    const SOCKET s = socket_;
    // 8 MiB is more than the socket buffers normally hold, so the send needs a reader on the other
    // side to finish.
    std::string data(8 * 1024 * 1024, 'x');
    // 31 is odd, so the pattern (0, 31, 62 and so on, modulo 256) runs through 256 different byte
    // values before repeating, and a small shift or gap in the received data shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31);
    std::string received;
    // Reading has to happen on another thread, as this one waits for the send to finish. The short
    // sleep gives the send time to fill the buffers first.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buf[65536];
        while (received.size() < data.size()) {
            ssize_t n = ::recv(peer_, buf, sizeof(buf), 0);
            if (n <= 0) break;
            received.append(buf, size_t(n));
        }
    });
    WSAEVENT writeEvent = WSACreateEvent();
    WSAOVERLAPPED ov{};
    ov.hEvent = writeEvent;
    // The data is split into 1000 and 8387608 bytes, so the call must walk through both buffers
    // and keep their order.
    WSABUF parts[2] = {{ULONG(1000), &data[0]}, {ULONG(data.size() - 1000), &data[1000]}};
    DWORD sent = 0;
    int rc = WSASend(s, parts, 2, &sent, 0, &ov, nullptr);
    if (rc == SOCKET_ERROR) {
        ASSERT_WIN32_ERROR(WSA_IO_PENDING, WSAGetLastError());
    }
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &writeEvent, TRUE, 30000, FALSE), WSA_WAIT_EVENT_0);
    DWORD flags = 0;
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &sent, FALSE, &flags));
    // The count covers both buffers together, 8388608 bytes, and not just the last part written.
    EXPECT_EQ(sent, data.size());
    // Joining first makes sure the last bytes have been appended and that no other thread touches
    // the string during the comparison.
    reader.join();
    EXPECT_TRUE(received == data);
    WSACloseEvent(writeEvent);
}

TEST_F(ConnectedSocketsTest, ReadAndCloseNetworkEvents) {
    const SOCKET s = socket_;
    WSAEVENT event = connectEvent_;
    // This replaces the FD_CONNECT selection the fixture made on the same event.
    ASSERT_EQ(WSAEventSelect(s, event, FD_READ | FD_CLOSE), 0);
    ::send(peer_, "x", 1, 0);
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 5000, FALSE), WSA_WAIT_EVENT_0);
    WSANETWORKEVENTS ne{};
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &ne), 0);
    // Compared exactly: the peer is still open, so FD_CLOSE must not be set yet.
    EXPECT_EQ(ne.lNetworkEvents, FD_READ);
    // Consume the byte, then the peer closes.
    WSAEVENT readEvent = WSACreateEvent();
    WSAOVERLAPPED ov{};
    ov.hEvent = readEvent;
    char c;
    WSABUF b{1, &c};
    DWORD got = 0, flags = 0;
    int rc = WSARecv(s, &b, 1, &got, &flags, &ov, nullptr);
    if (rc == SOCKET_ERROR) {
        ASSERT_WIN32_ERROR(WSA_IO_PENDING, WSAGetLastError());
    }
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &got, TRUE, &flags));
    EXPECT_EQ(got, 1u);
    ClosePeer();
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 5000, FALSE), WSA_WAIT_EVENT_0);
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &ne), 0);
    // Only the one bit is tested, so another event recorded alongside it would not matter here.
    EXPECT_TRUE(ne.lNetworkEvents & FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
    WSACloseEvent(readEvent);
}

TEST_F(ConnectedSocketsTest, CloseIsReportedWhileUnreadDataWaits) {
    const SOCKET s = socket_;
    WSAEVENT event = connectEvent_;
    ASSERT_EQ(WSAEventSelect(s, event, FD_CLOSE), 0);
    ::send(peer_, "unread", 6, 0);
    // FD_READ is not selected, so the six unread bytes must leave the event unset for the whole
    // 100 ms.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 100, FALSE), WSA_WAIT_TIMEOUT);
    ::shutdown(peer_, SHUT_WR);
    // The peer has shut down only its sending side. The end of the stream must be reported even
    // though the six bytes before it were never read.
    ASSERT_EQ(WSAWaitForMultipleEvents(1, &event, TRUE, 5000, FALSE), WSA_WAIT_EVENT_0);
    WSANETWORKEVENTS ne{};
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, FD_CLOSE);
}

TEST_F(SocketsTest, CallsOnUnknownSockets) {
    WSAOVERLAPPED ov{};
    char c;
    WSABUF b{1, &c};
    DWORD n = 0, flags = 0;
    EXPECT_EQ(WSARecv(SOCKET(12345), &b, 1, &n, &flags, &ov, nullptr), SOCKET_ERROR);
    EXPECT_WIN32_ERROR(WSAENOTSOCK, WSAGetLastError());
    // A known but unconnected socket, so the next error is about its state and not about the
    // handle.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_EQ(WSASend(s, &b, 1, &n, 0, &ov, nullptr), SOCKET_ERROR);
    EXPECT_WIN32_ERROR(WSAENOTCONN, WSAGetLastError());
    // Datagram sockets are refused; the stream type used above is accepted.
    EXPECT_EQ(WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0), INVALID_SOCKET);
    closesocket(s);
}

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
// Arguments no error code answers are caller bugs: the checked builds stop at them.
TEST_F(SocketsTest, CallerBugsAbortInCheckedBuilds) {
    // The threadsafe style runs the test binary afresh for a death test instead of just forking,
    // which matters because threads do not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WSAOVERLAPPED ov{};
    WSABUF noBytes{4, nullptr};
    DWORD n = 0, flags = 0;
    // The handle is unknown too, yet the abort is expected and not WSAENOTSOCK, so the buffer
    // check has to run before the socket is looked up.
    EXPECT_DEATH(WSASend(SOCKET(12345), &noBytes, 1, &n, 0, &ov, nullptr), "DCHECK failed: BuffersUsable");
    EXPECT_DEATH(WSARecv(SOCKET(12345), &noBytes, 1, &n, &flags, &ov, nullptr), "DCHECK failed: BuffersUsable");
    char c;
    EXPECT_DEATH(platform::ReceiveWaiting(SOCKET(12345), &c, 1, nullptr, 0, nullptr),
                 "DCHECK failed: received != nullptr");
}
#endif

}  // namespace

// The receive the calling thread waits for itself: what it returns for waiting data, a closed
// peer, a stop event (set before or during the wait, unnamed or named), the time-out and a
// socket closed by another thread during the wait.
class ReceiveWaitingTest : public ConnectedSocketsTest {
protected:
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    void PeerSends(const std::string& bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    char buffer_[64];
    // Starts at a value no test expects, so a call that should report 0 bytes is seen to have
    // written it.
    DWORD received_ = 7;
};

TEST_F(ReceiveWaitingTest, TakesWhatCameThenReportsTheClosedPeer) {
    PeerSends("hello");
    // Room for only 3 bytes: "hel" is taken and "lo" must stay in the socket for the next call.
    ASSERT_EQ(platform::ReceiveWaiting(socket_, buffer_, 3, nullptr, 5000, &received_), 0);
    EXPECT_EQ(std::string(buffer_, received_), "hel");
    // The rest comes after a wait for more that the peer's data ends.
    std::thread later([this] { PeerSends("lo!"); });
    std::string rest;
    // A stream keeps no message borders, so "lo" and "lo!" may arrive together or apart; the loop
    // gathers until 2 + 3 = 5 bytes are there.
    while (rest.size() < 5) {
        ASSERT_EQ(platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, nullptr, 5000, &received_), 0);
        ASSERT_GT(received_, 0u);
        rest.append(buffer_, received_);
    }
    later.join();
    EXPECT_EQ(rest, "lolo!");
    ::shutdown(peer_, SHUT_WR);
    // A closed stream is not an error: the call returns 0 and reports 0 bytes.
    EXPECT_EQ(platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, nullptr, 5000, &received_), 0);
    EXPECT_EQ(received_, 0u);
}

TEST_F(ReceiveWaitingTest, AStopEventWinsOverWaitingDataAndEndsAWait) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named stop event" : "unnamed stop event");
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, named ? L"Local\\orvo-receive-stop" : nullptr);
        ASSERT_NE(stop, nullptr);
        PeerSends("data");
        SetEvent(stop);
        // Data and stop event are both ready before the call, so the result shows which of them is
        // looked at first.
        EXPECT_WIN32_ERROR(WSAEINTR,
                           platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, stop, 5000, &received_));
        // The event is manual-reset; left set, it would interrupt the next call as well.
        ResetEvent(stop);
        // The interrupted call must not have consumed anything, so all four bytes are still there.
        ASSERT_EQ(platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, stop, 5000, &received_), 0);
        EXPECT_EQ(std::string(buffer_, received_), "data");
        // Nothing comes: only the stop event set by another thread ends the wait.
        std::thread stopper([stop] { SetEvent(stop); });
        // The other thread may set the event before or during the wait, and both must end it. With
        // no time-out and no data, a missed wake-up would hang here.
        EXPECT_WIN32_ERROR(WSAEINTR,
                           platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, stop, INFINITE, &received_));
        stopper.join();
        CloseHandle(stop);
    }
}

TEST_F(ReceiveWaitingTest, TimeOutAndStateErrors) {
    // A time-out of 0 makes the call a poll that returns at once when nothing has arrived.
    EXPECT_WIN32_ERROR(WSAETIMEDOUT,
                       platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, nullptr, 0, &received_));
    EXPECT_EQ(received_, 0u);
    EXPECT_WIN32_ERROR(WSAEFAULT, platform::ReceiveWaiting(socket_, nullptr, 10, nullptr, 0, &received_));
    EXPECT_WIN32_ERROR(WSAENOTSOCK, platform::ReceiveWaiting(SOCKET(12345), buffer_, 10, nullptr, 0, &received_));
    SOCKET fresh = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_WIN32_ERROR(WSAENOTCONN, platform::ReceiveWaiting(fresh, buffer_, sizeof buffer_, nullptr, 0, &received_));
    closesocket(fresh);
    // An overlapped receive pending on the socket.
    WSAEVENT done = WSACreateEvent();
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = done;
    char other[8];
    WSABUF wsabuf{sizeof other, other};
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(socket_, &wsabuf, 1, nullptr, &flags, &overlapped, nullptr), SOCKET_ERROR);
    EXPECT_WIN32_ERROR(WSA_IO_PENDING, WSAGetLastError());
    // The pending overlapped receive already has a claim on the next bytes, so a second receive is
    // refused instead of competing with it.
    EXPECT_WIN32_ERROR(WSAEINPROGRESS,
                       platform::ReceiveWaiting(socket_, buffer_, sizeof buffer_, nullptr, 0, &received_));
    // The pending receive refers to the event and to local variables, so it is cancelled before
    // they go away.
    platform::CancelSocketIo(socket_, &overlapped);
    WSACloseEvent(done);
}

TEST_F(ReceiveWaitingTest, ClosingTheSocketEndsAWaitOnAnotherThread) {
    // -1 is none of the expected results, so a reader that never stored its answer would be
    // noticed.
    std::atomic<int> result{-1};
    // The reader takes the socket by value: the fixture's member is cleared below.
    orvo_test::BoundedThread reader("the receive on the closed socket", [socket = socket_, &result] {
        DWORD n = 0;
        char b[16];
        result = platform::ReceiveWaiting(socket, b, sizeof b, nullptr, INFINITE, &n);
    });
    // Whether the reader is already asleep or not, closing must end its receive.
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
    reader.Join();
    // The reader gets the same error whether the close came before its call or while it was
    // asleep.
    EXPECT_WIN32_ERROR(WSAENOTSOCK, result.load());
}

TEST(DescriptorSockets, ADuplicateShutsDownTheSocketAndKeepsItOpen) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    const int duplicate = platform::DuplicateDescriptorSocket(pair[0]);
    ASSERT_GE(duplicate, 0);
    EXPECT_NE(pair[0], duplicate);
    EXPECT_TRUE(fcntl(duplicate, F_GETFD) & FD_CLOEXEC);  // not inherited
    // The first descriptor closed: the socket still stands through the duplicate.
    EXPECT_EQ(0, platform::CloseDescriptorSocket(pair[0]));
    // Sent through the other end after the original was closed, to be read from the duplicate.
    ASSERT_EQ(1, write(pair[1], "x", 1));
    char c = 0;
    EXPECT_EQ(1, read(duplicate, &c, 1));
    // Shut down through the duplicate: the peer sees the end of the stream.
    EXPECT_EQ(0, platform::ShutdownDescriptorSocket(duplicate));
    EXPECT_EQ(0, read(pair[1], &c, 1));
    EXPECT_EQ(0, platform::CloseDescriptorSocket(duplicate));
    close(pair[1]);
    EXPECT_LT(platform::DuplicateDescriptorSocket(-1), 0);
}

// The soft limit as set, and the descriptors held: two more while a socket pair is open.
TEST(DescriptorSockets, DescriptorUseShowsTheLimitAndTheOpenDescriptors) {
    struct rlimit limit;
    // Reading the limits first keeps the hard limit as it is; only the soft one is changed below.
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    limit.rlim_cur = 200;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    const platform::DescriptorUse before = platform::CurrentDescriptorUse();
    EXPECT_EQ(200u, before.limit);
    EXPECT_GE(before.open, 3u);  // at least the standard streams
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // A socket pair adds exactly two descriptors. The count is for the whole process, so nothing
    // else may open or close one between the two readings.
    EXPECT_EQ(before.open + 2, platform::CurrentDescriptorUse().open);
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(before.open, platform::CurrentDescriptorUse().open);
}

namespace {

bool BrokenPipeBlocked() {
    sigset_t mask;
    // With a null set this changes nothing and only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool BrokenPipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

// A plain write to a socket whose peer has gone raises SIGPIPE, which would end the process: the
// block turns it into EPIPE, takes the signal and restores the thread's mask; a block inside one
// leaves the outer block's mask and signal alone.
TEST(DescriptorSockets, ABrokenPipeBlockKeepsTheSignalFromEndingTheProcess) {
    ASSERT_FALSE(BrokenPipeBlocked());
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);
    {
        const platform::BrokenPipeSignalBlock outer;
        EXPECT_TRUE(BrokenPipeBlocked());
        {
            const platform::BrokenPipeSignalBlock inner;
            // Cleared so that the EPIPE seen below can only come from this write.
            errno = 0;
            // The signal is blocked here, so it stays pending while the write returns its error.
            EXPECT_EQ(-1, write(pair[0], "x", 1));
            EXPECT_EQ(EPIPE, errno);
        }
        EXPECT_TRUE(BrokenPipeBlocked());
        // The inner block has ended but must leave the signal for the outer one, which is still in
        // force.
        EXPECT_TRUE(BrokenPipePending());
    }
    // The signal has to be taken before the mask is restored; unblocking it while still pending
    // would end the process at this point.
    EXPECT_FALSE(BrokenPipeBlocked());
    EXPECT_FALSE(BrokenPipePending());
    close(pair[0]);
}
