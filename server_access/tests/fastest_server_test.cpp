// The fastest-server lookup with scripted probes: winners and kinds, flags and 5xx lists, stop
// events, probes that all fail at once, thread starts that fail, and lists longer than the probes
// that may run at once; and over real sockets, a long list of silent servers under the usual
// descriptor limit and probes that get no descriptor.
#include "server_access/servers/fastest_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/log_files.h"
#include "tests/support/peer_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_handles.h"

using namespace UpdateServerLib;
using namespace UpdateServerLib::FastestServerLookup;

namespace {

// Waits until the stop predicate says stop: false, and the test fails, when the lookup has not
// stopped the probe within a minute.
bool AwaitStop(const Curl::StopPredicate& stop) {
    return orvo_test::WaitUntil([&stop] { return stop(); }, "stop of the probe by the lookup");
}

// Waits until the stop predicate says stop, then fails as the requester does.
void WaitForStop(const Curl::StopPredicate& stop) {
    AwaitStop(stop);
    throw Curl::Error::Interruption();
}

// A probe whose outcome per URL is given: "ok", "ok-after:<ms>", "wait", or an HTTP status.
Probe Scripted(std::map<std::wstring, std::string> outcomes, std::atomic<int>* live = nullptr) {
    return [outcomes, live](const std::wstring& url, const ProxyParams&, const Curl::StopPredicate& stop) {
        struct Live {
            std::atomic<int>* counter;
            explicit Live(std::atomic<int>* c) : counter(c) {
                if (counter) ++*counter;
            }
            ~Live() {
                if (counter) --*counter;
            }
        } liveNotice(live);
        auto it = outcomes.find(url);
        const std::string outcome = it == outcomes.end() ? "connection" : it->second;
        if (outcome == "ok") return;
        if (outcome.compare(0, 9, "ok-after:") == 0) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(outcome.substr(9)));
            while (std::chrono::steady_clock::now() < until) {
                if (stop()) throw Curl::Error::Interruption();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        if (outcome == "wait") WaitForStop(stop);
        if (outcome == "connection") throw Curl::Error::Connection();
        if (outcome == "timeout") throw Curl::Error::Timedout();
        const int status = std::stoi(outcome);
        Curl::ThrowOnHttpCode(status);
    };
}

// Counts thread starts and fails the one with index failAt (-1: none).
struct CountingStarter {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    int failAt = -1;

    ThreadStarter Get() const {
        auto counter = calls;
        const int fail = failAt;
        return [counter, fail](boost::thread_group& group, const std::function<void()>& fn) {
            const int index = (*counter)++;
            if (index == fail) throw boost::thread_resource_error();
            group.create_thread(fn);
        };
    }
};

// Counts the probes that started and those still running; a probe can wait until a number of
// them run at once (a bounded wait: false when they never do, instead of hanging the test).
class ProbeRecord {
public:
    struct Running {
        ProbeRecord& record;
        explicit Running(ProbeRecord& r) : record(r) { record.Change(+1); }
        ~Running() { record.Change(-1); }
    };
    bool WaitUntilRunning(int count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return live_ >= count; });
    }
    int Started() {
        std::lock_guard<std::mutex> hold(lock_);
        return started_;
    }
    int Live() {
        std::lock_guard<std::mutex> hold(lock_);
        return live_;
    }

private:
    void Change(int delta) {
        std::lock_guard<std::mutex> hold(lock_);
        live_ += delta;
        if (delta > 0) ++started_;
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    int live_ = 0;
    int started_ = 0;
};

// Makes the caller's thread (the first) and the two that thread makes at once; any other thread
// waits (bounded) until released. The second call necessarily comes from the first thread, as
// nothing else exists then.
struct HeldStarter {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    bool timedOut = false;
    int calls = 0;
    int held = 0;  // calls waiting for the release now
    std::thread::id first;

    void Release() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        released.notify_all();
    }
    ThreadStarter Get() {
        return [this](boost::thread_group& group, const std::function<void()>& fn) {
            {
                std::unique_lock<std::mutex> hold(lock);
                const int call = calls++;
                if (call == 1) first = std::this_thread::get_id();
                const bool free = call == 0 || std::this_thread::get_id() == first;
                ++held;
                if (!free && !released.wait_for(hold, std::chrono::seconds(20), [this] { return open; })) {
                    timedOut = true;
                }
                --held;
            }
            group.create_thread(fn);
        };
    }
};

const std::wstring kA = L"http://a";
const std::wstring kB = L"http://b";
const std::wstring kC = L"http://c";

}  // namespace

TEST(FastestServerLookup, EmptyListStartsNothing) {
    CountingStarter starter;
    const LookupResult r = Find(Scripted({}), Scripted({}), {}, ProxyParams(), nullptr, starter.Get());
    EXPECT_TRUE(r.url.empty());
    EXPECT_EQ(1, r.kind);
    EXPECT_FALSE(r.authFailed);
    EXPECT_FALSE(r.interrupted);
    EXPECT_EQ(0, starter.calls->load());
    const FastestServerResult full = FindFastestServer({}, AtlHttpClient::up_proxy_descr(), nullptr);
    EXPECT_TRUE(full.url.empty());
    EXPECT_EQ(1, full.kind);
}

