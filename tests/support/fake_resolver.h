#pragma once
// A stand-in for the system resolver while the object lives: it knows only the names it is
// given (IPv4 addresses, first one first) and the names of addresses for the reverse lookup;
// every other name fails with EAI_NONAME, and an address without a name comes back in its
// numeric form (EAI_NONAME with NI_NAMEREQD), as from the system. The names asked for are
// recorded (from any thread). When it ends, the test main's loopback-only resolver is back.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
struct Resolver;
}

namespace orvo_test {

// A name the system resolver refuses without asking a name server (no test contacts one): its
// first label is longer than the 63 bytes DNS allows, so no query can carry it.
#define ORVO_TEST_UNRESOLVABLE_NAME "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid"
constexpr const char* kUnresolvableName = ORVO_TEST_UNRESOLVABLE_NAME;
constexpr const wchar_t* kUnresolvableNameW = L"" ORVO_TEST_UNRESOLVABLE_NAME;
#undef ORVO_TEST_UNRESOLVABLE_NAME

class FakeResolver {
public:
    typedef std::map<std::string, std::vector<std::string>> Names;  // UTF-8 name -> dotted IPv4
    typedef std::map<std::string, std::string> ReverseNames;        // dotted IPv4 -> UTF-8 name

    explicit FakeResolver(Names names, ReverseNames reverse = {});
    ~FakeResolver();  // puts the loopback-only resolver back
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // The node names of the lookups so far, in order.
    std::vector<std::string> Lookups() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

// The resolver of every test process, which asks no name server: the test main installs it and
// a stand-in puts it back when it ends. It answers a lookup without a node, of a numeric address,
// and of "localhost" (127.0.0.1; ::1 for IPv6 hints); it refuses kUnresolvableName and a text
// that is no host name (with a character other than letters, digits, '-', '.' and '_', as in
// "host:port") with EAI_NONAME; any other name fails the running test with the name in the message (outside a test, the message
// goes to standard error) and is refused with EAI_NONAME. A reverse lookup is answered in numeric
// form under NI_NUMERICHOST and with "localhost" for a loopback address; any other address fails
// the test in the same way (and comes back numeric, or EAI_NONAME under NI_NAMEREQD).
std::shared_ptr<const platform::Resolver> LoopbackOnlyResolver();
void InstallLoopbackOnlyResolver();

// The programs a test process starts (and theirs) get the same rule from a library preloaded
// (tests/support/preload/): the test main preloads it for them. A refusal outside a test (in a
// program started, or a test child) is appended to the file kRefusalsVariable names, which the
// test main of the test process makes and checks at its end; every refusal, also to the file
// kRunRefusalsVariable names when it is set (to count a whole run's).
constexpr const char* kRefusalsVariable = "ORVO_TEST_REFUSALS";
constexpr const char* kRunRefusalsVariable = "ORVO_TEST_RESOLVER_LOG";
// Preloads the library for the programs this process starts (it changes the environment: while
// the process has one thread).
void PreloadLoopbackOnlyResolver();
// Makes the file of refusals of this test process's programs and children.
void CollectRefusals();
// The refusals collected (their lines), the file removed.
std::string CollectedRefusals();

}  // namespace orvo_test
