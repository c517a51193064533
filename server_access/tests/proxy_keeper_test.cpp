// The proxy keeper: the host text of a question, the answers turned into request parameters,
// one question at a time with answers to other questions ignored, credential renewal on the
// host's thread, and the saving of parameters as stored settings.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "server_access/proxy/proxy_keeper.h"
#include "server_access/proxy/proxy_settings.h"
#include "server_access/tests/fake_server_access_host.h"
#include "server_access/tests/proxy_options_fakes.h"
#include "tests/support/log_files.h"

using namespace UpdateUtil;
using orvo_test::MakeProxyOptions;
using OrvoUtil::ConnectionOptions;

namespace {

// GetProxy on a thread of its own while the test's thread runs the host's queue.
AtlHttpClient::up_proxy_descr AskPumping(orvo_test::FakeServerAccessHost& host, ProxyKeeper& keeper,
                                         const std::wstring& url) {
    AtlHttpClient::up_proxy_descr result;
    std::atomic<bool> done{false};
    // GetProxy blocks until its answer comes, and the answer arrives through the queue pumped
    // below, so doing both on one thread would wait forever. GetProxy mustn't throw here: an
    // exception leaving a std::thread ends the process, which is why the test of a failing lookup
    // calls the keeper directly.
    std::thread asking([&] {
        result = keeper.GetProxy(url);
        // Set after result, so the pump can't stop before the answer has been stored. The join
        // then makes reading result from this thread free of races.
        done = true;
    });
    host.PumpUntil([&] { return done.load(); });
    asking.join();
    return result;
}

// Compares every field. use_system_proxy is expected to be false in each case, because the keeper
// hands out an answer already resolved to a host or to a direct connection.
void ExpectParams(const AtlHttpClient::up_proxy_descr& p, const std::wstring& host, DWORD port, bool authenticate,
                  bool ntlm, const std::wstring& login, const std::wstring& password) {
    EXPECT_EQ(host, p.host);
    EXPECT_EQ(port, p.port);
    EXPECT_FALSE(p.use_system_proxy);
    EXPECT_EQ(authenticate, p.authenticate);
    EXPECT_EQ(ntlm, p.ntlm);
    EXPECT_EQ(login, p.login);
    EXPECT_EQ(password, p.password);
}

// A proxy lookup that keeps the callbacks for the test to answer.
struct HeldQuestions {
    // Guards callbacks, which asking threads append to while the test's thread counts and answers
    // them.
    std::mutex lock;
    std::vector<ConnectionOptions::Callback> callbacks;

