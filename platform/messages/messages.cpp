/*
 * Gives each thread that needs one a message queue and keeps process-wide tables that map thread
 * ids to queues and handles to windows. Posted messages go into the owning thread's queue and come
 * out through Retrieve, from where DispatchMessageW passes them to the window's procedure. A
 * message sent to another thread waits in that queue's separate list while the sender sleeps on
 * its own queue for the result. One mutex guards the tables and each queue has its own; where both
 * are needed the table mutex comes first, and procedures run with neither held.
 */
#include "platform/messages/messages.h"

#include <unordered_map>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/messages/messages_internal.h"
#include "platform/base/process.h"
#include "platform/messages/timers.h"

namespace platform {
namespace msgq {
namespace {

// The mutex guards both maps and the handle counter, not the contents of a queue, which has its
// own mutex.
struct Tables {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    uintptr_t nextHandle = 0x10000;
};

// Never destroyed: windows and queues may be touched by static destructors at exit.
Tables& T() {
    static Tables* tables = new Tables;
    return *tables;
}

// Tells CurrentQueue that this thread's holder is being or has been destroyed. It is a plain bool
// without a destructor, so code that runs late in thread exit can still read it.
thread_local bool t_queueEnding = false;
// Set by Retrieve even when a message is only peeked at, and read by GetMessageTime; 0 until this
// thread has retrieved something.
thread_local DWORD t_lastMessageTime = 0;

// Wake-ups are signalled after the queue's mutex is released, so that the woken thread does not
// run into the mutex still held.
void Complete(const std::shared_ptr<SentMessage>& sent, LRESULT result) {
    {
        // The sender tests done under its own queue's mutex, so the result is written under that
        // one. Otherwise the change could fall between the sender's test and its sleep, and the
        // wake-up would be lost.
        std::lock_guard<std::mutex> lock(sent->sender->mutex);
        sent->result = result;
        sent->done = true;
    }
    sent->sender->wake.notify_all();
}

// Runs on the receiving thread, with no queue mutex held because the procedure may post or send in
// turn. The window is looked up again since it may have been removed after the message was queued;
// the sender then gets 0.
void HandleSent(const std::shared_ptr<SentMessage>& sent) {
    std::shared_ptr<Window> window = FindWindowRecord(sent->hwnd);
    LRESULT result = 0;
    if (window && window->threadId == GetCurrentThreadId()) {
        try {
            result = CallProc(window, sent->message, sent->wParam, sent->lParam);
        } catch (...) {
            // The sender waits without a timeout, so it must be released before the exception
            // travels on.
            Complete(sent, 0);
            throw;
        }
    }
    Complete(sent, result);
}

// The queue of the calling thread lives as long as the thread: at its end the thread's windows
// go (without messages: their procedures' thread is finishing) and senders waiting for it are
// released.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder() {
        t_queueEnding = true;
        if (!queue) return;
        Tables& t = T();
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            // Leaving the tables first stops new lookups from finding this queue or its windows.
            // Threads that already hold a pointer to the queue are stopped by the alive flag
            // below.
            t.queues.erase(queue->threadId);
            for (auto it = t.windows.begin(); it != t.windows.end();) {
                if (it->second->threadId == queue->threadId) {
                    it = t.windows.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::deque<std::shared_ptr<SentMessage>> pending;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            // PostTo and SendMessageW test alive under this same mutex, so nothing can be added
            // after the swap. A sent message is either in pending and answered with 0, or refused.
            queue->alive = false;
            pending.swap(queue->sent);
            queue->posted.clear();
            queue->timers.clear();
        }
        // Done after this queue's mutex is released, because Complete locks the sender's queue and
        // two ending threads could otherwise block each other.
        for (auto& sent : pending) Complete(sent, 0);
    }
};

// WM_QUIT passes every filter. A filter of -1 admits only messages without a window, null admits
// all, and any other value must match exactly, so children of the window are not included. A range
// of 0 and 0 means no range; with 5 and 0 nothing but WM_QUIT passes.
bool Passes(HWND hwnd, UINT message, HWND filter, UINT minMsg, UINT maxMsg) {
    if (message == WM_QUIT) return true;
    if (filter == reinterpret_cast<HWND>(-1)) {
        if (hwnd) return false;
    } else if (filter && hwnd != filter) {
        return false;
    }
    if ((minMsg || maxMsg) && (message < minMsg || message > maxMsg)) return false;
    return true;
}

// The message loop's core: handles messages sent to this thread, then takes the first posted
// message that passes the filter, then WM_QUIT, then the earliest due timer.
bool Retrieve(Queue& q, MSG* out, HWND filter, UINT minMsg, UINT maxMsg, bool remove, bool wait) {
    // A queue is read by its own thread only.
    ORVO_DCHECK(q.threadId == GetCurrentThreadId());
    std::unique_lock<std::mutex> lock(q.mutex);
    // Each wake-up starts again from the top, because sent messages, posted messages, the quit
    // flag and the timers may all have changed during the sleep.
    for (;;) {
        while (!q.sent.empty()) {
            // Taken off the list before unlocking, so that a nested message loop inside the
            // procedure does not handle it a second time. The filter does not apply to sent
            // messages, and a mere peek handles them too.
            std::shared_ptr<SentMessage> sent = q.sent.front();
            q.sent.pop_front();
            lock.unlock();
            HandleSent(sent);
            lock.lock();
        }
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (!Passes(it->hwnd, it->message, filter, minMsg, maxMsg)) continue;
            *out = *it;
            if (remove) q.posted.erase(it);
            t_lastMessageTime = out->time;
            return true;
        }
        // Quit is a flag rather than a queued message, so posted messages that pass the filter
        // come out first, even those posted after PostQuitMessage.
        if (q.quit) {
            *out = MSG{};
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(q.quitCode);
            out->time = GetTickCount();
            if (remove) q.quit = false;
            t_lastMessageTime = out->time;
            return true;
        }
        Timer* next = nullptr;
        for (Timer& timer : q.timers) {
            if (!Passes(timer.hwnd, WM_TIMER, filter, minMsg, maxMsg)) continue;
            // The strict comparison lets the timer earlier in the list win when two are due at the
            // same moment.
            if (!next || timer.due < next->due) next = &timer;
        }
        Clock::time_point now = Clock::now();
        // Missed intervals are not made up. A 100 ms timer due at 1000 but removed at 1350 yields
        // one message and is next due at 1450. A peek without removal leaves it due.
        if (next && next->due <= now) {
            *out = MSG{};
            out->hwnd = next->hwnd;
            out->message = WM_TIMER;
            out->wParam = next->id;
            out->lParam = reinterpret_cast<LPARAM>(next->proc);
            out->time = GetTickCount();
            // One WM_TIMER at a time per timer: the next one is due an interval after this.
            if (remove) next->due = now + std::chrono::milliseconds(next->interval);
            t_lastMessageTime = out->time;
            return true;
        }
        if (!wait) return false;
        // Only timers that pass the filter limit the sleep; others stay due for a later call.
        if (next) {
            q.wake.wait_until(lock, next->due);
        } else {
            q.wake.wait(lock);
        }
    }
}

// The time is that of posting, not of retrieval. Returns false once the receiving thread has ended
// its queue; the callers turn that into their own error code.
bool PostTo(Queue& q, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!q.alive) return false;
        q.posted.push_back(m);
    }
    q.wake.notify_all();
    return true;
}

}  // namespace

