// The requester layer against nginx, tinyproxy and the scripted server: downloads into memory and
// into files with resume, HEAD sizes, POST, the error mapping, proxies and their credentials.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/registry/registry.h"
#include "platform/network/sockets.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_requester.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tinyproxy.h"

namespace {

using AtlHttpClient::CUpdHttpRequest;
using AtlHttpClient::FileWriteListener;
using AtlHttpClient::up_proxy_descr;
using AtlHttpClient::up_server_descr;
using orvo_test::HttpRequestRecord;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;

// Builds letters whose order gives their position away: index 0 is 'a', index 1 is 'h', and index
// 251 is (1757 + 1) % 26 = 16, so 'q'. The i / 251 term breaks the plain 26-letter cycle and
// stretches the period to 251 * 26 = 6526 bytes. A piece written at a wrong offset therefore
// differs from the expected text, unless it is off by a multiple of 6526.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Takes the length from the request and not from a terminator, so zero bytes inside a body would
// survive the comparison.
std::string BodyOf(const CUpdHttpRequest& r) {
    return std::string(reinterpret_cast<const char*>(r.GetBody()), r.GetBodyLength());
}

// The text of a unicore::exception family error, back in wide form.
template <class F>
std::wstring ErrorText(F&& f) {
    // Only std::exception and its descendants are turned into text; anything else passes through
    // and fails the test by itself.
    try {
        f();
    } catch (const std::exception& e) {
        return AnsiToWide(e.what());
    }
    // This text equals neither kNoResponse nor kBadStatus, so a call that unexpectedly succeeds
    // fails the comparison in the test.
    return L"(no error)";
}

// Probes by binding to the loopback address without SO_REUSEADDR, so a port that is still in use
// counts as taken, and so does a failed socket() call. The socket is closed before returning,
// which means the answer describes that moment and reserves nothing. The port must fit in 16 bits:
// 65536 would be cut to 0, and binding to 0 lets the system pick any port.
bool PortFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(sizeof(a))) == 0;
    ::close(fd);
    return ok;
}

// The two texts must match what the requester throws, character for character. In these tests
// kNoResponse covers transport failures, the memory limit and the stop event, and also refused
// statuses from GetUrl and PostText. kBadStatus is what GetFromServer gives for an answer that
// arrived with an unexpected status.
const std::wstring kNoResponse = L"Невозможно запросить URL";
const std::wstring kBadStatus = L"Ошибка при запросе";

// Brackets each test with WSAStartup and WSACleanup, so derived fixtures that override SetUp have
// to call this one first, before they open any socket.
class RequesterTest : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // The default proxy description has no host, so the request goes straight to the given
    // address.
    up_server_descr Server(const std::wstring& url) { return up_server_descr(url, up_proxy_descr()); }
};

// Gives each test its own nginx with one large and one tiny file, plus an empty directory for
// downloads. content_ is the reference copy: a download is right when the file on disk equals it
// byte for byte.
class NginxRequesterTest : public RequesterTest {
protected:
    void SetUp() override {
        RequesterTest::SetUp();
        nginx_.reset(new orvo_test::NginxServer());
        // 300000 bytes are well above the 64 KB memory limit set in one of the tests and leave
        // room for partial files of 1000, 5000 or up to 100000 bytes.
        content_ = Pattern(300000);
        nginx_->WriteFile("files/pkg.bin", content_);
        nginx_->WriteFile("infolist", "<packages/>");
        ASSERT_TRUE(nginx_->Start()) << nginx_->error();
        server_ = Server(nginx_->Url(""));
    }
    std::unique_ptr<orvo_test::NginxServer> nginx_;
    std::string content_;
    up_server_descr server_;
    orvo_test::TempDir dir_{"orvo-http-dl"};
};

TEST_F(NginxRequesterTest, GetIntoMemoryAndHeadForTheSize) {
    CUpdHttpRequest get;
    // The address is given in two parts, the server's base and a path. The third argument is the
    // stop event; nullptr means the request cannot be cancelled from outside.
    get.GetFromServer(server_, L"/infolist", nullptr);
    EXPECT_EQ(BodyOf(get), "<packages/>");

    CUpdHttpRequest head;
    head.HeadOnServer(server_, L"/files/pkg.bin", nullptr);
    uint64_t size = 0;
    ASSERT_TRUE(head.GetContentLength(size));
    EXPECT_EQ(size, content_.size());
    // The HEAD answer announces 300000 bytes but carries none, so the size has to come from the
    // header and not from the body received.
    EXPECT_EQ(head.GetBodyLength(), 0u);
}

