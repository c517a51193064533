/*
 * Supplies the tick count and Sleep from the monotonic clock, and keeps the timer records in a
 * thread queue's list. SetTimer and KillTimer find the queue through the window or the calling
 * thread, then edit the list under the queue's mutex. Nothing here sends WM_TIMER or calls a timer
 * procedure; a record only says when it falls due. The testing offset shifts both tick counts but
 * not the due times, which are read straight from the clock.
 */
#include "platform/messages/timers.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"
#include "platform/messages/messages_internal.h"
#include "platform/base/process.h"

namespace {

std::atomic<ULONGLONG> g_tickOffset{0};
std::mutex g_sleepHookMutex;
// Callers hold g_sleepHookMutex. The function object is never deleted, so threads that sleep
// during static destruction still find it.
std::function<void(DWORD)>& SleepHook() {
    static auto* hook = new std::function<void(DWORD)>;
    return *hook;
}

ULONGLONG RawTicks() {
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

ULONGLONG GetTickCount64() { return RawTicks() + g_tickOffset.load(std::memory_order_relaxed); }

// Keeps the low 32 bits, so a DWORD difference stays right across a wrap: 5 - 0xFFFFFFFB gives 10.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
    std::function<void(DWORD)> hook;
    {
        std::lock_guard<std::mutex> lock(g_sleepHookMutex);
        // Copied so that the hook runs without the mutex; it may then call Sleep or replace itself
        // without deadlock.
        hook = SleepHook();
    }
    if (hook) {
        hook(milliseconds);
        return;
    }
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace platform {

void SetTickCountForTesting(DWORD now) {
    // Chosen so that the low 32 bits of RawTicks() + offset equal `now` at this moment.
    ULONGLONG raw = RawTicks();
    // With raw 0x100000010 and now 5, the offset is 0xFFFFFFF5 and the sum 0x200000005, whose low
    // half is 5.
    ULONGLONG offset = (static_cast<ULONGLONG>(now) - static_cast<DWORD>(raw)) & 0xFFFFFFFFull;
    g_tickOffset.store(offset, std::memory_order_relaxed);
}

void ResetTickCountForTesting() { g_tickOffset.store(0, std::memory_order_relaxed); }

void SetSleepHookForTesting(std::function<void(DWORD)> hook) {
    std::lock_guard<std::mutex> lock(g_sleepHookMutex);
    SleepHook() = std::move(hook);
}

}  // namespace platform

using namespace platform::msgq;

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timerFunc) {
    std::shared_ptr<Queue> queue;
    if (hwnd) {
        std::shared_ptr<Window> window = OwnWindowRecord(hwnd);
        if (!window) return 0;
        queue = window->queue.lock();
    } else {
        queue = CurrentQueue();
    }
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    if (elapse < USER_TIMER_MINIMUM) elapse = USER_TIMER_MINIMUM;
    if (elapse > USER_TIMER_MAXIMUM) elapse = USER_TIMER_MAXIMUM;

    std::lock_guard<std::mutex> lock(queue->mutex);
    if (!queue->alive) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    Timer* timer = nullptr;
    for (Timer& existing : queue->timers) {
        // A thread timer asked for with id 0 never matches, as 0 requests a new one; for a window,
        // 0 is an ordinary id.
        if (existing.hwnd == hwnd && existing.id == id && (hwnd || id != 0)) {
            timer = &existing;
            break;
        }
    }
    if (!timer) {
        if (!hwnd) {
            // A new thread timer gets an id of its own, never one in use.
            for (;;) {
                UINT_PTR candidate = queue->nextThreadTimerId++;
                // Zero is skipped after a wrap because it is the failure result.
                if (candidate == 0) continue;
                bool used = false;
                for (const Timer& existing : queue->timers) {
                    if (!existing.hwnd && existing.id == candidate) used = true;
                }
                if (!used) {
                    id = candidate;
                    break;
                }
            }
        }
        queue->timers.push_back(Timer{});
        // Taken after push_back, which may move the records.
        timer = &queue->timers.back();
        timer->hwnd = hwnd;
        timer->id = id;
    }
    timer->interval = elapse;
    timer->proc = timerFunc;
    timer->due = Clock::now() + std::chrono::milliseconds(elapse);
    queue->wake.notify_all();
    // A window timer with id 0 returns 0 even on success, so the cleared last error is what tells
    // it from a failure.
    SetLastError(ERROR_SUCCESS);
    return hwnd ? id : timer->id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<Queue> queue;
    if (hwnd) {
        std::shared_ptr<Window> window = OwnWindowRecord(hwnd);
        if (!window) return FALSE;
        queue = window->queue.lock();
    } else {
        queue = CurrentQueue();
    }
    if (queue) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (auto it = queue->timers.begin(); it != queue->timers.end(); ++it) {
            // At most one record can match, because SetTimer restarts an existing pair instead of
            // adding a second.
            if (it->hwnd == hwnd && it->id == id) {
                queue->timers.erase(it);
                return TRUE;
            }
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