TEST(FastestServerLookup, TheAnsweringProbeDecidesTheKind) {
    {
        CountingStarter starter;
        const LookupResult r =
            Find(Scripted({{kA, "404"}}), Scripted({{kA, "ok"}}), {kA}, ProxyParams(), nullptr, starter.Get());
        EXPECT_EQ(kA, r.url);
        EXPECT_EQ(2, r.kind);
        EXPECT_EQ(2, starter.calls->load());  // two probe threads, no watcher without a stop event
    }
    {
        const LookupResult r = Find(Scripted({{kA, "ok"}}), Scripted({{kA, "404"}}), {kA}, ProxyParams(), nullptr);
        EXPECT_EQ(kA, r.url);
        EXPECT_EQ(1, r.kind);
    }
    {
        // Without the list probe only "/ping" runs.
        CountingStarter starter;
        const LookupResult r =
            Find(boost::none, Scripted({{kB, "ok"}}), {kA, kB}, ProxyParams(), nullptr, starter.Get());
        EXPECT_EQ(kB, r.url);
        EXPECT_EQ(2, starter.calls->load());
    }
}

TEST(FastestServerLookup, FirstSuccessWinsAndStopsTheOthers) {
    // The order is the test's, not the clock's: kC's list probe answers once the five other
    // probes are running; kB's ping answers too, but only once the lookup is done (a later
    // success changes nothing); the others wait until they are stopped.
    ProbeRecord record;
    auto probe = [&record](int32_t kind) {
        return Probe([&record, kind](const std::wstring& url, const ProxyParams&, const Curl::StopPredicate& stop) {
            ProbeRecord::Running running(record);
            if (url == kC && kind == 1) {
                ASSERT_TRUE(record.WaitUntilRunning(6));
                return;
            }
            AwaitStop(stop);
            if (url == kB && kind == 2) return;
            throw Curl::Error::Interruption();
        });
    };
    const LookupResult r = Find(probe(1), probe(2), {kA, kB, kC}, ProxyParams(), nullptr);
    EXPECT_EQ(kC, r.url);
    EXPECT_EQ(1, r.kind);
    EXPECT_FALSE(r.interrupted);
    EXPECT_EQ(6, record.Started());
    EXPECT_EQ(0, record.Live());  // every probe has ended when the lookup returns
}

TEST(FastestServerLookup, AllProbesFailingAtOnceEndTheLookup) {
    // Probes that fail immediately, without touching the context, many times over: the lookup
    // must never miss the end of its last thread.
    for (int round = 0; round < 200; ++round) {
        const LookupResult r = Find(Scripted({}), Scripted({}), {kA, kB, kC}, ProxyParams(), nullptr);
        ASSERT_TRUE(r.url.empty()) << round;
        ASSERT_TRUE(r.failedServers.empty());
    }
}

TEST(FastestServerLookup, Every503IsListedTwicePerServer) {
    for (int round = 0; round < 50; ++round) {
        const LookupResult r = Find(Scripted({{kA, "503"}, {kB, "503"}}), Scripted({{kA, "503"}, {kB, "503"}}),
                                    {kA, kB}, ProxyParams(), nullptr);
        ASSERT_TRUE(r.url.empty());
        std::multiset<std::wstring> listed(r.failedServers.begin(), r.failedServers.end());
        ASSERT_EQ(2u, listed.count(kA));
        ASSERT_EQ(2u, listed.count(kB));
        ASSERT_FALSE(r.authFailed);
    }
}

TEST(FastestServerLookup, OnlyStatuses500To599AreListed) {
    const LookupResult r =
        Find(Scripted({{kA, "500"}, {kB, "599"}, {kC, "404"}}), Scripted({{kA, "499"}, {kB, "600"}, {kC, "302"}}),
             {kA, kB, kC}, ProxyParams(), nullptr);
    std::multiset<std::wstring> listed(r.failedServers.begin(), r.failedServers.end());
    EXPECT_EQ(1u, listed.count(kA));
    EXPECT_EQ(1u, listed.count(kB));
    EXPECT_EQ(0u, listed.count(kC));
    EXPECT_EQ(2u, listed.size());
}

TEST(FastestServerLookup, AuthenticationFlagOnlyWithoutWinner) {
    const LookupResult refused = Find(Scripted({{kA, "407"}}), Scripted({{kA, "401"}}), {kA}, ProxyParams(), nullptr);
    EXPECT_TRUE(refused.url.empty());
    EXPECT_TRUE(refused.authFailed);
    EXPECT_TRUE(refused.failedServers.empty());
    const LookupResult won =
        Find(Scripted({{kA, "407"}}), Scripted({{kB, "ok-after:50"}}), {kA, kB}, ProxyParams(), nullptr);
    EXPECT_EQ(kB, won.url);
    EXPECT_FALSE(won.authFailed);
}

TEST(FastestServerLookup, ProbesStartWhileLaterThreadsAreStillBeingMade) {
    // The first thread and the two it makes come up; the rest of the threads are held back
    // until a probe has started, which must not wait for them.
    HeldStarter starter;
    std::atomic<int> probes{0};
    Probe probe = [&](const std::wstring&, const ProxyParams&, const Curl::StopPredicate&) {
        if (++probes == 1) starter.Release();
        throw Curl::Error::Connection();
    };
    const std::vector<std::wstring> servers = {kA, kB, kC, L"http://d", L"http://e"};
    Find(boost::none, probe, servers, ProxyParams(), nullptr, starter.Get());
    EXPECT_FALSE(starter.timedOut);
    EXPECT_EQ(5, starter.calls);
    EXPECT_EQ(5, probes.load());  // every probe ran: no server answered
}

