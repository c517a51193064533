/*
 * Name and address lookups in the WinSock form on top of an exchangeable resolver. The wide and
 * the ANSI functions convert their texts to UTF-8, share Lookup and Reverse, and convert the
 * results back, so they differ in the conversion alone. The resolver is the one given to
 * SetResolver or else the system's; a mutex guards the exchange, and a running call keeps its own
 * reference. Failures are returned as WinSock codes and set as the last error. A result list
 * belongs to the caller and goes back to the free function of the same form.
 */
#include "platform/network/resolver.h"
#include "platform/network/resolver_stand_in.h"

#include <errno.h>

#include <cstring>
#include <mutex>

#include "platform/base/ascii.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"

namespace {

// Returns the code it sets, so that a caller can fail in one statement.
int SetWsaError(int error) {
    SetLastError(DWORD(error));
    return error;
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = platform::AsciiToLower(c);
    return text;
}

// Well-known services for systems without a services database.
int WellKnownPort(const std::string& service) {
    static const struct {
        const char* name;
        int port;
    } kServices[] = {{"ftp", 21}, {"gopher", 70}, {"http", 80}, {"www", 80}, {"https", 443}, {"socks", 1080}};
    for (const auto& s : kServices) {
        if (service == s.name) return s.port;
    }
    // SystemLookup takes a port above 0 as found.
    return -1;
}

int WsaFromEai(int eai) {
    switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // The name exists but has no address of the wanted kind, unlike EAI_NONAME.
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS: return WSAEINVAL;
    // The cause is only in errno here, so nothing that may change errno can come between the
    // resolver's return and this call.
    case EAI_SYSTEM: return int(platform::WsaErrorFromErrno(errno));
    default: return WSANO_RECOVERY;
    }
}

// Returns the EAI code untranslated, as Lookup expects of a resolver, and appends to out only on
// success.
int SystemLookup(const char* node, const char* service, const addrinfo& hints,
                 std::vector<platform::ResolvedAddress>& out) {
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(node, service, &hints, &list);
    // Without an entry in the services database the lookup is repeated with the port as text:
    // "https" is refused, then "443" is tried.
    if (rc == EAI_SERVICE && service && WellKnownPort(service) > 0) {
        std::string port = std::to_string(WellKnownPort(service));
        rc = ::getaddrinfo(node, port.c_str(), &hints, &list);
    }
    if (rc != 0) return rc;
    for (addrinfo* a = list; a; a = a->ai_next) {
        platform::ResolvedAddress r;
        r.flags = a->ai_flags;
        r.family = a->ai_family;
        r.socktype = a->ai_socktype;
        r.protocol = a->ai_protocol;
        // Cut to the size of r.address, so the copy below cannot run past it.
        r.length = a->ai_addrlen <= sizeof(r.address) ? a->ai_addrlen : socklen_t(sizeof(r.address));
        std::memcpy(&r.address, a->ai_addr, r.length);
        if (a->ai_canonname) r.canonicalName = a->ai_canonname;
        out.push_back(r);
    }
    ::freeaddrinfo(list);
    return 0;
}

// Returns an EAI code like SystemLookup; host and service are left as they were on failure.
int SystemReverse(const sockaddr* address, socklen_t length, int flags, std::string& host, std::string& service) {
    char h[NI_MAXHOST];
    char s[NI_MAXSERV];
    int rc = ::getnameinfo(address, length, h, sizeof(h), s, sizeof(s), flags);
    if (rc != 0) return rc;
    host = h;
    service = s;
    return 0;
}

std::mutex g_resolverMutex;
// Null means that the system resolver is in use.
std::shared_ptr<const platform::Resolver> g_resolver;

// The caller's keep holds the resolver alive after the lock is released, so a lookup can run
// unlocked while SetResolver puts another in its place. The returned reference is good as long as
// keep is.
const platform::Resolver& CurrentResolver(std::shared_ptr<const platform::Resolver>& keep) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    keep = g_resolver;
    return keep ? *keep : platform::SystemResolver();
}

std::string AnsiToUtf8(const char* text) {
    std::wstring wide;
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would turn
    // negative. Byte 0xC0 becomes U+0410, which is D0 90 in UTF-8.
    for (const char* p = text; *p; ++p) wide += platform::Cp1251ToWide(static_cast<unsigned char>(*p));
    return platform::Utf16ToUtf8(wide);
}

