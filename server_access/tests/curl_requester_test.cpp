/*
 * Checks how a requester turns its URL, proxy, time-out and stop predicate into libcurl options,
 * and how finished transfers become typed exceptions. Most option tests hand ApplyOptions a
 * recorder in place of a libcurl handle and read back what was set. Transfer tests run real
 * requests against scripted local servers, then compare the exception, the body and the requests
 * the server saw. Waker tests add a thread that fires while a transfer waits, with results shared
 * under a mutex or in atomics. Environment variables and the NTLM override are process-wide, so
 * tests that touch them must not run side by side in one process.
 */
#include "server_access/protocol/curl_requester.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/strings.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/tests/ntlm_peer.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_handles.h"

using namespace UpdateServerLib;
using namespace UpdateServerLib::Curl;

namespace {

// Expected texts pass through the same WideToAnsi conversion as the code's own strings, so the
// comparisons do not depend on how narrow literals in this source are encoded.
std::string Ansi(const wchar_t* text) { return WideToAnsi(text); }

// Records the options of a requester in their order.
struct RecordedOption {
    CURLoption option;
    std::string text;
    // Stays 0 for strings, pointers and callbacks too, so a 0 here means something only for an
    // option that is known to be a long.
    long number = 0;
    bool isText = false;
};

// Keeps one entry per option set, in call order, so a test can check both presence and sequence.
// Callbacks and pointers leave a bare entry without their value: tests can tell that they were
// set, not to what.
class OptionRecorder : public OptionSink {
public:
    void SetString(CURLoption option, const std::string& value) override {
        options.push_back({option, value, 0, true});
    }
    void SetLong(CURLoption option, long value) override { options.push_back({option, "", value, false}); }
    // The pointer itself is dropped on purpose of lifetime: Record passes holders that are gone by
    // the time the recorder is read.
    void SetPointer(CURLoption option, void*) override { options.push_back({option, "", 0, false}); }
    void SetWriteFunction(curl_write_callback) override { options.push_back({CURLOPT_WRITEFUNCTION, "", 0, false}); }
    void SetProgressFunction(curl_xferinfo_callback) override {
        options.push_back({CURLOPT_XFERINFOFUNCTION, "", 0, false});
    }
    void SetHeaderFunction(curl_write_callback) override { options.push_back({CURLOPT_HEADERFUNCTION, "", 0, false}); }
    // One call yields two entries, open before close. The expected order in
    // WakeableStopAddsTheSocketCallbacksLast counts on this.
    void SetSocketFunctions(curl_opensocket_callback, curl_closesocket_callback) override {
        options.push_back({CURLOPT_OPENSOCKETFUNCTION, "", 0, false});
        options.push_back({CURLOPT_CLOSESOCKETFUNCTION, "", 0, false});
    }

    // Returns the first entry for the option, or nullptr if it was not set, which differs from
    // being set to an empty string. The pointer leads into the options vector, so it is valid only
    // while the recorder lives and nothing more is recorded.
    const RecordedOption* Find(CURLoption option) const {
        for (const auto& o : options) {
            if (o.option == option) return &o;
        }
        return nullptr;
    }
    // Repeated options are kept as repeats, so comparing with an expected list also catches an
    // option that is set twice.
    std::vector<CURLoption> Order() const {
        std::vector<CURLoption> order;
        for (const auto& o : options) order.push_back(o.option);
        return order;
    }

    std::vector<RecordedOption> options;
};

// Runs ApplyOptions without a socket tracker and without any network traffic. The two holders die
// on return, which is harmless only because the recorder keeps no pointer to them.
OptionRecorder Record(const HttpRequester& requester) {
    OptionRecorder recorder;
    CallbackHolder write, progress;
    requester.ApplyOptions(recorder, write, progress);
    return recorder;
}

// Stop predicate for requests that should end by their own outcome. A test that passes it cannot
// get an interruption from the predicate.
bool Never() { return false; }

// An NTLM proxy record that also holds a Basic login and password (which NTLM must not use).
ProxyParams NtlmProxy(const std::wstring& host, uint32_t port) {
    ProxyParams proxy;
    proxy.host = host;
    proxy.port = port;
    proxy.login = L"user";
    proxy.password = L"secret";
    proxy.authenticate = true;
    // Clearing this flag afterwards turns the same record into a Basic one, as the test of the
    // never-accepting proxy does.
    proxy.ntlm = true;
    return proxy;
}

// Accepts, reads the request and answers nothing until the client leaves.
orvo_test::ScriptedServer::Handler Silent() {
    // The wait of 10 s is far longer than the time-outs and stops used with this handler (200 to
    // 400 ms), so the client's own limit ends the request first. It also lets the handler finish
    // if the client does not leave.
    return [](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        c.ReadRequest(request, 5000);
        c.WaitPeerClose(10000);
    };
}

}  // namespace

TEST(CurlStatusMapping, MapsEveryStatusOfTheTable) {
    // Being a 2xx status is not enough to pass: 204 is among the failures at the end of this test.
    EXPECT_NO_THROW(ThrowOnHttpCode(200));
    EXPECT_NO_THROW(ThrowOnHttpCode(206));
    // Three different statuses become one error that reports 407. A caller therefore cannot tell
    // from GetStatus whether a 401 or a 305 was received.
    for (long status : {401L, 305L, 407L}) {
        try {
            ThrowOnHttpCode(status);
            ADD_FAILURE() << status;
        } catch (const Error::Authentication& e) {
            EXPECT_EQ(407, e.GetStatus()) << status;
            EXPECT_EQ(Ansi(L"ошибка авторизации"), e.what());
        }
    }
    try {
        ThrowOnHttpCode(404);
        ADD_FAILURE();
    } catch (const Error::NotFound& e) {
        EXPECT_EQ(404, e.GetStatus());
        EXPECT_EQ(Ansi(L"страница не найдена (404)"), e.what());
    }
    try {
        ThrowOnHttpCode(503);
        ADD_FAILURE();
    } catch (const Error::HttpFailed& e) {
        // Caught through the base class and then cast, which shows both that an HttpFailed handler
        // receives it and that the more specific type is kept.
        EXPECT_NE(nullptr, dynamic_cast<const Error::Unavailiable*>(&e));
        EXPECT_EQ(503, e.GetStatus());
        EXPECT_EQ(Ansi(L"сервис временно недоступен"), e.what());
    }
    // Statuses without a type of their own keep their number and get a generic text. 302 belongs
    // here because redirects are not followed, and 0 is what libcurl reports when no status was
    // received.
    for (long status : {302L, 500L, 204L, 0L, 599L}) {
        try {
            ThrowOnHttpCode(status);
            ADD_FAILURE() << status;
        } catch (const Error::HttpFailed& e) {
            EXPECT_EQ(nullptr, dynamic_cast<const Error::Authentication*>(&e));
            EXPECT_EQ(status, e.GetStatus());
            EXPECT_STREQ("request failed", e.what());
        }
    }
}

