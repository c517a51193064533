// The error mapping of the requester layer: which answer gives which error in each operation.
#include "server_access/http/http_requester.h"

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/registry/registry.h"
#include "server_access/tests/scripted_requests.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using AtlHttpClient::CUpdHttpRequest;
using AtlHttpClient::up_proxy_descr;
using AtlHttpClient::up_server_descr;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;

// NoResponse and BadStatus have no exception type of their own. The requester throws both as a
// plain unicore::exception, so only the message text tells them apart.
enum class Outcome { Ok, Auth, NotFound, NoResponse, BadStatus };

// Runs one request and turns its exception into an Outcome that a table can hold. The auth and
// not-found types are caught ahead of the general one, so that the comparison by text gets just
// what is left. An exception outside these three types, such as a std::runtime_error from a
// listener, passes through to the caller.
Outcome Attempt(const std::function<void()>& f) {
    try {
        f();
        return Outcome::Ok;
    } catch (const AtlHttpClient::auth_error_exception&) {
        return Outcome::Auth;
    } catch (const AtlHttpClient::not_found_exception&) {
        return Outcome::NotFound;
    } catch (const unicore::exception& e) {
        // The message is narrow and the literals are wide, so it is converted before the
        // comparison. The match is exact: rewording either message in the requester ends in the
        // ADD_FAILURE below.
        std::wstring text = AnsiToWide(e.what());
        if (text == L"Невозможно запросить URL") return Outcome::NoResponse;
        if (text == L"Ошибка при запросе") return Outcome::BadStatus;
        ADD_FAILURE() << e.what();
    }
    // Reached after an unknown text as well. The failure is already recorded by then, so this Ok
    // cannot make the test pass.
    return Outcome::Ok;
}

// One row of the table; the rows are filled by position, so the field order matters. The 403 row
// reads: the two operations on a server descriptor report a bad status, while GetUrl and PostData
// report no response. The 206 row shows that GetUrl alone accepts partial content nobody asked
// for.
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

// Winsock is started and released around each test. The servers and requesters are locals of the
// test bodies, so they are destroyed before TearDown runs. A failed start is a fatal failure in
// SetUp, and gtest then skips the test body.
class RequesterMapping : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// Builds a complete answer for a status, with the header that makes it plausible: a challenge for
// 401 and 407, a range for 206.
std::string Answer(int status) {
    std::string extra;
    if (status == 401) extra = "WWW-Authenticate: Negotiate\r\n";
    if (status == 407) extra = "Proxy-Authenticate: Basic realm=\"x\"\r\n";
    // The body "ab" is bytes 0 to 1 of 2, so the range agrees with both the body length and a
    // request from the start.
    if (status == 206) extra = "Content-Range: bytes 0-1/2\r\n";
    // By the HTTP rules these two statuses end with their headers, so they are written by hand
    // without the "ab" body.
    if (status == 204 || status == 304) return "HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n";
    return HttpResponseText(status, "ab", extra);
}

TEST_F(RequesterMapping, StatusTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.status);
        std::string answer = Answer(c.status);
        // Four copies, because the four operations below share this one server.
        ScriptedServer server(ScriptedServer::Responses({answer, answer, answer, answer}));
        up_server_descr descr(server.Url(""), up_proxy_descr());
        // Each operation gets its own requester, so nothing left from a failed request can
        // influence the next result.
        CUpdHttpRequest a, b, d, e;
        EXPECT_EQ(Attempt([&] { a.GetFromServer(descr, L"/x", nullptr); }), c.getFromServer);
        EXPECT_EQ(Attempt([&] { b.HeadOnServer(descr, L"/x", nullptr); }), c.head);
        EXPECT_EQ(Attempt([&] { d.GetUrl(server.Url("/x"), up_proxy_descr(), "", 0, 0, nullptr); }), c.getUrl);
        EXPECT_EQ(Attempt([&] { e.PostData(server.Url("/x"), up_proxy_descr(), "", 0, 0, "z", 1, nullptr); }), c.post);
    }
}