    // The function returned keeps a pointer to this object, so the object has to live as long as
    // questions may be asked. It only stores the callback and returns, which leaves GetProxy
    // waiting until Answer is called.
    ProxyRequestFunction Function() {
        return [this](const std::wstring&, const std::wstring&, const ConnectionOptions::Callback& c) {
            std::lock_guard<std::mutex> hold(lock);
            callbacks.push_back(c);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return callbacks.size();
    }
    // n is the total number of questions since the start, as callbacks are never removed. There is
    // no time limit, so a question that never comes hangs the test instead of failing it.
    void WaitFor(size_t n) {
        while (Count() < n) std::this_thread::yield();
    }
    // The callback is copied under the lock and called after its release; with the lock held, a
    // question asked while the answer is being handled would block in Function. The entry stays in
    // the list, so a test can answer the same question twice.
    void Answer(size_t i, const ConnectionOptions::ProxyOptionsPtr& options) {
        ConnectionOptions::Callback c;
        {
            std::lock_guard<std::mutex> hold(lock);
            c = callbacks.at(i);
        }
        c(options);
    }
};

// A question whose thread is stopped (interrupted) before its answer comes.
void AskAndStop(ProxyKeeper& keeper, HeldQuestions& questions) {
    // Counting first lets this be used after earlier questions. Waiting for one more makes sure
    // that the callback is recorded before the interruption; otherwise the thread could stop
    // without having asked, and the caller would have no late answer to give.
    const size_t asked = questions.Count();
    // A boost::thread, because std::thread has no interrupt. The join returns only if the wait
    // inside GetProxy can be interrupted; boost ends the thread quietly when thread_interrupted
    // leaves its function.
    boost::thread stopped([&] { keeper.GetProxy(L"http://a.test"); });
    questions.WaitFor(asked + 1);
    stopped.interrupt();
    stopped.join();
}

}  // namespace

TEST(ProxyKeeper, QuestionHostIsHostAndPortOfAnHttpUrl) {
    const struct {
        const wchar_t* url;
        const wchar_t* host;
    } cases[] = {
        {L"HTTP://Update.Test:8080/ver3/x", L"Update.Test:8080"},
        {L"http://a.test", L"a.test"},
        {L"hTtP://a.test/", L"a.test"},
        {L"https://a.test/ver3", L""},
        {L"ftp://a.test/", L""},
        {L"http:/a.test", L""},
        {L"http://", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.url);
        EXPECT_EQ(std::wstring(c.host), ProxyKeeper::GetProxyRequestHost(c.url));
    }
}

TEST(ProxyKeeper, AnswersBecomeRequestParameters) {
    // The answers made below carry no login or password. The "user" and "secret" expected for kind
    // 2 can come only from these stored settings.
    orvo_test::StoreProxySettings(2, L"proxy.test", 3128, 2, L"user", L"secret");
    orvo_test::FakeServerAccessHost host;
    ProxyKeeper keeper(&host);
    struct Case {
        const char* name;
        ConnectionOptions::ProxyOptionsPtr answer;
        std::wstring host;
        DWORD port;
        bool authenticate, ntlm;
        std::wstring login, password;
    };
    // The authentication kind counts only when a proxy is used: the second answer has kind 2 and
    // port 80, yet all its parameters come out empty. Kind 1 sets both authenticate and ntlm but
    // gives no login, and the unknown kind 7 is treated as no authentication.
    const Case cases[] = {
        {"null answer (unknown)", nullptr, L"", 0, false, false, L"", L""},
        {"no proxy", MakeProxyOptions(false, L"", 80, 2), L"", 0, false, false, L"", L""},
        {"proxy without authentication", MakeProxyOptions(true, L"p.test", 8080, 0), L"p.test", 8080, false, false, L"",
         L""},
        {"NTLM", MakeProxyOptions(true, L"p.test", 8080, 1), L"p.test", 8080, true, true, L"", L""},
        {"login and password", MakeProxyOptions(true, L"p.test", 8080, 2), L"p.test", 8080, true, false, L"user",
         L"secret"},
        {"unknown kind", MakeProxyOptions(true, L"p.test", 8080, 7), L"p.test", 8080, false, false, L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same keeper serves all the cases, so nothing may remain from the answer before: the
        // last case follows the one with a login and still expects none.
        host.AnswerProxyRequests(c.answer);
        ExpectParams(AskPumping(host, keeper, L"http://Update.Test:81/ver3"), c.host, c.port, c.authenticate, c.ntlm,
                     c.login, c.password);
    }
    const auto questions = host.ProxyQuestions();
    // One question per GetProxy call, although the address is the same each time: the keeper
    // doesn't reuse the previous answer. Each question carries the host with its port and the
    // protocol name HTTP.
    ASSERT_EQ(sizeof cases / sizeof cases[0], questions.size());
    for (const auto& q : questions) EXPECT_EQ(L"Update.Test:81 HTTP", q);
}

TEST(ProxyKeeper, AnswersToOtherQuestionsAreIgnored) {
    orvo_test::FakeServerAccessHost host;
    HeldQuestions questions;
    host.SetProxyRequestFunction(questions.Function());
    ProxyKeeper keeper(&host);
    // Leaves question 0 recorded but abandoned, so its callback can be used below as an answer
    // that comes too late.
    AskAndStop(keeper, questions);

    AtlHttpClient::up_proxy_descr result;
    std::atomic<bool> done{false};
    std::thread asking([&] {
        result = keeper.GetProxy(L"http://a.test");
        done = true;
    });
    // The count includes the abandoned question, so 2 means that the new one is waiting and has
    // index 1.
    questions.WaitFor(2);
    // Answering twice covers a stale callback that is repeated as well. Had either call been taken
    // for the current question, the thread would return with late.test and the host check after
    // the join would fail.
    questions.Answer(0, MakeProxyOptions(true, L"late.test", 1, 0));  // the stopped question's answer
    questions.Answer(0, MakeProxyOptions(true, L"late.test", 1, 0));
    EXPECT_FALSE(done.load());
    questions.Answer(1, MakeProxyOptions(true, L"own.test", 2, 0));
    asking.join();
    EXPECT_EQ(L"own.test", result.host);
    // A second answer to an answered question changes nothing.
    questions.Answer(1, MakeProxyOptions(true, L"again.test", 3, 0));
    // Read from the keeper and not from result, which is only a copy: a repeated answer could
    // still have replaced the current answer that renewal works on.
    EXPECT_EQ(L"own.test", keeper.CurrentProxyParams().host);
}

TEST(ProxyKeeper, ConcurrentQuestionsAreAskedOneAfterTheOther) {
    orvo_test::FakeServerAccessHost host;
    HeldQuestions questions;
    host.SetProxyRequestFunction(questions.Function());
    ProxyKeeper keeper(&host);
    AtlHttpClient::up_proxy_descr first, second;
    std::thread a([&] { first = keeper.GetProxy(L"http://a.test"); });
    questions.WaitFor(1);
    std::thread b([&] { second = keeper.GetProxy(L"http://b.test"); });
    // The second thread waits for the first answer before it asks.
    EXPECT_EQ(1u, questions.Count());
    // Releases the first thread, and only then can the second one ask. Its question therefore gets
    // index 1, and each thread must come back with the host given to its own question, not the
    // other's.
    questions.Answer(0, MakeProxyOptions(true, L"first.test", 1, 0));
    questions.WaitFor(2);
    questions.Answer(1, MakeProxyOptions(true, L"second.test", 2, 0));
    a.join();
    b.join();
    EXPECT_EQ(L"first.test", first.host);
    EXPECT_EQ(L"second.test", second.host);
}

TEST(ProxyKeeper, FailureOfTheHostsFunctionPropagatesAndFreesTheKeeper) {
    orvo_test::FakeServerAccessHost host;
    // Throws instead of keeping the callback, so no answer will ever come. The exception has to
    // reach GetProxy's caller; swallowing it would leave that thread waiting.
    host.SetProxyRequestFunction([](const std::wstring&, const std::wstring&, const ConnectionOptions::Callback&) {
        throw std::runtime_error("no registry key");
    });
    ProxyKeeper keeper(&host);
    EXPECT_THROW(keeper.GetProxy(L"http://a.test"), std::runtime_error);
    // The failed question must have given up the keeper's single place for a question, or this
    // second one would wait behind it forever.
    host.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 1, 0));
    EXPECT_EQ(L"p.test", AskPumping(host, keeper, L"http://a.test").host);
}

