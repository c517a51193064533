// The connection options service: answers on the host's thread and in request order, system
// proxy answers from lookup threads, a fresh profile, stopping with answers pending, and the
// credentials of GetAuthData.
#include "server_access/proxy/connection_options.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/registry_access.h"
#include "platform/base/process.h"
#include "platform/messages/messages.h"
#include "platform/network/resolver.h"
#include "platform/registry/registry.h"
#include "server_access/proxy/proxy_settings.h"
#include "tests/support/fake_resolver.h"

using OrvoUtil::ConnectionOptions;
using Settings = OrvoUtil::ConnectionOptions::ProxySettings;

namespace {

// SetSystemProxy writes the machine user's proxy here; the service reads it when the stored mode
// is 1.
const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Plays the program around the service: it lends the executor that delivers answers and decides
// the question for credentials. Each prompt is recorded, so a test can check whether and with
// which text the user would have been asked.
class Host : public ConnectionOptions::IExtContext {
public:
    Host() : exec(std::make_shared<OrvoCommon::PostponedExec>()) {}
    std::shared_ptr<OrvoCommon::PostponedExec> GetPostponedExec() override { return exec; }
    bool RequestAuthData(const std::shared_ptr<ConnectionOptions::IClientIdentity>& client,
                         const std::wstring& prompt) override {
        asked.push_back(prompt);
        askedClient = client;
        // The new settings are stored before the grant is returned, so whoever reads the
        // credentials after a granted question finds the new ones. Without newSettings a grant
        // leaves the stored login as it is.
        if (grant && newSettings) OrvoUtil::SetProxySettings(*newSettings);
        return grant;
    }

    std::shared_ptr<OrvoCommon::PostponedExec> exec;
    bool grant = false;
    std::unique_ptr<Settings> newSettings;  // stored by a granted question
    std::vector<std::wstring> asked;
    std::shared_ptr<ConnectionOptions::IClientIdentity> askedClient;
};

// Separates a client that is trusted outright from one that passes only when the user may be
// asked: CheckClient(false) gives the first flag, CheckClient(true) the second.
class Client : public ConnectionOptions::IClientIdentity {
public:
    Client(bool trusted_, bool allowed_) : trusted(trusted_), allowed(allowed_) {}
    bool CheckClient(bool askUser) override {
        checks.push_back(askUser);
        return askUser ? allowed : trusted;
    }
    bool trusted, allowed;
    std::vector<bool> checks;
};

// Every answer with the thread it arrived on.
struct Answers {
    // The three lists run in parallel: index i is the same answer in each. A null pointer is also
    // an answer and is kept, meaning that the proxy is unknown.
    std::vector<ConnectionOptions::ProxyOptionsPtr> options;
    std::vector<std::string> tags;
    std::vector<DWORD> threads;

    // The callback keeps a pointer to this object, so it must outlive each pending request. The
    // lists have no lock, because answers are expected on the thread that pumps messages.
    ConnectionOptions::Callback Callback(const std::string& tag = "") {
        return [this, tag](const ConnectionOptions::ProxyOptionsPtr& o) {
            options.push_back(o);
            tags.push_back(tag);
            threads.push_back(GetCurrentThreadId());
        };
    }
    // Runs this thread's message loop until count answers have arrived (at most a minute).
    void WaitFor(size_t count) {
        // The unsigned difference of two tick counts stays right even if the counter wraps between
        // them.
        const DWORD start = GetTickCount();
        while (options.size() < count) {
            ASSERT_LT(GetTickCount() - start, 60000u) << options.size() << " of " << count << " answers in a minute";
            MSG msg;
            // Peeking and sleeping, instead of blocking for a message, lets the loop come back to
            // its time limit when nothing arrives.
            if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                Sleep(1);
                continue;
            }
            ASSERT_NE(msg.message, static_cast<UINT>(WM_QUIT));
            DispatchMessageW(&msg);
        }
    }
};

// Runs only what is already waiting and returns. Tests use it to show that an answer does not
// come, where WaitFor would wait in vain.
void PumpPending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class ConnectionOptionsTest : public ::testing::Test {
protected:
    // Removes the file behind the current user's registry, so each test starts with a profile
    // without stored settings or system proxy.
    void SetUp() override { unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str()); }
    // Lookup threads are detached and may hold the host a moment after their answer: wait until
    // they let go, so that the host and its executor end here, on the executor's own thread.
    void TearDown() override {
        // A count of 1 means that only the fixture still holds the host. The loop gives up after
        // 2000 rounds instead of hanging.
        for (int i = 0; i < 2000 && host.use_count() > 1; ++i) Sleep(1);
    }

    void Store(const Settings& s) { Settings::Save(s); }
    void SetSystemProxy(const wchar_t* servers, const wchar_t* exceptions) {
        OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, kInternetSettings);
        key.SetDWORD(L"ProxyEnable", 1);
        key.SetString(L"ProxyServer", servers);
        key.SetString(L"ProxyOverride", exceptions);
    }

    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::shared_ptr<Client> client = std::make_shared<Client>(true, true);
    Answers answers;
};

}  // namespace