TEST(FastestServerLookup, NoProbeStartsOnceTheWinnerIsKnown) {
    // kA's probe (the first thread's) wins at once; the threads beyond the first three are held
    // back until then. After that no further thread is made and no held-back probe begins.
    HeldStarter starter;
    std::mutex lock;
    std::vector<std::wstring> probed;
    std::thread releaser;
    std::atomic<bool> returned{false};
    Probe probe = [&](const std::wstring& url, const ProxyParams&, const Curl::StopPredicate& stop) {
        {
            std::lock_guard<std::mutex> hold(lock);
            probed.push_back(url);
        }
        if (url == kA) {
            // Let the held threads go once the lookup is done, which the stop predicate shows.
            // The predicate is asked only while a thread is held, which keeps the lookup (and
            // so the predicate's state) alive; when the threads found the lookup done before
            // reaching the starter, none is held and the lookup may already have returned.
            releaser = std::thread([&starter, &returned, stop] {
                while (!returned) {
                    bool held;
                    {
                        std::lock_guard<std::mutex> hold(starter.lock);
                        held = starter.held > 0 && !starter.open;
                    }
                    if (held && stop()) {
                        starter.Release();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            return;
        }
        AwaitStop(stop);
        throw Curl::Error::Interruption();
    };
    std::vector<std::wstring> servers = {kA};
    for (int i = 1; i < 8; ++i) servers.push_back(L"http://s" + std::to_wstring(i));
    const LookupResult r = Find(boost::none, probe, servers, ProxyParams(), nullptr, starter.Get());
    returned = true;
    releaser.join();
    EXPECT_EQ(kA, r.url);
    EXPECT_FALSE(starter.timedOut);
    EXPECT_LE(starter.calls, 5);  // the first three and at most the two that were held
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(std::vector<std::wstring>{kA}, probed);
}

TEST(FastestServerLookup, StopEventBeforeTheLookup) {
    orvo_test::Handle stop = orvo_test::NewManualEvent();
    SetEvent(stop.Get());
    std::atomic<int> live{0};
    const LookupResult r =
        Find(Scripted({{kA, "ok-after:300"}}, &live), Scripted({{kA, "wait"}}, &live), {kA}, ProxyParams(), stop.Get());
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.url.empty());
    EXPECT_EQ(0, live.load());
}

TEST(FastestServerLookup, StopEventDuringTheLookup) {
    orvo_test::Handle stop = orvo_test::NewManualEvent();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetEvent(stop.Get());
    });
    std::atomic<int> live{0};
    const LookupResult r = Find(Scripted({{kA, "wait"}, {kB, "wait"}}, &live), Scripted({{kA, "wait"}}, &live),
                                {kA, kB}, ProxyParams(), stop.Get());
    setter.join();
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.url.empty());
    EXPECT_EQ(0, live.load());
}

TEST(FastestServerLookup, UnsignalledStopEventLeavesTheLookupUninterrupted) {
    orvo_test::Handle stop = orvo_test::NewManualEvent();
    const LookupResult r = Find(Scripted({{kA, "ok"}}), Scripted({{kA, "wait"}}), {kA}, ProxyParams(), stop.Get());
    EXPECT_EQ(kA, r.url);
    EXPECT_FALSE(r.interrupted);
}

TEST(FastestServerLookup, FailedThreadStartStopsTheStartedThreadsAndPropagates) {
    // Every position of the failing start: the watcher (0 with a stop event) and each probe
    // thread. The probes already running are stopped and joined, then the error propagates.
    for (bool withStopEvent : {false, true}) {
        const int threads = (withStopEvent ? 1 : 0) + 2 * 3;
        for (int failAt = 0; failAt < threads; ++failAt) {
            SCOPED_TRACE(testing::Message() << withStopEvent << " " << failAt);
            orvo_test::Handle stop = orvo_test::NewManualEvent();
            CountingStarter starter;
            starter.failAt = failAt;
            std::atomic<int> live{0};
            Probe probe = [&live](const std::wstring&, const ProxyParams&, const Curl::StopPredicate& s) {
                ++live;
                AwaitStop(s);
                --live;
                throw Curl::Error::Interruption();
            };
            EXPECT_THROW(
                Find(probe, probe, {kA, kB, kC}, ProxyParams(), withStopEvent ? stop.Get() : nullptr, starter.Get()),
                boost::thread_resource_error);
            EXPECT_EQ(0, live.load());
            EXPECT_LE(starter.calls->load(), threads);
        }
    }
}

TEST(FastestServerPreTest, NoRequestWithoutProxyHostOrAuthentication) {
    bool authFailed = false;
    ProxyParams none;
    EXPECT_TRUE(ProxyAuthTester({kA, kB}, none, nullptr, authFailed));
    ProxyParams noAuth;
    noAuth.host = L"127.0.0.1";
    noAuth.port = 1;  // nothing listens: a request would fail with a connection error, still true
    EXPECT_TRUE(ProxyAuthTester({kA, kB}, noAuth, nullptr, authFailed));
    EXPECT_FALSE(authFailed);
}

namespace {

// A scripted proxy: answers with the given status, or (0) reads the request and stays silent.
orvo_test::ScriptedServer::Handler ProxyAnswering(int status) {
    return [status](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        if (status == 0) {
            c.WaitPeerClose(10000);
            return;
        }
        c.Send(
            orvo_test::HttpResponseText(status, "", status == 407 ? "Proxy-Authenticate: Basic realm=\"p\"\r\n" : ""));
        c.Close();
    };
}

ProxyParams AuthenticatingProxy(int port) {
    ProxyParams proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = static_cast<uint32_t>(port);
    proxy.authenticate = true;
    proxy.login = L"user";
    proxy.password = L"pw";
    return proxy;
}

}  // namespace