// No lookup function is set on the host, so GetProxy returns at once with a direct connection.
// That is why it can be called on the test's own thread without pumping.
TEST(ProxyKeeper, WithoutAProxyLookupTheConnectionIsDirect) {
    orvo_test::FakeServerAccessHost host;
    ProxyKeeper keeper(&host);
    ExpectParams(keeper.GetProxy(L"http://a.test"), L"", 0, false, false, L"", L"");
}

TEST(ProxyKeeper, LateAnswerAfterTheKeeperIsGoneIsDropped) {
    orvo_test::FakeServerAccessHost host;
    HeldQuestions questions;
    host.SetProxyRequestFunction(questions.Function());
    {
        // The inner scope destroys the keeper while questions still holds its callback. Answering
        // afterwards must not reach into the destroyed keeper; the test passes when that call
        // simply returns.
        ProxyKeeper keeper(&host);
        AskAndStop(keeper, questions);
    }
    questions.Answer(0, MakeProxyOptions(true, L"late.test", 1, 0));
}

TEST(ProxyKeeper, RenewalAsksTheHostOnItsThreadOnlyForLoginAndPassword) {
    orvo_test::StoreProxySettings(2, L"p.test", 3128, 2, L"old", L"old-secret");
    orvo_test::FakeServerAccessHost host;
    ProxyKeeper keeper(&host);
    // Renewal works on the current answer. Before the first GetProxy there is none, so the call
    // returns false and posts nothing.
    EXPECT_FALSE(keeper.RenewAuthData());  // no answer yet
    EXPECT_EQ(0, host.Posted());

    // Shared by all the cases, so its prompts add up; each case therefore compares counts taken
    // before and after.
    auto context = std::make_shared<orvo_test::RenewalContext>();
    struct Case {
        const char* name;
        uint32_t kind;
        bool grant;
        bool renewed;
        int questions;  // posted to the host's thread
    };
    // The first two cases would be granted if anyone asked, so the zero questions show that the
    // kind alone stops the renewal: only kind 2 has a login and password to replace.
    const Case cases[] = {
        {"NTLM", 1, true, false, 0},
        {"no authentication", 0, true, false, 0},
        {"login and password, declined", 2, false, false, 1},
        {"login and password, granted", 2, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.grant) context->Grant(L"new", L"new-secret");
        else context->Decline();
        host.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 3128, c.kind, context));
        // Makes this case's options the current answer. It runs before the counts are taken
        // because a proxy question posts to the host's thread too.
        AskPumping(host, keeper, L"http://a.test");
        const int postedBefore = host.Posted();
        const size_t promptsBefore = context->Prompts().size();
        bool renewed = false;
        std::atomic<bool> done{false};
        // RenewAuthData blocks its worker until the host's thread has put the question, so it
        // needs a thread of its own while this one pumps. A granted question stores the new
        // credentials before it returns true.
        std::thread renewing([&] {
            renewed = keeper.RenewAuthData();
            done = true;
        });
        host.PumpUntil([&] { return done.load(); });
        renewing.join();
        EXPECT_EQ(c.renewed, renewed);
        EXPECT_EQ(c.questions, host.Posted() - postedBefore);
        const auto prompts = context->Prompts();
        ASSERT_EQ(promptsBefore + size_t(c.questions), prompts.size());
        if (c.questions) {
            EXPECT_EQ(L"need auth", prompts.back());
        }
    }
    // The renewed credentials are what the current answer gives now.
    ExpectParams(keeper.CurrentProxyParams(), L"p.test", 3128, true, false, L"new", L"new-secret");
}

