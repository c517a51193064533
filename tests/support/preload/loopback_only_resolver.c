// Loaded (LD_PRELOAD) into every program a test process starts, as the test main's resolver is
// installed in the test process itself: the programs of the tree (the notifier, the tools), the
// peers and whatever they start resolve only "localhost" and numeric addresses. Any other name is
// refused (EAI_NONAME, HOST_NOT_FOUND) without a name server being asked, and the refusal is
// written to standard error and appended to the files ORVO_TEST_REFUSALS (the test process's own,
// which fails it) and ORVO_TEST_RESOLVER_LOG (a whole run's count). The reverse lookup of a
// loopback address is answered by the system (from /etc/hosts); of another, refused likewise.
// Built without sanitizers: it is loaded into programs built without them too.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// A name the system refuses without a query (its first label is over 63 bytes); tests use it.
static const char kUnresolvable[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid";

static void Append(const char* variable, const char* line, size_t length) {
    const char* path = getenv(variable);
    if (!path || !*path) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (write(fd, line, length) < 0 && errno == EINTR) {}
    close(fd);
}

static void Refuse(const char* what, const char* name) {
    char program[512];
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    program[n > 0 ? n : 0] = 0;
    char line[1024];
    const int length = snprintf(line, sizeof line, "%s (pid %d) asked the resolver for %s \"%s\"\n", program,
                                (int)getpid(), what, name);
    if (length <= 0) return;
    const size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
    Append("ORVO_TEST_REFUSALS", line, size);
    Append("ORVO_TEST_RESOLVER_LOG", line, size);
    static const char prefix[] = "loopback-only test resolver: ";
    while (write(2, prefix, sizeof prefix - 1) < 0 && errno == EINTR) {}
    while (write(2, line, size) < 0 && errno == EINTR) {}
}

static int IsLocalhost(const char* name) {
    return strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.") == 0;
}

// A text made of host-name characters; another ("host:port", a URL) is refused as the system
// refuses it, without a word.
static int IsHostName(const char* name) {
    return strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") == strlen(name) &&
           strcmp(name, kUnresolvable) != 0;
}

static int IsLoopback(const void* address, socklen_t length, int family) {
    if (family == AF_INET && length >= sizeof(struct in_addr)) {
        return (ntohl(((const struct in_addr*)address)->s_addr) >> 24) == 127;
    }
    if (family == AF_INET6 && length >= sizeof(struct in6_addr)) {
        const struct in6_addr* a = (const struct in6_addr*)address;
        return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
    }
    return 0;
}

static void* Next(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

typedef int (*GetAddrInfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    static GetAddrInfo next;
    if (!next) next = (GetAddrInfo)Next("getaddrinfo");
    // No node, or a numeric one asked for: no name server is asked.
    if (!node || (hints && (hints->ai_flags & AI_NUMERICHOST))) return next(node, service, hints, result);
    struct addrinfo numeric;
    if (hints) {
        numeric = *hints;
    } else {
        memset(&numeric, 0, sizeof numeric);
        numeric.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    }
    numeric.ai_flags |= AI_NUMERICHOST;
    const int rc = next(node, service, &numeric, result);
    if (rc != EAI_NONAME) return rc;
    if (IsLocalhost(node)) return next(numeric.ai_family == AF_INET6 ? "::1" : "127.0.0.1", service, &numeric, result);
    if (IsHostName(node)) Refuse("the name", node);
    return EAI_NONAME;
}

typedef int (*GetNameInfo)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);

int getnameinfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostLength, char* service,
                socklen_t serviceLength, int flags) {
    static GetNameInfo next;
    if (!next) next = (GetNameInfo)Next("getnameinfo");
    if (!host || !hostLength || (flags & NI_NUMERICHOST) || !address) {
        return next(address, length, host, hostLength, service, serviceLength, flags);
    }
    int loopback = 0;
    if (address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        loopback = IsLoopback(&((const struct sockaddr_in*)address)->sin_addr, sizeof(struct in_addr), AF_INET);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
        loopback = IsLoopback(&((const struct sockaddr_in6*)address)->sin6_addr, sizeof(struct in6_addr), AF_INET6);
    } else {
        return next(address, length, host, hostLength, service, serviceLength, flags);
    }
    if (loopback) return next(address, length, host, hostLength, service, serviceLength, flags);
    const int rc =
        next(address, length, host, hostLength, service, serviceLength, (flags & ~NI_NAMEREQD) | NI_NUMERICHOST);
    if (rc != 0) return rc;
    Refuse("the name of", host);
    return (flags & NI_NAMEREQD) ? EAI_NONAME : 0;
}