// Creates and registers the queue on a thread's first call. Returns null once the thread's holder
// is being destroyed, so callers must check.
std::shared_ptr<Queue> CurrentQueue() {
    if (t_queueEnding) return nullptr;
    thread_local QueueHolder holder;
    if (!holder.queue) {
        auto queue = std::make_shared<Queue>(GetCurrentThreadId());
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.queues[queue->threadId] = queue;
        holder.queue = queue;
    }
    return holder.queue;
}

// The result may outlive its thread, so test alive under the queue's mutex before adding to it.
std::shared_ptr<Queue> FindQueue(DWORD threadId) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.queues.find(threadId);
    return it == t.queues.end() ? nullptr : it->second;
}

HWND InsertWindow(const std::shared_ptr<Window>& window) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The first handle is 0x10004, the next 0x10008. Values are not handed out again after a
    // removal, so a stale handle does not reach a newer window.
    t.nextHandle += 4;
    HWND hwnd = reinterpret_cast<HWND>(t.nextHandle);
    window->hwnd = hwnd;
    t.windows[hwnd] = window;
    return hwnd;
}

std::shared_ptr<Window> FindWindowRecord(HWND hwnd) {
    if (!hwnd) return nullptr;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.windows.find(hwnd);
    return it == t.windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> OwnWindowRecord(HWND hwnd) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return window;
}

// The table entry goes first: PostMessageW looks up and queues under the table lock, so no new
// message for the window can arrive after the purge below. Sent messages stay queued, and
// HandleSent answers them with 0.
void RemoveWindow(HWND hwnd) {
    std::shared_ptr<Queue> queue;
    {
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.windows.find(hwnd);
        if (it == t.windows.end()) return;
        queue = it->second->queue.lock();
        t.windows.erase(it);
    }
    if (!queue) return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    for (auto it = queue->posted.begin(); it != queue->posted.end();) {
        it = it->hwnd == hwnd ? queue->posted.erase(it) : it + 1;
    }
    for (auto it = queue->timers.begin(); it != queue->timers.end();) {
        it = it->hwnd == hwnd ? queue->timers.erase(it) : it + 1;
    }
}

// Direct children only, in no particular order. The list is a snapshot, so a handle in it may be
// gone by the time it is used.
std::vector<HWND> ChildWindows(HWND hwnd) {
    std::vector<HWND> children;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& entry : t.windows) {
        if (entry.second->parent.load() == hwnd) children.push_back(entry.first);
    }
    return children;
}

bool ClassHasWindows(const WindowClass* cls) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& entry : t.windows) {
        if (entry.second->cls.get() == cls) return true;
    }
    return false;
}