TEST(CurlErrors, TextsAndBases) {
    EXPECT_EQ(Ansi(L"ошибка связи"), Error::Connection().what());
    EXPECT_EQ(Ansi(L"соединение прервано"), Error::Interruption().what());
    EXPECT_EQ(Ansi(L"истек таймаут"), Error::Timedout().what());
    // Checked at compile time. Handlers elsewhere in these tests rely on this hierarchy: a 404
    // thrown as NotFound, for example, is caught as HttpFailed in StatusesOfRealAnswers.
    static_assert(std::is_base_of<unicore::exception, Error::Connection>::value, "");
    static_assert(std::is_base_of<unicore::exception, Error::HttpFailed>::value, "");
    static_assert(std::is_base_of<Error::HttpFailed, Error::NotFound>::value, "");
    static_assert(std::is_base_of<Error::HttpFailed, Error::Unavailiable>::value, "");
    static_assert(std::is_base_of<Error::HttpFailed, Error::Authentication>::value, "");
}

TEST(CurlOptions, WithoutProxyOnlyDisablesProxiesWhateverTheOtherFieldsHold) {
    HttpRequester requester(&Never, L"http://127.0.0.1:1/ping");
    // The empty host alone means "no proxy". The port, the credentials and both flags are filled
    // in to show that they are then ignored.
    requester.SetProxy(NtlmProxy(L"", 3128));
    const OptionRecorder r = Record(requester);
    // The option must be present and empty. libcurl reads an empty proxy string as "use none",
    // while leaving the option out would let it take a proxy from the environment.
    ASSERT_NE(nullptr, r.Find(CURLOPT_PROXY));
    EXPECT_EQ("", r.Find(CURLOPT_PROXY)->text);
    // The time-out is in the list because SetTimeout was not called: without a limit the option is
    // left out rather than sent as 0.
    for (CURLoption o : {CURLOPT_PROXYPORT, CURLOPT_PROXYAUTH, CURLOPT_PROXYUSERPWD, CURLOPT_PROXYUSERNAME,
                         CURLOPT_PROXYPASSWORD, CURLOPT_NOPROXY, CURLOPT_TIMEOUT_MS}) {
        EXPECT_EQ(nullptr, r.Find(o)) << o;
    }
    EXPECT_EQ("http://127.0.0.1:1/ping", r.Find(CURLOPT_URL)->text);
    // The whole sequence is compared, so adding, dropping or moving an option in ApplyOptions
    // needs a change here and in the longer list of the WakeableStop test.
    const std::vector<CURLoption> expected = {
        CURLOPT_URL,          CURLOPT_PROXY,      CURLOPT_WRITEFUNCTION,  CURLOPT_WRITEDATA, CURLOPT_XFERINFOFUNCTION,
        CURLOPT_XFERINFODATA, CURLOPT_NOPROGRESS, CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA};
    EXPECT_EQ(expected, r.Order());
    // libcurl calls the transfer-info callback only while this option is 0. Set to 1, it would
    // silence progress reports and the stop check made in that callback.
    EXPECT_EQ(0, r.Find(CURLOPT_NOPROGRESS)->number);
}

// "The current logon" through libcurl: the platform's logon settings when they exist; without
// them an empty user (":"), and never the Basic login or password. (An empty user and domain
// is what an NTLMv2 proxy always refuses.)
TEST(CurlOptions, NtlmSendsTheLogonSettingsOrAnEmptyUser) {
    // The last row has a domain and a password that are set but empty, which is different from the
    // first row, where the variables do not exist.
    const struct {
        const char* domain;
        const char* user;  // nullptr: no logon settings
        const char* password;
        const char* expected_user;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr},
        {"CORP", "alice", "wonderland", "CORP\\alice"},
        {"", "bob", "", "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_user ? c.expected_user : "no logon settings");
        // A null value removes the variable instead of skipping it, since the environment outlives
        // each round and a setting left from an earlier row or test would change the result.
        for (const auto& setting :
             {std::make_pair("ORVO_LOGON_DOMAIN", c.domain), std::make_pair("ORVO_LOGON_USER", c.user),
              std::make_pair("ORVO_LOGON_PASSWORD", c.password)}) {
            if (setting.second) {
                setenv(setting.first, setting.second, 1);
            } else {
                unsetenv(setting.first);
            }
        }
        HttpRequester requester(&Never, L"http://127.0.0.1:1/ping");
        requester.SetProxy(NtlmProxy(L"proxy.local", 8080));
        requester.SetTimeout(3000);
        const OptionRecorder r = Record(requester);
        EXPECT_EQ("proxy.local", r.Find(CURLOPT_PROXY)->text);
        EXPECT_EQ(8080, r.Find(CURLOPT_PROXYPORT)->number);
        EXPECT_EQ(8, r.Find(CURLOPT_PROXYAUTH)->number);
        EXPECT_EQ(3000, r.Find(CURLOPT_TIMEOUT_MS)->number);
        // An empty list makes libcurl use the proxy for every host, whatever no_proxy says in the
        // environment. ProxyEnvironmentVariablesAreIgnored checks the effect with a real transfer.
        ASSERT_NE(nullptr, r.Find(CURLOPT_NOPROXY));
        EXPECT_EQ("", r.Find(CURLOPT_NOPROXY)->text);
        // Without logon settings the single combined option carries ":", which libcurl splits into
        // an empty name and an empty password. The separate options must be absent, so the
        // record's "user" and "secret" cannot slip in.
        if (!c.expected_user) {
            ASSERT_NE(nullptr, r.Find(CURLOPT_PROXYUSERPWD));
            EXPECT_EQ(":", r.Find(CURLOPT_PROXYUSERPWD)->text);
            EXPECT_EQ(nullptr, r.Find(CURLOPT_PROXYUSERNAME));
            EXPECT_EQ(nullptr, r.Find(CURLOPT_PROXYPASSWORD));
            continue;
        }
        // With logon settings, name and password go as separate options, so a colon inside either
        // is not taken for the separator that the combined option uses.
        EXPECT_EQ(nullptr, r.Find(CURLOPT_PROXYUSERPWD));
        ASSERT_NE(nullptr, r.Find(CURLOPT_PROXYUSERNAME));
        // The domain is joined with a backslash only when it is not empty: CORP and alice give
        // CORP\alice, while an empty domain and bob give plain bob.
        EXPECT_EQ(c.expected_user, r.Find(CURLOPT_PROXYUSERNAME)->text);
        ASSERT_NE(nullptr, r.Find(CURLOPT_PROXYPASSWORD));
        // In bob's row this is an empty string that is set, not a missing option; the check above
        // would fail if it were left out.
        EXPECT_EQ(c.password, r.Find(CURLOPT_PROXYPASSWORD)->text);
    }
    // The variables would otherwise stay for the rest of the process and be seen by later NTLM
    // requests.
    unsetenv("ORVO_LOGON_DOMAIN");
    unsetenv("ORVO_LOGON_USER");
    unsetenv("ORVO_LOGON_PASSWORD");
}

