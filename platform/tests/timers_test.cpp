// Tick count (with its wrap-around), Sleep and the WM_TIMER timers.
#include "platform/messages/timers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/base/process.h"
#include "platform/messages/windows.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/last_error.h"

namespace {

// Ids of the WM_TIMER messages the window procedure has received on this thread. Tests running on
// one thread share it, so a test that counts messages has to clear it first.
thread_local std::vector<WPARAM> t_timerIds;

LRESULT TimerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_TIMER) {
        t_timerIds.push_back(wParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The class is registered once per process, because registering the same name again would fail.
// HWND_MESSAGE makes a message-only window, which is never shown but still receives timers and
// posted messages.
HWND MakeWindow() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = TimerWindowProc;
        wc.lpszClassName = L"TimersTestWindow";
        RegisterClassW(&wc);
    });
    return CreateWindowExW(0, L"TimersTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// Pumps until `count` WM_TIMER messages have been dispatched.
void PumpTimers(size_t count) {
    orvo_test::QuitWatchdog watchdog(std::to_string(count) + " timer messages");
    MSG msg;
    // `count` is compared with the total in t_timerIds, not with what this call adds. The size is
    // tested first, so the loop doesn't wait for a message beyond the last one needed; WM_QUIT or
    // an error from GetMessageW ends it early.
    while (t_timerIds.size() < count && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
}

}  // namespace

TEST(TimersTest, TickCountWrapsAround) {
    // The hook sets the counter to 5 ms before the wrap; the counter then runs on with real time,
    // so the checks below hold however long this thread is kept from running.
    platform::SetTickCountForTesting(0xFFFFFFFFu - 5);
    const DWORD before = GetTickCount();
    // Both sides of the wrap are allowed, since the thread may have been held up for longer than
    // the 5 ms left.
    EXPECT_TRUE(before >= 0xFFFFFFFFu - 5 || before < 60000u) << before;
    DWORD after = GetTickCount();
    // Waits in 10 ms steps, 1000 at most, until the counter has left the top of its range.
    for (int i = 0; i < 1000 && after >= 0xFFFF0000u; ++i) {
        Sleep(10);
        after = GetTickCount();
    }
    EXPECT_LT(after, 0x10000u);            // wrapped
    // For example, from 0xFFFFFFFA before to 5 after is 11 ms, because the subtraction is modulo
    // 2^32.
    const DWORD elapsed = after - before;  // unsigned difference still holds
    EXPECT_GT(elapsed, 0u);
    EXPECT_LT(elapsed, 60000u);
    const DWORD low = GetTickCount();
    // Read after `low`, so the difference is the small time between the two calls, even if the low
    // half wraps in between.
    const DWORD low64 = static_cast<DWORD>(GetTickCount64());
    EXPECT_LT(static_cast<DWORD>(low64 - low), 1000u);  // the 64-bit counter's low half
    // The counter is shared by the process, so the real one is put back for later tests.
    platform::ResetTickCountForTesting();
}

TEST(TimersTest, SleepHookReplacesSleeping) {
    std::vector<DWORD> asked;
    // With the hook set, the 20-minute Sleep below returns at once, and a Sleep of 0 is reported
    // too.
    platform::SetSleepHookForTesting([&](DWORD ms) { asked.push_back(ms); });
    Sleep(1200000);
    Sleep(0);
    // Taken out before `asked` goes out of scope, because the hook holds a reference to it; later
    // tests also need Sleep to really wait.
    platform::SetSleepHookForTesting(nullptr);
    EXPECT_EQ(asked, (std::vector<DWORD>{1200000u, 0u}));
}

TEST(TimersTest, WindowTimerArrivesUntilKilled) {
    t_timerIds.clear();
    HWND hwnd = MakeWindow();
    // A window timer keeps the id the caller chose, and SetTimer returns it.
    ASSERT_EQ(SetTimer(hwnd, 704, 10, nullptr), 704u);
    // GetMessageW sleeps until the timer is due: nothing else is ever posted here.
    PumpTimers(3);
    EXPECT_EQ(t_timerIds, (std::vector<WPARAM>{704, 704, 704}));
    EXPECT_TRUE(KillTimer(hwnd, 704));
    SetLastError(0);
    // The timer is already gone, so a second kill fails with an error of its own.
    EXPECT_FALSE(KillTimer(hwnd, 704));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    // Four intervals' worth of time, enough for a timer that was still alive to show itself.
    Sleep(40);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST(TimersTest, OneTimerMessageAtATimeAndPostedMessagesFirst) {
    HWND hwnd = MakeWindow();
    ASSERT_NE(SetTimer(hwnd, 1, 10, nullptr), 0u);
    Sleep(60);  // several intervals pass without a pump
    // Posted when the timer is already overdue, and still it must come out first.
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
    // PM_NOREMOVE has to leave the timer message in place for the next call to fetch.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.hwnd, hwnd);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // coalesced
    DestroyWindow(hwnd);
}

TEST(TimersTest, TimerProcedureAndThreadTimers) {
    // TIMERPROC is a plain function pointer, so the lambda can't capture; static storage lets it
    // reach the list anyway.
    static thread_local std::vector<UINT_PTR> procIds;
    TIMERPROC proc = [](HWND, UINT msg, UINT_PTR id, DWORD) {
        EXPECT_EQ(msg, static_cast<UINT>(WM_TIMER));
        procIds.push_back(id);
    };
    procIds.clear();
    // Without a window the system picks the id, so the two requests with id 0 must give two
    // different timers.
    UINT_PTR first = SetTimer(nullptr, 0, 10, proc);
    UINT_PTR second = SetTimer(nullptr, 0, 10, proc);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Restarting an existing thread timer keeps its id.
    EXPECT_EQ(SetTimer(nullptr, first, 15, proc), first);
    MSG msg;
    orvo_test::QuitWatchdog watchdog("4 timer procedure calls");
    while (procIds.size() < 4 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        EXPECT_EQ(msg.hwnd, nullptr);
        // There is no window procedure here: DispatchMessageW calls the timer procedure carried by
        // the message.
        DispatchMessageW(&msg);
    }
    EXPECT_NE(std::count(procIds.begin(), procIds.end(), first), 0);
    EXPECT_NE(std::count(procIds.begin(), procIds.end(), second), 0);
    // Thread timers have no window to go away with, so they must be killed or they would keep
    // firing into later tests on this thread.
    EXPECT_TRUE(KillTimer(nullptr, first));
    EXPECT_TRUE(KillTimer(nullptr, second));
}

TEST(TimersTest, TimersBelongToTheWindowsThreadAndGoWithTheWindow) {
    HWND hwnd = MakeWindow();
    // Starts at 1 so that the 0 expected below can come from nothing but the call in the other
    // thread.
    UINT_PTR result = 1;
    DWORD error = 0;
    std::thread other([&] {
        // The last error is kept per thread, so it is cleared and read inside the thread that
        // makes the call.
        SetLastError(0);
        result = SetTimer(hwnd, 5, 10, nullptr);
        error = GetLastError();
    });
    other.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    ASSERT_NE(SetTimer(hwnd, 5, 0, nullptr), 0u);  // clamped to the minimum, still runs
    // Lets the timer fall due before the window goes, so the check below shows that its pending
    // message goes as well.
    Sleep(30);
    ASSERT_TRUE(DestroyWindow(hwnd));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    EXPECT_EQ(SetTimer(hwnd, 5, 10, nullptr), 0u);
    EXPECT_LAST_ERROR(ERROR_INVALID_WINDOW_HANDLE);
}

TEST(TimersTest, RestartingAWindowTimerPostponesIt) {
    HWND hwnd = MakeWindow();
    ASSERT_EQ(SetTimer(hwnd, 9, 10, nullptr), 9u);
    // Three intervals pass without a message being fetched, which leaves the timer due.
    Sleep(30);
    // Due now; restarting with a long interval takes the due message back.
    ASSERT_EQ(SetTimer(hwnd, 9, 100000, nullptr), 9u);
    MSG msg;
    // The same window and id replace the old timer rather than adding one, and the new interval of
    // 100 seconds can't run out before this check.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}