TEST_F(ConnectionOptionsTest, GivenProxyIsAnsweredLaterOnTheHostThread) {
    // The arguments are mode, host, port, authentication kind, login, password and the flag that
    // lets other clients use the credentials. Mode 0 is direct, 1 the system proxy, 2 the proxy
    // given here.
    Store(Settings(2, L"proxy.corp", 3128, 1, L"", L"", false));
    ConnectionOptions service(host);
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    EXPECT_TRUE(answers.options.empty());  // never synchronously
    answers.WaitFor(1);
    const auto& o = answers.options[0];
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->use_proxy);
    EXPECT_EQ(o->host, L"proxy.corp");
    EXPECT_EQ(o->port, 3128u);
    EXPECT_EQ(o->auth_kind, 1u);
    // The answer carries the host and the client of its request, because GetAuthData later needs
    // them to check the client and put the question.
    EXPECT_EQ(o->context, host);
    EXPECT_EQ(o->client, client);
    EXPECT_EQ(o->owner, &service);
    EXPECT_EQ(answers.threads[0], GetCurrentThreadId());
}

TEST_F(ConnectionOptionsTest, DirectAndFreshProfileAnswerNoProxy) {
    ConnectionOptions service(host);
    // A profile without the "Connection" key: the defaults, and the key is not made.
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback("fresh"));
    // Host, port, kind and login are filled in on purpose: with mode 0 none of them may show in
    // the answer, which has an empty host, port 80 and kind 0.
    OrvoUtil::SetProxySettings(Settings(0, L"ignored", 3128, 2, L"u", L"p", false));
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback("direct"));
    answers.WaitFor(2);
    for (const auto& o : answers.options) {
        ASSERT_TRUE(o);
        EXPECT_FALSE(o->use_proxy);
        EXPECT_EQ(o->host, L"");
        EXPECT_EQ(o->port, 80u);
        EXPECT_EQ(o->auth_kind, 0u);
    }
    EXPECT_EQ(answers.tags, (std::vector<std::string>{"fresh", "direct"}));
}

// Asking must not write the defaults back; otherwise a mere request would turn a fresh profile
// into one with settings chosen by the user.
TEST_F(ConnectionOptionsTest, FreshProfileStaysWithoutStoredSettings) {
    ConnectionOptions service(host);
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    answers.WaitFor(1);
    EXPECT_FALSE(ConnectionOptions::HasStoredConnectionSettings());
}

TEST_F(ConnectionOptionsTest, AnswersComeInRequestOrder) {
    Store(Settings(2, L"p", 1, 0, L"", L"", false));
    ConnectionOptions service(host);
    // The four requests are queued before any message is pumped, so their order rests on the queue
    // and not on the waiting in between.
    for (const char* tag : {"a", "b", "c", "d"}) {
        service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback(tag));
    }
    answers.WaitFor(4);
    EXPECT_EQ(answers.tags, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ConnectionOptionsTest, SystemProxyAnswersFromLookupThreads) {
    orvo_test::FakeResolver resolver(
        orvo_test::FakeResolver::Names{{"upd.corp.example", {"203.0.113.1"}}, {"upd.example", {"203.0.113.2"}}});
    Store(Settings(1, L"", 80, 2, L"u", L"p", false));
    // The entry for HTTP gives sys.corp:8080, the exception covers upd.corp.example but not
    // upd.example, and FTP has no entry at all.
    SetSystemProxy(L"HTTP=sys.corp:8080;https=s:1", L"*.corp.example");
    ConnectionOptions service(host);
    service.RequestProxyOptions(client, L"upd.corp.example", L"HTTP", answers.Callback("excepted"));
    // Each answer is awaited before the next request, since lookups on separate threads may finish
    // in any order and the checks below go by index.
    answers.WaitFor(1);
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback("proxied"));
    answers.WaitFor(2);
    service.RequestProxyOptions(client, L"upd.example", L"FTP", answers.Callback("no entry"));
    answers.WaitFor(3);
    ASSERT_TRUE(answers.options[0]);
    EXPECT_FALSE(answers.options[0]->use_proxy);
    ASSERT_TRUE(answers.options[1]);
    EXPECT_TRUE(answers.options[1]->use_proxy);
    EXPECT_EQ(answers.options[1]->host, L"sys.corp");
    EXPECT_EQ(answers.options[1]->port, 8080u);
    EXPECT_EQ(answers.options[1]->auth_kind, 2u);  // the stored kind goes with a system proxy
    EXPECT_FALSE(answers.options[2]);              // unknown
    // The lookups run elsewhere, but their answers are still handed over on the host's thread.
    for (DWORD id : answers.threads) EXPECT_EQ(id, GetCurrentThreadId());
}