TEST_F(NginxRequesterTest, ErrorMappingOfTheTwoPaths) {
    CUpdHttpRequest a;
    // The same 404 surfaces differently by entry point: GetFromServer and HeadOnServer throw the
    // typed not_found_exception, while GetUrl below reports only the general text. Callers that
    // must tell a missing file from other failures depend on the typed one.
    EXPECT_THROW(a.GetFromServer(server_, L"/missing", nullptr), AtlHttpClient::not_found_exception);
    CUpdHttpRequest b;
    EXPECT_THROW(b.HeadOnServer(server_, L"/missing", nullptr), AtlHttpClient::not_found_exception);
    CUpdHttpRequest c;
    EXPECT_EQ(ErrorText([&] { c.GetUrl(nginx_->Url("/missing"), up_proxy_descr(), "", 0, 0, nullptr); }), kNoResponse);
    CUpdHttpRequest d;
    EXPECT_EQ(AnsiToWide(AtlHttpClient::not_found_exception().what()), L"Resource Not Found");
    EXPECT_EQ(AnsiToWide(AtlHttpClient::auth_error_exception().what()), L"ошибка авторизации");
    // nginx answers a POST to a static file with 405.
    EXPECT_EQ(ErrorText([&] { d.PostText(nginx_->Url("/infolist"), up_proxy_descr(), "", 0, 0, "x", nullptr); }),
              kNoResponse);
}

TEST_F(NginxRequesterTest, DownloadIntoFileThenResumeAppends) {
    std::wstring target = dir_.wpath() + L"/pkg.bin";
    {
        // The inner block ends the listener's life before the file is read back. Tests that keep
        // the listener in scope call Close() for the same purpose.
        FileWriteListener listener(target, nullptr, false);
        CUpdHttpRequest r;
        r.GetFromServer(server_, L"/files/pkg.bin", nullptr, &listener, 0);
        // The flush belongs after the request and before any look at the file, since it hands over
        // what the client still holds in its buffer.
        CUpdHttpRequest::FlushListener(&listener, r);
        // Streamed: after the flush nothing of the body stays in memory.
        EXPECT_EQ(r.Client().GetBodyBytesInBuffer(), 0u);
        // The body length still counts the whole 300000 bytes, although they have already left the
        // buffer.
        EXPECT_EQ(r.Client().GetBodyLength(), content_.size());
    }
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("pkg.bin")), content_);

    // A partial file resumes with a Range request and a 206 answer that is appended.
    orvo_test::WriteFileBytes(dir_.file("pkg.bin"), content_.substr(0, 1000));
    {
        FileWriteListener listener(target, nullptr, false);
        CUpdHttpRequest r;
        // The offset must equal the size of the partial file. With 1000 bytes on disk the server
        // sends the remaining 299000, and only appending them at that point restores the content.
        r.GetFromServer(server_, L"/files/pkg.bin", nullptr, &listener, 1000);
        CUpdHttpRequest::FlushListener(&listener, r);
        EXPECT_EQ(r.Client().GetStatus(), 206);
        EXPECT_TRUE(listener.Appending());
    }
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("pkg.bin")), content_);
}

TEST_F(NginxRequesterTest, InterruptedDownloadKeepsItsPartAndTheNextAttemptAppends) {
    // The scripted server gives the first half, then resets the connection.
    std::string content = content_;
    ScriptedServer broken([content](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // The header promises 300000 bytes but only the first 100000 follow, so the client can
        // tell that the body was cut short and must not take it as complete.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
               content.substr(0, 100000));
        // A reset may discard bytes that are still on their way. The pause gives the client time
        // to store some of them, which the check for a non-empty part relies on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.Reset();
    });
    std::wstring target = dir_.wpath() + L"/pkg.bin";
    {
        FileWriteListener listener(target, nullptr, false);
        CUpdHttpRequest r;
        EXPECT_EQ(ErrorText([&] { r.GetFromServer(Server(broken.Url("")), L"/files/pkg.bin", nullptr, &listener, 0); }),
                  kNoResponse);
    }
    std::string part = orvo_test::ReadFileBytes(dir_.file("pkg.bin"));
    ASSERT_GT(part.size(), 0u);
    // How much arrives before the reset is not fixed, so the test accepts any size from 1 to
    // 100000 and then requires the part to be an exact prefix of the content.
    ASSERT_LE(part.size(), 100000u);
    EXPECT_EQ(part, content_.substr(0, part.size()));
    {
        FileWriteListener listener(target, nullptr, false);
        CUpdHttpRequest r;
        // The offset is taken from the real file size, so the second attempt, now against nginx,
        // continues correctly wherever the first one stopped.
        r.GetFromServer(server_, L"/files/pkg.bin", nullptr, &listener, DWORD(part.size()));
        CUpdHttpRequest::FlushListener(&listener, r);
    }
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("pkg.bin")), content_);
}