TEST(FastestServerPreTest, OutcomesThroughTheProxy) {
    struct Case {
        int status;  // 0: the proxy stays silent (time-out)
        bool goOn;
        bool authFailed;
    };
    const std::vector<Case> cases = {{200, true, false}, {407, false, true}, {401, false, true},
                                     {0, false, false},  {502, true, false}, {404, true, false}};
    for (const Case& c : cases) {
        orvo_test::ScriptedServer proxyServer(ProxyAnswering(c.status));
        bool authFailed = false;
        // Only the silent proxy is to reach the time-out; the others answer far within theirs.
        EXPECT_EQ(c.goOn, ProxyAuthTester({kA, kB}, AuthenticatingProxy(proxyServer.port()), nullptr, authFailed,
                                          c.status == 0 ? 300 : 20000))
            << c.status;
        EXPECT_EQ(c.authFailed, authFailed) << c.status;
        // One GET of a listed server's "/ping", through the proxy, with the credentials.
        const auto requests = proxyServer.Requests();
        ASSERT_EQ(1u, requests.size()) << c.status;
        EXPECT_EQ("GET", requests[0].method);
        EXPECT_TRUE(requests[0].target == "http://a/ping" || requests[0].target == "http://b/ping")
            << requests[0].target;
        EXPECT_EQ("Basic dXNlcjpwdw==", requests[0].Header("Proxy-Authorization"));
    }
    // A proxy that cannot be reached lets the lookup go on.
    bool authFailed = false;
    EXPECT_TRUE(ProxyAuthTester({kA, kB}, AuthenticatingProxy(orvo_test::peer::FreePort()), nullptr, authFailed, 300));
    EXPECT_FALSE(authFailed);
}

TEST(FastestServerFind, PreTestThatTimesOutOrIsRefusedStartsNoProbe) {
    for (int status : {0, 407}) {
        orvo_test::ScriptedServer proxyServer(ProxyAnswering(status));
        AtlHttpClient::up_proxy_descr proxy;
        proxy.host = L"127.0.0.1";
        proxy.port = static_cast<uint32_t>(proxyServer.port());
        proxy.authenticate = true;
        proxy.login = L"user";
        CountingStarter starter;
        FastestServerOptions options;
        options.preTestTimeout = 300;
        options.starter = starter.Get();
        options.infoListProbe = Scripted({{kA, "ok"}, {kB, "ok"}});
        options.pingProbe = Scripted({{kA, "ok"}, {kB, "ok"}});
        const FastestServerResult r = FindFastestServer({kA, kB}, proxy, nullptr, options);
        EXPECT_TRUE(r.url.empty()) << status;
        EXPECT_EQ(1, r.kind);
        EXPECT_EQ(status == 407, r.authFailed) << status;
        EXPECT_FALSE(r.interrupted);
        EXPECT_TRUE(r.failedServers.empty());
        EXPECT_TRUE(r.proxy.host.empty());
        EXPECT_EQ(0u, r.proxy.port);
        EXPECT_FALSE(r.proxy.authenticate);
        EXPECT_TRUE(r.proxy.login.empty());
        EXPECT_EQ(0, starter.calls->load()) << status;
    }
}

TEST(FastestServerPreTest, ProxyRecordKeepsHostAndPortAndDropsTheSystemFlag) {
    AtlHttpClient::up_proxy_descr proxy;
    proxy.host = L"proxy";
    proxy.port = 3128;
    proxy.use_system_proxy = true;
    proxy.authenticate = true;
    proxy.ntlm = false;
    proxy.login = L"u";
    proxy.password = L"p";
    const ProxyParams p = MakeCurlProxyParams(proxy);
    EXPECT_EQ(L"proxy", p.host);
    EXPECT_EQ(3128u, p.port);
    EXPECT_TRUE(p.authenticate);
    EXPECT_FALSE(p.ntlm);
    EXPECT_EQ(L"u", p.login);
    EXPECT_EQ(L"p", p.password);
}

TEST(FastestServerFind, SingleServerNeedsNoPreTestAndReturnsTheGivenProxy) {
    AtlHttpClient::up_proxy_descr proxy;
    proxy.host = L"127.0.0.1";
    proxy.port = 1;  // a pre-test would fail to connect; it must not run for one server
    proxy.authenticate = true;
    FastestServerOptions options;
    options.infoListProbe = Scripted({{kA, "404"}});
    options.pingProbe = Scripted({{kA, "ok"}});
    const FastestServerResult r = FindFastestServer({kA}, proxy, nullptr, options);
    EXPECT_EQ(kA, r.url);
    EXPECT_EQ(2, r.kind);
    EXPECT_EQ(L"127.0.0.1", r.proxy.host);
    EXPECT_TRUE(r.proxy.authenticate);
}