TEST_F(RequesterMapping, BrokenAnswersAreNoResponse) {
    // In order: no status line, 5 of 10 promised bytes, a chunk size that is not hexadecimal, and
    // a length of 2^64, one more than 64 bits can hold. The last three start with a good 200 line,
    // so the status alone must not decide success.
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
            // The close is what shows the client that the body is cut short; on an open connection
            // it would go on waiting for the five missing bytes.
            c.Close();
        });
        CUpdHttpRequest a;
        EXPECT_EQ(Attempt([&] { a.GetFromServer(up_server_descr(server.Url(""), up_proxy_descr()), L"/x", nullptr); }),
                  Outcome::NoResponse);
    }
}

// The same listener exception has two fates: GetFromServer replaces it with its general failure,
// GetUrl lets it out with its type intact.
TEST_F(RequesterMapping, ListenerErrorsEndAsNoResponseInGetFromServerAndPassInGetUrl) {
    struct Throwing : AtlHttpClient::IDataRecvListener {
        bool OnDataReceived(unsigned) override { throw std::runtime_error("listener failed"); }
    } listener;
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "abc"), HttpResponseText(200, "abc")}));
    CUpdHttpRequest a;
    EXPECT_EQ(
        Attempt([&] { a.GetFromServer(up_server_descr(server.Url(""), up_proxy_descr()), L"/x", nullptr, &listener); }),
        Outcome::NoResponse);
    CUpdHttpRequest b;
    // Attempt has no branch for std::runtime_error, so the type is checked directly here.
    EXPECT_THROW(b.GetUrl(server.Url("/x"), up_proxy_descr(), "", 0, 0, nullptr, &listener), std::runtime_error);
}