TEST_F(ConnectionOptionsTest, SeveralSystemProxyRequestsAtOnceEachGetTheirAnswer) {
    orvo_test::FakeResolver resolver(
        orvo_test::FakeResolver::Names{{"a.example", {"203.0.113.1"}}, {"b.example", {"203.0.113.2"}}});
    Store(Settings(1, L"", 80, 0, L"", L"", false));
    SetSystemProxy(L"sys:1", L"b.example");
    ConnectionOptions service(host);
    for (int i = 0; i < 6; ++i) {
        // Odd requests ask for b.example, which is excepted from the proxy, and even ones for
        // a.example: three of each.
        const bool excepted = i % 2 == 1;
        service.RequestProxyOptions(client, excepted ? L"b.example" : L"a.example", L"HTTP",
                                    answers.Callback(excepted ? "b" : "a"));
    }
    answers.WaitFor(6);
    ASSERT_EQ(answers.options.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers.options[i]);
        // The order of the answers is open, so the tag and not the index tells which result is
        // right: "a" goes through the proxy, "b" directly.
        EXPECT_EQ(answers.options[i]->use_proxy, answers.tags[i] == "a");
    }
}

TEST_F(ConnectionOptionsTest, DamagedStoredSettingsFailTheRequestWithoutAnswer) {
    OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, L"Software\\Quillbrae\\Orvo\\Common\\Connection");
    // The part after the colon should be a port number, so reading the settings throws.
    key.SetString(L"ProxyAddr", L"p:x");
    ConnectionOptions service(host);
    // The settings are read during the call itself, so the caller gets the exception and no
    // callback follows.
    EXPECT_THROW(service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback()), std::exception);
    host->exec->Stop();  // runs whatever was queued
    EXPECT_TRUE(answers.options.empty());
}

TEST_F(ConnectionOptionsTest, StopDropsQueuedAnswersAlsoThroughCopies) {
    Store(Settings(2, L"p", 1, 0, L"", L"", false));
    ConnectionOptions service(host);
    ConnectionOptions copy = service;
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    copy.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    // Copies share their state: stopping one also drops the request made through the other.
    copy.Stop();
    PumpPending();
    // Pumping alone would not prove the point, because an answer still queued in the executor
    // would run only now.
    host->exec->Stop();  // would run what is still queued, on this thread
    // A request after Stop neither throws nor answers, even through the object that was not
    // stopped itself.
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    EXPECT_TRUE(answers.options.empty());
}

TEST_F(ConnectionOptionsTest, StopWhileALookupRunsDropsItsAnswer) {
    // A resolver that holds the lookup thread until the test lets it go (at most a minute). The
    // lookup thread is detached: what it uses is shared, and it is let go on every way out.
    struct Gate {
        // Guards both flags: started tells the test that the lookup is running, release tells the
        // lookup that it may end.
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false, release = false;
        // May be called more than once; the test body and the cleanup below both do so.
        void Release() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                release = true;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // A copy of the loopback-only resolver in which only the lookup function is replaced.
    auto blocking = std::make_shared<platform::Resolver>(*orvo_test::LoopbackOnlyResolver());
    // The gate is captured by value, so the detached thread keeps it alive even if the test has
    // already returned.
    blocking->lookup = [gate](const char*, const char*, const addrinfo&, std::vector<platform::ResolvedAddress>&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->started = true;
        gate->cv.notify_all();
        // Waiting gives the mutex up, so the test can see started and set release. The condition
        // is tested first, so a release that came earlier is not missed.
        gate->cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate->release; });
        return EAI_NONAME;
    };
    platform::SetResolver(blocking);
    // Runs on each way out, including a failed ASSERT that returns early. It frees the lookup
    // thread first and then puts the usual resolver back, which later tests depend on.
    struct Restore {
        std::shared_ptr<Gate> gate;
        ~Restore() {
            gate->Release();
            orvo_test::InstallLoopbackOnlyResolver();
        }
    } restore{gate};
    Store(Settings(1, L"", 80, 0, L"", L"", false));
    SetSystemProxy(L"sys:1", L"x");
    {
        ConnectionOptions service(host);
        service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            // Without this wait Stop could come before the lookup has begun, and the test would
            // not cover a lookup in progress.
            ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate->started; }))
                << "no lookup started within a minute";
        }
        // The lookup is still held here and is released only by the next line, so Stop must return
        // without waiting for it.
        service.Stop();
        gate->Release();
    }
    // The lookup thread holds the host context until it ends.
    for (int i = 0; i < 60000 && host.use_count() > 1; ++i) Sleep(1);
    // Once the thread has let go of the host, it can queue nothing more. Only then does an empty
    // list after pumping and stopping the executor prove that the answer was dropped.
    ASSERT_EQ(host.use_count(), 1) << "the lookup thread still holds the host after a minute";
    PumpPending();
    host->exec->Stop();
    EXPECT_TRUE(answers.options.empty());
}