TEST(CurlOptions, BasicSendsLoginAndPasswordInTheAnsiCodePage) {
    HttpRequester requester(&Never, L"http://127.0.0.1:1/infolist");
    ProxyParams proxy;
    proxy.host = L"127.0.0.1";
    proxy.login = L"пользователь";
    proxy.password = L"пароль";
    // The ntlm flag is left alone here, and with authentication on this selects Basic, where the
    // record's own login and password are used instead of the logon settings.
    proxy.authenticate = true;
    requester.SetProxy(proxy);
    const OptionRecorder r = Record(requester);
    EXPECT_EQ(nullptr, r.Find(CURLOPT_PROXYPORT));  // port 0: libcurl's default
    EXPECT_EQ(1, r.Find(CURLOPT_PROXYAUTH)->number);
    // Cyrillic text makes the conversion visible: with plain ASCII letters, a wrong code page
    // would give the same bytes and the test could not notice.
    EXPECT_EQ(Ansi(L"пользователь"), r.Find(CURLOPT_PROXYUSERNAME)->text);
    EXPECT_EQ(Ansi(L"пароль"), r.Find(CURLOPT_PROXYPASSWORD)->text);
    EXPECT_EQ(nullptr, r.Find(CURLOPT_PROXYUSERPWD));
}

TEST(CurlOptions, ProxyWithoutAuthenticationSetsNoCredentials) {
    HttpRequester requester(&Never, L"http://127.0.0.1:1/");
    ProxyParams proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = 3128;
    // A login alone does not switch authentication on; the authenticate flag decides. The options
    // below must therefore be missing although a login is present.
    proxy.login = L"user";
    requester.SetProxy(proxy);
    const OptionRecorder r = Record(requester);
    EXPECT_EQ(3128, r.Find(CURLOPT_PROXYPORT)->number);
    for (CURLoption o : {CURLOPT_PROXYAUTH, CURLOPT_PROXYUSERPWD, CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD}) {
        EXPECT_EQ(nullptr, r.Find(o)) << o;
    }
}

TEST(CurlCallbacks, WriteCallbackStopsAndPassesBlocksToTheSink) {
    bool stop = false;
    std::string got;
    CallbackHolder holder;
    holder.stop = [&] { return stop; };
    holder.write = [&](const char* data, size_t size) {
        got.append(data, size);
        return size;
    };
    char block[] = "abcdef";
    // The block's length is the product of the two counts, here 2 * 3 = 6. libcurl goes on only if
    // the callback returns exactly that number.
    EXPECT_EQ(6u, WriteCallback(block, 2, 3, &holder));
    EXPECT_EQ("abcdef", got);
    EXPECT_FALSE(holder.stopped);
    stop = true;
    // The stop is looked at before the sink is called, and returning 0 for 6 bytes makes libcurl
    // abort. The stopped flag records why, because a failing sink also shows up as a short count.
    EXPECT_EQ(0u, WriteCallback(block, 1, 6, &holder));
    EXPECT_TRUE(holder.stopped);
    EXPECT_EQ("abcdef", got);  // nothing more given to the sink
    CallbackHolder empty;
    empty.stop = [] { return true; };
    // For an empty block 1 * 0 = 0, so the usual 0 would match the length and let the transfer go
    // on. A stop must return something else here. No sink is set on this holder, so the stop has
    // to be handled before the sink is needed.
    EXPECT_NE(0u, WriteCallback(block, 1, 0, &empty));  // a count different from the block's
}

TEST(CurlCallbacks, ProgressCallbackForwardsOrAborts) {
    bool stop = false;
    std::vector<double> seen;
    CallbackHolder holder;
    holder.stop = [&] { return stop; };
    holder.progress = [&](double a, double b, double c, double d) { seen = {a, b, c, d}; };
    // Returning 0 tells libcurl to continue. The four distinct numbers let the next check catch
    // swapped arguments.
    EXPECT_EQ(0, Curl::ProgressCallback(&holder, 10, 5, 2, 1));
    EXPECT_EQ((std::vector<double>{10, 5, 2, 1}), seen);
    stop = true;
    // Cleared so that the last check can show that the progress function was not called again once
    // the stop was set.
    seen.clear();
    // A non-zero result makes libcurl abort the transfer.
    EXPECT_EQ(1, Curl::ProgressCallback(&holder, 10, 6, 2, 1));
    EXPECT_TRUE(holder.stopped);
    EXPECT_TRUE(seen.empty());
}