// A download whose target file cannot be written is this side's failure, not the server's:
// the text stays "Невозможно запросить URL" out of GetFromServer, but the exception says that it
// is local, so that the request policy neither repeats it nor excludes a healthy server. The
// server's own faults (an unexpected Content-Range) stay ordinary failures.
TEST_F(RequesterMapping, LocalFailuresOfADownloadAreMarkedLocal) {
    orvo_test::TempDir dir("orvo-http-local");
    // The parent folders are never created, so the file cannot be opened for writing.
    const std::wstring unwritable = dir.wpath() + L"/missing/folder/f.bin";
    // The first two rows fail on the target path although the answer is good. In the third the
    // target is writable, but the range starts at 7 while the requests below ask for bytes from 5.
    const struct {
        const char* name;
        std::string answer;
        std::wstring target;
        bool local;
    } cases[] = {
        {"target folder missing", HttpResponseText(200, "abc"), unwritable, true},
        {"target is a folder", HttpResponseText(200, "abc"), dir.wpath(), true},
        {"server sends a wrong range", HttpResponseText(206, "abc", "Content-Range: bytes 7-9/10\r\n"),
         dir.wpath() + L"/g.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One answer for GetFromServer and one for GetUrl.
        ScriptedServer server(ScriptedServer::Responses({c.answer, c.answer}));
        {
            // The inner block ends this listener's life before the second one is made for the same
            // target.
            AtlHttpClient::FileWriteListener listener(c.target, nullptr, false);
            CUpdHttpRequest r;
            try {
                r.GetFromServer(up_server_descr(server.Url(""), up_proxy_descr()), L"/x", nullptr, &listener, 5);
                ADD_FAILURE() << "no failure";
            } catch (const AtlHttpClient::local_failure_exception& e) {
                EXPECT_TRUE(c.local);
                EXPECT_EQ(AtlHttpClient::NoResponseText(), e.what());
                // The general text hides the cause, so Reason() has to carry it.
                EXPECT_FALSE(e.Reason().empty());
            } catch (const unicore::exception& e) {
                EXPECT_FALSE(c.local) << e.what();
            }
        }
        // GetUrl passes the listener's failure on unchanged: local, with its own text.
        AtlHttpClient::FileWriteListener listener(c.target, nullptr, false);
        CUpdHttpRequest r;
        try {
            r.GetUrl(server.Url("/x"), up_proxy_descr(), "", 0, 0, nullptr, &listener, 5);
            ADD_FAILURE() << "no failure";
        } catch (const AtlHttpClient::local_failure_exception& e) {
            EXPECT_TRUE(c.local);
            EXPECT_NE(AtlHttpClient::NoResponseText(), e.what());
        } catch (const unicore::exception& e) {
            EXPECT_FALSE(c.local) << e.what();
        }
    }
}

// Compares the request head as a whole, so header order, spelling and the closing blank line are
// all fixed by this test. GetFromServer and HeadOnServer send "Connection: close"; GetUrl and
// PostText do not.
TEST_F(RequesterMapping, RequestBytesOfEachOperation) {
    // Port 80 is left out of the Host line only through a proxy; directly the host stands alone.
    const std::string tail = "Host: 127.0.0.1\r\nUser-Agent: Microsoft-ATL-Native/8.00\r\n\r\n";
    const struct {
        const char* what;
        std::function<void(CUpdHttpRequest&, const ScriptedServer&)> run;
        std::string head;
        std::string body;
    } cases[] = {
        {"GetFromServer",
         [](CUpdHttpRequest& r, const ScriptedServer& s) {
             // The descriptor's base path and the relative path are joined, and the space is
             // escaped: "/base" and "/info list" give "/base/info%20list".
             r.GetFromServer(up_server_descr(s.Url("/base"), up_proxy_descr()), L"/info list", nullptr);
         },
         "GET /base/info%20list HTTP/1.1\r\nConnection: close\r\n" + tail, ""},
        {"GetFromServer resumed",
         [](CUpdHttpRequest& r, const ScriptedServer& s) {
             // The last argument is the resume offset: 1000 becomes the open-ended "bytes=1000-".
             // Without an offset no Range header is sent.
             r.GetFromServer(up_server_descr(s.Url(""), up_proxy_descr()), L"/f", nullptr, nullptr, 1000);
         },
         "GET /f HTTP/1.1\r\nRange: bytes=1000-\r\nConnection: close\r\n" + tail, ""},
        {"HeadOnServer",
         [](CUpdHttpRequest& r, const ScriptedServer& s) {
             r.HeadOnServer(up_server_descr(s.Url(""), up_proxy_descr()), L"/f", nullptr);
         },
         "HEAD /f HTTP/1.1\r\nConnection: close\r\n" + tail, ""},
        {"GetUrl",
         [](CUpdHttpRequest& r, const ScriptedServer& s) {
             // The query string goes out as given; "?", "=" and "&" are not escaped.
             r.GetUrl(s.Url("/v2?a=1&b=2"), up_proxy_descr(), "", 0, 0, nullptr);
         },
         "GET /v2?a=1&b=2 HTTP/1.1\r\n" + tail, ""},
        {"GetUrl resumed",
         [](CUpdHttpRequest& r, const ScriptedServer& s) {
             r.GetUrl(s.Url("/v2"), up_proxy_descr(), "", 0, 0, nullptr, nullptr, 7);
         },
         "GET /v2 HTTP/1.1\r\nRange: bytes=7-\r\n" + tail, ""},
        {"PostText",
         [](CUpdHttpRequest& r, const ScriptedServer& s) {
             r.PostText(s.Url("/prepare"), up_proxy_descr(), "", 0, 0, "body", nullptr);
         },
         "POST /prepare HTTP/1.1\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n" + tail, "body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "ok")}));
        CUpdHttpRequest r;
        EXPECT_EQ(Attempt([&] { c.run(r, server); }), Outcome::Ok);
        auto requests = server.Requests();
        // Must stop the test on a mismatch, since requests[0] is read next. It also shows that a
        // successful operation sends a single request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].head, c.head);
        EXPECT_EQ(requests[0].body, c.body);
    }
}

TEST_F(RequesterMapping, DownloadListenerWritesOnlyTheFinalAnswer) {
    // The scripted server plays the proxy. The bodies of a redirect and of the proxy's refusal
    // never reach the file, which already held an old download.
    ScriptedServer proxyServer(
        ScriptedServer::Responses({HttpResponseText(302, "REDIRECT BODY", "Location: /real\r\n"),
                                   HttpResponseText(407, "REFUSAL BODY", "Proxy-Authenticate: Basic realm=\"p\"\r\n"),
                                   HttpResponseText(200, "real content")}));
    const up_proxy_descr proxy = orvo_protocol_tests::BasicProxyAt(proxyServer);
    orvo_test::TempDir dir("orvo-http-listener");
    orvo_test::WriteFileBytes(dir.file("a.bin"), "old download");
    {
        AtlHttpClient::FileWriteListener listener(dir.wpath() + L"/a.bin", nullptr, false);
        CUpdHttpRequest r;
        EXPECT_EQ(Attempt([&] {
                      // The host name is not resolved on this side, because the request goes to
                      // the proxy with the full URL in it.
                      r.GetFromServer(up_server_descr(L"http://update.test", proxy), L"/x", nullptr, &listener);
                      CUpdHttpRequest::FlushListener(&listener, r);
                  }),
                  Outcome::Ok);
    }
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("a.bin")), "real content");
    auto requests = proxyServer.Requests();
    // The original request, the one that follows the redirect, and its repeat with credentials
    // after the 407.
    ASSERT_EQ(requests.size(), 3u);
    // The relative "/real" is resolved against the original host and sent in the absolute form a
    // proxy expects.
    EXPECT_EQ(requests[1].target, "http://update.test/real");
    EXPECT_EQ(requests[2].Header("Proxy-Authorization"), "Basic dTpw");
}

