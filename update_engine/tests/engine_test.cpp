// The engine root and its facade: start and stop rules, delivery of posted events around Start
// and Stop, the host callbacks, and what the facade hands out.
#include "update_engine/engine.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/process.h"
#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/update_util_context_internal.h"

using UpdateUtil::UpdateUtilContext;

namespace {

// Options for tests that want no reminder: the large first wait keeps the catalog's reminder from
// falling within a test's run.
UpdateUtil::EngineOptions Quiet() {
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = 3600000;
    return options;
}

// Posts from another thread, as the engine's workers do.
void PostFromWorker(UpdateUtil::UpdateUtilContextInternal& root, std::function<void()> f) {
    // The join means the post has been made by the time this returns, so consecutive calls queue
    // in the order they are written. It also keeps the captured references valid for the worker's
    // whole life.
    std::thread worker([&] { root.PostToMainThread(f); });
    worker.join();
}

TEST(EngineRootTest, StartAndStopOnlyChangeTheStateOnce) {
    UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), Quiet());
    int started = 0;
    int stopped = 0;
    auto a = engine.Internal().ConnectStarted([&] { ++started; });
    auto b = engine.Internal().ConnectStopped([&] { ++stopped; });
    engine.Stop();  // never started: nothing
    EXPECT_EQ(stopped, 0);
    // The second Start finds the engine running and raises no signal, so the count stays at 1. The
    // repeated Stop below is treated the same way.
    engine.Start();
    engine.Start();
    EXPECT_TRUE(engine.IsStarted());
    EXPECT_EQ(started, 1);
    engine.Stop();
    engine.Stop();
    EXPECT_FALSE(engine.IsStarted());
    EXPECT_EQ(stopped, 1);
    // The storage and the locker stay available after Stop, and the storage then reports a settled
    // state rather than a synchronisation in progress.
    EXPECT_NE(engine.GetPackagesInfoStorage(), nullptr);
    EXPECT_NE(engine.GetUpdateGlobalLocker(), nullptr);
    EXPECT_EQ(engine.GetPackagesInfoStorage()->GetSynchronizeState(), UpdateUtil::Synchronized);
}

TEST(EngineRootTest, EventsPostedBeforeTheFirstStartArriveByTheTimeStartReturns) {
    UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), Quiet());
    std::vector<std::string> ran;
    // Nothing can deliver these yet. Start itself must run them, in posting order, since the check
    // after it comes before any pumping.
    PostFromWorker(engine.Internal(), [&] { ran.push_back("first"); });
    PostFromWorker(engine.Internal(), [&] { ran.push_back("second"); });
    engine.Start();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    // Once the engine has started, a post waits for the host's message loop: the count is still 2
    // after the worker has ended and changes only when the messages are pumped.
    PostFromWorker(engine.Internal(), [&] { ran.push_back("third"); });
    EXPECT_EQ(ran.size(), 2u);  // later, through the message loop
    engine_test::PumpPending();
    EXPECT_EQ(ran.back(), "third");
}

TEST(EngineRootTest, AfterStopNothingPostedIsEverDelivered) {
    UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), Quiet());
    std::vector<std::string> ran;
    engine.Start();
    PostFromWorker(engine.Internal(), [&] { ran.push_back("queued"); });
    engine.Stop();  // runs what is queued at once
    EXPECT_EQ(ran, std::vector<std::string>{"queued"});
    // A post made while stopped is discarded, not kept for later. Pumping both before and after
    // the restart shows that neither the loop nor the next Start brings it back.
    PostFromWorker(engine.Internal(), [&] { ran.push_back("dropped"); });
    engine_test::PumpPending();
    engine.Start();
    engine_test::PumpPending();
    EXPECT_EQ(ran, std::vector<std::string>{"queued"});
}

TEST(EngineRootTest, HostCallbacksRunOnTheHostThreadWithCopiesAndEmptyOnesDoNothing) {
    std::vector<std::string> seen;
    const DWORD host = GetCurrentThreadId();
    // Accumulates with &=, so a single call on a wrong thread leaves it false. It starts true and
    // would also hold with no call at all, which is why the number of entries is asserted before
    // it is checked.
    bool onHost = true;
    UpdateUtil::UpdateUtilCallbacks callbacks;
    callbacks.connectFailed = [&](const AtlHttpClient::up_server_descr& server, const std::wstring& text) {
        onHost &= GetCurrentThreadId() == host;
        seen.push_back(platform::Utf16ToUtf8(server.server_url + L" " + text));
    };
    UpdateUtilContext engine(callbacks, UpdateUtil::ProxyRequestFunction(), Quiet());
    engine.Start();
    {
        std::thread worker([&] {
            // The server and the texts live only as long as the worker, which is joined before the
            // messages are pumped. The callback can read them correctly only from copies taken
            // when the report was made.
            AtlHttpClient::up_server_descr server(L"http://127.0.0.1:1", AtlHttpClient::up_proxy_descr());
            engine.Internal().ReportConnectError(server, L"refused");
            engine.Internal().ReportAuthError(server, L"denied");  // empty callback
            engine.Internal().GetCallbacks().OnError("empty too");
        });
        worker.join();
    }
    // The worker has finished, yet nothing has run: delivery waits for the host thread to dispatch
    // its messages.
    EXPECT_TRUE(seen.empty());
    engine_test::PumpPending();
    // Just one entry, since the authentication and error reports had no callback to reach.
    ASSERT_EQ(seen.size(), 1u);
    // Position 0 means the entry begins with the server address. The reason is only searched for,
    // because the engine puts its own wording around it.
    EXPECT_EQ(seen[0].find("http://127.0.0.1:1 "), 0u);
    EXPECT_NE(seen[0].find("refused"), std::string::npos);
    EXPECT_TRUE(onHost);
}