TEST(CurlCallbacks, StopSignalByEventAndSinks) {
    orvo_test::Handle event = orvo_test::NewManualEvent();
    StopSignalByEvent stop(event.Get());
    EXPECT_FALSE(stop());
    SetEvent(event.Get());
    EXPECT_TRUE(stop());
    // A null handle means "no stop event" and answers false, so callers without an event can use
    // the same predicate.
    EXPECT_FALSE(StopSignalByEvent(nullptr)());

    std::ostringstream out;
    SaveDataToStream save(out);
    // The zero in the middle shows that the length decides, not a terminator. The expected string
    // needs its explicit length for the same reason: built from the literal alone it would end
    // after "a".
    EXPECT_EQ(3u, save.Save("a\0b", 3));
    EXPECT_EQ(std::string("a\0b", 3), out.str());
    // Claims the full length although nothing is kept; any smaller count would make libcurl abort
    // the transfer.
    EXPECT_EQ(5u, DiscardData("hello", 5));
}

TEST(CurlContext, OneSharedContext) {
    // The first holder is still alive when the second is asked for, so the test covers sharing
    // while in use and says nothing about a call made after the last holder is gone.
    auto a = GetContextHolder();
    auto b = GetContextHolder();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(nullptr, a.get());
}

TEST(CurlContext, NtlmIsDetectedAtRunTime) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The feature bit comes from the libcurl that is loaded, not from the headers of the build.
    // The comparison needs the testing override to be off, which is why the test that sets it also
    // resets it.
    EXPECT_EQ((info->features & CURL_VERSION_NTLM) != 0, SupportsNtlm());
}

TEST(CurlTransfer, StatusesOfRealAnswers) {
    struct Case {
        int status;
        std::string extra;
        int expected;  // 0 success, else the HttpFailed status
    };
    const std::vector<Case> cases = {{200, "", 0},
                                     {206, "Content-Range: bytes 0-1/10\r\n", 0},
                                     {302, "Location: /elsewhere\r\n", 302},
                                     {500, "", 500},
                                     {503, "", 503},
                                     {404, "", 404},
                                     {407, "Proxy-Authenticate: Basic realm=\"x\"\r\n", 407},
                                     {401, "WWW-Authenticate: Basic realm=\"x\"\r\n", 407}};
    for (const Case& c : cases) {
        // Each case gets its own server, so the request count below belongs to that case alone.
        orvo_test::ScriptedServer server(
            orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(c.status, "ab", c.extra)}));
        std::ostringstream body;
        try {
            RequestUrl(server.Url("/ping"), ProxyParams(), SaveDataToStream(body), ProgressFunction(), &Never, 0);
            // Reached only when nothing was thrown, so it fails for a case that expected an error.
            // The handler below does the reverse: a success case that throws compares 0 with the
            // status.
            EXPECT_EQ(0, c.expected) << c.status;
            EXPECT_EQ("ab", body.str());
        } catch (const Error::HttpFailed& e) {
            EXPECT_EQ(c.expected, e.GetStatus()) << c.status;
        }
        const auto requests = server.Requests();
        ASSERT_EQ(1u, requests.size()) << c.status;  // redirects are not followed
        EXPECT_EQ("GET", requests[0].method);
        EXPECT_EQ("/ping", requests[0].target);
    }
}

TEST(CurlTransfer, RefusedConnectionIsAConnectionError) {
    // Nothing is expected to listen on this port, so the connection attempt is refused rather than
    // left waiting.
    const int port = orvo_test::peer::FreePort();
    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/ping";
    EXPECT_THROW(ProbeUrl(url, ProxyParams(), &Never, 0), Error::Connection);
}

TEST(CurlTransfer, SilentServerTimesOut) {
    orvo_test::ScriptedServer server(Silent());
    // The limit is 400 ms and the server stays silent for up to 10 s, so the request's own limit
    // must end it.
    EXPECT_THROW(ProbeUrl(server.Url("/ping"), ProxyParams(), &Never, 400), Error::Timedout);
}

TEST(CurlTransfer, StopEventEndsAWaitingRequestWithInterruption) {
    orvo_test::ScriptedServer server(Silent());
    orvo_test::Handle event = orvo_test::NewManualEvent();
    // Signals while the request is already waiting for an answer. No time-out is given, so the
    // event is what should end the wait before the server gives up.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(event.Get());
    });
    EXPECT_THROW(ProbeUrl(server.Url("/ping"), ProxyParams(), StopSignalByEvent(event.Get()), 0), Error::Interruption);
    // The thread uses the event by reference and must be finished before the event is destroyed;
    // destroying a thread object that was not joined would also end the process.
    setter.join();
}

TEST(CurlTransfer, StopWinsOverEveryOtherOutcome) {
    // Even against a server that answers 200 at once, a stop already set interrupts.
    orvo_test::ScriptedServer server(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, std::string(100000, 'x'))}));
    EXPECT_THROW(ProbeUrl(
                     server.Url("/ping"), ProxyParams(), [] { return true; }, 0),
                 Error::Interruption);
}

TEST(CurlTransfer, ShortSinkAbortsWithConnectionError) {
    orvo_test::ScriptedServer server(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "payload")}));
    // The sink claims 0 of the 7 bytes, so libcurl aborts with a write error. Since no stop was
    // requested, this is reported as a connection error, although the status was 200.
    EXPECT_THROW(RequestUrl(
                     server.Url("/x"), ProxyParams(), [](const char*, size_t) { return size_t(0); }, ProgressFunction(),
                     &Never, 0),
                 Error::Connection);
}

TEST(CurlTransfer, NtlmProbePassesAnNtlmV2VerifyingProxy) {
    if (!SupportsNtlm()) GTEST_SKIP() << "this libcurl has no NTLM";
    // These three values must agree with the ones given to the peer below, because the NTLMv2
    // proof is computed from user, domain and password.
    setenv("ORVO_LOGON_USER", "alice", 1);
    setenv("ORVO_LOGON_DOMAIN", "CORP", 1);
    setenv("ORVO_LOGON_PASSWORD", "wonderland", 1);
    // The state and the mutex are declared before the server, so they are destroyed after it; its
    // handler uses both by reference from another thread.
    orvo_ntlm_peer::NtlmServerState state;
    state.user = L"alice";
    state.domain = L"CORP";
    state.password = L"wonderland";
    std::mutex lock;
    orvo_test::ScriptedServer proxyServer([&](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        // NTLM authenticates a connection over several requests, so the handler keeps answering on
        // the same one, and the state carries the exchange from one answer to the next.
        while (c.ReadRequest(request, 5000)) {
            std::lock_guard<std::mutex> hold(lock);
            c.Send(orvo_ntlm_peer::NtlmAnswer(&state, request.Header("Proxy-Authorization")));
        }
    });
    ProxyParams proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = static_cast<uint32_t>(proxyServer.port());
    proxy.authenticate = true;
    proxy.ntlm = true;
    // The host name needs no address: with a plain HTTP proxy, libcurl connects to the proxy and
    // leaves the origin's name to it.
    EXPECT_NO_THROW(ProbeUrl(L"http://origin.test/ping", proxy, &Never, 10000));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(state.proofOk);
    EXPECT_EQ("alice", state.authUser);
}

