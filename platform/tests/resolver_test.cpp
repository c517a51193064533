// Name resolution: the ANSI forms beside the wide ones, on the system resolver (loopback names
// only) and on a stand-in that a test installs for the whole process.
#include "platform/network/resolver.h"

#include <arpa/inet.h>

#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "tests/support/fake_resolver.h"

namespace {

// Reads only sin_addr, so the address must be an AF_INET one. The buffer starts zeroed, so a
// failed conversion gives an empty string and the comparison in the caller fails.
std::string Dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    return text;
}

}  // namespace

// Runs a lookup there and back: text to address with GetAddrInfoA, then the same address to text
// with GetNameInfoA. The service name is in upper case and must still give port 80.
TEST(ResolverTest, AnsiLookupOfLoopbackWithUpperCaseServiceName) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOA result = nullptr;
    ASSERT_EQ(GetAddrInfoA("127.0.0.1", "HTTP", &hints, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Dotted(result->ai_addr), "127.0.0.1");
    // The port is stored in network byte order, so it is turned round before it is compared with
    // 80.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_port), 80);
    char host[1024];
    char serv[32];
    // Both numeric flags are needed for these answers: without NI_NUMERICHOST the loopback address
    // comes back as "localhost".
    ASSERT_EQ(GetNameInfoA(result->ai_addr, int(result->ai_addrlen), host, sizeof(host), serv, sizeof(serv),
                           NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "80");
    FreeAddrInfoA(result);

    // Without hints, as the system proxy asks: localhost resolves, an invalid name does not.
    ASSERT_EQ(GetAddrInfoA("localhost", "HTTP", nullptr, &result), 0);
    FreeAddrInfoA(result);
    // result still points to the list freed just above. The null checked below therefore comes
    // from the failed call itself, and a caller that frees whatever it holds does not free twice.
    EXPECT_EQ(GetAddrInfoA(orvo_test::kUnresolvableName, "HTTP", nullptr, &result), WSAHOST_NOT_FOUND);
    EXPECT_EQ(GetLastError(), DWORD(WSAHOST_NOT_FOUND));
    EXPECT_EQ(result, nullptr);
}

TEST(ResolverTest, StandInAnswersBothFormsInItsOrderAndGetsUtf8Names) {
    // The first table gives each name its addresses in the order they must come back, the second
    // gives an address its reverse name. Both hold UTF-8, whatever form the caller uses.
    orvo_test::FakeResolver fake(
        orvo_test::FakeResolver::Names{{"upd.example", {"10.1.2.3", "10.1.2.4"}},
                                       {"\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80", {"192.168.0.7"}}},
        {{"10.1.2.3", "mirror.example"}, {"192.168.0.7", "\xd0\xb8\xd0\xbc\xd1\x8f"}});
    PADDRINFOA result = nullptr;
    ASSERT_EQ(GetAddrInfoA("upd.example", "HTTP", nullptr, &result), 0);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->ai_next, nullptr);
    EXPECT_EQ(Dotted(result->ai_addr), "10.1.2.3");
    // The second entry is already the second address: without hints an address is not repeated for
    // each socket type.
    EXPECT_EQ(Dotted(result->ai_next->ai_addr), "10.1.2.4");
    char host[1024];
    // A null service buffer of length 0 asks for the host name alone.
    ASSERT_EQ(GetNameInfoA(result->ai_addr, int(result->ai_addrlen), host, sizeof(host), nullptr, 0, 0), 0);
    EXPECT_STREQ(host, "mirror.example");
    // A name that does not fit fails instead of being cut.
    char small[5];
    // "mirror.example" needs 15 bytes with its terminator and the buffer has 5.
    EXPECT_EQ(GetNameInfoA(result->ai_addr, int(result->ai_addrlen), small, sizeof(small), nullptr, 0, 0), WSAEFAULT);
    FreeAddrInfoA(result);

    // ANSI "сервер" reaches the resolver as UTF-8; the reverse name comes back in ANSI ("имя").
    ASSERT_EQ(GetAddrInfoA("\xf1\xe5\xf0\xe2\xe5\xf0", "HTTP", nullptr, &result), 0);
    ASSERT_EQ(GetNameInfoA(result->ai_addr, int(result->ai_addrlen), host, sizeof(host), nullptr, 0, 0), 0);
    EXPECT_STREQ(host, "\xe8\xec\xff");
    FreeAddrInfoA(result);

    // The wide form and other threads see the same stand-in.
    std::thread([] {
        PADDRINFOW wide = nullptr;
        ASSERT_EQ(GetAddrInfoW(L"upd.example", L"80", nullptr, &wide), 0);
        EXPECT_EQ(Dotted(wide->ai_addr), "10.1.2.3");
        FreeAddrInfoW(wide);
        EXPECT_EQ(GetAddrInfoW(L"localhost", L"80", nullptr, &wide), WSAHOST_NOT_FOUND);
    }).join();
    // Lookups are kept in call order, the failed one included, while the reverse lookups above add
    // nothing. The thread is joined first, so its two names are surely at the end.
    EXPECT_EQ(fake.Lookups(),
              (std::vector<std::string>{"upd.example", "\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80",
                                        "upd.example", "localhost"}));
}

