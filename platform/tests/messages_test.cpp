// Thread queues: posting, retrieving, filters, WM_QUIT, sent messages across threads and what
// happens to queues and windows when their thread ends.
#include "platform/messages/messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <string>
#include <map>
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

// A manual-reset flag for test threads.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; }))
            ADD_FAILURE() << "not opened in a minute";
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Record {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

std::mutex g_recordMutex;
std::vector<Record> g_records;

std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return g_records;
}

// Records every message; WM_USER+10 answers wParam * 2; WM_USER+11 sends WM_USER+10 to the
// window in lParam (a send back to the sender's thread).
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        g_records.push_back({hwnd, msg, wParam, lParam, GetCurrentThreadId()});
    }
    if (msg == WM_USER + 10) return static_cast<LRESULT>(wParam * 2);
    if (msg == WM_USER + 11) {
        return SendMessageW(reinterpret_cast<HWND>(lParam), WM_USER + 10, wParam, 0) + 1;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

const wchar_t kClass[] = L"MessagesTestWindow";

void EnsureClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = kClass;
        ASSERT_NE(RegisterClassW(&wc), 0);
    });
}

HWND MakeWindow() {
    EnsureClass();
    return CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// Pumps until WM_QUIT.
void Pump() {
    orvo_test::QuitWatchdog watchdog("WM_QUIT");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

TEST(MessagesTest, PostingToAThreadWithoutQueueFails) {
    Gate started, finish;
    std::atomic<DWORD> id{0};
    std::thread idle([&] {
        id = GetCurrentThreadId();
        started.Open();
        finish.Wait();
    });
    started.Wait();
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER + 1, 0, 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_THREAD_ID);
    EXPECT_FALSE(platform::ThreadHasMessageQueue(id));
    finish.Open();
    idle.join();

    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(0x7ffffff0u, WM_USER, 0, 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_THREAD_ID);
}

TEST(MessagesTest, QueueGoesWithItsThread) {
    std::atomic<DWORD> id{0};
    std::atomic<HWND> window{nullptr};
    std::thread worker([&] {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        window = MakeWindow();
    });
    worker.join();
    EXPECT_FALSE(platform::ThreadHasMessageQueue(id));
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
    EXPECT_FALSE(IsWindow(window));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_WINDOW_HANDLE);
}

TEST(MessagesTest, ThreadMessagesArriveInOrderAndQuitEndsTheLoop) {
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // creates the queue
    for (UINT i = 1; i <= 3; ++i) {
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + i, i * 10, -static_cast<LPARAM>(i)));
    }
    PostQuitMessage(7);
    for (UINT i = 1; i <= 3; ++i) {
        ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.hwnd, nullptr);
        EXPECT_EQ(msg.message, WM_USER + i);
        EXPECT_EQ(msg.wParam, i * 10);
        EXPECT_EQ(msg.lParam, -static_cast<LPARAM>(i));
        EXPECT_EQ(DispatchMessageW(&msg), 0);  // thread messages are not dispatched
    }
    // WM_QUIT comes only after the posted messages, and once.
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // A posted WM_QUIT ends GetMessageW as well, in its place in the queue.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 3, 0));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
}

TEST(MessagesTest, PeekRemoveAndNoRemove) {
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 5, 1, 2));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5u);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5u);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.lParam, 2);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    PostQuitMessage(1);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessagesTest, FiltersByWindowAndRange) {
    HWND a = MakeWindow();
    HWND b = MakeWindow();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 3, 0, 0));
    ASSERT_TRUE(PostMessageW(a, WM_APP + 4, 0, 0));

    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2u);
    EXPECT_EQ(msg.hwnd, b);
    ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 3u);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP + 4u);
    EXPECT_FALSE(PeekMessageW(&msg, b, 0, 0, PM_REMOVE));
    // WM_QUIT passes every filter.
    PostQuitMessage(0);
    EXPECT_EQ(GetMessageW(&msg, b, WM_APP, WM_APP), 0);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_USER + 1u);
    EXPECT_EQ(msg.hwnd, a);

    SetLastError(0);
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
    EXPECT_LAST_ERROR(ERROR_INVALID_WINDOW_HANDLE);
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(MessagesTest, DispatchCallsTheWindowProcedureOnItsThread) {
    HWND hwnd = MakeWindow();
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 10, 21, 0));
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(DispatchMessageW(&msg), 42);
    auto records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().msg, WM_USER + 10u);
    EXPECT_EQ(records.back().hwnd, hwnd);
    EXPECT_EQ(records.back().thread, GetCurrentThreadId());
    DestroyWindow(hwnd);
}