TEST(CurlTransfer, AnswersIntoMemoryAreCapped) {
    std::ostringstream small;
    // With a limit of 10, the first 6 bytes leave room for 4. The next 6 are refused as a whole,
    // then 4 fit exactly, so the limit itself can still be reached.
    SaveDataToStream sink(small, 10);
    EXPECT_EQ(6u, sink("abcdef", 6));
    EXPECT_EQ(0u, sink("ghijkl", 6));  // past the limit: refused, nothing kept
    EXPECT_EQ(4u, sink("ghij", 4));
    EXPECT_EQ("abcdefghij", small.str());
    EXPECT_EQ(UpdATLEx::kDefaultMaxResponseSize, MaxAnswerInMemory());

    // A version-2 probe against a server whose list answer never ends (valid empty lines).
    orvo_test::ScriptedServer server([](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        // No length is announced, so the body lasts until the connection closes and the client
        // cannot reject it by its header. The cap has to act while the data arrives.
        c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string piece(1u << 20, '\n');
        // Sends in pieces of 1 MiB until more than the limit plus one piece has gone out. That is
        // enough to pass the cap, yet the loop ends even if the client keeps reading.
        for (size_t sent = 0; sent <= MaxAnswerInMemory() + piece.size(); sent += piece.size()) c.Send(piece);
        c.Close();
    });
    // Going past the cap looks like any short sink to the transfer, hence the same error as in
    // ShortSinkAbortsWithConnectionError.
    EXPECT_THROW(GetInfoList(server.Url(""), ProxyParams(), &Never), Error::Connection);
}

TEST(CurlTransfer, ProgressFunctionIsCalled) {
    orvo_test::ScriptedServer server(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "payload")}));
    int calls = 0;
    RequestUrl(
        server.Url("/x"), ProxyParams(), &DiscardData, [&](double, double, double, double) { ++calls; }, &Never, 0);
    // How often libcurl reports progress depends on timing, so the test asks for at least one call
    // and no exact number.
    EXPECT_GT(calls, 0);
}

TEST(CurlTransfer, NtlmWithoutLibrarySupportIsRefusedWithoutARequest) {
    orvo_test::ScriptedServer server(orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "x")}));
    // The override holds for the whole process. The check before the reset is an EXPECT, not an
    // ASSERT, so a failure there still reaches the reset.
    OverrideNtlmSupportForTesting(false);
    ProxyParams proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = static_cast<uint32_t>(server.port());
    proxy.authenticate = true;
    proxy.ntlm = true;
    // The proxy is the scripted server, so a request that was sent by mistake would be counted
    // there. The refusal has the same type as a proxy's 407.
    EXPECT_THROW(ProbeUrl(L"http://127.0.0.1:1/ping", proxy, &Never, 0), Error::Authentication);
    ResetNtlmSupportOverrideForTesting();
    EXPECT_EQ(0u, server.Requests().size());
}

TEST(CurlTransfer, GoesThroughTheGivenProxy) {
    // A scripted "proxy": the request line carries the absolute URL.
    orvo_test::ScriptedServer proxyServer(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "via proxy")}));
    ProxyParams proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = static_cast<uint32_t>(proxyServer.port());
    proxy.authenticate = true;
    proxy.login = L"user";
    proxy.password = L"pw";
    std::ostringstream body;
    // Nothing has to listen on port 9: the connection goes to the proxy, and the body can come
    // only from there.
    RequestUrl(L"http://127.0.0.1:9/infolist", proxy, SaveDataToStream(body), ProgressFunction(), &Never, 0);
    EXPECT_EQ("via proxy", body.str());
    const auto requests = proxyServer.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("http://127.0.0.1:9/infolist", requests[0].target);
    // The server saw a single request and it already carries the credentials, so Basic is sent at
    // once instead of waiting for a 407.
    EXPECT_EQ("Basic dXNlcjpwdw==", requests[0].Header("Proxy-Authorization"));
}

