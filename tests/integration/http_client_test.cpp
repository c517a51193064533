// The HTTP client core against the scripted server: exact request bytes, responses in pieces,
// 100 Continue, chunked bodies, close-delimited bodies, redirects and the stop event.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/network/sockets.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_client.h"
#include "tests/support/scripted_server.h"

namespace {

using orvo_test::HttpRequestRecord;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;
using UpdATLEx::RequestOptions;

// Drives the HTTP client, and in one test its bare socket class, against local servers that send
// scripted bytes, then compares what both ends saw. The fixture opens and closes Winsock around
// each test, so sockets and servers have to live inside the test body. A server either plays a
// list of ready answers or runs a function for each connection, which can split, delay, cut or
// reset an answer. On the client side the tests read the result, status, read outcome and last
// socket error; on the server side the recorded requests and the connection count, which tells
// reuse from reconnecting.
class WinsockTest : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// A client whose receives end on a stop event.
class StoppableClient : public UpdATLEx::CUpdAtlExHttpClient {
public:
    // Set before the request starts. The test that creates the event also closes it, after the
    // request has returned.
    HANDLE stop = nullptr;
    HANDLE GetStopEvent() override { return stop; }
};

// Builds the string from pointer and length, so the body needs no terminating zero and may contain
// zero bytes.
std::string Body(const UpdATLEx::CUpdAtlExHttpClient& c) {
    return std::string(reinterpret_cast<const char*>(c.GetBody()), c.GetBodyBytesInBuffer());
}

std::string PortText(const ScriptedServer& s) { return std::to_string(s.port()); }

using HttpClientTest = WinsockTest;

TEST_F(HttpClientTest, DirectRequestTextIsExact) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "ok")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    RequestOptions o;
    o.method = L"POST";
    o.contentType = L"text/plain";
    const char body[] = "hello";
    o.body = reinterpret_cast<const BYTE*>(body);
    // Counts the five letters only; the array's terminating zero must not go out.
    o.bodyLength = 5;
    o.extraHeaders = L"X-One: 1\r\n";
    ASSERT_TRUE(client.RequestUrl(server.Url("/a b/c?x y&z=1"), &o));
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_EQ(Body(client), "ok");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares the whole head, so header order counts too. Only the path is escaped: its space
    // becomes %20, while the one in the query stays as it is.
    EXPECT_EQ(requests[0].head,
              "POST /a%20b/c?x y&z=1 HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
              "X-One: 1\r\nHost: 127.0.0.1\r\nUser-Agent: Microsoft-ATL-Native/8.00\r\n\r\n");
    EXPECT_EQ(requests[0].body, "hello");
}

