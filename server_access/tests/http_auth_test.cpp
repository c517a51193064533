/*
 * Exercises the HTTP client's Basic and NTLM logon end to end over loopback, with a few direct
 * checks of realm parsing, credential buffers and the zone policy. A typical test scripts a server
 * with a handler, registers an authentication object with a client, issues a GET, and then judges
 * the outcome from three sides: the client's status, the object's state and the list of requests
 * the server recorded. The exact request count matters as much as the result, because it shows
 * whether a challenge was answered, ignored or answered too often. The NTLM and policy tests also
 * steer the code through environment variables, which are process-wide, so they are set before the
 * request and removed afterwards.
 */
#include "server_access/http/http_auth.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/security/sspi.h"
#include "platform/base/utf.h"
#include "server_access/http/base64.h"
#include "server_access/http/http_client.h"
#include "server_access/tests/ntlm_peer.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace UpdATLEx;
using Bytes = std::vector<uint8_t>;

// One request as the scripted server saw it.
struct SeenRequest {
    int connection = 0;  // index of the accepted connection
    std::string text;    // request line and headers

    // Matches the name without regard to case and returns the first match, stripped of leading
    // spaces. The search starts after the first CRLF, so the request line is never taken for a
    // header. A missing header and an empty one both give "", so use HasHeader to tell them apart.
    std::string Header(const std::string& name) const {
        size_t pos = 0;
        while ((pos = text.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            if (strncasecmp(text.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
                size_t begin = pos + name.size() + 1;
                while (begin < text.size() && text[begin] == ' ') ++begin;
                return text.substr(begin, text.find("\r\n", begin) - begin);
            }
        }
        return "";
    }
    // Unlike Header, this compares case exactly, so the name must be spelled just as the client
    // writes it.
    bool HasHeader(const std::string& name) const { return text.find("\r\n" + name + ":") != std::string::npos; }
    // The target of the request line.
    std::string Target() const {
        size_t begin = text.find(' ') + 1;
        return text.substr(begin, text.find(' ', begin) - begin);
    }
};

// A loopback HTTP server answering from a script (over the shared scripted server): the handler
// gets each request and its index among all requests so far, and returns the whole response. A
// response with "Connection: close" closes the connection after it is sent. Handlers run one at a
// time.
class ScriptedServer {
public:
    typedef std::function<std::string(const SeenRequest&, size_t index)> Handler;

    // The lambda keeps a pointer to this object, so the object must stay where it was built for as
    // long as the server runs.
    explicit ScriptedServer(Handler handler)
        : handler_(std::move(handler)), server_([this](orvo_test::ScriptedServer::Connection& c) { Serve(c); }) {}
    unsigned short Port() const { return static_cast<unsigned short>(server_.port()); }
    // Builds a new list on each call. Tests that look at several requests take one copy and index
    // into that.
    std::vector<SeenRequest> Requests() const {
        std::vector<SeenRequest> seen;
        for (const orvo_test::HttpRequestRecord& r : server_.Requests()) {
            SeenRequest s;
            s.connection = r.connection;
            s.text = r.head;
            seen.push_back(s);
        }
        return seen;
    }

private:
    // Serves one connection until no further request can be read or the script asks for a close.
    // The connection number comes from the record, which lets tests see which requests shared a
    // connection.
    void Serve(orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord r;
        while (c.ReadRequest(r)) {
            SeenRequest request;
            request.connection = r.connection;
            request.text = r.head;
            std::string response;
            {
                // The lock covers both the handler call and the counter, so indexes follow the
                // order in which handlers run across all connections, and handlers may change
                // captured state without a lock of their own. Sending happens after the lock is
                // released, so a slow client does not hold up other connections.
                std::lock_guard<std::mutex> guard(lock_);
                response = handler_(request, next_++);
            }
            c.Send(response);
            // The match is on the exact spelling with a CRLF on both sides, so a script must write
            // the header in just this form to have the connection closed.
            if (response.find("\r\nConnection: close\r\n") != std::string::npos) {
                c.Close();
                return;
            }
        }
    }

    Handler handler_;
    std::mutex lock_;
    // Guarded by lock_; counts requests over all connections, not per connection.
    size_t next_ = 0;
    orvo_test::ScriptedServer server_;  // last: its threads use the members above
};

// Each line in headers must bring its own CRLF, because Content-Length is appended directly behind
// it. Response(200, "", "ok") yields "HTTP/1.1 200 X", then "Content-Length: 2", a blank line and
// "ok". The length is always sent, so the client can find the end of the body on a connection that
// stays open.
std::string Response(int status, const std::string& headers, const std::string& body = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Encoded without line breaks, since the result is compared with a value that sits on a single
// header line.
std::string B64(const std::string& text) { return Base64Encode(text.data(), text.size(), BASE64_FLAG_NOCRLF); }

std::wstring W(const std::string& text) { return platform::Utf8ToUtf16(text); }

// A client configured like the requester layer does: a proxy on the scripted server.
struct Client {
    CUpdAtlExHttpClient http;
    // Port 0 means no proxy: the client then connects directly to the host in the URL.
    explicit Client(unsigned short proxyPort = 0) {
        if (proxyPort) http.SetProxy(L"127.0.0.1", proxyPort);
        // Without this flag the client consults the zone policy before answering a challenge, and
        // the results would depend on the environment. The last test leaves the flag clear on
        // purpose.
        http.SetAuthConfigured(true);
    }
    // The extra headers are passed on as given, so callers end each line with CRLF.
    bool Get(const std::wstring& url, const std::wstring& headers = L"") {
        RequestOptions options;
        options.timeout = 5000;
        if (!headers.empty()) options.extraHeaders = headers;
        return http.RequestUrl(url, &options);
    }
};

// ---------------------------------------------------------------------------------------------
// Basic

TEST(BasicAuth, ProxyChallengeGetsExactlyOneAnswer) {
    ScriptedServer server([](const SeenRequest& r, size_t) {
        if (r.Header("Proxy-Authorization") == "Basic " + B64("alice:wonder")) return Response(200, "", "ok");
        // On the wire the realm is "Test \"proxy\"" with its inner quotes escaped by backslashes;
        // the realm check below expects them unescaped.
        return Response(407, "Proxy-Authenticate: Basic realm=\"Test \\\"proxy\\\"\"\r\n");
    });
    Client client(server.Port());
    AtlHttpClient::CLoginPasswBasicAuth basic(L"alice", L"wonder");
    basic.SetProxyOnly(true);
    // The same object is passed twice, once as the scheme's handler and once as the source of
    // login and password. The NTLM tests show the two roles apart.
    client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    // The name origin.test need not resolve, because the connection goes to the proxy on loopback.
    ASSERT_TRUE(client.Get(L"http://origin.test/file"));
    EXPECT_EQ(200, client.http.GetStatus());
    auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    // Credentials are not volunteered: the first request goes out bare and only the 407 draws them
    // out.
    EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
    // This is the encoding of "alice:wonder", written out so that the check does not lean on the
    // same encoder the handler uses.
    EXPECT_EQ("Basic YWxpY2U6d29uZGVy", requests[1].Header("Proxy-Authorization"));
    EXPECT_FALSE(requests[1].HasHeader("Authorization"));
    EXPECT_EQ(L"Test \"proxy\"", basic.GetRealm());
    EXPECT_FALSE(basic.IsFailed());
}

TEST(BasicAuth, RefusedAnswerFailsWithoutAThirdRequest) {
    ScriptedServer server(
        [](const SeenRequest&, size_t) { return Response(407, "Proxy-Authenticate: Basic realm=\"p\"\r\n"); });
    Client client(server.Port());
    AtlHttpClient::CLoginPasswBasicAuth basic(L"alice", L"wrong");
    client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    EXPECT_FALSE(client.Get(L"http://origin.test/file"));
    EXPECT_EQ(407, client.http.GetStatus());
    // One bare request and one with the answer. The second 407 marks the object failed instead of
    // starting another round.
    EXPECT_EQ(2u, server.Requests().size());
    EXPECT_TRUE(basic.IsFailed());
    // The failed object is not asked again.
    EXPECT_FALSE(client.Get(L"http://origin.test/again"));
    // Two requests from before plus one: the failed state outlives a single call, so the new 407
    // is left unanswered.
    EXPECT_EQ(3u, server.Requests().size());
}

TEST(BasicAuth, ChallengeForms) {
    const struct {
        const char* challenge;
        bool answered;
    } cases[] = {
        {"Basic", true},
        {"Basic realm=\"x\"", true},
        {"basic REALM = \"x y\"", true},
        {"Basic realm=plain", true},
        {"Basic charset=\"UTF-8\"", true},                // no realm parameter: answered
        {"Basic realm=\"x\", charset=\"UTF-8\"", false},  // quoted realm not last
        {"Basic realm=\"unterminated", false},
        {"Basic realm", false},
        {"Basic realm x", false},
        {"Digest realm=\"x\", nonce=\"n\"", false},  // no object under the scheme
        {"Negotiate", false},
    };
    // Each row gets its own server, client and object, so neither a failed state nor a request
    // count carries over from the row before.
    for (const auto& c : cases) {
        const std::string challenge = c.challenge;
        ScriptedServer server([challenge](const SeenRequest& r, size_t) {
            // Any credentials are accepted here, so the outcome depends only on whether the client
            // chose to answer the challenge.
            if (r.HasHeader("Proxy-Authorization")) return Response(200, "");
            return Response(407, "Proxy-Authenticate: " + challenge + "\r\n");
        });
        Client client(server.Port());
        AtlHttpClient::CLoginPasswBasicAuth basic(L"u", L"p");
        client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
        EXPECT_EQ(c.answered, client.Get(L"http://origin.test/")) << c.challenge;
        // An answered challenge costs two requests, the bare one and the answer; an ignored one
        // ends after the first.
        EXPECT_EQ(c.answered ? 2u : 1u, server.Requests().size()) << c.challenge;
    }
}

TEST(BasicAuth, LongChallengeIsNotAnswered) {
    // The realm of 1020 characters is within the 1023 that ParseRealm accepts, but the whole
    // challenge is 13 + 1020 + 1 = 1034 characters long. The test therefore hits a limit on the
    // challenge, not on the realm.
    const std::string challenge = "Basic realm=\"" + std::string(1020, 'r') + "\"";
    ScriptedServer server([challenge](const SeenRequest& r, size_t) {
        if (r.HasHeader("Proxy-Authorization")) return Response(200, "");
        return Response(407, "Proxy-Authenticate: " + challenge + "\r\n");
    });
    Client client(server.Port());
    AtlHttpClient::CLoginPasswBasicAuth basic(L"u", L"p");
    client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    EXPECT_FALSE(client.Get(L"http://origin.test/"));
    EXPECT_EQ(1u, server.Requests().size());
}

TEST(BasicAuth, ProxyCredentialsNeverAnswerAServer) {
    // The origin asks for credentials; the object holds the proxy's: nothing is sent.
    ScriptedServer server(
        [](const SeenRequest&, size_t) { return Response(401, "WWW-Authenticate: Basic realm=\"origin\"\r\n"); });
    Client client;
    AtlHttpClient::CLoginPasswBasicAuth basic(L"proxyuser", L"proxypass");
    // This setting alone has to hold the credentials back, since the registration below does not
    // narrow the target.
    basic.SetProxyOnly(true);
    client.http.AddAuthObject(L"basic", &basic, &basic);  // even if registered for any target
    EXPECT_FALSE(client.Get(W("http://127.0.0.1:" + std::to_string(server.Port()) + "/")));
    EXPECT_EQ(401, client.http.GetStatus());
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_FALSE(server.Requests()[0].HasHeader("Authorization"));
    // Declining a challenge is not a failed logon, so the object stays usable for the proxy.
    EXPECT_FALSE(basic.IsFailed());
}

TEST(BasicAuth, ServerCredentialsAnswerA401) {
    ScriptedServer server([](const SeenRequest& r, size_t) {
        if (r.Header("Authorization") == "Basic " + B64("bob:builder")) return Response(200, "");
        return Response(401, "WWW-Authenticate: Basic realm=\"origin\"\r\n");
    });
    Client client;
    AtlHttpClient::CLoginPasswBasicAuth basic(L"bob", L"builder");
    client.http.AddAuthObject(L"basic", &basic, &basic);
    EXPECT_TRUE(client.Get(W("http://127.0.0.1:" + std::to_string(server.Port()) + "/")));
    EXPECT_EQ(200, client.http.GetStatus());
    ASSERT_EQ(2u, server.Requests().size());
    // An answer to a 401 belongs in Authorization only; the proxy header must stay absent.
    EXPECT_FALSE(server.Requests()[1].HasHeader("Proxy-Authorization"));
}

TEST(BasicAuth, LoginAndPasswordInAnsiCodePage) {
    // Cyrillic login and password go out as Windows-1251 bytes.
    const std::wstring login = L"\u0438\u0432\u0430\u043d";
    const std::wstring password = L"\u043f\u0430\u0440\u043e\u043b\u044c";
    // One byte per letter: 4 for the login, the colon and 6 for the password make 11 bytes, where
    // UTF-8 would give 21. A hex escape runs on as long as hex digits follow, so the colon is what
    // ends \xed; a letter from a to f or a digit in that place would become part of the escape.
    const std::string expected = "Basic " + B64("\xe8\xe2\xe0\xed:\xef\xe0\xf0\xee\xeb\xfc");
    ScriptedServer server([expected](const SeenRequest& r, size_t) {
        if (r.Header("Proxy-Authorization") == expected) return Response(200, "");
        return Response(407, "Proxy-Authenticate: Basic realm=\"p\"\r\n");
    });
    Client client(server.Port());
    AtlHttpClient::CLoginPasswBasicAuth basic(login, password);
    client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    EXPECT_TRUE(client.Get(L"http://origin.test/"));
}

TEST(BasicAuth, OverlongCredentialsAreNotSent) {
    // A bare "Basic" challenge is one the client normally answers, as ChallengeForms shows, so the
    // single request below is due to the credentials alone.
    ScriptedServer server([](const SeenRequest&, size_t) { return Response(407, "Proxy-Authenticate: Basic\r\n"); });
    Client client(server.Port());
    // Joined by the colon these make 601 characters, too long for the client to send.
    AtlHttpClient::CLoginPasswBasicAuth basic(std::wstring(300, L'u'), std::wstring(300, L'p'));
    client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    EXPECT_FALSE(client.Get(L"http://origin.test/"));
    EXPECT_EQ(1u, server.Requests().size());
}

// A proxy that wants Basic credentials on every request (as squid does) in front of an origin
// whose answers are redirects: the answer's line goes on with every redirect, and the redirect
// limit counts the whole chain, the redirects after the answer included.
TEST(BasicAuth, RedirectsThroughTheProxyKeepTheAnswerAndCountAsOneChain) {
    const std::string credentials = "Basic " + B64("alice:wonder");
    const struct {
        const char* name;
        int redirects;  // before the final 200; -1: endless
        bool ok;
        size_t requests;
    } cases[] = {
        // 407, the answer, one request per redirect.
        {"three hops", 3, true, 5},
        {"twenty hops", 20, true, 22},
        // The 21st redirect is not followed; before, every 407 began a fresh count and a fresh
        // recursion, without end.
        {"endless loop", -1, false, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int redirects = c.redirects;
        ScriptedServer server([credentials, redirects](const SeenRequest& r, size_t) {
            // The proxy check comes before any redirect logic, so a hop that lost its credentials
            // would show up as an extra 407 and an extra request.
            if (r.Header("Proxy-Authorization") != credentials)
                return Response(407, "Proxy-Authenticate: Basic realm=\"p\"\r\n");
            const std::string target = r.Target();
            // Skips the slash and the letter h, so a target ending in "/h12" gives hop 12.
            const int hop = std::atoi(target.substr(target.rfind('/') + 2).c_str());
            // With 3 redirects, h0, h1 and h2 answer 302 and h3 answers 200. A negative count
            // never gets here, so the chain has no end.
            if (redirects >= 0 && hop >= redirects) return Response(200, "", "arrived");
            // Every other hop moves to another origin: still the same proxy connection.
            const std::string host = hop % 2 ? "http://origin.test" : "http://second.test:81";
            // An even hop points to second.test:81 and an odd one to origin.test, so h0 leads to
            // another host and h1 leads back.
            return Response(302, "Location: " + host + "/h" + std::to_string(hop + 1) + "\r\n");
        });
        Client client(server.Port());
        AtlHttpClient::CLoginPasswBasicAuth basic(L"alice", L"wonder");
        client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
        EXPECT_EQ(c.ok, client.Get(L"http://origin.test/h0"));
        // When the limit stops the chain, the status is that of the last redirect received, which
        // was not followed.
        EXPECT_EQ(c.ok ? 200 : 302, client.http.GetStatus());
        const auto requests = server.Requests();
        ASSERT_EQ(c.requests, requests.size());
        EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
        // Starts at 1 because only the opening request is bare; from the answer onwards the line
        // must be present on each hop, whichever origin it names.
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(credentials, requests[i].Header("Proxy-Authorization")) << i;
        }
        EXPECT_FALSE(basic.IsFailed());
    }
}

// A proxy that refuses the kept line on a later hop gets one fresh answer, not two lines.
TEST(BasicAuth, AKeptLineRefusedLaterIsReplacedByTheNextAnswer) {
    // The script by index: 0 challenges the bare request, 1 redirects the answered one, 2 refuses
    // the line carried over to the new target, and 3 accepts the fresh answer.
    ScriptedServer server([](const SeenRequest&, size_t index) {
        if (index == 0 || index == 2) return Response(407, "Proxy-Authenticate: Basic realm=\"p\"\r\n");
        if (index == 1) return Response(302, "Location: http://origin.test/next\r\n");
        return Response(200, "", "ok");
    });
    Client client(server.Port());
    AtlHttpClient::CLoginPasswBasicAuth basic(L"alice", L"wonder");
    client.http.AddAuthObject(L"basic", &basic, &basic, AuthTarget::Proxy);
    EXPECT_TRUE(client.Get(L"http://origin.test/first"));
    const auto requests = server.Requests();
    ASSERT_EQ(4u, requests.size());
    // Compares just the last path segment, so the check works for a full URL as well as a plain
    // path.
    EXPECT_EQ("/next", requests[3].Target().substr(requests[3].Target().rfind('/')));
    const std::string text = requests[3].text;
    // The first and last occurrence being at the same position rules out a second line, which
    // would appear if the new answer were added to the kept one.
    EXPECT_EQ(text.find("Proxy-Authorization:"), text.rfind("Proxy-Authorization:"));
}

TEST(BasicAuth, ParseRealm) {
    // The rows fix the finer rules: backslash escapes are undone in a quoted realm, %20 is decoded
    // in an unquoted one, and "realmx" does not count as a realm. A missing or empty realm
    // succeeds with an empty result, while text after the closing quote, even one space, is an
    // error.
    const struct {
        const wchar_t* challenge;
        bool ok;
        // Compared only when ok is true; the content after a failed parse is not checked.
        const wchar_t* realm;
    } cases[] = {
        {L"Basic realm=\"abc\"", true, L"abc"},
        {L"Basic realm=\"a\\\\b\\\"c\"", true, L"a\\b\"c"},
        {L"Basic realm=a%20b", true, L"a b"},
        {L"Basic   realm  =  \"sp\"", true, L"sp"},
        {L"Basic", true, L""},
        {L"Basic realmx=\"q\"", true, L""},
        {L"Basic realm=\"abc\" ", false, L""},
        {L"Basic realm=", true, L""},
        {L"Basic realm\"x\"", false, L""},
    };
    for (const auto& c : cases) {
        // Starts with old text so that the rows expecting an empty realm prove the parser
        // overwrites the string.
        std::wstring realm = L"old";
        EXPECT_EQ(c.ok, CBasicAuthObject::ParseRealm(c.challenge, &realm)) << platform::Utf16ToUtf8(c.challenge);
        if (c.ok) {
            EXPECT_EQ(std::wstring(c.realm), realm) << platform::Utf16ToUtf8(c.challenge);
        }
    }
    std::wstring realm;
    // The boundary for the realm itself: 1024 characters are refused and 1023 accepted.
    EXPECT_FALSE(CBasicAuthObject::ParseRealm(L"Basic realm=\"" + std::wstring(1024, L'a') + L"\"", &realm));
    EXPECT_TRUE(CBasicAuthObject::ParseRealm(L"Basic realm=\"" + std::wstring(1023, L'a') + L"\"", &realm));
}

TEST(BasicAuth, CredentialsSourceBuffers) {
    AtlHttpClient::CLoginPasswBasicAuth basic(L"login", L"pw");
    wchar_t buffer[8];
    // "login" needs 5 characters and a terminator. A size of 3 fails, and the call reports the
    // required 6 through the same variable.
    DWORD size = 3;
    EXPECT_TRUE(FAILED(basic.GetLogin(buffer, &size)));
    EXPECT_EQ(6u, size);
    // Exactly the reported size must be enough, terminator included.
    size = 6;
    ASSERT_EQ(S_OK, basic.GetLogin(buffer, &size));
    EXPECT_EQ(std::wstring(L"login"), buffer);
    size = 8;
    ASSERT_EQ(S_OK, basic.GetPassword(buffer, &size));
    EXPECT_EQ(std::wstring(L"pw"), buffer);
    // A marker that shows whether GetDomain touches the buffer. This source has no domain and
    // reports success without writing, so a caller must not read the buffer as a string it was
    // given.
    buffer[0] = L'z';
    size = 8;
    EXPECT_EQ(S_OK, basic.GetDomain(buffer, &size));
    EXPECT_EQ(L'z', buffer[0]);  // nothing written
    EXPECT_TRUE(FAILED(basic.GetLogin(buffer, nullptr)));
}

// ---------------------------------------------------------------------------------------------
// NTLM against a scripted server that checks the handshake.

using orvo_ntlm_peer::NtlmServerState;

// The state decides which role the peer plays, and with it which header is read:
// Proxy-Authorization for a proxy, Authorization for an origin server. The same state collects
// what the tests check later, such as proofOk and authUser.
std::string NtlmHandler(NtlmServerState* st, const SeenRequest& r) {
    return orvo_ntlm_peer::NtlmAnswer(st, r.Header(st->proxy ? "Proxy-Authorization" : "Authorization"));
}

// Sets up matching halves of a logon: the environment supplies the current user's credentials to
// the client, and state_ holds what the peer expects. Tests that use other credentials overwrite
// state_ before creating the server.
class NtlmAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ORVO_LOGON_USER", "alice", 1);
        setenv("ORVO_LOGON_DOMAIN", "CORP", 1);
        setenv("ORVO_LOGON_PASSWORD", "wonderland", 1);
        state_.user = L"alice";
        state_.domain = L"CORP";
        state_.password = L"wonderland";
    }
    // The variables would otherwise stay set for whichever tests run next in this process.
    void TearDown() override {
        unsetenv("ORVO_LOGON_USER");
        unsetenv("ORVO_LOGON_DOMAIN");
        unsetenv("ORVO_LOGON_PASSWORD");
    }
    // Handlers reach this through the captured fixture pointer. The server is a local of the test
    // body and is gone before the fixture is destroyed.
    NtlmServerState state_;
};

TEST_F(NtlmAuthTest, ProxyHandshakeOnOneConnection) {
    ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
    Client client(server.Port());
    CNTLMAuthObject ntlm;
    ntlm.SetProxyOnly(true);
    // With no credentials source, the logon falls back on the current user from the environment,
    // which SetUp made alice in CORP.
    client.http.AddAuthObject(L"NTLM", &ntlm, nullptr, AuthTarget::Proxy);
    // The caller's "Connection: close" conflicts with NTLM, which needs its messages on one
    // connection, so the client has to hold it back for a single step.
    ASSERT_TRUE(client.Get(L"http://origin.test/file", L"Connection: close\r\n"));
    EXPECT_EQ(200, client.http.GetStatus());
    EXPECT_TRUE(state_.proofOk);
    EXPECT_EQ("alice", state_.authUser);
    auto requests = server.Requests();
    // The bare request, the negotiate message and the authenticate message.
    ASSERT_EQ(3u, requests.size());
    // Negotiate and authenticate travel on one connection; only the first carries
    // Proxy-Connection: Keep-Alive, and it leaves "Connection: close" out.
    EXPECT_EQ(requests[1].connection, requests[2].connection);
    EXPECT_EQ("Keep-Alive", requests[1].Header("Proxy-Connection"));
    EXPECT_FALSE(requests[2].HasHeader("Proxy-Connection"));
    EXPECT_FALSE(requests[1].HasHeader("Connection"));
    EXPECT_EQ("close", requests[2].Header("Connection"));
    EXPECT_EQ("close", requests[0].Header("Connection"));
    EXPECT_FALSE(requests[1].HasHeader("Authorization"));
    // Once the handshake is complete the object must stop asking for a persistent connection.
    EXPECT_FALSE(ntlm.NeedsKeepAlive());
    EXPECT_FALSE(ntlm.IsFailed());
}

TEST_F(NtlmAuthTest, ServerHandshakeWithExplicitCredentials) {
    state_.proxy = false;
    // Deliberately not alice, whom the environment still offers: success proves that the explicit
    // source was used and not the current user.
    state_.user = L"bob";
    state_.domain = L"";
    state_.password = L"builder";
    ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
    Client client;
    CNTLMAuthObject ntlm;
    AtlHttpClient::CLoginPasswBasicAuth info(L"bob", L"builder");  // any credentials source
    // Here info only supplies the login and password; it is not registered to answer Basic
    // challenges itself.
    client.http.AddAuthObject(L"NTLM", &ntlm, &info);
    ASSERT_TRUE(client.Get(W("http://127.0.0.1:" + std::to_string(server.Port()) + "/x")));
    EXPECT_EQ(200, client.http.GetStatus());
    EXPECT_TRUE(state_.proofOk);
    EXPECT_EQ("bob", state_.authUser);
    auto requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(requests[1].connection, requests[2].connection);
    // Position 0 means that the value starts with the scheme name.
    EXPECT_EQ(0u, requests[1].Header("Authorization").find("NTLM "));
    EXPECT_FALSE(requests[1].HasHeader("Proxy-Connection"));  // no proxy
}

TEST_F(NtlmAuthTest, EmptyPasswordFromTheSourceIsAccepted) {
    state_.proxy = false;
    state_.user = L"guest";
    state_.domain = L"";
    state_.password = L"";
    ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
    Client client;
    CNTLMAuthObject ntlm;
    // An empty password from a source is a real password. Treating it as missing would fall back
    // to the environment's user and fail the peer's check.
    AtlHttpClient::CLoginPasswBasicAuth info(L"guest", L"");
    client.http.AddAuthObject(L"NTLM", &ntlm, &info);
    ASSERT_TRUE(client.Get(W("http://127.0.0.1:" + std::to_string(server.Port()) + "/x")));
    EXPECT_TRUE(state_.proofOk);
}

TEST_F(NtlmAuthTest, RefusedAuthenticateMarksTheObjectFailed) {
    // The peer turns down the authenticate message even though the credentials match.
    state_.accept = false;
    ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
    Client client(server.Port());
    CNTLMAuthObject ntlm;
    client.http.AddAuthObject(L"NTLM", &ntlm, nullptr, AuthTarget::Proxy);
    EXPECT_FALSE(client.Get(L"http://origin.test/"));
    EXPECT_EQ(407, client.http.GetStatus());
    EXPECT_TRUE(ntlm.IsFailed());
    // Refusal ends the exchange after the third message; the client does not begin a second
    // handshake.
    EXPECT_EQ(3u, server.Requests().size());
}

TEST_F(NtlmAuthTest, WithoutLogonCredentialsNothingIsSent) {
    // Only the user name is removed; domain and password stay set, so a missing user alone is
    // enough to keep the client from starting.
    unsetenv("ORVO_LOGON_USER");
    ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
    Client client(server.Port());
    CNTLMAuthObject ntlm;
    client.http.AddAuthObject(L"NTLM", &ntlm, nullptr, AuthTarget::Proxy);
    EXPECT_FALSE(client.Get(L"http://origin.test/"));
    EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(NtlmAuthTest, ProxyOnlyObjectIgnoresServerChallenges) {
    state_.proxy = false;
    ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
    Client client;
    CNTLMAuthObject ntlm;
    ntlm.SetProxyOnly(true);
    // No target is given and usable logon credentials are in the environment, so the proxy-only
    // setting is what keeps the 401 unanswered.
    client.http.AddAuthObject(L"NTLM", &ntlm);
    EXPECT_FALSE(client.Get(W("http://127.0.0.1:" + std::to_string(server.Port()) + "/")));
    EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(NtlmAuthTest, MalformedChallengesFailTheHandshake) {
    const struct {
        const char* what;
        std::string prefix;
    } cases[] = {
        {"Negotiate joined before NTLM", "Negotiate, NTLM "},
        {"overlong challenge", "NTLM " + std::string(520, 'A') + " "},
        {"garbage token", "NTLM AAAA"},
    };
    for (const auto& c : cases) {
        // Overwritten for each row before its server starts; the rest of state_ carries over
        // between rows.
        state_.challengePrefix = c.prefix;
        ScriptedServer server([this](const SeenRequest& r, size_t) { return NtlmHandler(&state_, r); });
        Client client(server.Port());
        CNTLMAuthObject ntlm;
        client.http.AddAuthObject(L"NTLM", &ntlm, nullptr, AuthTarget::Proxy);
        EXPECT_FALSE(client.Get(L"http://origin.test/")) << c.what;
        // The bare request and the negotiate message; the bad challenge stops the client before it
        // sends an authenticate message.
        EXPECT_EQ(2u, server.Requests().size()) << c.what;
        // A broken handshake must drop the keep-alive demand just as a finished one does.
        EXPECT_FALSE(ntlm.NeedsKeepAlive()) << c.what;
    }
}

TEST(ZonePolicy, SilentLogonOnlyWhenTheSettingAllowsIt) {
    // An unset variable counts as a refusal, and so does a value other than the permitting one,
    // tried further down. The answer follows each change within one process, so the setting is
    // read anew on every call.
    unsetenv("ORVO_URL_CREDENTIALS_POLICY");
    EXPECT_FALSE(ZonePolicyAllowsSilentLogon(L"http://proxy.test/"));
    setenv("ORVO_URL_CREDENTIALS_POLICY", "silent_logon_ok", 1);
    EXPECT_TRUE(ZonePolicyAllowsSilentLogon(L"http://proxy.test/"));
    setenv("ORVO_URL_CREDENTIALS_POLICY", "anonymous_only", 1);
    EXPECT_FALSE(ZonePolicyAllowsSilentLogon(L"http://proxy.test/"));
    unsetenv("ORVO_URL_CREDENTIALS_POLICY");
}

TEST(ZonePolicy, ClientsWithoutConfiguredAuthenticationAskItFirst) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        if (allowed) {
            setenv("ORVO_URL_CREDENTIALS_POLICY", "silent_logon_ok", 1);
        } else {
            unsetenv("ORVO_URL_CREDENTIALS_POLICY");
        }
        ScriptedServer server([](const SeenRequest& r, size_t) {
            if (r.HasHeader("Authorization")) return Response(200, "");
            return Response(401, "WWW-Authenticate: Basic realm=\"origin\"\r\n");
        });
        // Built directly instead of through the Client helper, whose constructor would set the
        // flag.
        CUpdAtlExHttpClient http;  // the authentication-configured flag stays clear
        AtlHttpClient::CLoginPasswBasicAuth basic(L"u", L"p");
        http.AddAuthObject(L"basic", &basic, &basic);
        RequestOptions options;
        options.timeout = 5000;
        EXPECT_EQ(allowed, http.RequestUrl(W("http://127.0.0.1:" + std::to_string(server.Port()) + "/"), &options));
        // With permission the 401 is answered and the second request succeeds; without it the
        // client stops at the 401, although the credentials are registered.
        EXPECT_EQ(allowed ? 2u : 1u, server.Requests().size());
    }
    // The last pass leaves the permitting value set, so it is cleared for later tests.
    unsetenv("ORVO_URL_CREDENTIALS_POLICY");
}

}  // namespace