TEST_F(NginxRequesterTest, InMemoryBodiesAreCappedFileDownloadsAreNot) {
    // The limit is static and applies to later requests too, so it has to be put back at the end
    // of the test. Here 65536 is below the 300000 bytes of the file, which makes the request
    // without a listener fail.
    CUpdHttpRequest::SetMaxInMemoryResponse(64 * 1024);
    CUpdHttpRequest r;
    EXPECT_EQ(ErrorText([&] { r.GetFromServer(server_, L"/files/pkg.bin", nullptr); }), kNoResponse);
    std::wstring target = dir_.wpath() + L"/capped.bin";
    FileWriteListener listener(target, nullptr, false);
    CUpdHttpRequest f;
    // The same file under the same limit goes through once a listener takes the data, because the
    // body is written out instead of being collected.
    f.GetFromServer(server_, L"/files/pkg.bin", nullptr, &listener, 0);
    CUpdHttpRequest::FlushListener(&listener, f);
    listener.Close();
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("capped.bin")), content_);
    CUpdHttpRequest::SetMaxInMemoryResponse(UpdATLEx::kDefaultMaxResponseSize);
}

TEST_F(NginxRequesterTest, GetUrlDownloadsWithTheOuterListener) {
    // Adds up the sizes it is told. The final sum of exactly 300000 shows that the outer listener
    // is given the count of new bytes per call, not a running total. It is declared before the
    // file listener, which holds its address, and so outlives it.
    struct Counter : AtlHttpClient::IDataRecvListener {
        uint64_t bytes = 0;
        bool OnDataReceived(unsigned n) override {
            bytes += n;
            return true;
        }
    } counter;
    std::wstring target = dir_.wpath() + L"/v2.bin";
    FileWriteListener listener(target, &counter, true);
    CUpdHttpRequest r;
    r.GetUrl(nginx_->Url("/files/pkg.bin"), up_proxy_descr(), "", 0, 0, nullptr, &listener, 0);
    CUpdHttpRequest::FlushListener(&listener, r);
    listener.Close();
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("v2.bin")), content_);
    EXPECT_EQ(counter.bytes, content_.size());
}

class ScriptedRequesterTest : public RequesterTest {
protected:
    orvo_test::TempDir dir_{"orvo-http-dl"};
};

