// The postponed-call executor: delivery on the creating thread in posting order, exceptions
// (swallowed without a record), Stop (also from inside a posted function) and posts after Stop.
#include "common/postponed_exec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"

using OrvoCommon::PostponedExec;

namespace {

// Dispatches what is queued for this thread without waiting; returns the number of messages.
int PumpPending() {
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
        ++n;
    }
    return n;
}

// Dispatches exactly one message (waiting for it).
void PumpOne() {
    MSG msg;
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    DispatchMessageW(&msg);
}

}  // namespace

TEST(PostponedExecTest, PostsFromThreeThreadsRunOnTheCreatingThreadOnceInOrder) {
    PostponedExec exec;
    std::vector<std::string> ran;
    std::vector<DWORD> threads;
    for (const char* name : {"first", "second", "third"}) {
        std::thread poster([&, name] {
            exec.Post([&, name] {
                ran.push_back(name);
                threads.push_back(GetCurrentThreadId());
            });
        });
        poster.join();
    }
    EXPECT_TRUE(ran.empty());  // nothing runs before the loop does
    EXPECT_EQ(PumpPending(), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
    for (DWORD id : threads) EXPECT_EQ(id, GetCurrentThreadId());
}

TEST(PostponedExecTest, AThrowingFunctionDoesNotStopTheNextAndLeavesNoRecord) {
    const bool logging = orvo_test::EnableLogFolder();
    PostponedExec exec;
    std::vector<int> ran;
    exec.Post([&] {
        ran.push_back(1);
        throw std::runtime_error("boom");
    });
    exec.Post([&] {
        ran.push_back(2);
        throw 42;
    });
    // A posted call of an empty function throws bad_function_call.
    const std::function<void()> empty;
    exec.Post([&, empty] {
        ran.push_back(3);
        empty();
    });
    exec.Post([&] { ran.push_back(4); });
    PumpPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    if (logging) {
        EXPECT_EQ(orvo_test::ReadLogFiles(), L"") << platform::Utf16ToUtf8(orvo_test::ReadLogFiles());
    }
}

TEST(PostponedExecTest, ACallBoundToAnObjectThatWentDoesNothing) {
    PostponedExec exec;
    auto alive = std::make_shared<int>(1);
    auto gone = std::make_shared<int>(2);
    std::vector<int> ran;
    for (const std::weak_ptr<int>& weak : {std::weak_ptr<int>(gone), std::weak_ptr<int>(alive)}) {
        exec.Post([&ran, weak] { ran.push_back(*OrvoCommon::SharedFromWeakPtr(weak)); });
    }
    gone.reset();
    PumpPending();
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(PostponedExecTest, StopRunsWhatIsQueuedOnTheStoppingThreadAndDropsLaterPosts) {
    auto exec = std::make_unique<PostponedExec>();
    std::vector<int> ran;
    exec->Post([&] { ran.push_back(1); });
    exec->Post([&] { ran.push_back(2); });
    exec->Stop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    exec->Post([&] { ran.push_back(3); });
    std::thread late([&] { exec->Post([&] { ran.push_back(4); }); });
    late.join();
    exec->Stop();                 // a second Stop does nothing
    EXPECT_EQ(PumpPending(), 0);  // the window went, and its messages with it
    exec.reset();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(PostponedExecTest, DestructionStops) {
    std::vector<int> ran;
    {
        PostponedExec exec;
        exec.Post([&] { ran.push_back(1); });
    }
    EXPECT_EQ(ran, (std::vector<int>{1}));
    EXPECT_EQ(PumpPending(), 0);
}

TEST(PostponedExecTest, EmptyFunctionPostsNothing) {
    PostponedExec exec;
    exec.Post(PostponedExec::Function());
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
}

TEST(PostponedExecTest, AFunctionPostedByAFunctionRunsAtTheNextMessage) {
    PostponedExec exec;
    std::vector<int> ran;
    exec.Post([&] {
        ran.push_back(1);
        exec.Post([&] { ran.push_back(2); });
    });
    PumpOne();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    PumpOne();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A posted function that stops (here: destroys) the executor: the functions queued before and
// after it still run once each, in posting order, and nothing touches the freed executor.
TEST(PostponedExecTest, StopFromInsideAPostedFunction) {
    auto exec = std::make_shared<PostponedExec>();
    std::vector<std::string> ran;
    exec->Post([&] {
        ran.push_back("a");
        exec->Post([&] { ran.push_back("d"); });
        exec.reset();  // ~PostponedExec -> Stop, inside the executor's own window procedure
        ran.push_back("a-end");
    });
    exec->Post([&] { ran.push_back("b"); });
    exec->Post([&] { ran.push_back("c"); });
    PumpPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d", "a-end"}));
    EXPECT_EQ(PumpPending(), 0);
}

TEST(PostponedExecTest, StopFromInsideKeepsTheObjectUsableUntilItIsDestroyed) {
    PostponedExec exec;
    std::vector<int> ran;
    exec.Post([&] {
        ran.push_back(1);
        exec.Stop();
        exec.Post([&] { ran.push_back(99); });  // dropped
        exec.Stop();
    });
    exec.Post([&] { ran.push_back(2); });
    PumpPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A posted function that runs a message loop of its own (a message box, say) does not make the
// functions queued behind it run twice or out of order.
TEST(PostponedExecTest, NestedMessageLoopKeepsTheOrder) {
    PostponedExec exec;
    std::vector<std::string> ran;
    exec.Post([&] {
        ran.push_back("a");
        exec.Post([&] { ran.push_back("d"); });
        PumpPending();
        ran.push_back("a-end");
    });
    exec.Post([&] { ran.push_back("b"); });
    exec.Post([&] { ran.push_back("c"); });
    PumpPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d", "a-end"}));
}

TEST(PostponedExecTest, ConcurrentPostsAndStop) {
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    auto exec = std::make_unique<PostponedExec>();
    std::vector<std::vector<int>> ran(kThreads);
    std::atomic<int> started{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kEach; ++i) exec->Post([&ran, t, i] { ran[t].push_back(i); });
        });
    }
    while (started < kThreads) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) PumpPending();
    PostponedExec* raw = exec.get();
    raw->Stop();
    for (auto& p : posters) p.join();
    exec.reset();
    PumpPending();
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's accepted posts ran once, in order: a prefix of what it posted.
        for (size_t i = 0; i < ran[t].size(); ++i) EXPECT_EQ(ran[t][i], static_cast<int>(i));
    }
}