// A partial answer starting at byte 0 replaces the file instead of being appended, whichever value
// the listener's last constructor argument has.
TEST_F(RequesterMapping, A206FromTheStartRewritesTheFileEvenWithoutResume) {
    ScriptedServer server(
        ScriptedServer::Responses({HttpResponseText(206, "whole", "Content-Range: bytes 0-4/5\r\n"),
                                   HttpResponseText(206, "whole", "Content-Range: bytes 0-4/5\r\n")}));
    orvo_test::TempDir dir("orvo-http-listener");
    for (bool afresh : {false, true}) {
        SCOPED_TRACE(afresh);
        // The old content is 18 bytes and the new one 5, so overwriting without truncating would
        // leave 13 stale bytes and fail the final comparison.
        orvo_test::WriteFileBytes(dir.file("b.bin"), "stale partial file");
        {
            AtlHttpClient::FileWriteListener listener(dir.wpath() + L"/b.bin", nullptr, afresh);
            CUpdHttpRequest r;
            EXPECT_EQ(Attempt([&] {
                          r.GetUrl(server.Url("/f"), up_proxy_descr(), "", 0, 0, nullptr, &listener, 0);
                          CUpdHttpRequest::FlushListener(&listener, r);
                      }),
                      Outcome::Ok);
            EXPECT_FALSE(listener.Appending());
        }
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("b.bin")), "whole");
    }
}