TEST_F(ScriptedRequesterTest, ResumeSendsRangeThenCloseAndA200RewritesTheFile) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "whole new file")}));
    // The old file is longer than the new body on purpose. Appending would leave 1014 bytes, and
    // overwriting without truncation would leave 986 old ones behind the 14 new; both would fail
    // the final comparison.
    orvo_test::WriteFileBytes(dir_.file("f.bin"), std::string(1000, 'o'));
    FileWriteListener listener(dir_.wpath() + L"/f.bin", nullptr, false);
    CUpdHttpRequest r;
    r.GetFromServer(Server(server.Url("")), L"/f", nullptr, &listener, 1000);
    CUpdHttpRequest::FlushListener(&listener, r);
    listener.Close();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The search string starts with a line break and spans both headers, so it checks their exact
    // spelling and their order, not just their presence.
    EXPECT_NE(requests[0].head.find("\r\nRange: bytes=1000-\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("f.bin")), "whole new file");
}

TEST_F(ScriptedRequesterTest, A206ThatDoesNotContinueAtTheOffsetIsNotAppended) {
    // The first answer starts at byte 500 although 1000 was asked for, so appending it would
    // corrupt the file. The second starts at 0 and covers all 4 bytes, which makes it usable as a
    // complete file.
    ScriptedServer server(
        ScriptedServer::Responses({HttpResponseText(206, "XYZ", "Content-Range: bytes 500-502/503\r\n"),
                                   HttpResponseText(206, "full", "Content-Range: bytes 0-3/4\r\n")}));
    orvo_test::WriteFileBytes(dir_.file("f.bin"), std::string(1000, 'o'));
    {
        FileWriteListener listener(dir_.wpath() + L"/f.bin", nullptr, false);
        CUpdHttpRequest r;
        EXPECT_EQ(ErrorText([&] { r.GetFromServer(Server(server.Url("")), L"/f", nullptr, &listener, 1000); }),
                  kNoResponse);
    }
    // The unusable partial file is gone, so the next attempt starts afresh.
    struct stat st;
    // stat() returning non-zero means that the file no longer exists. Had it stayed, a later
    // resume would build on the same 1000 bytes again.
    EXPECT_NE(::stat(dir_.file("f.bin").c_str(), &st), 0);

    orvo_test::WriteFileBytes(dir_.file("f.bin"), std::string(10, 'o'));
    FileWriteListener listener(dir_.wpath() + L"/f.bin", nullptr, false);
    CUpdHttpRequest r;
    // This request gets the second scripted answer. It asked for offset 10 but receives bytes 0 to
    // 3, so the result must be "full" alone, not ten old letters followed by it.
    r.GetFromServer(Server(server.Url("")), L"/f", nullptr, &listener, 10);
    CUpdHttpRequest::FlushListener(&listener, r);
    listener.Close();
    // A 206 from the very start is the whole file: written afresh.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("f.bin")), "full");
}

TEST_F(ScriptedRequesterTest, ChunkedDownloadStreamsIntoTheFile) {
    std::string content = Pattern(50000);
    ScriptedServer server([content](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // 50000 bytes give seven chunks of 7000 and a last one of 1000, so a short final piece is
        // covered as well.
        for (size_t pos = 0; pos < content.size(); pos += 7000) {
            std::string piece = content.substr(pos, 7000);
            char size[16];
            // Chunk sizes are hexadecimal in HTTP: 7000 is sent as 1b58 and 1000 as 3e8.
            snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            answer += size + piece + "\r\n";
        }
        // The chunk of size zero ends the body. Without it the client could not tell a finished
        // download from a broken one, as there is no Content-Length.
        answer += "0\r\n\r\n";
        c.Send(answer);
    });
    // Far below the body: a streamed download is not held in memory.
    CUpdHttpRequest::SetMaxInMemoryResponse(16 * 1024);
    {
        FileWriteListener listener(dir_.wpath() + L"/chunked.bin", nullptr, false);
        CUpdHttpRequest r;
        r.GetFromServer(Server(server.Url("")), L"/f", nullptr, &listener, 0);
        CUpdHttpRequest::FlushListener(&listener, r);
    }
    CUpdHttpRequest::SetMaxInMemoryResponse(UpdATLEx::kDefaultMaxResponseSize);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("chunked.bin")), content);
}

TEST_F(ScriptedRequesterTest, PartialContentWithoutResumeIsAnUnexpectedStatus) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(206, "abc", "Content-Range: bytes 0-2/3\r\n")}));
    CUpdHttpRequest r;
    // The answer holds the complete 3 bytes, yet it is refused: a 206 is accepted only when a
    // resume was asked for. With a resume offset, a 206 starting at 0 is taken as the whole file.
    EXPECT_EQ(ErrorText([&] { r.GetFromServer(Server(server.Url("")), L"/f", nullptr); }), kBadStatus);
}