TEST(ProxyKeeper, RenewalWhoseWorkerIsGoneAsksNobody) {
    orvo_test::StoreProxySettings(2, L"p.test", 3128, 2, L"old", L"old-secret");
    orvo_test::FakeServerAccessHost host;
    auto context = std::make_shared<orvo_test::RenewalContext>();
    host.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 3128, 2, context));
    ProxyKeeper keeper(&host);
    AskPumping(host, keeper, L"http://a.test");
    // A boost::thread, so that the wait for the answer can be interrupted. The count of 2 awaited
    // next is the post made for the proxy question above plus the renewal's own, which by then
    // lies in the queue but hasn't run.
    boost::thread renewing([&] { keeper.RenewAuthData(); });
    while (host.Posted() < 2) std::this_thread::yield();
    renewing.interrupt();
    renewing.join();
    // The queued call runs only now, after its worker has gone. It has to notice that and leave
    // the user alone, so no prompt may be recorded.
    host.PumpOnce();
    EXPECT_TRUE(context->Prompts().empty());
}

TEST(ProxyKeeper, SavedParametersBecomeTheStoredSettings) {
    struct Case {
        const char* name;
        bool system, authenticate, ntlm;
        uint32_t mode, kind;
    };
    // use_system_proxy gives mode 1, otherwise mode 2. The kind is 1 whenever ntlm is set,
    // whatever authenticate says, 2 for authenticate alone and 0 for neither.
    const Case cases[] = {
        {"system proxy, no authentication", true, false, false, 1, 0},
        {"given proxy, Basic", false, true, false, 2, 2},
        {"NTLM wins over authenticate", false, true, true, 2, 1},
        {"NTLM without authenticate", true, false, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtlHttpClient::up_proxy_descr p;
        p.host = L"proxy.test";
        p.port = 3128;
        p.use_system_proxy = c.system;
        p.authenticate = c.authenticate;
        p.ntlm = c.ntlm;
        // Every case fills in a login and password, but only kind 2 may store them; for the others
        // the checks below expect empty texts. Host and port are kept in all cases, even with the
        // system proxy.
        p.login = L"user";
        p.password = L"secret";
        SaveProxyParams(p);
        EXPECT_TRUE(ConnectionOptions::HasStoredConnectionSettings());
        const auto loaded = ConnectionOptions::ProxySettings::Load();
        EXPECT_EQ(c.mode, loaded->mode);
        EXPECT_EQ(L"proxy.test", loaded->host);
        EXPECT_EQ(3128u, loaded->port);
        EXPECT_EQ(c.kind, loaded->auth_kind);
        EXPECT_EQ(c.kind == 2 ? L"user" : L"", loaded->login);
        EXPECT_EQ(c.kind == 2 ? L"secret" : L"", loaded->password);
        EXPECT_FALSE(loaded->allow_any_client);
    }
}

namespace {

// A host whose executor runs posted calls on the posting thread.
struct ImmediateHost : orvo_test::FakeServerAccessHost {
    // The answer arrives inside the asking call, before the keeper has begun to wait, so the
    // keeper has to accept an answer that early. It also lets the tests below call the keeper on
    // their own thread without a pump.
    void PostToMainThread(const std::function<void()>& fn) override { fn(); }
};

}  // namespace

TEST(ProxyKeeper, RenewalWithAHostThatAnswersAtOnce) {
    ImmediateHost host;
    orvo_test::StoreProxySettings(2, L"p.test", 3128, 2, L"old", L"old-secret");
    auto context = std::make_shared<orvo_test::RenewalContext>();
    context->Grant(L"new", L"new-secret");
    host.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 3128, 2, context));
    ProxyKeeper keeper(&host);
    EXPECT_EQ(L"old", keeper.GetProxy(L"http://a.test").login);
    EXPECT_TRUE(keeper.RenewAuthData());
    // The renewed login shows without another GetProxy call, since the current answer takes its
    // credentials from the stored settings.
    EXPECT_EQ(L"new", keeper.CurrentProxyParams().login);
}

TEST(ProxyKeeper, ARenewalWhoseQuestionFailsRenewsNothingAndIsRecorded) {
    // Only the last check needs the log folder, so without one the test still runs the others
    // instead of being skipped.
    const bool logging = orvo_test::EnableLogFolder();
    ImmediateHost host;
    orvo_test::StoreProxySettings(2, L"p.test", 3128, 2, L"old", L"old-secret");
    auto context = std::make_shared<orvo_test::RenewalContext>();
    // The context now throws "no dialog" when asked, before it stores anything, so the old login
    // has to remain in force.
    context->Fail();
    host.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 3128, 2, context));
    ProxyKeeper keeper(&host);
    keeper.GetProxy(L"http://a.test");
    EXPECT_FALSE(keeper.RenewAuthData());  // answered, not left waiting
    EXPECT_EQ(L"old", keeper.CurrentProxyParams().login);
    if (logging) {
        // The record quotes the exception's own text in parentheses, so the cause of a failed
        // renewal can be read from the log although the caller gets only false.
        EXPECT_NE(
            orvo_test::ReadLogFiles().find(L"ERROR [ProxyKeeper] ask for new proxy credentials failed (no dialog)"),
            std::wstring::npos);
    }
}