TEST_F(HttpClientTest, ProxyRequestTextIsExact) {
    ScriptedServer proxy(ScriptedServer::Responses({HttpResponseText(200, "via proxy")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    // The scripted server plays the proxy. The client connects to it alone, so update.example need
    // not exist.
    client.SetProxy(L"127.0.0.1", WORD(proxy.port()));
    RequestOptions o;
    // An empty type does not drop the header: it goes out with nothing after the colon and the
    // space.
    o.contentType = L"";
    ASSERT_TRUE(client.RequestUrl(L"http://update.example:8080/x%41?q", &o));
    EXPECT_EQ(Body(client), "via proxy");
    auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy gets the absolute URL in the request line. The %41 passes through unchanged, neither
    // decoded nor escaped a second time, and Host carries the port 8080.
    EXPECT_EQ(requests[0].head,
              "GET http://update.example:8080/x%41?q HTTP/1.1\r\nHost: update.example:8080\r\n"
              "Content-Type: \r\nUser-Agent: Microsoft-ATL-Native/8.00\r\n\r\n");
}

TEST_F(HttpClientTest, OtherSchemesAreRefusedBeforeConnecting) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "x")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    for (const char* scheme : {"https", "ftp", "gopher"}) {
        // The URLs point at a server that is really listening, so a client that tried to connect
        // would show up in the connection count.
        std::string url = std::string(scheme) + "://127.0.0.1:" + PortText(server) + "/";
        EXPECT_FALSE(client.RequestUrl(std::wstring(url.begin(), url.end())));
    }
    EXPECT_FALSE(client.RequestUrl(L""));
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(HttpClientTest, AnOverlongHeaderLineIsSkipped) {
    // The 70000-character line is dropped as a whole. X-After and the body must still be read,
    // which shows that the reader finds the end of the long line and stays in step.
    ScriptedServer server(ScriptedServer::Responses(
        {HttpResponseText(200, "ok", "X-Long: " + std::string(70000, 'v') + "\r\nX-After: 1\r\n")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_EQ(Body(client), "ok");
    EXPECT_EQ(client.GetResponseHeaders().count(L"X-Long"), 0u);
    EXPECT_EQ(client.GetResponseHeaders().count(L"X-After"), 1u);
}

TEST_F(HttpClientTest, ResponseInPiecesWithDelays) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // The cuts fall inside the status code, inside a header name, before the blank line and
        // inside the body. The length 12 is "hello" (5) plus " world!" (7), so the client must go
        // on reading until both parts are in.
        c.SendPieces({"HTTP/1.1 2", "00 OK\r\nContent-Len", "gth: 12\r\n", "\r\nhello", " world!"}, 30);
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_EQ(Body(client), "hello world!");
}

TEST_F(HttpClientTest, ContinueThenOk) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // The interim 100 answer has to be read and discarded; status, headers and body must come
        // from the 200 that follows it.
        c.SendPieces({"HTTP/1.1 100 Continue\r\n\r\n", HttpResponseText(200, "done", "X-Final: yes\r\n")}, 20);
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(client.GetStatus(), 200);
    std::wstring v;
    // Sent as X-Final and asked for as x-final: header lookup ignores case.
    EXPECT_TRUE(client.GetHeaderValue(L"x-final", v));
    EXPECT_EQ(Body(client), "done");
}

TEST_F(HttpClientTest, ChunkedBodyWithTrailers) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // Chunk sizes are hexadecimal: "3" announces 3 bytes and "10" announces 16, so the body
        // has 19. The chunk of size 0 ends the body, and the trailer line follows it.
        c.SendPieces({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check\r\n\r\n", "3\r\nabc\r\n",
                      "10\r\n0123456789abcdef\r\n", "0\r\nX-Check: 7\r\n\r\n"},
                     20);
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(Body(client), "abc0123456789abcdef");
    std::wstring v;
    // A trailer is found through the same lookup as the headers that came before the body.
    ASSERT_TRUE(client.GetHeaderValue(L"X-Check", v));
    EXPECT_EQ(v, L"7");
}

TEST_F(HttpClientTest, CloseDelimitedBodySucceedsOnCleanClose) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // With neither a length nor chunks, the close is the only mark of the body's end, so a
        // clean close has to count as success.
        c.SendPieces({"HTTP/1.1 200 OK\r\n\r\npart one,", " part two"}, 30);
        c.Close();
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(Body(client), "part one, part two");
}

TEST_F(HttpClientTest, CloseDelimitedBodyCutByTimeoutOrResetFails) {
    ScriptedServer stalls([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        c.Send("HTTP/1.1 200 OK\r\n\r\nhalf");
        // Holds the connection open for longer than the client's 3000 ms, so the wait ends by the
        // time-out and not by a close.
        c.WaitPeerClose(10000);
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    RequestOptions o;
    // Each receive's bound: long enough that the server's answer comes within it on a busy
    // machine (the headers must be read), so that it runs out in the body.
    o.timeout = 3000;
    EXPECT_FALSE(client.RequestUrl(stalls.Url("/"), &o));
    // The headers had arrived, so the failure belongs to the body. Only a clean close may end such
    // a body; a time-out must not pass "half" off as complete.
    EXPECT_EQ(client.GetReadOutcome(), UpdATLEx::READ_BODY_FAILED);
    EXPECT_EQ(client.GetLastSocketError(), WSAETIMEDOUT);

    ScriptedServer resets([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        c.Send("HTTP/1.1 200 OK\r\n\r\nhalf");
        // Gives the client time to take in the headers before the reset, which can discard data
        // not yet read. Otherwise the failure could fall in the headers instead of the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.Reset();
    });
    UpdATLEx::CUpdAtlExHttpClient client2;
    EXPECT_FALSE(client2.RequestUrl(resets.Url("/")));
    EXPECT_EQ(client2.GetReadOutcome(), UpdATLEx::READ_BODY_FAILED);
}

TEST_F(HttpClientTest, KnownLengthBodyCutByCloseFails) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // Announces 100 bytes and sends 9. The same clean close that ends a body of unknown length
        // is a failure here, because 91 bytes are missing.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
        c.Close();
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    EXPECT_FALSE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(client.GetReadOutcome(), UpdATLEx::READ_BODY_FAILED);
}

TEST_F(HttpClientTest, StopEventEndsAWaitForAServerThatNeverAnswers) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        c.ReadRequest(r);
        // Stays open for 120 s, longer than the client's 60 s time-out, so the server's side
        // cannot be what ends the wait.
        c.WaitPeerClose(120000);
    });
    StoppableClient client;
    // Manual reset and not signalled at first: once set it stays set, however often the client
    // checks it.
    client.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(client.stop, nullptr);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(client.stop);
    });
    RequestOptions o;
    o.timeout = 60000;
    EXPECT_FALSE(client.RequestUrl(server.Url("/"), &o));
    // The thread uses the event, so it has to be finished before the handle is closed.
    stopper.join();
    // Ended by the stop event, not by the time-out.
    EXPECT_EQ(client.GetLastSocketError(), WSAEINTR);
    // No byte of an answer ever came, so the request ended while waiting for the headers.
    EXPECT_EQ(client.GetReadOutcome(), UpdATLEx::READ_HEADERS_FAILED);
    CloseHandle(client.stop);
}

