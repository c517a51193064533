// Name resolution: the ANSI forms beside the wide ones, on the system resolver (loopback names
// only) and on a stand-in that a test installs for the whole process.
#include "platform/network/resolver.h"

#include <arpa/inet.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "tests/support/fake_resolver.h"

namespace {

std::string Dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    return text;
}

}  // namespace

TEST(ResolverTest, AnsiLookupOfLoopbackWithUpperCaseServiceName) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOA result = nullptr;
    ASSERT_EQ(GetAddrInfoA("127.0.0.1", "HTTP", &hints, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Dotted(result->ai_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_port), 80);
    char host[1024];
    char serv[32];
    ASSERT_EQ(GetNameInfoA(result->ai_addr, int(result->ai_addrlen), host, sizeof(host), serv, sizeof(serv),
                           NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "80");
    FreeAddrInfoA(result);

    // Without hints, as the system proxy asks: localhost resolves, an invalid name does not.
    ASSERT_EQ(GetAddrInfoA("localhost", "HTTP", nullptr, &result), 0);
    FreeAddrInfoA(result);
    EXPECT_EQ(GetAddrInfoA(orvo_test::kUnresolvableName, "HTTP", nullptr, &result), WSAHOST_NOT_FOUND);
    EXPECT_EQ(GetLastError(), DWORD(WSAHOST_NOT_FOUND));
    EXPECT_EQ(result, nullptr);
}

TEST(ResolverTest, StandInAnswersBothFormsInItsOrderAndGetsUtf8Names) {
    orvo_test::FakeResolver fake(
        orvo_test::FakeResolver::Names{{"upd.example", {"10.1.2.3", "10.1.2.4"}},
                                       {"\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80", {"192.168.0.7"}}},
        {{"10.1.2.3", "mirror.example"}, {"192.168.0.7", "\xd0\xb8\xd0\xbc\xd1\x8f"}});
    PADDRINFOA result = nullptr;
    ASSERT_EQ(GetAddrInfoA("upd.example", "HTTP", nullptr, &result), 0);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->ai_next, nullptr);
    EXPECT_EQ(Dotted(result->ai_addr), "10.1.2.3");
    EXPECT_EQ(Dotted(result->ai_next->ai_addr), "10.1.2.4");
    char host[1024];
    ASSERT_EQ(GetNameInfoA(result->ai_addr, int(result->ai_addrlen), host, sizeof(host), nullptr, 0, 0), 0);
    EXPECT_STREQ(host, "mirror.example");
    // A name that does not fit fails instead of being cut.
    char small[5];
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
