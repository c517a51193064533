#pragma once
// WinSock 2, the subset of the HTTP client: event-driven TCP sockets with overlapped send and
// receive completing on event objects, network-event notification (WSAEventSelect), waits on
// several events; name resolution is in resolver.h.
//
// Backed by non-blocking POSIX sockets and one process-wide I/O thread that polls the sockets
// with pending operations or selected network events. The address structures (sockaddr,
// sockaddr_in, sockaddr_in6), the address families, socket types, protocols and the AI_ and NI_
// flags are the system's own. WSAEVENTs are the platform's manual-reset events (platform/sync.h),
// so they can be waited on together with any other event.
//
// Semantics kept from the original platform:
// - a socket is blocking until WSAEventSelect puts it into non-blocking mode; connect on a
//   non-blocking socket fails with WSAEWOULDBLOCK and reports FD_CONNECT with its error code;
// - an overlapped WSASend/WSARecv either completes at once (returns 0, the event is set) or
//   returns SOCKET_ERROR with WSA_IO_PENDING and sets the overlapped structure's event when it
//   completes; WSAGetOverlappedResult gives the bytes transferred; a send completes with all
//   its bytes or fails;
// - closesocket cancels pending operations (they complete with WSA_OPERATION_ABORTED); once it
//   returns, no buffer of the socket's operations is touched again;
// - service names are matched without regard to letter case ("HTTP" is port 80).
// WSAStartup and WSACleanup keep a count; the other calls do not require them.
#include <arpa/inet.h>  // inet_pton, as the WinSock headers declare it
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"
#include "platform/network/resolver.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#define SOCKET_ERROR (-1)

typedef HANDLE WSAEVENT;
typedef WSAEVENT* LPWSAEVENT;
#define WSA_INVALID_EVENT ((WSAEVENT) nullptr)
#define WSA_MAXIMUM_WAIT_EVENTS 64
#define WSA_WAIT_EVENT_0 ((DWORD)0)
#define WSA_WAIT_IO_COMPLETION ((DWORD)0xC0)
#define WSA_WAIT_TIMEOUT ((DWORD)258)
#define WSA_WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define WSA_INFINITE INFINITE

#define WSA_FLAG_OVERLAPPED 0x01

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))
#endif
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)((w)&0xff))
#endif
#ifndef HIBYTE
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
#define WSAEPROCLIM 10067L

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct _WSANETWORKEVENTS {
    LONG lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

typedef struct _WSABUF {
    ULONG len;
    CHAR* buf;
} WSABUF, *LPWSABUF;

// Internal holds the completion status (0 or a WinSock error, WSA_IO_PENDING while pending),
// InternalHigh the bytes transferred. hEvent is set on completion.
typedef struct _WSAOVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    WSAEVENT hEvent;
} WSAOVERLAPPED, *LPWSAOVERLAPPED;

typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD transferred, LPWSAOVERLAPPED overlapped,
                                                   DWORD flags);
struct _WSAPROTOCOL_INFOW;
typedef _WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;
typedef unsigned int GROUP;

int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Only AF_INET/AF_INET6 (or AF_UNSPEC with a protocol info of none), SOCK_STREAM, TCP. The
// protocol info and group must be none/0; WSA_FLAG_OVERLAPPED is accepted (every socket can do
// overlapped I/O).
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags);
int closesocket(SOCKET s);
int bind(SOCKET s, const struct sockaddr* name, int nameLength);
int connect(SOCKET s, const struct sockaddr* name, int nameLength);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, struct sockaddr* name, int* nameLength);

// Associates network events with an event object and makes the socket non-blocking; a mask of 0
// cancels the association (the socket stays non-blocking). FD_READ is recorded again after each
// receive, FD_WRITE after a send that could not complete at once.
int WSAEventSelect(SOCKET s, WSAEVENT event, LONG networkEvents);
// Reports and clears the recorded network events; resets the event object when one is given.
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);

WSAEVENT WSACreateEvent();  // manual-reset, not signalled
BOOL WSACloseEvent(WSAEVENT event);
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
// As WaitForMultipleObjects; alertable waits are not supported (the flag is ignored).
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout, BOOL alertable);

// Overlapped only (overlapped must be given; completion routines are refused with WSAEINVAL).
// One send and one receive may be pending per socket at a time (another: WSAEINPROGRESS).
int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD transferred, BOOL wait, LPDWORD flags);

namespace platform {

// Cancels a pending overlapped operation of the socket (null: all of them); it completes with
// WSA_OPERATION_ABORTED unless it had completed already. Afterwards its buffers are not touched.
bool CancelSocketIo(SOCKET s, LPWSAOVERLAPPED overlapped);
// A receive that the calling thread waits for itself, without the I/O thread: takes what the
// socket holds (up to size bytes) at once, and when it holds nothing sleeps until data comes, the
// stop event (none, or an event) is signalled or the time-out (ms, INFINITE) passes. A stop event
// already signalled wins over waiting data. Returns 0 with *received (0: the peer closed the
// connection) or a WinSock error: WSAEINTR the stop event, WSAETIMEDOUT the time-out, WSAENOTSOCK
// the socket was closed meanwhile, WSAENOTCONN, WSAEINPROGRESS an overlapped receive is pending,
// or the receive's own error. The last error is left unspecified.
int ReceiveWaiting(SOCKET s, char* buffer, DWORD size, HANDLE stop, DWORD timeout, DWORD* received);
// The POSIX descriptor behind a socket, -1 when there is none (for tests).
int SocketDescriptor(SOCKET s);

}  // namespace platform

namespace platform {
namespace scoped_detail {

// Sockets of WSASocketW: closesocket.
struct SocketTraits {
    typedef SOCKET Value;
    static Value Invalid() noexcept { return INVALID_SOCKET; }
    static bool IsValid(Value v) noexcept { return v != INVALID_SOCKET; }
    static void Close(Value v) noexcept { closesocket(v); }
};

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::SocketTraits> ScopedSocket;

}  // namespace platform
