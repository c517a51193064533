// The error mapping of the requester layer: which answer gives which error in each operation.
#include "server_access/http_requester.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "tests/support/scripted_server.h"

namespace {

using AtlHttpClient::CUpdHttpRequest;
using AtlHttpClient::up_proxy_descr;
using AtlHttpClient::up_server_descr;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;

enum class Outcome { Ok, Auth, NotFound, NoResponse, BadStatus };

Outcome Attempt(const std::function<void()>& f) {
    try {
        f();
        return Outcome::Ok;
    } catch (const AtlHttpClient::auth_error_exception&) {
        return Outcome::Auth;
    } catch (const AtlHttpClient::not_found_exception&) {
        return Outcome::NotFound;
    } catch (const unicore::exception& e) {
        std::wstring text = AnsiToWide(e.what());
        if (text == L"Невозможно запросить URL") return Outcome::NoResponse;
        if (text == L"Ошибка при запросе") return Outcome::BadStatus;
        ADD_FAILURE() << e.what();
    }
    return Outcome::Ok;
}

struct Case {
    int status;
    Outcome getFromServer;
    Outcome head;
    Outcome getUrl;
    Outcome post;
};

// 407 carries a challenge nobody answers (no authentication configured).
const Case kCases[] = {
    {200, Outcome::Ok, Outcome::Ok, Outcome::Ok, Outcome::Ok},
    {204, Outcome::BadStatus, Outcome::BadStatus, Outcome::BadStatus, Outcome::BadStatus},
    {206, Outcome::BadStatus, Outcome::BadStatus, Outcome::Ok, Outcome::BadStatus},
    {304, Outcome::BadStatus, Outcome::BadStatus, Outcome::BadStatus, Outcome::BadStatus},
    {401, Outcome::BadStatus, Outcome::BadStatus, Outcome::NoResponse, Outcome::NoResponse},
    {403, Outcome::BadStatus, Outcome::BadStatus, Outcome::NoResponse, Outcome::NoResponse},
    {404, Outcome::NotFound, Outcome::NotFound, Outcome::NoResponse, Outcome::NoResponse},
    {407, Outcome::Auth, Outcome::Auth, Outcome::Auth, Outcome::Auth},
    {500, Outcome::BadStatus, Outcome::BadStatus, Outcome::NoResponse, Outcome::NoResponse},
};

class RequesterMapping : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

std::string Answer(int status) {
    std::string extra;
    if (status == 401) extra = "WWW-Authenticate: Negotiate\r\n";
    if (status == 407) extra = "Proxy-Authenticate: Basic realm=\"x\"\r\n";
    if (status == 206) extra = "Content-Range: bytes 0-1/2\r\n";
    if (status == 204 || status == 304) return "HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n";
    return HttpResponseText(status, "ab", extra);
}

TEST_F(RequesterMapping, StatusTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.status);
        std::string answer = Answer(c.status);
        ScriptedServer server(ScriptedServer::Responses({answer, answer, answer, answer}));
        up_server_descr descr(server.Url(""), up_proxy_descr());
        CUpdHttpRequest a, b, d, e;
        EXPECT_EQ(Attempt([&] { a.GetFromServer(descr, L"/x", nullptr); }), c.getFromServer);
        EXPECT_EQ(Attempt([&] { b.HeadOnServer(descr, L"/x", nullptr); }), c.head);
        EXPECT_EQ(Attempt([&] { d.GetUrl(server.Url("/x"), up_proxy_descr(), "", 0, 0, nullptr); }), c.getUrl);
        EXPECT_EQ(Attempt([&] { e.PostData(server.Url("/x"), up_proxy_descr(), "", 0, 0, "z", 1, nullptr); }),
                  c.post);
    }
}

TEST_F(RequesterMapping, BrokenAnswersAreNoResponse) {
    const char* answers[] = {
        "garbage without status\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        ScriptedServer server([answer](ScriptedServer::Connection& c) {
            orvo_test::HttpRequestRecord r;
            if (!c.ReadRequest(r)) return;
            c.Send(answer);
            c.Close();
        });
        CUpdHttpRequest a;
        EXPECT_EQ(Attempt([&] { a.GetFromServer(up_server_descr(server.Url(""), up_proxy_descr()), L"/x", nullptr); }),
                  Outcome::NoResponse);
    }
}

TEST_F(RequesterMapping, ListenerErrorsEndAsNoResponseInGetFromServerAndPassInGetUrl) {
    struct Throwing : AtlHttpClient::IDataRecvListener {
        bool OnDataReceived(unsigned) override { throw std::runtime_error("listener failed"); }
    } listener;
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "abc"), HttpResponseText(200, "abc")}));
    CUpdHttpRequest a;
    EXPECT_EQ(Attempt([&] {
                  a.GetFromServer(up_server_descr(server.Url(""), up_proxy_descr()), L"/x", nullptr, &listener);
              }),
              Outcome::NoResponse);
    CUpdHttpRequest b;
    EXPECT_THROW(b.GetUrl(server.Url("/x"), up_proxy_descr(), "", 0, 0, nullptr, &listener), std::runtime_error);
}

TEST(RequesterHeaders, StandardExtraHeaders) {
    AtlHttpClient::RequestHeaderFlags f;
    EXPECT_EQ(f.ExtraHeaders(), L"");
    f.keep_alive = true;
    EXPECT_EQ(f.ExtraHeaders(), L"Connection: keep-alive\r\n");
    f.SetClose(true);
    EXPECT_FALSE(f.keep_alive);
    EXPECT_EQ(f.ExtraHeaders(), L"Connection: close\r\n");
    f.no_cache = true;
    EXPECT_EQ(f.ExtraHeaders(), L"Cache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n");
}

TEST(RequesterHeaders, ContentRangeStart) {
    struct {
        const wchar_t* text;
        bool ok;
        uint64_t start;
    } cases[] = {
        {L"bytes 1000-1999/2000", true, 1000},
        {L"bytes 0-0/*", true, 0},
        {L"BYTES 5-9/10", true, 5},
        {L"bytes */2000", false, 0},
        {L"items 1-2/3", false, 0},
        {L"bytes 1999999999999999999999-1/2", false, 0},
        {L"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t start = 77;
        EXPECT_EQ(AtlHttpClient::ParseContentRangeStart(c.text, start), c.ok);
        if (c.ok) {
            EXPECT_EQ(start, c.start);
        }
    }
}

TEST(LocalPortPool, MinimumAboveMaximumFails) {
    // The pool is made once per process, from the first caller's range; this test process makes it.
    try {
        AtlHttpClient::LocalPortPool::Instance(6000, 5000);
        FAIL() << "no error";
    } catch (const unicore::exception& e) {
        EXPECT_EQ(AnsiToWide(e.what()), L"Минимальный порт больше максимального");
    }
    AtlHttpClient::LocalPortPool& pool = AtlHttpClient::LocalPortPool::Instance(0, 0);
    EXPECT_TRUE(pool.Disabled());
    EXPECT_EQ(pool.Acquire(), 0);
}

}  // namespace