// A proxy that never accepts: every request gets a 407, with a new NTLM challenge (the
// connection kept), or with a Basic challenge and a body that never ends.
TEST(CurlTransfer, AProxyThatNeverAcceptsGetsAHandfulOfAuthenticationRounds) {
    // Built once as Base64 text and captured by value, so each handler owns its copy while running
    // on a server thread.
    const std::string challenge = [] {
        const orvo_ntlm_peer::Bytes message = orvo_ntlm_peer::ServerChallengeMessage();
        return orvo_ntlm_peer::B64(std::string(message.begin(), message.end()));
    }();
    const struct {
        const char* name;
        bool ntlm;
        orvo_test::ScriptedServer::Handler handler;
    } cases[] = {
        {"a new NTLM challenge for every answer", true,
         [challenge](orvo_test::ScriptedServer::Connection& c) {
             orvo_test::HttpRequestRecord request;
             // Answers each request on the kept connection with one more challenge, so the number
             // of rounds is limited by the client and not by the server.
             while (c.ReadRequest(request, 5000)) {
                 c.Send(orvo_test::HttpResponseText(407, "", "Proxy-Authenticate: NTLM " + challenge + "\r\n"));
             }
         }},
        {"a new NTLM challenge with an endless body", true,
         [challenge](orvo_test::ScriptedServer::Connection& c) {
             orvo_test::HttpRequestRecord request;
             if (!c.ReadRequest(request, 5000)) return;
             // Without a length the refusal's body has no known end. A client that tried to read
             // it out before the next round would hang on to this connection.
             c.Send("HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM " + challenge + "\r\n\r\n");
             const std::string block(16 * 1024, 'b');
             // Looks for a departed client between blocks and stops after 2000 * 16 KiB, about 31
             // MiB, so the handler ends even if the client keeps reading.
             for (int i = 0; i < 2000 && !c.WaitPeerClose(1); ++i) c.Send(block);
         }},
        {"a Basic refusal with an endless body", false,
         [](orvo_test::ScriptedServer::Connection& c) {
             orvo_test::HttpRequestRecord request;
             if (!c.ReadRequest(request, 5000)) return;
             c.Send("HTTP/1.1 407 X\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
             const std::string block(16 * 1024, 'b');
             for (int i = 0; i < 2000 && !c.WaitPeerClose(1); ++i) c.Send(block);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves on instead of skipping the whole test, since the Basic case does not need NTLM in
        // libcurl.
        if (c.ntlm && !SupportsNtlm()) continue;
        orvo_test::ScriptedServer proxyServer(c.handler);
        ProxyParams proxy = NtlmProxy(L"127.0.0.1", static_cast<uint32_t>(proxyServer.port()));
        proxy.ntlm = c.ntlm;
        size_t taken = 0;
        // Accepts whatever it is given, so the sink itself cannot be the reason why the transfer
        // ends.
        const WriteSink count = [&taken](const char*, size_t size) {
            taken += size;
            return size;
        };
        // The limit of 10 s would show as a time-out error. Getting an authentication error means
        // that the transfer was ended because of the refusals.
        EXPECT_THROW(RequestUrl(L"http://origin.test/ping", proxy, count, ProgressFunction(), &Never, 10000),
                     Error::Authentication);
        EXPECT_EQ(0u, taken);  // nothing of a refusal's body is read on
        EXPECT_LE(proxyServer.Requests().size(), size_t(kMaxAuthenticationAnswers));
        // Connections are bounded as well as requests, because a client that drops the connection
        // after a refusal could otherwise reconnect without end.
        EXPECT_LE(proxyServer.ConnectionCount(), kMaxAuthenticationAnswers);
    }
}

TEST(CurlTransfer, ProxyEnvironmentVariablesAreIgnored) {
    // Holds a variable for one block, so the two halves of the test do not see each other's
    // settings. The name is kept as a bare pointer and must outlive the object, which string
    // literals do.
    struct ScopedEnv {
        explicit ScopedEnv(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
        ~ScopedEnv() { unsetenv(name); }
        const char* name;
    };
    orvo_test::ScriptedServer direct(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "direct")}));
    orvo_test::ScriptedServer proxyServer(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "proxied")}));
    {
        // No proxy given: a proxy from the environment is not used.
        ScopedEnv a("http_proxy", "http://127.0.0.1:1");
        ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:1");
        ScopedEnv c("ALL_PROXY", "http://127.0.0.1:1");
        // Nothing should be listening at the proxy address in these variables, so a request that
        // used it would fail instead of reaching the direct server.
        EXPECT_NO_THROW(ProbeUrl(direct.Url("/ping"), ProxyParams(), &Never, 0));
    }
    {
        // A proxy given: no_proxy does not bypass it.
        ScopedEnv a("no_proxy", "127.0.0.1,localhost,*");
        // The list names the host directly and also has "*", which libcurl takes as every host, so
        // one honoured entry would be enough to bypass the proxy.
        ScopedEnv b("NO_PROXY", "127.0.0.1,localhost,*");
        ProxyParams proxy;
        proxy.host = L"127.0.0.1";
        proxy.port = static_cast<uint32_t>(proxyServer.port());
        std::ostringstream body;
        // If the proxy were bypassed, the request would go to port 9 and could not bring back this
        // body.
        RequestUrl(L"http://127.0.0.1:9/ping", proxy, SaveDataToStream(body), ProgressFunction(), &Never, 0);
        EXPECT_EQ("proxied", body.str());
    }
    EXPECT_EQ(1u, direct.Requests().size());
    EXPECT_EQ(1u, proxyServer.Requests().size());
}

namespace {

// Reads the request, tells the test, then answers nothing and records whether the client left
// (within 20 s) before the server would have given up.
struct SilentUntilTheClientLeaves {
    // Guards the three flags, which the server's thread writes and the test's threads read. Each
    // change is followed by a notification on the condition variable.
    std::mutex lock;
    std::condition_variable changed;
    bool requestSeen = false;
    bool clientLeft = false;
    // Needed beside clientLeft, whose false could mean either "did not leave" or "not known yet".
    bool finished = false;

    // The handler keeps a pointer to this object, so the object must outlive the server. Tests
    // declare it before the server for that reason.
    orvo_test::ScriptedServer::Handler Handler() {
        return [this](orvo_test::ScriptedServer::Connection& c) {
            orvo_test::HttpRequestRecord request;
            if (!c.ReadRequest(request, 5000)) return;
            {
                std::lock_guard<std::mutex> hold(lock);
                requestSeen = true;
            }
            changed.notify_all();
            // Waits without the mutex; holding it here would block WaitForRequest for up to 20 s.
            const bool left = c.WaitPeerClose(20000);
            {
                std::lock_guard<std::mutex> hold(lock);
                clientLeft = left;
                finished = true;
            }
            changed.notify_all();
        };
    }
    void WaitForRequest() {
        std::unique_lock<std::mutex> hold(lock);
        // The flag is tested before sleeping, so a request that arrived before this call is not
        // missed and a stray wake-up does not count as one.
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::minutes(1), [this] { return requestSeen; }))
            << "no request within a minute";
    }
    // Blocks until the handler has its verdict. If that does not come in time the test is marked
    // as failed and the initial false is returned.
    bool ClientLeft() {
        std::unique_lock<std::mutex> hold(lock);
        // The connection's handler ends within 20 s of the request.
        if (!changed.wait_for(hold, std::chrono::minutes(1), [this] { return finished; })) {
            ADD_FAILURE() << "the connection's handler did not end within a minute";
        }
        return clientLeft;
    }
};

}  // namespace