namespace {

// A thread that makes an executor and serves it with a message loop until it gets WM_QUIT.
class OwnerThread {
public:
    explicit OwnerThread(bool loop = true) {
        std::promise<std::shared_ptr<PostponedExec>> made;
        std::future<std::shared_ptr<PostponedExec>> ready = made.get_future();
        thread_ = std::thread([this, loop, &made] {
            id_ = GetCurrentThreadId();
            auto exec = std::make_shared<PostponedExec>();
            made.set_value(exec);
            exec.reset();  // the test's copy is the only owner now
            if (!loop) return;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        });
        exec = ready.get();
    }
    ~OwnerThread() { Join(); }
    void Join() {
        if (!thread_.joinable()) return;
        PostThreadMessageW(id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    DWORD id() const { return id_; }

    std::shared_ptr<PostponedExec> exec;

private:
    std::thread thread_;
    std::atomic<DWORD> id_{0};
};

// Records which thread ran each function, under a lock (they run on another thread here).
struct Runs {
    void Add(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        names.push_back(name);
        threads.push_back(GetCurrentThreadId());
        changed.notify_all();
    }
    // Waits until count functions ran (or a generous ten seconds passed).
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return names.size() >= count; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::vector<DWORD> threads;
};

}  // namespace

// The engine holds executors through shared pointers, so the last release (and with it Stop)
// can happen on a worker thread while the creating thread is inside a posted function. The
// functions still queued then run on the creating thread, once, in order; none runs on the
// releasing thread, and the executor's state lives until its thread is done with it.
TEST(PostponedExecTest, LastReleaseOnAnotherThreadWhileAFunctionRuns) {
    OwnerThread owner;
    Runs runs;
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    owner.exec->Post([&, released] {
        runs.Add("a");
        inside.set_value();
        EXPECT_EQ(released.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "not released in a minute";
        runs.Add("a-end");
    });
    owner.exec->Post([&] { runs.Add("b"); });
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "the first function did not run within a minute";
    owner.exec->Post([&] { runs.Add("c"); });
    owner.exec.reset();  // ~PostponedExec -> Stop on this thread, not the creating one
    release.set_value();
    ASSERT_TRUE(runs.WaitFor(4));
    owner.Join();
    std::lock_guard<std::mutex> hold(runs.lock);
    EXPECT_EQ(runs.names, (std::vector<std::string>{"a", "a-end", "b", "c"}));
    for (DWORD id : runs.threads) EXPECT_EQ(id, owner.id());
}

TEST(PostponedExecTest, StopFromAnotherThreadWhileTheCreatingThreadWaits) {
    OwnerThread owner;
    Runs runs;
    for (const char* name : {"a", "b", "c"}) owner.exec->Post([&runs, name] { runs.Add(name); });
    owner.exec->Stop();
    owner.exec->Post([&] { runs.Add("late"); });  // dropped
    owner.exec.reset();
    ASSERT_TRUE(runs.WaitFor(3));
    owner.Join();
    std::lock_guard<std::mutex> hold(runs.lock);
    EXPECT_EQ(runs.names, (std::vector<std::string>{"a", "b", "c"}));
    for (DWORD id : runs.threads) EXPECT_EQ(id, owner.id());
}

// The creating thread has ended: nothing serves the window any more, so what is queued is
// dropped rather than run on the stopping thread (and nothing is leaked).
TEST(PostponedExecTest, StopAfterTheCreatingThreadEndedDropsTheQueue) {
    OwnerThread owner(false);
    owner.Join();
    Runs runs;
    owner.exec->Post([&] { runs.Add("never"); });
    owner.exec.reset();
    std::lock_guard<std::mutex> hold(runs.lock);
    EXPECT_TRUE(runs.names.empty());
}