// A POST whose body streams into a consumer: only the final answer's body is handed over (not a
// redirect's, a proxy refusal's or an error's), in the blocks it arrives in, and the response
// buffer holds none of it afterwards; past the limit the request fails as an in-memory body
// does, and the consumer's own exception passes unchanged.
TEST_F(RequesterMapping, ABodyStreamListenerTakesOnlyTheFinalAnswersBody) {
    const std::string bundle(20000, 'b');
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Cuts 20000 bytes into six chunks of 3000 and a last one of 2000. Chunk sizes are written in
    // hexadecimal, so the size lines are "bb8" and "7d0".
    for (size_t at = 0; at < bundle.size(); at += 3000) {
        const std::string piece = bundle.substr(at, 3000);
        char size[16];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The chunk of size zero marks the end of the body.
    chunked += "0\r\n\r\n";
    const std::string refusal = HttpResponseText(407, "REFUSAL", "Proxy-Authenticate: Basic realm=\"p\"\r\n");
    // Hides the outer Case within this test. A consumed value of "?" means that the amount handed
    // over before the failure is not fixed.
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // through the proxy, in order
        uint64_t limit;
        bool consumerThrows;
        std::string outcome;  // "" for success, else the failure's text
        std::string consumed;
    };
    const std::string noResponse = WideToAnsi(L"Невозможно запросить URL");
    // The limit is inclusive: a body of 20000 bytes passes with a limit of 20000 and fails with
    // 19999. The chunked row has no total length in its headers, so there the excess can show only
    // while the chunks arrive.
    const Case cases[] = {
        {"a redirect and a refusal first",
         {HttpResponseText(302, "REDIRECT", "Location: /real\r\n"), refusal, HttpResponseText(200, bundle)},
         UINT64_MAX,
         false,
         "",
         bundle},
        {"chunked", {chunked}, UINT64_MAX, false, "", bundle},
        {"an error's body", {HttpResponseText(500, bundle)}, UINT64_MAX, false, noResponse, ""},
        {"at the limit", {HttpResponseText(200, bundle)}, bundle.size(), false, "", bundle},
        {"beyond the limit", {HttpResponseText(200, bundle)}, bundle.size() - 1, false, noResponse, "?"},
        {"chunked beyond the limit", {chunked}, bundle.size() - 1, false, noResponse, "?"},
        {"the consumer fails", {HttpResponseText(200, bundle)}, UINT64_MAX, true, "consumer failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer proxyServer(ScriptedServer::Responses(c.answers));
        const up_proxy_descr proxy = orvo_protocol_tests::BasicProxyAt(proxyServer);
        std::string consumed;
        AtlHttpClient::BodyStreamListener listener(
            [&](const char* data, size_t size) {
                // Throws before appending, so consumed stays empty in this case although the
                // listener was called.
                if (c.consumerThrows) throw std::runtime_error("consumer failed");
                consumed.append(data, size);
            },
            c.limit);
        CUpdHttpRequest r;
        std::string outcome;
        try {
            r.PostText(L"http://update.test/filteredinfolist", proxy, "", 0, 0, "names", nullptr, &listener);
            // Inside the try as well, so that a failure while the rest of the body is handed over
            // counts as the outcome too.
            CUpdHttpRequest::FlushListener(&listener, r);
            EXPECT_EQ(r.Client().GetBodyBytesInBuffer(), 0u);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        if (c.consumed != "?") {
            EXPECT_EQ(consumed, c.consumed);
        } else {
            // A limit may be enforced before the first block or midway, so any amount short of the
            // whole body is accepted.
            EXPECT_LT(consumed.size(), bundle.size());
        }
        // The listener counts as started once body data reached the consumer, even if the consumer
        // threw. After the 500 answer it must not be started.
        EXPECT_EQ(listener.Started(), !consumed.empty() || c.consumerThrows);
    }
}

TEST(RequesterHeaders, StandardExtraHeaders) {
    AtlHttpClient::RequestHeaderFlags f;
    EXPECT_EQ(f.ExtraHeaders(), L"");
    f.keep_alive = true;
    EXPECT_EQ(f.ExtraHeaders(), L"Connection: keep-alive\r\n");
    // Asking for close also clears keep_alive, so the two Connection values cannot be sent
    // together.
    f.SetClose(true);
    EXPECT_FALSE(f.keep_alive);
    EXPECT_EQ(f.ExtraHeaders(), L"Connection: close\r\n");
    f.no_cache = true;
    // no_cache was set last, yet its headers come first: the output order is fixed and does not
    // follow the order of the calls.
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
        // No row expects 77, so a parser that reports success without setting the start is caught.
        // After a failure the value is not checked.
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
        // This call has to come first, because the range no longer counts once a pool exists. The
        // exception must leave no pool behind, or the call with 0, 0 below could not make its own.
        AtlHttpClient::LocalPortPool::Instance(6000, 5000);
        FAIL() << "no error";
    } catch (const unicore::exception& e) {
        EXPECT_EQ(AnsiToWide(e.what()), L"Минимальный порт больше максимального");
    }
    AtlHttpClient::LocalPortPool& pool = AtlHttpClient::LocalPortPool::Instance(0, 0);
    EXPECT_TRUE(pool.Disabled());
    // A disabled pool hands out 0, the port number with which a bind leaves the choice to the
    // system.
    EXPECT_EQ(pool.Acquire(), 0);
}

}  // namespace