TEST(CurlOptions, WakeableStopAddsTheSocketCallbacksLast) {
    auto waker = std::make_shared<StopWaker>();
    HttpRequester requester(WakeableStop(&Never, waker), L"http://127.0.0.1:1/ping");
    // The requester is given just the stop predicate and finds the waker inside it, so callers
    // need no second parameter.
    EXPECT_EQ(waker, requester.GetStopWaker());
    OptionRecorder r;
    CallbackHolder write, progress;
    SocketTracker tracker(waker);
    requester.ApplyOptions(r, write, progress, &tracker);
    // The first nine entries equal the list of the request without a waker; the four socket
    // entries follow. The function pair comes from one SetSocketFunctions call, before the two
    // data pointers.
    const std::vector<CURLoption> expected = {CURLOPT_URL,
                                              CURLOPT_PROXY,
                                              CURLOPT_WRITEFUNCTION,
                                              CURLOPT_WRITEDATA,
                                              CURLOPT_XFERINFOFUNCTION,
                                              CURLOPT_XFERINFODATA,
                                              CURLOPT_NOPROGRESS,
                                              CURLOPT_HEADERFUNCTION,
                                              CURLOPT_HEADERDATA,
                                              CURLOPT_OPENSOCKETFUNCTION,
                                              CURLOPT_CLOSESOCKETFUNCTION,
                                              CURLOPT_OPENSOCKETDATA,
                                              CURLOPT_CLOSESOCKETDATA};
    EXPECT_EQ(expected, r.Order());
    // A plain predicate has no waker and gets no socket callbacks.
    HttpRequester plain(&Never, L"http://127.0.0.1:1/ping");
    EXPECT_EQ(nullptr, plain.GetStopWaker());
    EXPECT_EQ(nullptr, Record(plain).Find(CURLOPT_OPENSOCKETFUNCTION));
}

// A WakeableStop's time limit bounds the request like a time-out: the shorter of the two applies;
// a silent server then fails the request with a time-out.
TEST(CurlOptions, AWakeableStopsTimeLimitBoundsTheRequest) {
    struct Case {
        uint32_t timeout, limit, expected;  // 0: none
    };
    const std::vector<Case> cases = {{0, 0, 0}, {0, 300, 300}, {3000, 300, 300}, {300, 3000, 300}, {3000, 0, 3000}};
    auto waker = std::make_shared<StopWaker>();
    for (const Case& c : cases) {
        HttpRequester requester(WakeableStop(&Never, waker, c.limit), L"http://127.0.0.1:1/ping");
        requester.SetTimeout(c.timeout);
        // Not a plain minimum, because 0 means "none": 3000 and 300 give 300 in either order,
        // while 3000 and 0 give 3000.
        EXPECT_EQ(c.expected, requester.EffectiveTimeout()) << c.timeout << " " << c.limit;
        // Kept in a variable because the pointer taken on the next line leads into it; searching a
        // temporary would leave that pointer dangling.
        const OptionRecorder recorded = Record(requester);
        const RecordedOption* option = recorded.Find(CURLOPT_TIMEOUT_MS);
        if (c.expected == 0) {
            EXPECT_EQ(nullptr, option) << c.timeout << " " << c.limit;
        } else {
            ASSERT_NE(nullptr, option) << c.timeout << " " << c.limit;
            EXPECT_EQ(static_cast<long>(c.expected), option->number);
        }
    }
    orvo_test::ScriptedServer server(Silent());
    // The request's own time-out is 0, so the 300 ms of the predicate are the limit that applies,
    // well before the server's 10 s.
    EXPECT_THROW(ProbeUrl(server.Url("/ping"), ProxyParams(), WakeableStop(&Never, waker, 300), 0), Error::Timedout);
}

TEST(CurlWaker, FiringEndsAWaitingTransferAtOnce) {
    // The predicate is polled in vain (it stays false unless the case sets it), so only the
    // waker can end the wait before the silent server gives up after 20 s.
    for (bool stopAnswersTrue : {true, false}) {
        // Declared before the server, whose handler points to it, and made anew in each round so
        // that flags of the first round cannot satisfy the second.
        SilentUntilTheClientLeaves silent;
        orvo_test::ScriptedServer server(silent.Handler());
        auto waker = std::make_shared<StopWaker>();
        std::atomic<bool> stop{false};
        std::thread firer([&] {
            // Fires only after the request has arrived, so the transfer is then waiting for an
            // answer and not still connecting.
            silent.WaitForRequest();
            // Must be set before the waker fires. The woken transfer asks the predicate for its
            // outcome, and in the other order it could still read false and report a connection
            // error.
            if (stopAnswersTrue) stop = true;
            waker->Fire();
        });
        const WakeableStop predicate([&] { return stop.load(); }, waker);
        if (stopAnswersTrue) {
            EXPECT_THROW(ProbeUrl(server.Url("/ping"), ProxyParams(), predicate, 0), Error::Interruption);
        } else {
            // Woken without a stop: the transfer fails on its shut-down socket.
            EXPECT_THROW(ProbeUrl(server.Url("/ping"), ProxyParams(), predicate, 0), Error::Connection);
        }
        firer.join();
        // Confirms from the server's side that the client closed the connection, rather than the
        // handler running out its 20 s.
        EXPECT_TRUE(silent.ClientLeft()) << stopAnswersTrue;
        EXPECT_TRUE(waker->Fired());
    }
}

TEST(CurlWaker, FiringEndsEveryWaitingTransferOfManyAtOnce) {
    // Twelve transfers wait on a silent server; the predicate stays false, so only the waker
    // can end them before the server gives up after 20 s. The firing thread shuts down a few
    // sockets and the woken requests the rest: every one must be reached.
    constexpr int kTransfers = 12;
    std::mutex lock;
    std::condition_variable changed;
    int seen = 0, left = 0, finished = 0;
    orvo_test::ScriptedServer server([&](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        const bool read = c.ReadRequest(request, 5000);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (read) ++seen;
        }
        changed.notify_all();
        // A connection without a readable request skips the wait, and counts below as finished but
        // not as left.
        const bool gone = read && c.WaitPeerClose(20000);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (gone) ++left;
            // Counted for each connection, successful or not, so the final wait can end and the
            // totals can show what is missing.
            ++finished;
        }
        changed.notify_all();
    });
    auto waker = std::make_shared<StopWaker>();
    std::atomic<int> connectionErrors{0};
    std::vector<std::thread> transfers;
    for (int i = 0; i < kTransfers; ++i) {
        transfers.emplace_back([&] {
            try {
                // Any exception type other than the one caught would leave the thread function and
                // end the process. A request that returns normally only leaves the count short.
                ProbeUrl(server.Url("/ping"), ProxyParams(), WakeableStop(&Never, waker), 0);
            } catch (const Error::Connection&) {
                ++connectionErrors;
            }
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        // All twelve requests must have arrived before the waker fires. An earlier firing would
        // test refused connections instead of waiting ones.
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return seen == kTransfers; }));
    }
    waker->Fire();
    // The clients are joined first, then the handlers are awaited separately, because a server
    // thread notices the closed connection a little later than the client ends.
    for (std::thread& t : transfers) t.join();
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::minutes(1), [&] { return finished == kTransfers; }))
        << finished << " of " << kTransfers << " connections' handlers ended within a minute";
    EXPECT_EQ(kTransfers, left);
    EXPECT_EQ(kTransfers, connectionErrors.load());
}