// Gives one byte per UTF-16 unit. A character outside the code page becomes a question mark, and
// one that needs a surrogate pair becomes two.
std::string Utf8ToAnsi(const std::string& text) {
    std::string out;
    for (wchar_t unit : platform::Utf8ToUtf16(text)) {
        unsigned char byte = '?';
        // Set again because a failed conversion may have written to byte.
        if (!platform::WideToCp1251(unit, &byte)) byte = '?';
        out += static_cast<char>(byte);
    }
    return out;
}

// Resolves UTF-8 texts through the current resolver.
template <class Hints>
int Lookup(const std::string* node, const std::string* service, const Hints* hints,
           std::vector<platform::ResolvedAddress>& out) {
    if (!node && !service) return SetWsaError(WSAHOST_NOT_FOUND);
    // Copied field by field because Hints is either of the two WinSock structures; the values pass
    // unchanged. Without hints all stay 0, which leaves family and socket type open.
    addrinfo h{};
    if (hints) {
        h.ai_flags = hints->ai_flags;
        h.ai_family = hints->ai_family;
        h.ai_socktype = hints->ai_socktype;
        h.ai_protocol = hints->ai_protocol;
    }
    // WellKnownPort compares exactly, so "HTTP" has to become "http" to be found.
    std::string lowerService = service ? LowerAscii(*service) : std::string();
    std::shared_ptr<const platform::Resolver> keep;
    const platform::Resolver& resolver = CurrentResolver(keep);
    int rc = resolver.lookup(node ? node->c_str() : nullptr, service ? lowerService.c_str() : nullptr, h, out);
    if (rc != 0) return SetWsaError(WsaFromEai(rc));
    return 0;
}

// One allocation per result entry; info comes first so the entry can be found from it.
template <class Info>
struct AddrNode {
    // Has to stay the first member: FreeList casts the Info pointer back to the node.
    Info info;
    sockaddr_storage address;
};

template <class Info, class Char>
Info* BuildList(const std::vector<platform::ResolvedAddress>& entries,
                std::basic_string<Char> (*convert)(const std::string&)) {
    Info* head = nullptr;
    // Points at the link to fill next, which keeps the entries in the resolver's order: the first
    // goes into head, the second into the first one's ai_next. No entries give a null list.
    Info** tail = &head;
    for (const platform::ResolvedAddress& e : entries) {
        auto* n = new AddrNode<Info>();
        // The zeroes carry meaning: a null ai_next ends the list, and a null ai_canonname may be
        // passed to delete[].
        std::memset(n, 0, sizeof(*n));
        n->info.ai_flags = e.flags;
        n->info.ai_family = e.family;
        n->info.ai_socktype = e.socktype;
        n->info.ai_protocol = e.protocol;
        // Relies on the resolver for a length within the storage; SystemLookup cuts it, and an
        // installed resolver has to keep to it too.
        std::memcpy(&n->address, &e.address, e.length);
        n->info.ai_addrlen = e.length;
        n->info.ai_addr = reinterpret_cast<sockaddr*>(&n->address);
        if (!e.canonicalName.empty()) {
            std::basic_string<Char> name = convert(e.canonicalName);
            // A separate array with room for the terminator, released by FreeList with delete[].
            n->info.ai_canonname = new Char[name.size() + 1];
            std::memcpy(n->info.ai_canonname, name.c_str(), (name.size() + 1) * sizeof(Char));
        }
        *tail = &n->info;
        tail = &n->info.ai_next;
    }
    return head;
}

// Takes only lists made by BuildList with the same Info, since it undoes those allocations. The
// address lies inside the node and goes with it. A null list is left alone.
template <class Info>
void FreeList(Info* info) {
    while (info) {
        // Read before the node that holds it is deleted.
        Info* next = info->ai_next;
        delete[] info->ai_canonname;
        delete reinterpret_cast<AddrNode<Info>*>(info);
        info = next;
    }
}

std::wstring Utf8ToWide(const std::string& text) { return platform::Utf8ToUtf16(text); }

int Reverse(const sockaddr* address, int addressLength, bool wantHost, bool wantService, int flags, std::string& host,
            std::string& service) {
    if (!address || addressLength <= 0) return SetWsaError(WSAEFAULT);
    // The two flags serve this check alone; the resolver is asked for both texts in either case.
    if (!wantHost && !wantService) return SetWsaError(WSAHOST_NOT_FOUND);
    std::shared_ptr<const platform::Resolver> keep;
    const platform::Resolver& resolver = CurrentResolver(keep);
    int rc = resolver.reverse(address, socklen_t(addressLength), flags, host, service);
    if (rc != 0) return SetWsaError(WsaFromEai(rc));
    return 0;
}