TEST_F(ScriptedRequesterTest, HeadOfAChunkedAnswerHasNoSize) {
    // The answer carries both headers. Chunked encoding overrides Content-Length in HTTP, so the
    // 10 must not be reported as the size.
    ScriptedServer server(
        ScriptedServer::Responses({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n"}));
    CUpdHttpRequest r;
    r.HeadOnServer(Server(server.Url("")), L"/f", nullptr);
    // Starting from 7 makes it visible that a failed call sets the output to 0 instead of leaving
    // it untouched.
    uint64_t size = 7;
    EXPECT_FALSE(r.GetContentLength(size));
    EXPECT_EQ(size, 0u);
}

TEST_F(ScriptedRequesterTest, PostTextSendsTheBytesAsTextPlain) {
    ScriptedServer server(ScriptedServer::Responses({HttpResponseText(200, "answer\n\n")}));
    CUpdHttpRequest r;
    // The two trailing line breaks, here and in the answer, check that neither direction trims the
    // text.
    r.PostText(server.Url("/prepare"), up_proxy_descr(), "", 0, 0, "<req_prepare pkg=\"a\" />\n\n", nullptr);
    EXPECT_EQ(BodyOf(r), "answer\n\n");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[0].body, "<req_prepare pkg=\"a\" />\n\n");
}

TEST_F(ScriptedRequesterTest, NoServerReachable) {
    int port;
    {
        // The server lives just long enough to yield a port number; after the block nothing
        // listens there and the connection attempt fails.
        ScriptedServer gone(ScriptedServer::Responses({}));
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    CUpdHttpRequest r;
    EXPECT_EQ(ErrorText([&] { r.GetFromServer(Server(std::wstring(url.begin(), url.end())), L"/x", nullptr); }),
              kNoResponse);
}

TEST_F(ScriptedRequesterTest, StopEventEndsTheRequest) {
    // Reads the request and never answers, so the client has nothing to wait for but the stop
    // event. The 120-second limit only keeps the handler from hanging forever.
    ScriptedServer server([](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        c.ReadRequest(r);
        c.WaitPeerClose(120000);
    });
    // A manual-reset event stays signalled once set, so the request notices it no matter which
    // wait it is in at that moment.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread stopper([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(stop);
    });
    CUpdHttpRequest r;
    EXPECT_EQ(ErrorText([&] { r.GetFromServer(Server(server.Url("")), L"/x", stop); }), kNoResponse);
    // The thread uses the handle, so it must be finished before CloseHandle.
    stopper.join();
    // The error text is the same as for other failures; only the socket error WSAEINTR shows that
    // the request was interrupted and did not simply fail.
    EXPECT_EQ(r.Client().GetLastSocketError(), WSAEINTR);
    CloseHandle(stop);
}

TEST_F(ScriptedRequesterTest, ProxyCredentialsAnswerOnlyTheProxy) {
    // A server (no proxy configured) that asks for credentials gets none.
    ScriptedServer server(ScriptedServer::Responses(
        {HttpResponseText(401, "", "WWW-Authenticate: Basic realm=\"srv\"\r\n"), HttpResponseText(200, "no")}));
    // Has a login but no host, so requests go direct although authentication is switched on.
    up_proxy_descr proxy;
    proxy.authenticate = true;
    proxy.login = L"user";
    proxy.password = L"secret";
    CUpdHttpRequest r;
    EXPECT_EQ(ErrorText([&] { r.GetUrl(server.Url("/x"), proxy, "", 0, 0, nullptr); }), kNoResponse);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].Has("Authorization"));

    // Nor does a server pretending to be a proxy when the request goes direct.
    ScriptedServer fake(ScriptedServer::Responses(
        {HttpResponseText(407, "", "Proxy-Authenticate: Basic realm=\"p\"\r\n"), HttpResponseText(200, "no")}));
    CUpdHttpRequest f;
    EXPECT_THROW(f.GetUrl(fake.Url("/x"), proxy, "", 0, 0, nullptr), AtlHttpClient::auth_error_exception);
    EXPECT_EQ(fake.Requests().size(), 1u);

    // Through the proxy, a 401 of the server behind it is not answered with the proxy's login.
    ScriptedServer viaProxy(ScriptedServer::Responses(
        {HttpResponseText(401, "", "WWW-Authenticate: Basic realm=\"srv\"\r\n"), HttpResponseText(200, "no")}));
    // From here on the same credentials come with a real proxy address, and the scripted server
    // stands in the proxy's place.
    proxy.host = L"127.0.0.1";
    proxy.port = DWORD(viaProxy.port());
    CUpdHttpRequest p;
    EXPECT_EQ(ErrorText([&] { p.GetFromServer(up_server_descr(L"http://update.test", proxy), L"/x", nullptr); }),
              kBadStatus);
    ASSERT_EQ(viaProxy.Requests().size(), 1u);
    EXPECT_FALSE(viaProxy.Requests()[0].Has("Authorization"));
    // The proxy itself never asked with a 407, and credentials are not sent unasked.
    EXPECT_FALSE(viaProxy.Requests()[0].Has("Proxy-Authorization"));
}

