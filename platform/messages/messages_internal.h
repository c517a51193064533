#pragma once
// Internals shared by the message queues, the windows and the timers. Not for callers outside
// platform/.
//
// Locking: one table mutex guards the queue and window tables; each queue has its own mutex.
// The table mutex may be taken before a queue mutex, never the other way round, and no two queue
// mutexes are held together. No lock is held while a window procedure or timer procedure runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/messages/messages.h"

namespace platform {
namespace msgq {

using Clock = std::chrono::steady_clock;

struct Queue;

struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;  // guarded by sender->mutex
    std::shared_ptr<Queue> sender;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT interval = 0;
    TIMERPROC proc = nullptr;
    Clock::time_point due;
};

struct Queue {
    explicit Queue(DWORD id) : threadId(id) {}
    const DWORD threadId;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    bool alive = true;
    UINT_PTR nextThreadTimerId = 1;
};

struct WindowClass;

struct Window {
    HWND hwnd = nullptr;
    DWORD threadId = 0;
    std::weak_ptr<Queue> queue;
    std::shared_ptr<WindowClass> cls;
    std::atomic<WNDPROC> proc{nullptr};
    std::atomic<LONG_PTR> userData{0};
    std::atomic<LONG_PTR> style{0};
    std::atomic<LONG_PTR> exStyle{0};
    std::atomic<LONG_PTR> id{0};
    std::atomic<HWND> parent{nullptr};
    HINSTANCE instance = nullptr;
    std::mutex extraMutex;
    std::vector<unsigned char> extra;
    std::atomic<bool> destroying{false};
};

// The calling thread's queue, created on first use; null while the thread is ending.
std::shared_ptr<Queue> CurrentQueue();
std::shared_ptr<Queue> FindQueue(DWORD threadId);

// The window table. Handles are never reused within the process.
HWND InsertWindow(const std::shared_ptr<Window>& window);
std::shared_ptr<Window> FindWindowRecord(HWND hwnd);
// The window when it belongs to the calling thread; else null, with the last error
// ERROR_INVALID_WINDOW_HANDLE (no such window) or ERROR_ACCESS_DENIED (another thread's).
std::shared_ptr<Window> OwnWindowRecord(HWND hwnd);
// Removes the window from the table and drops the messages and timers left for it.
void RemoveWindow(HWND hwnd);
// The windows (still in the table) whose parent is hwnd.
std::vector<HWND> ChildWindows(HWND hwnd);
// True when some window of the class is still in the table.
bool ClassHasWindows(const WindowClass* cls);

// Calls the current procedure of the window (no lock held).
LRESULT CallProc(const std::shared_ptr<Window>& window, UINT msg, WPARAM wParam, LPARAM lParam);

// Wakes the queue's thread (after its timers changed).
void Wake(Queue& queue);

}  // namespace msgq
}  // namespace platform