// A null buffer means the text is not wanted and counts as success. The size includes the
// terminator: "mail" needs 5, and with 4 nothing is written.
template <class Char>
bool CopyOut(const std::basic_string<Char>& text, Char* out, DWORD size) {
    if (!out) return true;
    if (text.size() + 1 > size) return false;
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(Char));
    return true;
}

}  // namespace

int GetAddrInfoW(const wchar_t* nodeName, const wchar_t* serviceName, const ADDRINFOW* hints, PADDRINFOW* result) {
    if (!result) return SetWsaError(WSAEINVAL);
    *result = nullptr;
    std::string node = nodeName ? platform::Utf16ToUtf8(nodeName) : std::string();
    std::string service = serviceName ? platform::Utf16ToUtf8(serviceName) : std::string();
    std::vector<platform::ResolvedAddress> entries;
    // A null name is passed on as null, not as an empty text, so the resolver can tell the two
    // apart.
    int rc = Lookup(nodeName ? &node : nullptr, serviceName ? &service : nullptr, hints, entries);
    if (rc != 0) return rc;
    *result = BuildList<ADDRINFOW, wchar_t>(entries, &Utf8ToWide);
    // The calls on the way may have left an error behind; success has to read as 0.
    SetLastError(0);
    return 0;
}

void FreeAddrInfoW(PADDRINFOW info) { FreeList(info); }

int GetNameInfoW(const struct sockaddr* address, int addressLength, wchar_t* nodeBuffer, DWORD nodeBufferSize,
                 wchar_t* serviceBuffer, DWORD serviceBufferSize, int flags) {
    std::string host, service;
    // The buffer pointers serve as the flags wantHost and wantService: null is false.
    int rc = Reverse(address, addressLength, nodeBuffer, serviceBuffer, flags, host, service);
    if (rc != 0) return rc;
    if (!CopyOut(platform::Utf8ToUtf16(host), nodeBuffer, nodeBufferSize)) return SetWsaError(WSAEFAULT);
    // The host is already in its buffer when a too small service buffer makes the call fail.
    if (!CopyOut(platform::Utf8ToUtf16(service), serviceBuffer, serviceBufferSize)) return SetWsaError(WSAEFAULT);
    SetLastError(0);
    return 0;
}

int GetAddrInfoA(const char* nodeName, const char* serviceName, const ADDRINFOA* hints, PADDRINFOA* result) {
    if (!result) return SetWsaError(WSAEINVAL);
    *result = nullptr;
    std::string node = nodeName ? AnsiToUtf8(nodeName) : std::string();
    std::string service = serviceName ? AnsiToUtf8(serviceName) : std::string();
    std::vector<platform::ResolvedAddress> entries;
    // From here on the same path as GetAddrInfoW, with UTF-8 texts.
    int rc = Lookup(nodeName ? &node : nullptr, serviceName ? &service : nullptr, hints, entries);
    if (rc != 0) return rc;
    *result = BuildList<ADDRINFOA, char>(entries, &Utf8ToAnsi);
    SetLastError(0);
    return 0;
}

void FreeAddrInfoA(PADDRINFOA info) { FreeList(info); }

int GetNameInfoA(const struct sockaddr* address, int addressLength, char* nodeBuffer, DWORD nodeBufferSize,
                 char* serviceBuffer, DWORD serviceBufferSize, int flags) {
    std::string host, service;
    int rc = Reverse(address, addressLength, nodeBuffer, serviceBuffer, flags, host, service);
    if (rc != 0) return rc;
    // Sizes count bytes of the converted text, not of the UTF-8 one, which can be longer.
    if (!CopyOut(Utf8ToAnsi(host), nodeBuffer, nodeBufferSize)) return SetWsaError(WSAEFAULT);
    if (!CopyOut(Utf8ToAnsi(service), serviceBuffer, serviceBufferSize)) return SetWsaError(WSAEFAULT);
    SetLastError(0);
    return 0;
}

namespace platform {

// A null resolver brings the system one back. Lookups already running finish with the resolver
// they started with.
void SetResolver(std::shared_ptr<const Resolver> resolver) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

bool ResolverStandInInstalled() {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    return g_resolver != nullptr;
}

const Resolver& SystemResolver() {
    // Made once and never deleted, so a lookup during the destruction of static objects still
    // finds it.
    static const Resolver* system = new Resolver{&SystemLookup, &SystemReverse};
    return *system;
}

}  // namespace platform