TEST_F(HttpClientTest, StopEventDuringCloseDelimitedBodyIsAFailure) {
    // Created before the server, whose function takes a copy of the handle and signals it in the
    // middle of the body.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ScriptedServer server([stop](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        c.Send("HTTP/1.1 200 OK\r\n\r\nbeginning");
        // Lets the client read the headers and wait in the body before the stop comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetEvent(stop);
        c.WaitPeerClose(10000);
    });
    StoppableClient client;
    client.stop = stop;
    EXPECT_FALSE(client.RequestUrl(server.Url("/")));
    // The stop ends the reading much as a close would, but "beginning" must not be taken for the
    // whole body.
    EXPECT_EQ(client.GetReadOutcome(), UpdATLEx::READ_BODY_FAILED);
    CloseHandle(stop);
}

TEST_F(HttpClientTest, NotFoundFailsWithStatusReadable) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(404, "no")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    EXPECT_FALSE(client.RequestUrl(server.Url("/missing")));
    EXPECT_EQ(client.GetStatus(), 404);
    // The answer itself was read without error, so the read outcome stays 0. The request fails
    // because of its status alone.
    EXPECT_EQ(client.GetReadOutcome(), 0);
}

TEST_F(HttpClientTest, HeadReadsNoBody) {
    // The first answer announces 5000 bytes that never follow, as is right for HEAD. A client that
    // waited for them would swallow the second answer as body.
    ScriptedServer server(ScriptedServer::Responses(
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", HttpResponseText(200, "second")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    RequestOptions o;
    o.method = L"HEAD";
    ASSERT_TRUE(client.RequestUrl(server.Url("/"), &o));
    EXPECT_EQ(client.GetBodyLength(), 0u);
    // The connection is still in step: the next answer is read correctly.
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(Body(client), "second");
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(HttpClientTest, RedirectOnSameHostKeepsTheConnection) {
    ScriptedServer server(ScriptedServer::Responses(
        {HttpResponseText(302, "", "Location: /new/place\r\n"), HttpResponseText(200, "arrived")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/old")));
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_EQ(Body(client), "arrived");
    // One connection for both requests: the client reused it after the redirect.
    EXPECT_EQ(server.ConnectionCount(), 1);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/new/place");
}

TEST_F(HttpClientTest, RelativeRedirectReplacesTheLastSegment) {
    ScriptedServer server(
        ScriptedServer::Responses({HttpResponseText(301, "", "Location: other.txt\r\n"), HttpResponseText(200, "x")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/dir/file.txt")));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The relative name takes the place of "file.txt", and the directory part "/dir/" stays.
    EXPECT_EQ(requests[1].target, "/dir/other.txt");
}

TEST_F(HttpClientTest, RedirectToAnotherServerReconnectsAndDropsBodyAndCredentials) {
    ScriptedServer target(ScriptedServer::Responses({HttpResponseText(200, "moved here")}));
    // Same address but another port, which is enough to make it another server.
    std::string location = "Location: http://127.0.0.1:" + PortText(target) + "/t\r\n";
    ScriptedServer origin(ScriptedServer::Responses({HttpResponseText(303, "", location)}));
    UpdATLEx::CUpdAtlExHttpClient client;
    RequestOptions o;
    o.method = L"POST";
    o.contentType = L"text/plain";
    const char body[] = "secret body";
    o.body = reinterpret_cast<const BYTE*>(body);
    // The length of "secret body" without its terminating zero.
    o.bodyLength = 11;
    o.extraHeaders = L"Authorization: Basic dXNlcjpwdw==\r\nX-Keep: 1\r\n";
    ASSERT_TRUE(client.RequestUrl(origin.Url("/o"), &o));
    EXPECT_EQ(Body(client), "moved here");
    auto requests = target.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/t");
    // The body is not repeated, so the headers describing it have to go as well. Of the caller's
    // own headers only Authorization is removed; X-Keep goes along to the new server.
    EXPECT_FALSE(requests[0].Has("Content-Length"));
    EXPECT_FALSE(requests[0].Has("Content-Type"));
    EXPECT_FALSE(requests[0].Has("Authorization"));
    EXPECT_EQ(requests[0].Header("X-Keep"), "1");
    EXPECT_EQ(requests[0].body, "");
    // The first server still got the whole body: dropping it affects only the redirected request.
    EXPECT_EQ(origin.Requests()[0].body, "secret body");
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheResult) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(302, "no location")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    // With no Location there is nothing to follow, so the 302 itself is handed back as a success,
    // status included.
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(client.GetStatus(), 302);
}

TEST_F(HttpClientTest, TwentyRedirectsAreFollowedTheTwentyFirstFails) {
    // Builds the given number of redirects followed by one 200, so chain(20) holds 21 answers.
    // Answer i points to /r(i+1).
    auto chain = [](int redirects) {
        std::vector<std::string> responses;
        for (int i = 0; i < redirects; ++i) {
            responses.push_back(HttpResponseText(302, "", "Location: /r" + std::to_string(i + 1) + "\r\n"));
        }
        responses.push_back(HttpResponseText(200, "end"));
        return responses;
    };
    ScriptedServer twenty(ScriptedServer::Responses(chain(20)));
    UpdATLEx::CUpdAtlExHttpClient a;
    ASSERT_TRUE(a.RequestUrl(twenty.Url("/r0")));
    EXPECT_EQ(a.GetStatus(), 200);

    ScriptedServer more(ScriptedServer::Responses(chain(21)));
    UpdATLEx::CUpdAtlExHttpClient b;
    EXPECT_FALSE(b.RequestUrl(more.Url("/r0")));
    // The 21st redirect is not followed: the last answer read is still a redirect.
    EXPECT_EQ(b.GetStatus(), 302);
    // The first request plus 20 followed redirects make 21. The final 200, the 22nd answer, is
    // never asked for.
    EXPECT_EQ(more.Requests().size(), 21u);
}

TEST_F(HttpClientTest, IncompleteAnswerToARedirectFails) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        c.Send(HttpResponseText(302, "", "Location: /next\r\n"));
        if (!c.ReadRequest(r)) return;
        // Announces 50 bytes and sends 5. A complete redirect before it does not help: the last
        // answer decides the result.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort");
        c.Close();
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    EXPECT_FALSE(client.RequestUrl(server.Url("/")));
}

TEST_F(HttpClientTest, ConnectionCloseClosesTheSocket) {
    ScriptedServer server(
        ScriptedServer::Responses({HttpResponseText(200, "a", "Connection: close\r\n"), HttpResponseText(200, "b")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    // The client closes its side because of the answer's header; the next request then has to
    // connect again by itself, hence two connections in the end.
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(Body(client), "b");
    EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(HttpClientTest, NoServerListening) {
    int port;
    {
        // The server lives only in this block. Afterwards its port number is still known, but
        // nobody listens there.
        ScriptedServer gone(ScriptedServer::Responses({}));
        port = gone.port();
    }
    UpdATLEx::CUpdAtlExHttpClient client;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_FALSE(client.RequestUrl(std::wstring(url.begin(), url.end())));
    EXPECT_EQ(client.GetLastSocketError(), WSAECONNREFUSED);
    // The status is -1 as long as no answer has been read.
    EXPECT_EQ(client.GetStatus(), -1);
}

TEST_F(HttpClientTest, ReadProgressAbortsTheRequest) {
    // The body is large enough to arrive in at least three progress steps, which the callback
    // below needs.
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, std::string(20000, 'x'))}));
    UpdATLEx::CUpdAtlExHttpClient client;
    RequestOptions o;
    // The callback captures nothing, so its counter has to be static. It is reset each time
    // because a static keeps its value when the test is repeated in one process.
    static std::atomic<int> calls;
    calls = 0;
    // Returns true for calls 1 and 2 and false for call 3, since 3 < 3 does not hold. A count of
    // exactly 3 shows that the callback is not called again after it has refused.
    o.readProgress = [](DWORD, DWORD_PTR) { return ++calls < 3; };
    EXPECT_FALSE(client.RequestUrl(server.Url("/"), &o));
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(HttpClientTest, BodySentInBlocksAndThroughChunkCallback) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "1"), HttpResponseText(200, "2")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    std::string body(10000, 'b');
    RequestOptions o;
    o.method = L"POST";
    o.body = reinterpret_cast<const BYTE*>(body.data());
    o.bodyLength = DWORD(body.size());
    // 10000 bytes in blocks of 3000 make three full blocks and one of 1000. The progress callback
    // also reports the request text, which gives the fifth call.
    o.sendBlockSize = 3000;
    static int sends;
    sends = 0;
    o.sendProgress = [](DWORD, DWORD_PTR) {
        ++sends;
        return true;
    };
    ASSERT_TRUE(client.RequestUrl(server.Url("/"), &o));
    EXPECT_EQ(sends, 5);  // text, then 3000, 3000, 3000, 1000

    // The null entry marks the end of the body, so the callback is good for three calls.
    static const char* pieces[] = {"ab", "cde", nullptr};
    static int next;
    next = 0;
    RequestOptions c;
    c.method = L"POST";
    // The length is announced before any piece is fetched, so it has to equal the sum of the
    // pieces: 2 + 3.
    c.bodyLength = 5;
    // Adds the chunk callback to the default flags, so the body comes from the callback and o.body
    // stays unused.
    c.flags = UpdATLEx::kDefaultRequestFlags | UpdATLEx::kFlagChunkCallback;
    c.chunkCallback = [](const BYTE** data, DWORD* size, DWORD_PTR) {
        const char* p = pieces[next++];
        *data = reinterpret_cast<const BYTE*>(p);
        *size = p ? DWORD(strlen(p)) : 0;
        return true;
    };
    ASSERT_TRUE(client.RequestUrl(server.Url("/"), &c));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[1].body, "abcde");
}

TEST_F(HttpClientTest, StatusHandlingTable) {
    // The last column is the expected result of the request. The same status can go either way
    // depending on the flags: 302 fails when following is switched off but status handling is on,
    // and succeeds without status handling.
    const struct {
        int status;
        DWORD flags;
        bool ok;
    } cases[] = {
        {200, UpdATLEx::kDefaultRequestFlags, true},
        {203, UpdATLEx::kDefaultRequestFlags, true},
        {206, UpdATLEx::kDefaultRequestFlags, true},
        {207, UpdATLEx::kDefaultRequestFlags, false},
        {300, UpdATLEx::kDefaultRequestFlags, false},
        {302, UpdATLEx::kDefaultRequestFlags & ~UpdATLEx::kFlagFollowRedirects, false},
        {304, UpdATLEx::kDefaultRequestFlags, true},
        {305, UpdATLEx::kDefaultRequestFlags, true},
        {307, UpdATLEx::kDefaultRequestFlags, false},
        {401, UpdATLEx::kDefaultRequestFlags, false},  // no authentication object
        {407, UpdATLEx::kDefaultRequestFlags, false},
        {500, UpdATLEx::kDefaultRequestFlags, false},
        // Without status handling any complete answer is a success.
        {404, UpdATLEx::kFlagSendBlocks, true},
        {302, UpdATLEx::kFlagSendBlocks, true},
        {500, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " flags " << c.flags);
        // The 302 rows get a real Location, so it is the flags and not a missing target that keep
        // the client from following it.
        std::string extra = c.status == 302 ? "Location: /elsewhere\r\n" : "";
        // A 304 never has a body, so its answer ends with the blank line and carries no length.
        std::string answer = c.status == 304 ? "HTTP/1.1 304 X\r\n\r\n" : HttpResponseText(c.status, "b", extra);
        // The second answer is a trap: a client that sent another request after the first would
        // get it, and the request count below would be 2 instead of 1.
        ScriptedServer server(ScriptedServer::Responses({answer, HttpResponseText(200, "next")}));
        UpdATLEx::CUpdAtlExHttpClient client;
        RequestOptions o;
        o.flags = c.flags;
        EXPECT_EQ(client.RequestUrl(server.Url("/"), &o), c.ok);
        EXPECT_EQ(client.GetStatus(), c.status);
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

TEST_F(HttpClientTest, RedirectLocationForms) {
    // One answer for each of the five rows that name this server, so even the two that must not be
    // followed would be answered if they were.
    ScriptedServer other(ScriptedServer::Responses(std::vector<std::string>(5, HttpResponseText(200, "other"))));
    const std::string otherHost = "127.0.0.1:" + PortText(other);
    // Each row sends a request to "from", answers with "location" and expects "target" at the same
    // or the other server. Note that "../up" is appended to the directory as it is, giving
    // "/dir/../up", and that the scheme is recognized in capitals too.
    const struct {
        const char* from;
        std::string location;
        std::string target;  // "" when the redirect is not followed
        bool otherServer;
    } cases[] = {
        {"/dir/a?q=1", "/abs/b", "/abs/b?q=1", false},  // the current extra info stays
        {"/dir/a?q=1", "/abs/b?r=2", "/abs/b?r=2", false},
        {"/dir/a", "  b c  ", "/dir/b%20c", false},  // trimmed, escaped
        {"/dir/a", "../up", "/dir/../up", false},
        {"", "rel", "/rel", false},
        {"/a", "//" + otherHost + "/net", "/net", true},
        {"/a", "HTTP://" + otherHost + "/abs", "/abs", true},
        {"/a", "http://" + otherHost, "/", true},
        {"/a", "https://" + otherHost + "/s", "", false},  // another scheme: not followed
        {"/a", "ftp://" + otherHost + "/s", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        ScriptedServer server(ScriptedServer::Responses(
            {HttpResponseText(302, "", "Location: " + c.location + "\r\n"), HttpResponseText(200, "same")}));
        UpdATLEx::CUpdAtlExHttpClient client;
        // This server is shared by all rows, so only the growth of its request list tells
        // something about the current row.
        size_t otherBefore = other.Requests().size();
        bool ok = client.RequestUrl(server.Url(c.from));
        // Not followed means that the request fails and that neither server sees a second one.
        if (c.target.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(server.Requests().size(), 1u);
            EXPECT_EQ(other.Requests().size(), otherBefore);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(client.GetStatus(), 200);
        if (c.otherServer) {
            ASSERT_EQ(other.Requests().size(), otherBefore + 1);
            EXPECT_EQ(other.Requests().back().target, c.target);
            EXPECT_EQ(server.Requests().size(), 1u);
        } else {
            ASSERT_EQ(server.Requests().size(), 2u);
            EXPECT_EQ(server.Requests()[1].target, c.target);
        }
    }
}

TEST_F(HttpClientTest, RedirectAnsweredWithConnectionCloseReconnects) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // The first connection only redirects and closes; the answer to /next is given on a later
        // one. A client that tried to go on with the old socket would not get it.
        if (c.index() == 0) {
            c.Send(HttpResponseText(301, "", "Location: /next\r\nConnection: close\r\n"));
            c.Close();
            return;
        }
        c.Send(HttpResponseText(200, "after reconnect"));
    });
    UpdATLEx::CUpdAtlExHttpClient client;
    ASSERT_TRUE(client.RequestUrl(server.Url("/")));
    EXPECT_EQ(Body(client), "after reconnect");
    EXPECT_EQ(server.ConnectionCount(), 2);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/next");
    // Connections count from 0, so 1 is the second one.
    EXPECT_EQ(requests[1].connection, 1);
}

// The request asked for "Connection: close" and the server closed as asked, but its redirect
// says nothing about the connection: the redirected request goes on a new connection, not on
// the closed one.
TEST_F(HttpClientTest, RedirectAfterAClosingRequestConnectsAnew) {
    const struct {
        const char* name;
        std::wstring headers;
        std::string answer;
    } cases[] = {
        {"request asked to close", L"Connection: close\r\n", HttpResponseText(302, "", "Location: /next\r\n")},
        {"close among other tokens", L"Connection: TE, Close\r\n", HttpResponseText(301, "", "Location: /next\r\n")},
        // No Content-Length: the body ends when the server closes, which the client saw.
        {"server closed after the body", L"", "HTTP/1.1 303 X\r\nLocation: /next\r\n\r\nmoved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the row's answer for the server's function, which keeps its own.
        const std::string answer = c.answer;
        ScriptedServer server([answer](ScriptedServer::Connection& conn) {
            HttpRequestRecord r;
            if (!conn.ReadRequest(r)) return;
            // Connection 0 gets the redirect, a later one the final answer. Both are closed by the
            // server right after sending, whether or not the answer announced it.
            conn.Send(conn.index() == 0 ? answer : HttpResponseText(200, "on a new connection"));
            conn.Close();
        });
        UpdATLEx::CUpdAtlExHttpClient client;
        RequestOptions o;
        // The third row has no headers to add and leaves the options at their defaults; there the
        // close itself is the only sign that the connection is gone.
        if (!c.headers.empty()) o.extraHeaders = c.headers;
        ASSERT_TRUE(client.RequestUrl(server.Url("/first"), &o));
        EXPECT_EQ(client.GetStatus(), 200);
        EXPECT_EQ(Body(client), "on a new connection");
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/next");
        EXPECT_EQ(requests[1].connection, 1);
    }
}

TEST_F(HttpClientTest, ProxyAuthorizationIsDroppedOnARedirectToADirectConnection) {
    ScriptedServer server(
        ScriptedServer::Responses({HttpResponseText(302, "", "Location: /b\r\n"), HttpResponseText(200, "b")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    RequestOptions o;
    // No proxy is set, so this header comes from the caller alone and not from the client's proxy
    // handling.
    o.extraHeaders = L"Proxy-Authorization: Basic dTpw\r\nX-Keep: 1\r\n";
    ASSERT_TRUE(client.RequestUrl(server.Url("/a"), &o));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request sends the caller's header as given. It is removed only when the redirected
    // request is built, and X-Keep shows that the other headers survive.
    EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic dTpw");
    EXPECT_FALSE(requests[1].Has("Proxy-Authorization"));
    EXPECT_EQ(requests[1].Header("X-Keep"), "1");
}

// Data waiting on the socket does not hide a signalled stop event: every read fails at once.
TEST_F(HttpClientTest, StopEventTakesPriorityOverAReadyRead) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        // Sends without waiting for a request, since the test reads from the bare socket and never
        // sends one. At 16 bytes a read, 100000 bytes cannot run out in the 21 reads below.
        c.Send(std::string(100000, 'd'));
        c.WaitPeerClose(10000);
    });
    // Overrides the stop event on the socket class itself, so Read is tested without the HTTP
    // client around it.
    struct StoppableSocket : UpdATLEx::ZEvtSyncSocket {
        HANDLE stop = nullptr;
        HANDLE GetStopEvent() override { return stop; }
    } socket;
    socket.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOW address = nullptr;
    ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", std::to_wstring(server.port()).c_str(), &hints, &address), 0);
    ASSERT_TRUE(socket.Create(address->ai_family, address->ai_socktype, address->ai_protocol));
    ASSERT_TRUE(socket.Connect(address->ai_addr, int(address->ai_addrlen)));
    // The list is freed only after Connect, which still reads the address from it.
    FreeAddrInfoW(address);
    BYTE buffer[16];
    DWORD size = sizeof(buffer);
    // Shows that reading works and that data has arrived before the event is set. Without it, the
    // failures below could also come from an empty socket.
    ASSERT_TRUE(socket.Read(buffer, &size));  // the data is there
    ASSERT_EQ(size, sizeof(buffer));
    SetEvent(socket.stop);
    // Repeated because a single failure might be luck: if waiting data could win over the event
    // now and then, one of the 20 reads would succeed.
    for (int i = 0; i < 20; ++i) {
        // The size is both input and output, so it has to be set to the buffer's size again before
        // each read.
        size = sizeof(buffer);
        EXPECT_FALSE(socket.Read(buffer, &size));
        EXPECT_EQ(socket.GetLastSocketError(), WSAEINTR);
    }
    socket.Close();
    CloseHandle(socket.stop);
}

TEST_F(HttpClientTest, RedirectThroughAProxySendsTheWholeUrl) {
    ScriptedServer proxy(ScriptedServer::Responses(
        {HttpResponseText(302, "", "Location: http://second.example:81/b\r\n"), HttpResponseText(200, "ok")}));
    UpdATLEx::CUpdAtlExHttpClient client;
    client.SetProxy(L"127.0.0.1", WORD(proxy.port()));
    ASSERT_TRUE(client.RequestUrl(L"http://first.example/a"));
    auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "http://first.example/a");
    // Port 80 is left out of Host, while the redirect's port 81 appears in it. Both requests go to
    // the same proxy, although the redirect names another host.
    EXPECT_EQ(requests[0].Header("Host"), "first.example");
    EXPECT_EQ(requests[1].target, "http://second.example:81/b");
    EXPECT_EQ(requests[1].Header("Host"), "second.example:81");
}

TEST_F(HttpClientTest, LineBreaksInRequestPartsAreRefusedBeforeSending) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "x")}));
    const std::wstring port = std::to_wstring(server.port());
    UpdATLEx::CUpdAtlExHttpClient direct;
    UpdATLEx::CUpdAtlExHttpClient viaProxy;
    viaProxy.SetProxy(L"127.0.0.1", WORD(server.port()));
    // Each case damages one part of an already parsed URL or the options. The part is set on the
    // record because RequestUrl would escape the line break, as the end of the test shows.
    struct Case {
        const char* what;
        void (*spoil)(UpdATLEx::UrlRecord&);
        RequestOptions options;
    };
    RequestOptions plain;
    RequestOptions badMethod;
    // If sent as it stands, this would end the request line early and add a header of its own.
    badMethod.method = L"GET / HTTP/1.1\r\nX-Injected: 1\r\nX:";
    RequestOptions badType;
    badType.contentType = L"text/plain\r\nX-Injected: 1";
    const Case cases[] = {
        {"path", [](UpdATLEx::UrlRecord& r) { r.SetUrlPath(L"/a\r\nX-Injected: 1"); }, plain},
        {"extra", [](UpdATLEx::UrlRecord& r) { r.SetExtraInfo(L"?a\nX-Injected: 1"); }, plain},
        {"host", [](UpdATLEx::UrlRecord& r) { r.SetHostName(L"127.0.0.1\r\nX-Injected: 1"); }, plain},
        {"user", [](UpdATLEx::UrlRecord& r) { r.SetUserName(L"u\r\nX-Injected: 1"); }, plain},
        {"password", [](UpdATLEx::UrlRecord& r) { r.SetPassword(L"p\rX-Injected: 1"); }, plain},
        {"method", [](UpdATLEx::UrlRecord&) {}, badMethod},
        {"content type", [](UpdATLEx::UrlRecord&) {}, badType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdATLEx::UrlRecord record;
        ASSERT_TRUE(UpdATLEx::ParseUrl(L"http://127.0.0.1:" + port + L"/", record));
        c.spoil(record);
        EXPECT_FALSE(viaProxy.RequestParsedUrl(record, &c.options));
        // User name and password are checked only through the proxy, where the whole URL is sent;
        // for a direct request nothing is expected of them.
        if (std::string(c.what) != "user" && std::string(c.what) != "password") {
            EXPECT_FALSE(direct.RequestParsedUrl(record, &c.options));
        }
    }
    // A line break that reaches a request through RequestUrl is escaped, not sent.
    ASSERT_TRUE(direct.RequestUrl(L"http://127.0.0.1:" + port + L"/a\r\nX-Injected: 1"));
    auto requests = server.Requests();
    // The only recorded request is the escaped one, so none of the refused requests, direct or
    // through the proxy, reached the server.
    ASSERT_EQ(requests.size(), 1u);
    // CR and LF become %0d%0a and the space %20, so the would-be header stays part of the path.
    EXPECT_EQ(requests[0].target, "/a%0d%0aX-Injected:%201");
    EXPECT_FALSE(requests[0].Has("X-Injected"));
}

}  // namespace
