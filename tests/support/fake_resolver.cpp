/*
 * Answers a test process's name lookups through the platform's replaceable resolver. Two sets of
 * answers can be installed: the loopback-only one, which hands numeric addresses and localhost to
 * the system and reports other host names, and a table owned by an object whose destructor
 * installs the loopback-only one again. A report fails the running test or, outside a test, goes
 * to a file named by an environment variable; CollectRefusals makes that file and
 * CollectedRefusals reads and removes it. Started programs learn of the file and the preloaded
 * library only through the environment, so both must be set up before they start.
 */
#include "tests/support/fake_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/network/resolver.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace orvo_test {
namespace {

// An unset or empty variable turns the log off, and a file that cannot be opened is passed over
// silently. O_APPEND puts each write at the file's current end, since several processes may share
// the file.
void AppendTo(const char* variable, const std::string& line) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {}
    close(fd);
}

// Outside a running test gtest has no current test info, and that selects the second branch: an
// added failure would have no test to belong to there.
void Refuse(const std::string& what) {
    const std::string message = "a test asked the resolver for " + what +
                                ": tests resolve only \"localhost\" and numeric addresses (a stand-in resolver, "
                                "orvo_test::FakeResolver, answers other names)";
    if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info()) {
        // The test's name: a test of this refusal expects it (and intercepts the failure).
        AppendTo(kRunRefusalsVariable, "test " + std::string(test->test_suite_name()) + "." + test->name() + " (pid " +
                                           std::to_string(getpid()) + "): " + message + "\n");
        ADD_FAILURE() << message;
    } else {
        AppendTo(kRunRefusalsVariable, "test child " + std::to_string(getpid()) + ": " + message + "\n");
        // A test child's: the test process that started it fails.
        AppendTo(kRefusalsVariable, "test child " + std::to_string(getpid()) + ": " + message + "\n");
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

bool IsLoopback(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

int LoopbackOnlyLookup(const char* node, const char* service, const addrinfo& hints,
                       std::vector<platform::ResolvedAddress>& out) {
    const platform::Resolver& system = platform::SystemResolver();
    // Without a node there is only a service to look up, so no name can reach a name server.
    if (!node) return system.lookup(node, service, hints, out);
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    // A numeric address is answered (or refused for its service) without a name server.
    const int numericRc = system.lookup(node, service, numeric, out);
    // Only EAI_NONAME says that the text is not a numeric address. Success, or another error such
    // as an unknown service, is the final answer.
    if (numericRc != EAI_NONAME) return numericRc;
    out.clear();
    if (strcasecmp(node, "localhost") == 0) {
        const int rc = system.lookup(hints.ai_family == AF_INET6 ? "::1" : "127.0.0.1", service, numeric, out);
        if (rc == 0 && (hints.ai_flags & AI_CANONNAME) && !out.empty()) out.front().canonicalName = "localhost";
        return rc;
    }
    // A text that is no host name ("host:port", a URL) is refused as the system refuses it.
    const bool hostName =
        std::strspn(node, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") == std::strlen(node);
    // The span equals the length only if every character is allowed: "host:80" gives 4 against 7
    // and gets EAI_NONAME without a report. kUnresolvableName is exempt so that a test can provoke
    // a failed lookup without failing itself.
    if (hostName && std::strcmp(node, kUnresolvableName) != 0) Refuse(std::string("the name \"") + node + "\"");
    return EAI_NONAME;
}

int LoopbackOnlyReverse(const sockaddr* address, socklen_t length, int flags, std::string& host, std::string& service) {
    const platform::Resolver& system = platform::SystemResolver();
    if (flags & NI_NUMERICHOST) return system.reverse(address, length, flags, host, service);
    // NI_NAMEREQD is taken out because it demands a name while NI_NUMERICHOST forbids one. This
    // call also fills in the service and supplies the address text for the refusal.
    const int rc = system.reverse(address, length, (flags & ~NI_NAMEREQD) | NI_NUMERICHOST, host, service);
    if (rc != 0) return rc;
    if (IsLoopback(address, length)) {
        host = "localhost";
        return 0;
    }
    Refuse("the name of " + host);
    return (flags & NI_NAMEREQD) ? EAI_NONAME : 0;
}

}  // namespace

// Shared by the object and the two installed functions. The maps are filled before the resolver is
// installed and only read afterwards, so the mutex guards just the recorded lookups.
struct FakeResolver::State {
    std::map<std::string, std::vector<std::string>> names;
    std::map<std::string, std::string> reverse;
    mutable std::mutex mutex;
    std::vector<std::string> lookups;
};

FakeResolver::FakeResolver(Names names, ReverseNames reverse) : state(std::make_shared<State>()) {
    state->names = std::move(names);
    state->reverse = std::move(reverse);
    auto resolver = std::make_shared<platform::Resolver>();
    // The functions hold their own reference, so the state lasts as long as they do, even beyond
    // the object.
    std::shared_ptr<State> s = state;
    // The service and the hints are ignored: each answer is an IPv4 stream address with port 0,
    // whatever family was asked for.
    resolver->lookup = [s](const char* node, const char*, const addrinfo&,
                           std::vector<platform::ResolvedAddress>& out) -> int {
        const std::string name = node ? node : "";
        {
            // Recorded before the table is searched, so names that fail are listed too; a lookup
            // without a node is listed as "".
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lookups.push_back(name);
        }
        auto it = s->names.find(name);
        if (it == s->names.end()) return EAI_NONAME;
        for (const std::string& text : it->second) {
            platform::ResolvedAddress r;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) return EAI_FAIL;
            r.family = AF_INET;
            r.socktype = SOCK_STREAM;
            r.length = sizeof(a);
            std::memcpy(&r.address, &a, sizeof(a));
            out.push_back(r);
        }
        return 0;
    };
    resolver->reverse = [s](const sockaddr* address, socklen_t length, int flags, std::string& host,
                            std::string& service) -> int {
        if (address->sa_family != AF_INET || length < socklen_t(sizeof(sockaddr_in))) return EAI_FAMILY;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
        auto it = s->reverse.find(text);
        // NI_NUMERICHOST hides a known name; together with NI_NAMEREQD it therefore ends in
        // EAI_NONAME below.
        if (it != s->reverse.end() && !(flags & NI_NUMERICHOST)) {
            host = it->second;
        } else if (flags & NI_NAMEREQD) {
            return EAI_NONAME;
        } else {
            host = text;  // as the system answers for an address without a name
        }
        service = "0";
        return 0;
    };
    platform::SetResolver(resolver);
}

// Does not restore whatever resolver was installed before: when one object ends inside the life of
// another, the outer one's names are no longer answered.
FakeResolver::~FakeResolver() { InstallLoopbackOnlyResolver(); }

std::vector<std::string> FakeResolver::Lookups() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lookups;
}

