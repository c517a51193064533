// The postponed-call executor: delivery on the creating thread in posting order, exceptions,
// Stop (also from inside a posted function) and posts after Stop.
#include "common/postponed_exec.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/process.h"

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

TEST(PostponedExecTest, AThrowingFunctionDoesNotStopTheNext) {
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
    exec.Post([&] { ran.push_back(3); });
    PumpPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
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
    exec->Stop();  // a second Stop does nothing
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

// The last owner of a shared executor may be another thread: what is queued still runs once.
TEST(PostponedExecTest, DestructionOnAnotherThreadRunsWhatIsQueued) {
    auto exec = std::make_shared<PostponedExec>();
    std::vector<int> ran;
    exec->Post([&] { ran.push_back(1); });
    std::thread last([owner = std::move(exec)]() mutable { owner.reset(); });
    last.join();
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
TEST(PostponedExecDeathTest, StopFromAnotherThreadIsACallersFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PostponedExec exec;
            std::thread([&] { exec.Stop(); }).join();
        },
        "DCHECK failed: \\(creator\\).CalledOnValidThread");
}
#endif

}  // namespace