// A root that counts the posts made on its constructing thread while asked to.
class PostCountingRoot : public UpdateUtil::UpdateUtilContextInternal {
public:
    explicit PostCountingRoot(const UpdateUtil::EngineOptions& options)
        : UpdateUtilContextInternal(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), options) {}

    // The thread is tested first, so other threads never read the counting flag or touch the
    // counter, and neither needs a lock. Every post is still passed on, counted or not, so
    // delivery works as in the plain root.
    void PostToMainThread(const std::function<void()>& f) override {
        // Posts of the engine's own threads are not counted.
        if (std::this_thread::get_id() == host_ && counting) ++posts;
        UpdateUtilContextInternal::PostToMainThread(f);
    }

    bool counting = false;  // the constructing thread's
    int posts = 0;

private:
    // Initialised during construction, hence the id of the thread that creates the root.
    const std::thread::id host_ = std::this_thread::get_id();
};

// Each report posts one call of its callback when the host gave it, and nothing at all when not
// (what an empty callback's call throws would be swallowed by the executor unseen).
TEST(EngineRootTest, AReportPostsOnlyACallbackTheHostGave) {
    const struct {
        const char* what;
        bool auth, connect, error;
    } cases[] = {
        {"none", false, false, false},
        {"authentication failure only", true, false, false},
        {"connection failure only", false, true, false},
        {"error only", false, false, true},
        {"all three", true, true, true},
    };
    // One started root serves all the cases. It has no callbacks of its own; each case brings its
    // own through a separate wrapper.
    PostCountingRoot root(Quiet());
    root.Start();
    const AtlHttpClient::up_server_descr server(L"http://127.0.0.1:1", AtlHttpClient::up_proxy_descr());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> ran;
        UpdateUtil::UpdateUtilCallbacks callbacks;
        // The tag is captured by value because the parameter is gone once the lambda is returned.
        // The list is captured by reference, so the posted calls must be pumped within the same
        // turn of the loop.
        auto serverFailure = [&](const char* kind) {
            return [&ran, kind](const AtlHttpClient::up_server_descr& s, const std::wstring& text) {
                ran.push_back(kind + platform::Utf16ToUtf8(L" " + s.server_url + L" " + text));
            };
        };
        if (c.auth) callbacks.authFailed = serverFailure("auth");
        if (c.connect) callbacks.connectFailed = serverFailure("connect");
        if (c.error) callbacks.error = [&](const std::string& text) { ran.push_back("error " + text); };
        const UpdateUtil::UpdateUtilCallbacksWrapper wrapper(&root, callbacks);
        root.posts = 0;
        // Counting covers just the three reports, so other posts made on this thread do not enter
        // the sum.
        root.counting = true;
        wrapper.OnAuthFailed(server, L"denied");
        wrapper.OnConnectFailed(server, L"refused");
        wrapper.OnError("failed");
        root.counting = false;
        // Each given callback adds one: "connection failure only" gives 0 + 1 + 0 = 1 post, and
        // "none" gives 0.
        EXPECT_EQ(root.posts, int(c.auth) + int(c.connect) + int(c.error));
        engine_test::PumpPending();
        // Built in the order of the report calls, which delivery must keep. The wrapper passes
        // texts on unchanged, without the sentence the engine's report functions add.
        std::vector<std::string> expected;
        if (c.auth) expected.push_back("auth http://127.0.0.1:1 denied");
        if (c.connect) expected.push_back("connect http://127.0.0.1:1 refused");
        if (c.error) expected.push_back("error failed");
        EXPECT_EQ(ran, expected);
    }
    root.Stop();
}

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
TEST(EngineRootTest, StartAndStopFromAnotherThreadAbortInCheckedBuilds) {
    // This style runs the death test in a freshly started process instead of continuing from a
    // bare fork, which matters in a program that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), Quiet());
    // The abort happens in the child process only. The engine here is still not started, so the
    // Start that follows is its first, and likewise the last Stop really ends it.
    EXPECT_DEATH(std::thread([&] { engine.Start(); }).join(), "DCHECK failed: .*hostThread");
    engine.Start();
    EXPECT_DEATH(std::thread([&] { engine.Stop(); }).join(), "DCHECK failed: .*hostThread");
    engine.Stop();
}
#endif

TEST(EngineRootTest, TheHostReadsItsSettingsThroughTheRoot) {
    // The settings are written before the engine is built, and the root must return the servers in
    // the order they were stored.
    UpdateUtil::RegistryHelper::SetDefaultServers(false);
    UpdateUtil::RegistryHelper::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(
        UpdateUtil::ServerList{L"http://127.0.0.1:9/a", L"http://127.0.0.1:9/b"}));
    UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), Quiet());
    EXPECT_EQ(engine.Internal().GetConfiguredServers(),
              (std::vector<std::wstring>{L"http://127.0.0.1:9/a", L"http://127.0.0.1:9/b"}));
    EXPECT_EQ(engine.Internal().GetNeedAuthText(), UpdateUtil::UpdateUtilStrings::Instance().GetNeedAuth());
}

}  // namespace