TEST(MessagesTest, MessagesForADestroyedWindowAreDropped) {
    HWND keep = MakeWindow();
    HWND gone = MakeWindow();
    ASSERT_TRUE(PostMessageW(gone, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageW(keep, WM_USER + 2, 0, 0));
    ASSERT_TRUE(PostMessageW(gone, WM_USER + 3, 0, 0));
    ASSERT_TRUE(DestroyWindow(gone));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(gone, WM_USER + 4, 0, 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(gone, WM_USER + 10, 1, 0), 0);

    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, keep);
    EXPECT_EQ(msg.message, WM_USER + 2u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // A message already taken from the queue is not dispatched to a window that went meanwhile.
    MSG stale{};
    stale.hwnd = gone;
    stale.message = WM_USER + 10;
    size_t before = Records().size();
    EXPECT_EQ(DispatchMessageW(&stale), 0);
    EXPECT_EQ(Records().size(), before);
    DestroyWindow(keep);
}

TEST(MessagesTest, WaitingThreadWakesForPostsFromManyThreads) {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    Gate ready;
    std::atomic<DWORD> consumerId{0};
    std::map<int, std::vector<int>> seen;
    std::thread consumer([&] {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        consumerId = GetCurrentThreadId();
        orvo_test::QuitWatchdog watchdog("WM_QUIT after the producers' messages");
        ready.Open();
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            seen[static_cast<int>(msg.wParam)].push_back(static_cast<int>(msg.lParam));
        }
    });
    ready.Wait();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(PostThreadMessageW(consumerId, WM_USER, static_cast<WPARAM>(p), i));
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(PostThreadMessageW(consumerId, WM_QUIT, 0, 0));
    consumer.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers));
    for (auto& entry : seen) {
        ASSERT_EQ(entry.second.size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(entry.second[i], i);
    }
}

TEST(MessagesTest, SendFromAnotherThreadRunsOnTheOwnerAndReturnsTheResult) {
    Gate ready;
    std::atomic<HWND> remote{nullptr};
    std::atomic<DWORD> ownerId{0};
    std::thread owner([&] {
        remote = MakeWindow();
        ownerId = GetCurrentThreadId();
        ready.Open();
        Pump();
        DestroyWindow(remote);
    });
    ready.Wait();
    EXPECT_EQ(SendMessageW(remote, WM_USER + 10, 50, 0), 100);
    // The owner sends back to a window of this thread while this thread waits for it.
    HWND local = MakeWindow();
    EXPECT_EQ(SendMessageW(remote, WM_USER + 11, 4, reinterpret_cast<LPARAM>(local)), 9);
    ASSERT_TRUE(PostThreadMessageW(ownerId, WM_QUIT, 0, 0));
    owner.join();

    bool remoteRan = false, localRan = false;
    for (const Record& r : Records()) {
        if (r.hwnd == remote && r.msg == WM_USER + 10u) {
            remoteRan = true;
            EXPECT_EQ(r.thread, static_cast<DWORD>(ownerId));
        }
        if (r.hwnd == local && r.msg == WM_USER + 10u) {
            localRan = true;
            EXPECT_EQ(r.thread, GetCurrentThreadId());
        }
    }
    EXPECT_TRUE(remoteRan);
    EXPECT_TRUE(localRan);
    DestroyWindow(local);
}

TEST(MessagesTest, SendToAWindowWhoseThreadEndsWithoutPumpingReturnsZero) {
    Gate ready, sending;
    std::atomic<HWND> remote{nullptr};
    std::thread owner([&] {
        remote = MakeWindow();
        ready.Open();
        sending.Wait();
        // Ends without ever retrieving a message.
    });
    ready.Wait();
    std::thread opener([&] {
        Sleep(20);
        sending.Open();
    });
    EXPECT_EQ(SendMessageW(remote, WM_USER + 10, 5, 0), 0);
    owner.join();
    opener.join();
    for (const Record& r : Records()) {
        EXPECT_FALSE(r.hwnd == remote.load() && r.msg == WM_USER + 10u);
    }
}

TEST(MessagesTest, PostedTimerMessageNeverCallsItsParameterAsAProcedure) {
    static std::atomic<int> calls{0};
    TIMERPROC proc = [](HWND, UINT, UINT_PTR, DWORD) { ++calls; };
    HWND hwnd = MakeWindow();
    ASSERT_TRUE(PostMessageW(hwnd, WM_TIMER, 99, reinterpret_cast<LPARAM>(proc)));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(calls.load(), 0);
    auto records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().msg, static_cast<UINT>(WM_TIMER));
    DestroyWindow(hwnd);
}

namespace {

long VoluntarySwitches(DWORD tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

}  // namespace

// GetMessageW sleeps until something arrives: no periodic wake-ups, also with a far timer.
TEST(MessagesTest, WaitingInGetMessageMakesNoPeriodicWakeups) {
    Gate ready;
    std::atomic<DWORD> tid{0};
    std::atomic<UINT> got{0};
    std::thread waiter([&] {
        SetTimer(nullptr, 0, 600000, nullptr);
        tid = GetCurrentThreadId();
        orvo_test::QuitWatchdog watchdog("message to the waiting thread");
        ready.Open();
        MSG msg;
        if (GetMessageW(&msg, nullptr, 0, 0) > 0) got = msg.message;
    });
    ready.Wait();
    Sleep(200);
    long before = VoluntarySwitches(tid);
    Sleep(1500);
    long after = VoluntarySwitches(tid);
    EXPECT_GE(before, 0);
    EXPECT_LE(after - before, 1) << "the waiting thread woke up while nothing happened";
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 7, 0, 0));
    waiter.join();
    EXPECT_EQ(got.load(), WM_USER + 7u);
}