TEST_F(ConnectionOptionsTest, StoppedExecutorDropsTheAnswer) {
    Store(Settings(2, L"p", 1, 0, L"", L"", false));
    ConnectionOptions service(host);
    // Here the executor stops and not the service: the request is still accepted, but its answer
    // has nowhere to run.
    host->exec->Stop();
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    PumpPending();
    EXPECT_TRUE(answers.options.empty());
}

TEST_F(ConnectionOptionsTest, AuthDataForTrustedAndOtherClients) {
    Store(Settings(2, L"p", 1, 2, L"user", L"secret", false));
    struct Case {
        const char* label;
        // The first two flags set up the client, allowAny is stored with the settings, ask is
        // passed to GetAuthData, and grant is the user's reply.
        bool trusted, allowed, allowAny, ask, grant;
        bool expectData;
        size_t questions;
    };
    // A trusted client gets the credentials without a question unless ask is set. One that is only
    // allowed gets them silently if the stored flag is set; with the flag clear the user is asked
    // even though ask is false. A refused client gets nothing and causes no question, although
    // grant is true. Once a question is put, its reply decides.
    const Case cases[] = {
        {"trusted, not asked", true, true, false, false, false, true, 0},
        {"trusted, asked, declined", true, true, false, true, false, false, 1},
        {"trusted, asked, granted", true, true, false, true, true, true, 1},
        {"allowed only, flag clear, declined", false, true, false, false, false, false, 1},
        {"allowed only, flag clear, granted", false, true, false, false, true, true, 1},
        {"allowed only, flag set", false, true, true, false, false, true, 0},
        {"allowed only, flag set, asked", false, true, true, true, false, false, 1},
        {"refused", false, false, true, true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrvoUtil::SetProxySettings(Settings(2, L"p", 1, 2, L"user", L"secret", c.allowAny));
        // A new host for each case, so the recorded questions start at zero.
        auto h = std::make_shared<Host>();
        h->grant = c.grant;
        auto who = std::make_shared<Client>(c.trusted, c.allowed);
        // Built directly, without a service as owner: the check needs only the host, the client
        // and the stored settings.
        ConnectionOptions::ProxyOptions options(true, L"p", 1, 2, h, who, nullptr);
        auto data = options.GetAuthData(c.ask, L"NEED_AUTH");
        EXPECT_EQ(bool(data), c.expectData);
        if (data) {
            EXPECT_EQ(data->login, L"user");
            EXPECT_EQ(data->password, L"secret");
        }
        EXPECT_EQ(h->asked.size(), c.questions);
        if (!h->asked.empty()) {
            EXPECT_EQ(h->asked[0], L"NEED_AUTH");
            EXPECT_EQ(h->askedClient, who);
        }
    }
}

TEST_F(ConnectionOptionsTest, GrantedQuestionGivesTheNewlyStoredCredentials) {
    Store(Settings(2, L"p", 1, 2, L"old", L"old-secret", false));
    host->grant = true;
    // Stored by the host only when the question is granted, as if the user had typed a new login.
    host->newSettings = std::make_unique<Settings>(2, L"p", 1, 2, L"new", L"new-secret", false);
    ConnectionOptions service(host);
    service.RequestProxyOptions(client, L"upd.example", L"HTTP", answers.Callback());
    answers.WaitFor(1);
    ASSERT_TRUE(answers.options[0]);
    // No question for a trusted client, so the host has not stored anything yet and the old login
    // is returned.
    auto quiet = answers.options[0]->GetAuthData(false, L"");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->login, L"old");
    // The same answer object now gives the new login: credentials are read from the stored
    // settings at each call, after the question, and are not fixed when the answer is made.
    auto renewed = answers.options[0]->GetAuthData(true, L"NEED_AUTH");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->login, L"new");
    EXPECT_EQ(renewed->password, L"new-secret");
}