TEST(CurlWaker, AFiredWakerRefusesNewConnections) {
    orvo_test::ScriptedServer server(orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "x")}));
    auto waker = std::make_shared<StopWaker>();
    // Fired before the request starts, so there is no socket to shut down yet. The fired state has
    // to last and stop the connection from being opened.
    waker->Fire();
    // The stop is true (as whenever a waker fires): interruption, and nothing reached the server.
    EXPECT_THROW(ProbeUrl(server.Url("/ping"), ProxyParams(), WakeableStop([] { return true; }, waker), 0),
                 Error::Interruption);
    EXPECT_EQ(0u, server.Requests().size());
}

TEST(CurlWaker, UnfiredWakerLeavesTransfersAlone) {
    orvo_test::ScriptedServer server(orvo_test::ScriptedServer::Responses(
        {orvo_test::HttpResponseText(200, "one"), orvo_test::HttpResponseText(200, "two")}));
    auto waker = std::make_shared<StopWaker>();
    // Both requests share one waker, so the second also shows that a finished transfer leaves it
    // usable. The server hands out its answers in this order.
    for (const char* expected : {"one", "two"}) {
        std::ostringstream body;
        RequestUrl(server.Url("/x"), ProxyParams(), SaveDataToStream(body), ProgressFunction(),
                   WakeableStop(&Never, waker), 0);
        EXPECT_EQ(expected, body.str());
    }
    EXPECT_FALSE(waker->Fired());
}

TEST(CurlWaker, TrackerHoldsASocketOnlyWhileLibcurlHasItOpen) {
    // A descriptor that libcurl has closed may be reused elsewhere at once: the tracker must have
    // dropped it by then, or a later Fire would shut down somebody else's socket.
    orvo_test::ScriptedServer server(
        orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "kept alive")}));
    auto waker = std::make_shared<StopWaker>();
    // Declared before the handle is used and alive until after its cleanup, because closing the
    // cached connection calls back into the tracker.
    SocketTracker tracker(waker);
    auto context = GetContextHolder();
    CURL* handle = curl_easy_init();
    ASSERT_NE(nullptr, handle);
    const std::string url = WideToAnsi(server.Url("/x"));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments and would not convert a closure object by itself.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    // The two functions each have their own data option, and both must lead to the same tracker;
    // otherwise an opened socket would not be removed on closing.
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &SocketTracker::OpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &tracker);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &SocketTracker::CloseSocket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &tracker);
    // An EXPECT rather than an ASSERT, so the handle is cleaned up even when the transfer fails.
    EXPECT_EQ(CURLE_OK, curl_easy_perform(handle));
    EXPECT_LE(tracker.OpenCount(), 1u);  // a kept-alive connection stays in the handle's cache
    // Closes any connection still in the handle's cache through the close callback, which must
    // bring the count to zero.
    curl_easy_cleanup(handle);
    EXPECT_EQ(0u, tracker.OpenCount());
}

// libcurl resolves names by itself; in a test process the names of its transfers come from the
// process's resolver (the loopback-only one, or a stand-in): the URL's host, or the proxy's alone.
TEST(CurlTransfer, NamesComeFromTheProcesssResolver) {
    const struct {
        const char* name;
        bool fake;
        const wchar_t* host;  // of the URL ("" for the server's 127.0.0.1 URL)
        const wchar_t* proxyHost;
        bool proxyPortApart;  // the proxy port as its own field rather than in the text
        std::vector<std::string> lookups;
    } cases[] = {
        {"a name of a stand-in", true, L"upd.example", L"", false, {"upd.example"}},
        {"localhost", false, L"localhost", L"", false, {}},
        {"through a named proxy, port apart", true, L"upd.example", L"proxy.example", true, {"proxy.example"}},
        {"through a named proxy, port in the text",
         true,
         L"upd.example",
         L"http://proxy.example",
         false,
         {"proxy.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvo_test::ScriptedServer server(
            orvo_test::ScriptedServer::Responses({orvo_test::HttpResponseText(200, "named")}));
        const std::wstring port = std::to_wstring(server.port());
        std::unique_ptr<orvo_test::FakeResolver> fake;
        if (c.fake) {
            fake.reset(new orvo_test::FakeResolver(
                orvo_test::FakeResolver::Names{{"upd.example", {"127.0.0.1"}}, {"proxy.example", {"127.0.0.1"}}}));
        }
        ProxyParams proxy;
        std::wstring url = std::wstring(L"http://") + c.host + L":" + port + L"/ping";
        if (*c.proxyHost) {
            proxy.host = c.proxyPortApart ? std::wstring(c.proxyHost) : c.proxyHost + (L":" + port);
            if (c.proxyPortApart) proxy.port = static_cast<uint32_t>(server.port());
            // The origin moves to port 9, away from the scripted server, so the expected body can
            // arrive only through the proxy.
            url = std::wstring(L"http://") + c.host + L":9/ping";
        }
        std::ostringstream body;
        RequestUrl(url, proxy, SaveDataToStream(body), ProgressFunction(), &Never, 0);
        EXPECT_EQ("named", body.str());
        if (fake) {
            // The exact list matters: through a proxy the URL's own host must not be looked up,
            // and each transfer resolves its one name once.
            EXPECT_EQ(fake->Lookups(), c.lookups);
        }
    }
}