std::shared_ptr<const platform::Resolver> LoopbackOnlyResolver() {
    static const std::shared_ptr<const platform::Resolver> resolver =
        std::make_shared<const platform::Resolver>(platform::Resolver{&LoopbackOnlyLookup, &LoopbackOnlyReverse});
    return resolver;
}

void InstallLoopbackOnlyResolver() { platform::SetResolver(LoopbackOnlyResolver()); }

namespace {
std::string g_refusals;  // this process's file of refusals, when it made one
}

void PreloadLoopbackOnlyResolver() {
#ifdef ORVO_TEST_RESOLVER_PRELOAD
    const std::string library = ORVO_TEST_RESOLVER_PRELOAD;
    // A library that cannot be read is left out, because the loader would complain about it in
    // every program started.
    if (access(library.c_str(), R_OK) != 0) return;
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string current = preload ? preload : "";
    // Already there when a parent process set it, so nested test processes do not add it again.
    if (current.find(library) != std::string::npos) return;
    setenv("LD_PRELOAD", (current.empty() ? library : current + ":" + library).c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized programs then have the library before their runtime, which they allow so.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string asan = options ? options : "";
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        // Options are separated by colons: "a=1" becomes "a=1:verify_asan_link_order=0". A value
        // someone already chose for this option is kept.
        setenv("ASAN_OPTIONS", (asan.empty() ? std::string() : asan + ":").append("verify_asan_link_order=0").c_str(),
               1);
    }
#endif
#endif
}

void CollectRefusals() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/orvo-test-refusals-XXXXXX";
    // mkstemp replaces the X's in place, so it needs the string's own buffer. Only the name is
    // used later, hence the close.
    const int fd = mkstemp(&name[0]);
    if (fd < 0) return;
    close(fd);
    g_refusals = name;
    peer::RemoveWithTestProcess(g_refusals);
    setenv(kRefusalsVariable, g_refusals.c_str(), 1);
}

// Call it once the children have ended: AppendTo opens with O_CREAT, so a later refusal would make
// the file anew, with nobody left to read or remove it.
std::string CollectedRefusals() {
    if (g_refusals.empty()) return std::string();
    const std::string lines = ReadFileBytes(g_refusals);
    unlink(g_refusals.c_str());
    peer::NoLongerRemoveWithTestProcess(g_refusals);
    return lines;
}

}  // namespace orvo_test