TEST(ResolverTest, SystemResolverIsBackWhenTheStandInEnds) {
    {
        orvo_test::FakeResolver fake(orvo_test::FakeResolver::Names{});
        PADDRINFOA result = nullptr;
        EXPECT_EQ(GetAddrInfoA("127.0.0.1", "80", nullptr, &result), WSAHOST_NOT_FOUND);
    }
    PADDRINFOA result = nullptr;
    ASSERT_EQ(GetAddrInfoA("127.0.0.1", "80", nullptr, &result), 0);
    FreeAddrInfoA(result);
}

// The loopback-only resolver of every test process: what it answers without a name server, and
// the failure that names whatever else a test asks for.
TEST(ResolverTest, TestProcessesResolveOnlyLoopbackNames) {
    // The family decides which loopback address localhost gives: IPv4 comes first when none is
    // asked for, ::1 only on request. The mixed-case row keeps the match free of case.
    const struct {
        const char* node;
        int family;
        const char* first;  // the first address, or null when refused
    } answered[] = {
        {"localhost", AF_UNSPEC, "127.0.0.1"}, {"LocalHost", AF_INET, "127.0.0.1"}, {"localhost", AF_INET6, "::1"},
        {"127.0.0.1", AF_UNSPEC, "127.0.0.1"}, {"127.1.2.3", AF_INET, "127.1.2.3"}, {"::1", AF_UNSPEC, "::1"},
        {"10.1.2.3", AF_UNSPEC, "10.1.2.3"},  // a numeric address asks no name server either
    };
    for (const auto& c : answered) {
        SCOPED_TRACE(c.node);
        ADDRINFOA hints{};
        hints.ai_family = c.family;
        PADDRINFOA result = nullptr;
        ASSERT_EQ(GetAddrInfoA(c.node, "80", &hints, &result), 0);
        ASSERT_NE(result, nullptr);
        char text[INET6_ADDRSTRLEN] = {};
        // The address lies at a different place in the two socket structures, so the family of the
        // answer, not of the hints, picks the field.
        const void* raw = result->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr);
        inet_ntop(result->ai_family, raw, text, sizeof text);
        EXPECT_STREQ(text, c.first);
        FreeAddrInfoA(result);
    }
    PADDRINFOA result = nullptr;
    ADDRINFOA passive{};
    passive.ai_flags = AI_PASSIVE;
    ASSERT_EQ(GetAddrInfoA(nullptr, "80", &passive, &result), 0) << "no node";
    FreeAddrInfoA(result);
    // These two names are refused with an error code only, so a test of a failing lookup can use
    // them and still pass.
    EXPECT_EQ(GetAddrInfoA(orvo_test::kUnresolvableName, "80", nullptr, &result), WSAHOST_NOT_FOUND)
        << "refused without a failure";
    EXPECT_EQ(GetAddrInfoA("127.0.0.1:80", "80", nullptr, &result), WSAHOST_NOT_FOUND)
        << "no host name: refused without a failure";

    for (const char* name : {"upd1.quillbrae.example", "example.invalid", "host"}) {
        SCOPED_TRACE(name);
        int rc = 0;
        // Other names give the same error code and also record a test failure that quotes the
        // name. The macro catches that failure, and itself fails if there is not exactly one with
        // this text.
        EXPECT_NONFATAL_FAILURE(rc = GetAddrInfoA(name, "80", nullptr, &result), std::string("\"") + name + "\"");
        EXPECT_EQ(rc, WSAHOST_NOT_FOUND);
    }
    int rc = 0;
    // The plain macro catches only failures of its own thread. The join stays inside the
    // statement, so the failure arrives while it is being caught and rc is written before it is
    // read.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        std::thread([&] { rc = GetAddrInfoA("upd2.quillbrae.example", "80", nullptr, &result); }).join(),
        "upd2.quillbrae.example");
    EXPECT_EQ(rc, WSAHOST_NOT_FOUND) << "from another thread too";
}

// The reverse direction: loopback has a name and numeric requests need none. Asking for the name
// of another address records a failure.
TEST(ResolverTest, TestProcessesNameOnlyLoopbackAddresses) {
    const struct {
        const char* address;
        int flags;
        const char* host;
        bool fails;
    } cases[] = {
        {"127.0.0.1", 0, "localhost", false},
        {"127.0.0.1", NI_NUMERICHOST, "127.0.0.1", false},
        {"192.0.2.7", NI_NUMERICHOST, "192.0.2.7", false},
        {"192.0.2.7", 0, "192.0.2.7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.flags));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        inet_pton(AF_INET, c.address, &address.sin_addr);
        char host[NI_MAXHOST] = {};
        // Starts at a value that is not success, so the check below cannot pass unless the lookup
        // ran.
        int rc = -1;
        const auto lookup = [&] {
            rc = GetNameInfoA(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr,
                              0, c.flags);
        };
        if (c.fails) {
            EXPECT_NONFATAL_FAILURE(lookup(), c.address);
        } else {
            lookup();
        }
        // Holds for the refused row too: the call succeeds and gives the address as text, and only
        // the recorded failure tells that a name was asked for.
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(host, c.host);
    }
}
