#pragma once
// Name resolution of WinSock 2: GetAddrInfoW / GetNameInfoW with wide text, and their ANSI forms
// GetAddrInfoA / GetNameInfoA (the original platform's getaddrinfo / getnameinfo), whose texts
// are in the ANSI code page (Windows-1251) and converted for the system resolver.
//
// Every call returns 0 or a WinSock error, which is also the last error: WSAHOST_NOT_FOUND,
// WSANO_DATA, WSATRY_AGAIN, WSANO_RECOVERY, WSATYPE_NOT_FOUND (unknown service),
// WSAEAFNOSUPPORT, WSA_NOT_ENOUGH_MEMORY, WSAEINVAL, WSAEFAULT (a result that does not fit).
// Service names are matched without regard to letter case ("HTTP" is port 80). Addresses come
// in the resolver's order.
//
// The resolver behind these calls is the system's, or the stand-in a test installs with
// platform::SetResolver (it then answers every call of the process, also for the HTTP client).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"

#define WSATYPE_NOT_FOUND 10109L

typedef struct addrinfoW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    wchar_t* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfoW* ai_next;
} ADDRINFOW, *PADDRINFOW;

typedef struct addrinfoA {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfoA* ai_next;
} ADDRINFOA, *PADDRINFOA;

int GetAddrInfoW(const wchar_t* nodeName, const wchar_t* serviceName, const ADDRINFOW* hints, PADDRINFOW* result);
void FreeAddrInfoW(PADDRINFOW info);
int GetNameInfoW(const struct sockaddr* address, int addressLength, wchar_t* nodeBuffer, DWORD nodeBufferSize,
                 wchar_t* serviceBuffer, DWORD serviceBufferSize, int flags);

// The same with ANSI texts; a name the code page cannot hold comes back with '?' in its place.
int GetAddrInfoA(const char* nodeName, const char* serviceName, const ADDRINFOA* hints, PADDRINFOA* result);
void FreeAddrInfoA(PADDRINFOA info);
int GetNameInfoA(const struct sockaddr* address, int addressLength, char* nodeBuffer, DWORD nodeBufferSize,
                 char* serviceBuffer, DWORD serviceBufferSize, int flags);

namespace platform {

// One address of a lookup.
struct ResolvedAddress {
    int flags = 0;
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string canonicalName;  // UTF-8, empty when not asked for
};

// A stand-in for the system resolver. Texts are UTF-8 (node or service null when not given); the
// service is lower-cased. Both return 0 or an EAI_ code, as getaddrinfo / getnameinfo do.
struct Resolver {
    std::function<int(const char* node, const char* service, const addrinfo& hints, std::vector<ResolvedAddress>& out)>
        lookup;
    std::function<int(const sockaddr* address, socklen_t length, int flags, std::string& host, std::string& service)>
        reverse;
};

// Installs a resolver for the whole process; null puts the system's back.
void SetResolver(std::shared_ptr<const Resolver> resolver);
// The system's own, for stand-ins that pass some calls on.
const Resolver& SystemResolver();

}  // namespace platform
