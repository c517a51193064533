// The stoppable worker thread: start, restart, stop by interruption and by the stop event,
// errors of the work function.
#include "common/worker_thread.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "platform/kernel/sync.h"
#include "platform/messages/timers.h"
#include "tests/support/log_files.h"

using UpdateUtil::Thread;

namespace {

// Waits (bounded) until the condition holds; the bound only keeps a broken build from hanging.
template <class F>
bool Eventually(F condition) {
    // Up to 10000 checks with a sleep of at least 1 ms between them, so about ten seconds or more.
    // The check after the loop covers a condition that came true during the last sleep.
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        Sleep(1);
    }
    return condition();
}

// The zero timeout makes this a poll that returns at once. Looking must not clear the event, since
// one test below expects it to be set twice in a row.
bool EventSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A work function that waits for the stop event, as the watchers do.
struct Waiter {
    // Atomic because the worker thread counts while the test thread reads.
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};
    // The Thread takes its work function at construction, so this can only be filled in
    // afterwards. It must be set before Start, because the work uses it without a check.
    Thread* owner = nullptr;
    void operator()() {
        ++runs;
        if (WaitForSingleObject(owner->GetStopEvent(), 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the stop event was not set within a minute";
        }
        // Counted between the event and the interruption point, so it proves that the event woke
        // the worker.
        ++ended;
        // Throws boost::thread_interrupted if an interruption was requested. The failure below is
        // reached only when the event was set without such a request.
        boost::this_thread::interruption_point();
        ADD_FAILURE() << "the interruption point did not end the thread";
    }
};

}  // namespace

TEST(WorkerThreadTest, StopOnANeverStartedObjectDoesNothing) {
    Thread thread([] {});
    EXPECT_FALSE(thread.IsRunning());
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    // The event exists from construction on, before any Start.
    ASSERT_NE(thread.GetStopEvent(), nullptr);
    EXPECT_FALSE(EventSet(thread.GetStopEvent()));
}

TEST(WorkerThreadTest, StartTwiceWhileRunningStartsOneThreadAndStopResetsTheEvent) {
    Waiter waiter;
    // Captured by reference, so the test sees the counters the worker changes. The waiter is
    // declared before the thread and therefore outlives it, which matters because the thread's
    // destructor may still have to wait for the work.
    Thread thread([&] { waiter(); });
    waiter.owner = &thread;
    thread.Start();
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return waiter.runs == 1; }));
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(waiter.runs, 1);
    // Read straight after Stop with no waiting, which holds only if Stop joins the worker before
    // it returns.
    EXPECT_EQ(waiter.ended, 1);
    // Were the event left set, the work of the next Start would find it signalled and end at once.
    EXPECT_FALSE(EventSet(thread.GetStopEvent()));

    // A stopped object starts again.
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return waiter.runs == 2; }));
    thread.Stop();
    EXPECT_EQ(waiter.ended, 2);
    EXPECT_FALSE(EventSet(thread.GetStopEvent()));
}

TEST(WorkerThreadTest, FinishedWorkCountsAsNotRunningAndStartsAgain) {
    std::atomic<int> runs{0};
    Thread thread([&] { ++runs; });
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
    EXPECT_EQ(runs, 1);
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
    EXPECT_EQ(runs, 2);
    thread.Stop();  // nothing runs: the event stays clear
    EXPECT_FALSE(EventSet(thread.GetStopEvent()));
}

TEST(WorkerThreadTest, InterruptionPointsEndTheWorkWithoutTheEvent) {
    std::atomic<bool> entered{false};
    Thread thread([&] {
        // Tells the test that the work has begun, so that Stop meets a running function and not a
        // thread still starting up.
        entered = true;
        // Only an interruption ends it (within a minute, or the test fails).
        boost::this_thread::sleep(boost::posix_time::minutes(1));
        ADD_FAILURE() << "Stop did not interrupt the work within a minute";
    });
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
}

TEST(WorkerThreadTest, ErrorsOfTheWorkFunction) {
    struct Case {
        const char* name;
        std::function<void()> work;
        std::vector<std::string> expectedErrors;
    };
    // Only exceptions of the boost thread library reach the error function, with their what()
    // text. The other three end the thread without a call, even the int, which no handler for
    // std::exception would catch.
    std::vector<Case> cases = {
        {"runtime_error", [] { throw std::runtime_error("plain"); }, {}},
        {"int", [] { throw 5; }, {}},
        {"thread_exception",
         [] { throw boost::thread_resource_error(11, "no threads"); },
         {boost::thread_resource_error(11, "no threads").what()}},
        {"interrupted", [] { throw boost::thread_interrupted(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> errors;
        // The vector has no lock: the worker appends to it, and the test reads it only once
        // IsRunning reports the end.
        Thread thread(c.work, [&](const std::string& text) { errors.push_back(text); });
        thread.Start();
        ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
        EXPECT_EQ(errors, c.expectedErrors);
    }
    // Without an error function a thread-library error is swallowed as well.
    Thread quiet([] { throw boost::thread_resource_error(11, "no threads"); });
    quiet.Start();
    EXPECT_TRUE(Eventually([&] { return !quiet.IsRunning(); }));
}

// What the thread swallows is not silent: an ERROR record names it; a stop leaves none.
TEST(WorkerThreadTest, SwallowedExceptionsLeaveAnErrorRecord) {
    // Without a log folder there would be no records to read, so the test is skipped and does not
    // fail.
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    for (auto work : std::vector<std::function<void()>>{[] { throw std::runtime_error("plain failure"); },
                                                        [] { throw 5; }, [] { throw boost::thread_interrupted(); }}) {
        Thread thread(work);
        thread.Start();
        ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
    }
    const std::wstring log = orvo_test::ReadLogFiles();
    EXPECT_NE(log.find(L"ERROR [Thread] the work function failed (plain failure)\r\n"), std::wstring::npos);
    EXPECT_NE(log.find(L"ERROR [Thread] the work function failed (an exception of an unknown type)\r\n"),
              std::wstring::npos);
    size_t records = 0;
    // Searching from at + 1 moves past the match just found. Three functions throw but two records
    // are expected, as an interruption is an ordinary stop and not an error.
    for (size_t at = log.find(L"[Thread]"); at != std::wstring::npos; at = log.find(L"[Thread]", at + 1)) ++records;
    EXPECT_EQ(records, 2u);
}

TEST(WorkerThreadTest, InterruptSetsTheEventWithoutJoining) {
    Waiter waiter;
    Thread thread([&] { waiter(); });
    waiter.owner = &thread;
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return waiter.runs == 1; }));
    // Has to request the interruption as well as set the event, or the waiter would run past its
    // interruption point and report a failure.
    thread.Interrupt();
    ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
    EXPECT_EQ(waiter.ended, 1);
    // It stays set until a Stop finds the thread running.
    EXPECT_TRUE(EventSet(thread.GetStopEvent()));
    thread.Stop();
    EXPECT_TRUE(EventSet(thread.GetStopEvent()));
}

TEST(WorkerThreadTest, DestroyingARunningObjectStopsAndJoinsIt) {
    Waiter waiter;
    // Held by pointer so that the test picks the moment of destruction and can still look at the
    // waiter afterwards.
    auto thread = std::make_unique<Thread>([&] { waiter(); });
    waiter.owner = thread.get();
    thread->Start();
    ASSERT_TRUE(Eventually([&] { return waiter.runs == 1; }));
    thread.reset();
    // The count is already final here because the destructor waits for the work. Without that join
    // it could still be 0, and the worker could go on using a destroyed Thread.
    EXPECT_EQ(waiter.ended, 1);
}
