#pragma once
// A stand-in for the system resolver while the object lives: it knows only the names it is
// given (IPv4 addresses, first one first) and the names of addresses for the reverse lookup;
// every other name fails with EAI_NONAME, and an address without a name comes back in its
// numeric form (EAI_NONAME with NI_NAMEREQD), as from the system. The names asked for are
// recorded (from any thread).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    ~FakeResolver();  // puts the system's resolver back
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // The node names of the lookups so far, in order.
    std::vector<std::string> Lookups() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace orvo_test