TEST_F(ScriptedRequesterTest, ProxyBasicChallengeGetsExactlyOneRepeat) {
    // The scripted server plays the proxy: 407 twice.
    ScriptedServer proxyServer(ScriptedServer::Responses(
        {HttpResponseText(407, "", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"),
         HttpResponseText(407, "", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"), HttpResponseText(200, "never")}));
    up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = DWORD(proxyServer.port());
    proxy.authenticate = true;
    proxy.login = L"user";
    proxy.password = L"pass";
    CUpdHttpRequest r;
    EXPECT_THROW(r.GetFromServer(up_server_descr(L"http://update.test", proxy), L"/infolist", nullptr),
                 AtlHttpClient::auth_error_exception);
    auto requests = proxyServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // A proxy receives the full address in the request line. The client therefore need not resolve
    // the host name, which under the reserved .test domain would not exist.
    EXPECT_EQ(requests[0].target, "http://update.test/infolist");
    EXPECT_FALSE(requests[0].Has("Proxy-Authorization"));
    // The Basic scheme joins login and password with a colon and encodes them in Base64. They go
    // in the proxy header only, so the server behind it would not see them.
    EXPECT_EQ(requests[1].Header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_FALSE(requests[1].Has("Authorization"));
}

TEST_F(ScriptedRequesterTest, SystemProxyFlagUsesTheResolvedProxyOnly) {
    // A disabled system proxy whose "ProxyServer" value remains: the search resolves it to a
    // direct connection (empty host), and nothing may go through the value.
    ScriptedServer proxyServer(ScriptedServer::Responses({HttpResponseText(200, "through system proxy")}));
    ScriptedServer origin(ScriptedServer::Responses({HttpResponseText(200, "direct")}));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::wstring value = L"127.0.0.1:" + std::to_wstring(proxyServer.port());
    // The size of a REG_SZ value is given in bytes and includes the terminating zero, hence size()
    // + 1 times the character width.
    ASSERT_EQ(RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const DWORD disabled = 0;
    ASSERT_EQ(
        RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disabled), sizeof(disabled)),
        ERROR_SUCCESS);
    RegCloseKey(key);

    up_proxy_descr direct;
    direct.use_system_proxy = true;
    {
        CUpdHttpRequest r;
        // The flag is set but the host is empty, which counts as the finished result of the
        // search. Reading the registry value at this point would send the request to proxyServer.
        r.GetUrl(origin.Url("/infolist"), direct, "", 0, 0, nullptr);
        EXPECT_EQ(BodyOf(r), "direct");
    }
    EXPECT_EQ(0u, proxyServer.Requests().size());
    ASSERT_EQ(1u, origin.Requests().size());

    // Resolved to a proxy: the requests go through exactly that host and port.
    up_proxy_descr resolved;
    resolved.use_system_proxy = true;
    resolved.host = L"127.0.0.1";
    // proxyServer still has its single answer, because the direct request above did not reach it.
    resolved.port = proxyServer.port();
    CUpdHttpRequest r;
    r.GetUrl(L"http://update.test/infolist", resolved, "", 0, 0, nullptr);
    EXPECT_EQ(BodyOf(r), "through system proxy");
    ASSERT_EQ(proxyServer.Requests().size(), 1u);
    EXPECT_EQ(proxyServer.Requests()[0].target, "http://update.test/infolist");
}

TEST_F(ScriptedRequesterTest, LocalPortPoolLeasesAndWaits) {
    // Two consecutive free ports.
    int base = 0;
    for (int attempt = 0; attempt < 100 && !base; ++attempt) {
        int p = orvo_test::peer::FreePort();
        // The pair needs p + 1 to be a valid port, so 65535 is skipped.
        if (p >= 65535) continue;
        if (PortFree(p) && PortFree(p + 1)) base = p;
    }
    ASSERT_GT(base, 0);
    std::atomic<int> answered{0};
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ScriptedServer server([&answered, release](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r)) return;
        // Connections 0 and 1 are held open, which keeps both local ports leased. Connection 2
        // comes after the release and is answered at once. The 20-second limit keeps a failed test
        // from blocking.
        if (c.index() < 2) WaitForSingleObject(release, 20000);
        ++answered;
        // A close-delimited answer: the server closes first, so the TIME_WAIT of the connection
        // stays on its side and the client's port can be bound again at once.
        c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok");
        c.Close();
    });
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto run = [&]() {
        // An error must not leave the thread (it would end the test process).
        CUpdHttpRequest r;
        // The request is declared outside the try block so that its socket error can still be read
        // in the handler. Failures are collected under the lock and reported by the main thread
        // after the joins.
        try {
            r.GetUrl(server.Url("/"), up_proxy_descr(), "127.0.0.1", WORD(base), WORD(base + 1), nullptr);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(failuresLock);
            failures.push_back(std::string(e.what()) + ", socket error " +
                               std::to_string(r.Client().GetLastSocketError()));
        }
    };
    std::thread t1(run);
    std::thread t2(run);
    // Waits up to 1000 * 10 ms = 10 seconds until both requests are connected. Starting the third
    // earlier could let it take one of the ports, and it would no longer be clear which request
    // has to wait.
    for (int i = 0; i < 1000 && server.ConnectionCount() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread t3(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // With both ports leased the third request has not even connected.
    EXPECT_EQ(server.ConnectionCount(), 2);
    // The event is manual-reset, so this single call frees both waiting handlers.
    SetEvent(release);
    t1.join();
    t2.join();
    t3.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(answered.load(), 3);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<int> ports;
    for (const auto& r : requests) {
        EXPECT_TRUE(r.peer_port == base || r.peer_port == base + 1) << r.peer_port;
        ports.insert(r.peer_port);
    }
    // Three requests over two distinct ports prove that the third one reused a port that had been
    // given back.
    EXPECT_EQ(ports.size(), 2u);
    CloseHandle(release);
}

// Adds nothing of its own; it reuses the nginx fixture as the origin server behind the proxy and
// gives these tests their own suite name.
class TinyProxyTest : public NginxRequesterTest {};

TEST_F(TinyProxyTest, DownloadThroughAProxyWithBasicAuth) {
    orvo_test::TinyProxy tiny("proxyuser", "proxypass");
    ASSERT_TRUE(tiny.Start()) << tiny.error();
    up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = DWORD(tiny.port());
    proxy.authenticate = true;
    proxy.login = L"proxyuser";
    proxy.password = L"proxypass";
    up_server_descr server(nginx_->Url(""), proxy);
    CUpdHttpRequest r;
    r.GetFromServer(server, L"/infolist", nullptr);
    EXPECT_EQ(BodyOf(r), "<packages/>");

    std::wstring target = dir_.wpath() + L"/via-proxy.bin";
    orvo_test::WriteFileBytes(dir_.file("via-proxy.bin"), content_.substr(0, 5000));
    {
        FileWriteListener listener(target, nullptr, false);
        CUpdHttpRequest d;
        // Checks that the Range request and its partial answer survive the proxy: 5000 bytes are
        // on disk and the other 295000 must be appended.
        d.GetFromServer(server, L"/files/pkg.bin", nullptr, &listener, 5000);
        CUpdHttpRequest::FlushListener(&listener, d);
    }
    EXPECT_EQ(orvo_test::ReadFileBytes(dir_.file("via-proxy.bin")), content_);

    proxy.password = L"wrong";
    // tinyproxy refuses wrong credentials with 401 (not 407): one repeat, then the failure.
    CUpdHttpRequest bad;
    EXPECT_EQ(ErrorText([&] { bad.GetFromServer(up_server_descr(nginx_->Url(""), proxy), L"/infolist", nullptr); }),
              kBadStatus);
    EXPECT_EQ(bad.Client().GetStatus(), 401);
    // The login and password stay filled in, so this shows that the authenticate flag alone
    // decides whether a challenge is answered.
    proxy.authenticate = false;
    CUpdHttpRequest none;
    EXPECT_THROW(none.GetUrl(nginx_->Url("/infolist"), proxy, "", 0, 0, nullptr), AtlHttpClient::auth_error_exception);
}

TEST_F(TinyProxyTest, PlainProxyWithoutAuthentication) {
    orvo_test::TinyProxy tiny;
    ASSERT_TRUE(tiny.Start()) << tiny.error();
    up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = DWORD(tiny.port());
    CUpdHttpRequest r;
    r.GetUrl(nginx_->Url("/infolist"), proxy, "", 0, 0, nullptr);
    EXPECT_EQ(BodyOf(r), "<packages/>");
    CUpdHttpRequest m;
    // A 404 passed on by the proxy gives the same general text from GetUrl as one received
    // directly.
    EXPECT_EQ(ErrorText([&] { m.GetUrl(nginx_->Url("/missing"), proxy, "", 0, 0, nullptr); }), kNoResponse);
}

}  // namespace