// The old interfaces: a numeric address or "localhost" is the system's to answer (no name server
// is asked for either); another name is refused.
static int Allowed(const char* name) {
    struct in6_addr a6;
    struct in_addr a4;
    return !name || IsLocalhost(name) || inet_pton(AF_INET6, name, &a6) == 1 || inet_aton(name, &a4) != 0;
}

static void RefuseName(const char* name) {
    if (IsHostName(name)) Refuse("the name", name);
    h_errno = HOST_NOT_FOUND;
}

struct hostent* gethostbyname(const char* name) {
    static struct hostent* (*next)(const char*);
    if (!next) next = (struct hostent * (*)(const char*)) Next("gethostbyname");
    if (Allowed(name)) return next(name);
    RefuseName(name);
    return NULL;
}

struct hostent* gethostbyname2(const char* name, int family) {
    static struct hostent* (*next)(const char*, int);
    if (!next) next = (struct hostent * (*)(const char*, int)) Next("gethostbyname2");
    if (Allowed(name)) return next(name, family);
    RefuseName(name);
    return NULL;
}

int gethostbyname_r(const char* name, struct hostent* entry, char* buffer, size_t length, struct hostent** result,
                    int* error) {
    static int (*next)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
    if (!next)
        next = (int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*))Next("gethostbyname_r");
    if (Allowed(name)) return next(name, entry, buffer, length, result, error);
    RefuseName(name);
    *result = NULL;
    *error = HOST_NOT_FOUND;
    return 0;
}

int gethostbyname2_r(const char* name, int family, struct hostent* entry, char* buffer, size_t length,
                     struct hostent** result, int* error) {
    static int (*next)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*);
    if (!next) {
        next =
            (int (*)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*))Next("gethostbyname2_r");
    }
    if (Allowed(name)) return next(name, family, entry, buffer, length, result, error);
    RefuseName(name);
    *result = NULL;
    *error = HOST_NOT_FOUND;
    return 0;
}

static void RefuseAddress(const void* address, socklen_t length, int family) {
    char text[INET6_ADDRSTRLEN] = "?";
    if ((family == AF_INET && length >= sizeof(struct in_addr)) ||
        (family == AF_INET6 && length >= sizeof(struct in6_addr))) {
        inet_ntop(family, address, text, sizeof text);
    }
    Refuse("the name of", text);
    h_errno = HOST_NOT_FOUND;
}

struct hostent* gethostbyaddr(const void* address, socklen_t length, int family) {
    static struct hostent* (*next)(const void*, socklen_t, int);
    if (!next) next = (struct hostent * (*)(const void*, socklen_t, int)) Next("gethostbyaddr");
    if (IsLoopback(address, length, family)) return next(address, length, family);
    RefuseAddress(address, length, family);
    return NULL;
}

int gethostbyaddr_r(const void* address, socklen_t length, int family, struct hostent* entry, char* buffer,
                    size_t bufferLength, struct hostent** result, int* error) {
    static int (*next)(const void*, socklen_t, int, struct hostent*, char*, size_t, struct hostent**, int*);
    if (!next) {
        next = (int (*)(const void*, socklen_t, int, struct hostent*, char*, size_t, struct hostent**, int*))Next(
            "gethostbyaddr_r");
    }
    if (IsLoopback(address, length, family))
        return next(address, length, family, entry, buffer, bufferLength, result, error);
    RefuseAddress(address, length, family);
    *result = NULL;
    *error = HOST_NOT_FOUND;
    return 0;
}