TEST(FastestServerFind, PendingInterruptionEndsTheCallFirst) {
    bool interrupted = false;
    std::atomic<int> probes{0};
    std::atomic<bool> go{false};
    boost::thread t([&] {
        {
            boost::this_thread::disable_interruption noInterruption;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FastestServerOptions options;
        options.pingProbe =
            Probe([&](const std::wstring&, const ProxyParams&, const Curl::StopPredicate&) { ++probes; });
        try {
            FindFastestServer({kA}, AtlHttpClient::up_proxy_descr(), nullptr, options);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    t.interrupt();
    go = true;
    t.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(0, probes.load());
}

TEST(FastestServerLookup, ProbesAreWokenWhenTheLookupIsDone) {
    // Each probe is given a wakeable stop; by the time it answers true the waker has fired, so a
    // probe blocked in libcurl ends at once (winner found, stop event). The server kA acts once
    // the four probes of kB and kC are waiting.
    enum End { Winner, StopEvent };
    for (End end : {Winner, StopEvent}) {
        orvo_test::Handle stop = orvo_test::NewManualEvent();
        std::atomic<int> ran{0}, wakeable{0}, waiting{0}, stopped{0}, firedWhenStopped{0};
        Probe probe = [&](const std::wstring& url, const ProxyParams&, const Curl::StopPredicate& s) {
            ++ran;
            const Curl::WakeableStop* w = s.target<Curl::WakeableStop>();
            if (w && w->Waker()) ++wakeable;
            if (url == kA) {
                orvo_test::WaitUntil([&] { return waiting.load() >= 4; }, "four waiting probes");
                if (end == Winner) return;
                SetEvent(stop.Get());
            } else {
                ++waiting;
            }
            AwaitStop(s);
            ++stopped;
            if (w && w->Waker() && w->Waker()->Fired()) ++firedWhenStopped;
            throw Curl::Error::Interruption();
        };
        const LookupResult r = Find(probe, probe, {kA, kB, kC}, ProxyParams(), stop.Get());
        EXPECT_EQ(ran.load(), wakeable.load()) << end;
        EXPECT_GE(stopped.load(), 4) << end;
        EXPECT_EQ(stopped.load(), firedWhenStopped.load()) << end;
        EXPECT_EQ(end == Winner ? kA : L"", r.url) << end;
        EXPECT_EQ(end == StopEvent, r.interrupted) << end;
    }
}

TEST(FastestServerLookup, ContextKeepsTheFirstWinnerAndItsKind) {
    LookupContext context;
    EXPECT_FALSE(context.IsDone());
    context.SetAuthFailed();
    for (int status : {499, 500, 503, 599, 600}) context.AddFailedServer(kB, status);
    context.Finish(kA, 2);
    EXPECT_TRUE(context.IsDone());
    EXPECT_TRUE(context.Waker()->Fired());
    context.Finish(kB, 1);  // a later success changes nothing
    context.Interrupt();    // a stop after the first success
    const LookupResult r = context.GetResult();
    EXPECT_EQ(kA, r.url);
    EXPECT_EQ(2, r.kind);
    EXPECT_FALSE(r.authFailed);  // reported only without a winner
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ((std::vector<std::wstring>{kB, kB, kB}), r.failedServers);

    LookupContext refused;
    refused.SetAuthFailed();
    refused.Interrupt();
    EXPECT_TRUE(refused.Waker()->Fired());
    const LookupResult none = refused.GetResult();
    EXPECT_TRUE(none.url.empty());
    EXPECT_EQ(1, none.kind);
    EXPECT_TRUE(none.authFailed);
    EXPECT_TRUE(none.interrupted);
}

TEST(FastestServerLookup, TheWindowFollowsTheDescriptorsLeftAndBoundsALongList) {
    struct Case {
        size_t probes, limit, open;
        uint32_t bound;
        ProbeWindow expected;
    };
    const std::vector<Case> cases = {
        // Every probe fits: all at once, each until the bound.
        {40, 1024, 20, kLookupBound, {40, kLookupBound, kLookupBound}},
        {100, 20000, 20, kLookupBound, {100, kLookupBound, kLookupBound}},
        {2, 1024, 20, 1500, {2, 1500, 1500}},
        // Longer than the descriptors allow: (1024 - 20 - 32) / 4 = 243 at once, in 83 rounds,
        // each first try with its share of half the bound.
        {20000, 1024, 20, kLookupBound, {243, kLookupBound / 2 / 83, kLookupBound}},
        // Longer than the threads allow.
        {20000, SIZE_MAX, 20, kLookupBound, {kMaxProbeThreads, kLookupBound / 2 / 79, kLookupBound}},
        // Never less than one probe at once, nor a share below the minimum or above the bound.
        {10, 40, 20, kLookupBound, {1, kLookupBound / 2 / 10, kLookupBound}},
        {1000000, SIZE_MAX, 0, kLookupBound, {kMaxProbeThreads, kMinQueuedProbeTime, kLookupBound}},
        {1000, 40, 20, 50, {1, 50, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.probes << " " << c.limit << " " << c.bound);
        platform::DescriptorUse use;
        use.limit = c.limit;
        use.open = c.open;
        const ProbeWindow w = ChooseProbeWindow(c.probes, use, c.bound);
        EXPECT_EQ(c.expected.probes, w.probes);
        EXPECT_EQ(c.expected.timeLimit, w.timeLimit);
        EXPECT_EQ(c.expected.bound, w.bound);
    }
    platform::DescriptorUse use;
    use.limit = 1024;
    EXPECT_EQ(kLookupBound, ChooseProbeWindow(4, use).bound);
}

TEST(FastestServerLookup, AWindowSmallerThanTheListRunsEveryProbeWithAtMostTheWindowAtOnce) {
    // Ten servers, "/ping" only, none answers. With a window of three, three threads run the ten
    // probes in turn, never more than three at once, each with the window's time limit; with a
    // window that holds the list, one thread per probe, each limited by the bound only.
    for (const ProbeWindow window : {ProbeWindow{3, 250, kLookupBound}, ProbeWindow{20, kLookupBound, kLookupBound}}) {
        SCOPED_TRACE(window.probes);
        std::vector<std::wstring> servers;
        for (int i = 0; i < 10; ++i) servers.push_back(L"http://s" + std::to_wstring(i));
        std::mutex lock;
        std::multiset<std::wstring> probed;
        std::set<uint32_t> limits;
        int live = 0, peak = 0;
        Probe probe = [&](const std::wstring& url, const ProxyParams&, const Curl::StopPredicate& stop) {
            {
                std::lock_guard<std::mutex> hold(lock);
                probed.insert(url);
                const Curl::WakeableStop* wakeable = stop.target<Curl::WakeableStop>();
                limits.insert(wakeable ? wakeable->TimeLimit() : 12345);
                peak = std::max(peak, ++live);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> hold(lock);
            --live;
            throw Curl::Error::Connection();
        };
        CountingStarter starter;
        const LookupResult r = Find(boost::none, probe, servers, ProxyParams(), nullptr, starter.Get(), window);
        EXPECT_TRUE(r.url.empty());
        EXPECT_EQ(std::multiset<std::wstring>(servers.begin(), servers.end()), probed);
        EXPECT_LE(peak, static_cast<int>(window.probes));
        EXPECT_EQ(std::min<int>(10, static_cast<int>(window.probes)), starter.calls->load());
        // The share, or what is left of the bound when the try begins.
        ASSERT_FALSE(limits.empty());
        EXPECT_LE(*limits.rbegin(), window.timeLimit);
        EXPECT_GT(*limits.begin(), window.timeLimit - std::min<uint32_t>(window.timeLimit, 10000));
    }
}

TEST(FastestServerLookup, NoProbeBeginsPastTheStartBound) {
    // One probe at once, each taking 1500 ms, and a bound of 1000 ms: once the first probe ends,
    // the bound has passed, and the lookup ends without the other nineteen, out of time.
    std::vector<std::wstring> servers;
    for (int i = 0; i < 20; ++i) servers.push_back(L"http://s" + std::to_wstring(i));
    std::atomic<int> probes{0};
    Probe probe = [&](const std::wstring&, const ProxyParams&, const Curl::StopPredicate&) {
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        throw Curl::Error::Connection();
    };
    const LookupResult r =
        Find(boost::none, probe, servers, ProxyParams(), nullptr, ThreadStarter(), ProbeWindow{1, 1500, 1000});
    EXPECT_TRUE(r.url.empty());
    EXPECT_FALSE(r.interrupted);
    EXPECT_TRUE(r.outOfTime);
    EXPECT_EQ(1, probes.load());
}

namespace {

// One try of a probe as the lookup began it: the server and the try's time limit.
struct TryRecord {
    std::wstring url;
    uint32_t limit;
};

// A probe that stays silent until its time limit (the lookup's, through its stop) and then times
// out, as libcurl does; it fails with an interruption once the lookup stops it. The servers in
// answering answer at their try with that number (1: the first) and later ones.
class SilentProbes {
public:
    explicit SilentProbes(std::map<std::wstring, int> answering = {}) : answering_(std::move(answering)) {}

    Probe Get() {
        return [this](const std::wstring& url, const ProxyParams&, const Curl::StopPredicate& stop) {
            const Curl::WakeableStop* wakeable = stop.target<Curl::WakeableStop>();
            const uint32_t limit = wakeable ? wakeable->TimeLimit() : 0;
            int tries;
            {
                std::lock_guard<std::mutex> hold(lock_);
                tries_.push_back(TryRecord{url, limit});
                tries = static_cast<int>(
                    std::count_if(tries_.begin(), tries_.end(), [&url](const TryRecord& t) { return t.url == url; }));
            }
            auto it = answering_.find(url);
            if (it != answering_.end() && tries >= it->second) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
            while (std::chrono::steady_clock::now() < until) {
                if (stop()) throw Curl::Error::Interruption();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            throw Curl::Error::Timedout();
        };
    }
    std::vector<TryRecord> Tries() {
        std::lock_guard<std::mutex> hold(lock_);
        return tries_;
    }

private:
    std::map<std::wstring, int> answering_;
    std::mutex lock_;
    std::vector<TryRecord> tries_;
};

std::vector<std::wstring> Servers(int count) {
    std::vector<std::wstring> servers;
    for (int i = 0; i < count; ++i) servers.push_back(L"http://s" + std::to_wstring(i));
    return servers;
}

}  // namespace

TEST(FastestServerLookup, AProbeThatRanOutOfItsShareIsTriedAgainWhereverItStands) {
    // Ten servers, "/ping" only, three at once, shares of 40 ms: the answering server is too slow
    // for its first try (a busy machine) and answers its second, wherever it stands in the list.
    // Every server has one first try, and a second try has twice the share.
    for (int position : {0, 5, 9}) {
        SCOPED_TRACE(position);
        const std::vector<std::wstring> servers = Servers(10);
        SilentProbes probes({{servers[position], 2}});
        const LookupResult r = Find(boost::none, probes.Get(), servers, ProxyParams(), nullptr, ThreadStarter(),
                                    ProbeWindow{3, 40, 20000});
        EXPECT_EQ(servers[position], r.url);
        EXPECT_FALSE(r.outOfTime);
        const std::vector<TryRecord> tries = probes.Tries();
        std::multiset<std::wstring> first;
        for (const TryRecord& t : tries) {
            if (t.limit == 40) first.insert(t.url);
        }
        EXPECT_EQ(std::multiset<std::wstring>(servers.begin(), servers.end()), first);
        std::vector<uint32_t> answering;
        for (const TryRecord& t : tries) {
            if (t.url == servers[position]) answering.push_back(t.limit);
        }
        EXPECT_EQ((std::vector<uint32_t>{40, 80}), answering);
    }
}

TEST(FastestServerLookup, ALookupThatReachesItsBoundEndsWithoutAWinnerAndSaysSo) {
    // Two silent servers: with every probe at once (the list fits) and with one at a time, the
    // tries end at the bound, and the lookup ends as one where nothing answered, out of time,
    // with its record. The servers are tried again while time remains, never past the bound.
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    for (const boost::optional<ProbeWindow>& window :
         {boost::optional<ProbeWindow>(), boost::optional<ProbeWindow>(ProbeWindow{1, 40, 2000})}) {
        SCOPED_TRACE(window ? "one at a time" : "all at once");
        SilentProbes probes;
        const auto start = std::chrono::steady_clock::now();
        const LookupResult r =
            Find(probes.Get(), probes.Get(), {kA, kB}, ProxyParams(), nullptr, ThreadStarter(), window, 2000);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(r.url.empty());
        EXPECT_FALSE(r.interrupted);
        EXPECT_FALSE(r.authFailed);
        EXPECT_TRUE(r.outOfTime);
        EXPECT_GE(took, std::chrono::milliseconds(1990));
        const std::vector<TryRecord> tries = probes.Tries();
        EXPECT_GE(tries.size(), 4u);
        for (const TryRecord& t : tries) {
            EXPECT_GT(t.limit, 0u);
            EXPECT_LE(t.limit, 2000u);
        }
    }
    EXPECT_NE(std::wstring::npos,
              orvo_test::ReadLogFiles().find(L"ERROR [FastestServerLookup] The servers did not answer in time: no "
                                             L"answer from 2 servers within 2000 ms\r\n"));
}

namespace {

// Listeners on 127.0.0.1 that never accept: a connection to one completes in its backlog (or,
// once the backlog is full, waits for the handshake) and never gets an answer.
class SilentListeners {
public:
    explicit SilentListeners(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4096) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                ADD_FAILURE() << "no silent listener";
                if (fd >= 0) close(fd);
                continue;
            }
            fds_.push_back(fd);
            ports_.push_back(ntohs(address.sin_port));
        }
    }
    ~SilentListeners() {
        for (int fd : fds_) close(fd);
    }
    const std::vector<int>& ports() const { return ports_; }

private:
    std::vector<int> fds_;
    std::vector<int> ports_;
};

// A field of /proc/self/status ("Threads", "VmHWM" in kB); 0 when absent.
size_t StatusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stoul(line.substr(name.size() + 1));
    }
    return 0;
}

// Samples the process's descriptors and threads until stopped and keeps the highest counts.
class UsageSampler {
public:
    UsageSampler()
        : thread_([this] {
              while (!stop_) {
                  const size_t descriptors = platform::CurrentDescriptorUse().open;
                  const size_t threads = StatusField("Threads");
                  peak_descriptors_ = std::max<size_t>(peak_descriptors_, descriptors);
                  peak_threads_ = std::max<size_t>(peak_threads_, threads);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~UsageSampler() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t PeakDescriptors() const { return peak_descriptors_; }
    size_t PeakThreads() const { return peak_threads_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> peak_descriptors_{0};
    std::atomic<size_t> peak_threads_{0};
    std::thread thread_;
};

// Answers every request with 200 and an empty body.
orvo_test::ScriptedServer::Handler AnswersOk() {
    return [](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        if (c.ReadRequest(request, 5000)) c.Send(orvo_test::HttpResponseText(200, ""));
        c.Close();
    };
}

void SetDescriptorLimit(rlim_t soft) {
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
}

// The lookup on a thread of its own, bounded: past the bound the test fails and its process ends.
FastestServerResult BoundedLookup(const std::vector<std::wstring>& servers, std::chrono::milliseconds bound,
                                  const FastestServerOptions& options = FastestServerOptions()) {
    FastestServerResult result;
    orvo_test::BoundedThread lookup("the end of the lookup", [&] {
        result = FindFastestServer(servers, AtlHttpClient::up_proxy_descr(), nullptr, options);
    });
    lookup.Join(bound);
    return result;
}

// Accepts every connection, reads the request and never answers.
orvo_test::ScriptedServer::Handler NeverAnswers() {
    return [](orvo_test::ScriptedServer::Connection& c) {
        orvo_test::HttpRequestRecord request;
        if (c.ReadRequest(request, 60000)) c.WaitPeerClose(120000);
    };
}

// A long list of servers that do not answer, then one that does, under the usual limit of 1,024
// descriptors: the probes in flight stay within the descriptors, the threads within the window,
// and the answering server is found. The window and the shares are the ones the lookup chooses;
// the bound is set far beyond the time a first pass over the list takes, so that a busy machine
// only makes the answering server need more of the tries again (with twice the share each) that
// the bound leaves room for.
void ExpectALongListFindsTheAnsweringOne(const char* label, const std::vector<std::wstring>& others) {
    SetDescriptorLimit(1024);
    orvo_test::ScriptedServer good(AnswersOk());
    std::vector<std::wstring> servers = others;
    servers.push_back(good.Url(""));
    const platform::DescriptorUse before = platform::CurrentDescriptorUse();
    FastestServerOptions options;
    ProbeWindow window = ChooseProbeWindow(2 * servers.size(), before);
    window.bound = 150000;
    options.window = window;
    const size_t threadsBefore = StatusField("Threads");

    UsageSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    const FastestServerResult r = BoundedLookup(servers, std::chrono::seconds(200), options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampler.Stop();
    std::cout << label << ": " << seconds << " s, peak " << sampler.PeakDescriptors() << " descriptors (" << before.open
              << " before), " << sampler.PeakThreads() << " threads (" << threadsBefore << " before), window "
              << window.probes << " probes, first tries of " << window.timeLimit << " ms, peak resident "
              << StatusField("VmHWM") / 1024 << " MB" << std::endl;
    EXPECT_EQ(good.Url(""), r.url);
    EXPECT_FALSE(r.interrupted);
    // The sampler's listing, the answering server's connections and the lookup's own thread.
    const size_t slack = 8;
    EXPECT_LE(sampler.PeakDescriptors(), before.open + window.probes * kDescriptorsPerProbe + slack);
    EXPECT_LT(sampler.PeakDescriptors(), 1024u);
    EXPECT_LE(sampler.PeakThreads(), threadsBefore + window.probes + slack);
}

}  // namespace

TEST(FastestServerLookupOverSockets, ALongListOfSilentServersStillFindsTheAnsweringOne) {
    // 9,999 entries on listeners that never accept (the connections complete in their backlog and
    // get no answer).
    SilentListeners silent(8);
    ASSERT_EQ(8u, silent.ports().size());
    std::vector<std::wstring> servers;
    for (int i = 0; i < 9999; ++i) {
        servers.push_back(L"http://127.0.0.1:" + std::to_wstring(silent.ports()[i % 8]) + L"/s" + std::to_wstring(i));
    }
    ExpectALongListFindsTheAnsweringOne("long silent list", servers);
}

TEST(FastestServerLookupOverSockets, ALongListOfRefusingServersStillFindsTheAnsweringOne) {
    // 9,999 entries on ports where nothing listens.
    std::vector<int> ports;
    for (int i = 0; i < 8; ++i) ports.push_back(orvo_test::peer::FreePort());
    std::vector<std::wstring> servers;
    for (int i = 0; i < 9999; ++i) {
        servers.push_back(L"http://127.0.0.1:" + std::to_wstring(ports[i % 8]) + L"/s" + std::to_wstring(i));
    }
    ExpectALongListFindsTheAnsweringOne("long refusing list", servers);
}

TEST(FastestServerLookupOverSockets, ServersThatAcceptAndNeverAnswerHoldTheLookupOnlyUntilItsBound) {
    // Two servers that take every request and never answer, every probe at once: the lookup ends
    // by itself at its bound (here 1.5 s) without a winner, and the descriptors and threads it
    // took are given back.
    orvo_test::ScriptedServer first(NeverAnswers());
    orvo_test::ScriptedServer second(NeverAnswers());
    const size_t descriptorsBefore = platform::CurrentDescriptorUse().open;
    FastestServerOptions options;
    options.bound = 1500;
    UsageSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    const FastestServerResult r = BoundedLookup({first.Url(""), second.Url("")}, orvo_test::kHangBound, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampler.Stop();
    std::cout << "two silent servers: " << seconds << " s, peak " << sampler.PeakDescriptors() << " descriptors ("
              << descriptorsBefore << " before), " << sampler.PeakThreads() << " threads" << std::endl;
    EXPECT_TRUE(r.url.empty());
    EXPECT_FALSE(r.interrupted);
    EXPECT_FALSE(r.authFailed);
    EXPECT_GE(seconds, 1.4);
    EXPECT_GE(first.ConnectionCount() + second.ConnectionCount(), 4);
}

TEST(FastestServerLookupOverSockets, AProbeThatGetsNoDescriptorFailsAndTheLookupEnds) {
    // The server is found (beside one that refuses); then, with no descriptor left (every number below a lowered limit
    // taken), both of its probes fail at once (never wait for one) and the lookup ends without
    // a winner and without a connection. The descriptors are taken on the lookup's thread, once
    // it runs; the first lookup has made the sanitizers' checks of the same code, which need
    // descriptors of their own.
    orvo_test::ScriptedServer good(AnswersOk());
    const std::wstring refusing = L"http://127.0.0.1:" + std::to_wstring(orvo_test::peer::FreePort());
    EXPECT_EQ(good.Url(""), BoundedLookup({refusing, good.Url("")}, orvo_test::kHangBound).url);
    // And one where every probe fails, as the starved one will.
    EXPECT_TRUE(BoundedLookup({refusing}, orvo_test::kHangBound).url.empty());
    const int connections = good.ConnectionCount();
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    FastestServerResult starved;
    bool filled = false;
    {
        orvo_test::BoundedThread lookup("the end of the lookup without descriptors", [&] {
            struct rlimit lowered = saved;
            lowered.rlim_cur = platform::CurrentDescriptorUse().open + 16;
            std::vector<int> fillers;
            if (setrlimit(RLIMIT_NOFILE, &lowered) == 0) {
                for (int fd = dup(0); fd >= 0; fd = dup(0)) fillers.push_back(fd);
                filled = errno == EMFILE;
                starved = FindFastestServer({good.Url("")}, AtlHttpClient::up_proxy_descr(), nullptr);
            }
            for (int fd : fillers) close(fd);
            setrlimit(RLIMIT_NOFILE, &saved);
        });
    }
    ASSERT_TRUE(filled);
    EXPECT_TRUE(starved.url.empty());
    EXPECT_FALSE(starved.interrupted);
    EXPECT_EQ(connections, good.ConnectionCount());
}