LRESULT CallProc(const std::shared_ptr<Window>& window, UINT msg, WPARAM wParam, LPARAM lParam) {
    // A window procedure runs on its window's thread only.
    ORVO_DCHECK(window->threadId == GetCurrentThreadId());
    // Loaded once, so that the null test and the call see the same procedure even if it is
    // replaced meanwhile.
    WNDPROC proc = window->proc.load();
    if (!proc) return 0;
    return proc(window->hwnd, msg, wParam, lParam);
}

// Taking the mutex keeps the notification from falling between a waiter's checks and its sleep.
void Wake(Queue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.wake.notify_all();
}

}  // namespace msgq

bool ThreadHasMessageQueue(DWORD threadId) { return msgq::FindQueue(threadId) != nullptr; }

void PutBackMessage(const MSG& msg) {
    std::shared_ptr<msgq::Queue> queue = msgq::CurrentQueue();
    if (!queue) return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Goes to the front, so several messages put back come out in reverse order. No wake-up is
    // needed, as only the calling thread reads this queue.
    if (queue->alive) queue->posted.push_front(msg);
}

}  // namespace platform

using namespace platform::msgq;

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Posting to itself creates the caller's queue if needed; another thread must already have
    // one, or the call fails.
    std::shared_ptr<Queue> queue = threadId == GetCurrentThreadId() ? CurrentQueue() : FindQueue(threadId);
    if (!queue || !PostTo(*queue, nullptr, msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
    // The window is looked up and the message queued under the table lock, so that a window
    // removed meanwhile never keeps a message behind it.
    Tables& t = T();
    // PostTo locks the queue inside this lock. Code that holds a queue's mutex must therefore not
    // take the table mutex, or the two could deadlock.
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.windows.find(hwnd);
    std::shared_ptr<Queue> queue;
    if (it != t.windows.end()) queue = it->second->queue.lock();
    if (!queue || !PostTo(*queue, hwnd, msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (window->threadId == GetCurrentThreadId()) return CallProc(window, msg, wParam, lParam);

    std::shared_ptr<Queue> target = window->queue.lock();
    std::shared_ptr<Queue> self = CurrentQueue();
    if (!target || !self) return 0;
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = msg;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = self;
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (!target->alive) return 0;
        target->sent.push_back(sent);
    }
    target->wake.notify_all();
    // While waiting, messages sent to this thread are handled, so that two threads sending to
    // each other do not deadlock.
    std::unique_lock<std::mutex> lock(self->mutex);
    // Only sent messages are handled here; posted ones and timers wait for the message loop. If A
    // sends to B and B's procedure sends back to A, A answers that inside this loop, B finishes,
    // and then A's own result arrives.
    while (!sent->done) {
        if (!self->sent.empty()) {
            std::shared_ptr<SentMessage> incoming = self->sent.front();
            self->sent.pop_front();
            lock.unlock();
            HandleSent(incoming);
            lock.lock();
            continue;
        }
        self->wake.wait(lock);
    }
    return sent->result;
}

// Returns -1 on failure, 0 for WM_QUIT and 1 otherwise, so a loop that tests only for nonzero
// would carry on after an error.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !FindWindowRecord(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return -1;
    }
    Retrieve(*queue, msg, hwnd, msgFilterMin, msgFilterMax, true, true);
    return msg->message == WM_QUIT ? 0 : 1;
}

// Does not wait for a message, though it may run procedures for sent ones first. When nothing
// passes the filter, msg is left unchanged.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !FindWindowRecord(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) return FALSE;
    return Retrieve(*queue, msg, hwnd, msgFilterMin, msgFilterMax, (removeMsg & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) return 0;
    if (msg->message == WM_TIMER && msg->lParam) {
        // Only the procedure of a live timer of this thread is called, never an address that
        // came with a posted message.
        TIMERPROC proc = nullptr;
        if (std::shared_ptr<Queue> queue = CurrentQueue()) {
            std::lock_guard<std::mutex> lock(queue->mutex);
            for (const Timer& timer : queue->timers) {
                if (timer.hwnd == msg->hwnd && timer.id == msg->wParam &&
                    reinterpret_cast<LPARAM>(timer.proc) == msg->lParam) {
                    // Copied out so that the call happens after the mutex is released; the
                    // procedure may use functions that lock this queue.
                    proc = timer.proc;
                    break;
                }
            }
        }
        if (proc) {
            proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
            return 0;
        }
    }
    // Thread messages have no window and end here. A WM_TIMER that matched no live timer goes on
    // to its window's procedure like any other message.
    if (!msg->hwnd) return 0;
    std::shared_ptr<Window> window = OwnWindowRecord(msg->hwnd);
    if (!window) return 0;
    return CallProc(window, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Repeated calls before retrieval merge into one WM_QUIT carrying the last exit code.
        queue->quit = true;
        queue->quitCode = exitCode;
    }
    queue->wake.notify_all();
}

// The posting time for posted messages, the retrieval time for timers and the quit flag. Tick
// counts from 0x80000000 up come back negative, so compare times by their difference.
LONG GetMessageTime() { return static_cast<LONG>(t_lastMessageTime); }
