#include "common/postponed_exec.h"

#include "common/fallback.h"
#include "platform/base/dcheck.h"
#include "platform/base/process.h"

namespace OrvoCommon {

PostponedExec::PostponedExec() : impl(new Impl) {}

PostponedExec::~PostponedExec() { Stop(); }

void PostponedExec::Post(const Function& f) {
    if (!f) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!impl) return;
    impl->Post(f);
}

void PostponedExec::Stop() {
    Impl* taken = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken = impl;
        impl = nullptr;
    }
    if (taken) taken->Shutdown();
}

PostponedExec::Impl::Impl() : owner_thread(GetCurrentThreadId()) { hwnd = Create(nullptr, nullptr, 0, 0); }

PostponedExec::Impl::~Impl() {
    // Whatever is still queued runs once more before the list goes.
    ExecuteAll();
}

void PostponedExec::Impl::Post(const Function& f) {
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        queue.push_back(f);
    }
    // Without a window (it could not be made, or was closed from outside) the function waits
    // for Stop.
    if (HWND window = hwnd.load()) PostMessageW(window, kExecuteMessage, 0, 0);
}

void PostponedExec::Impl::ExecuteAll() {
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        running.splice(running.end(), queue);
    }
    // Functions posted from now on wait for the next message. A nested run (a posted function
    // that pumps messages, or Stop from inside one) continues this list first, so the order
    // stays the posting order and nothing runs twice.
    ++depth;
    while (!running.empty()) {
        Function f = std::move(running.front());
        running.pop_front();
        // Posted functions run on the creating thread only.
        ORVO_DCHECK(GetCurrentThreadId() == owner_thread);
        // A throwing function does not keep the next from running; nothing is recorded.
        Attempt<AnyExceptionSilently>(L"PostponedExec", L"a posted function", f);
    }
    --depth;
}

void PostponedExec::Impl::Shutdown() {
    if (GetCurrentThreadId() == owner_thread) {
        FinishHere();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(state_lock);
        stop_requested = true;
        // A run in progress finishes at its end.
        if (active > 0) return;
        // Posted under the lock: a run that starts meanwhile sees the request only after this,
        // so the object is not freed before this thread is done with it.
        HWND window = hwnd.load();
        if (window && PostMessageW(window, kExecuteMessage, 0, 0)) return;
    }
    // No window carries the request (it could not be made, was closed from outside, or its
    // thread has ended): the creating thread runs nothing here any more. What is queued is
    // dropped; it must not run on this thread.
    hwnd.store(nullptr);
    Detach();
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        queue.clear();
    }
    running.clear();
    delete this;
}

void PostponedExec::Impl::FinishHere() {
    hwnd.store(nullptr);
    // The window no longer reaches this object, whatever becomes of it.
    if (HWND window = Detach()) {
        // Only the creating thread can destroy the window; from elsewhere it closes itself.
        if (!::DestroyWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    }
    shut_down = true;
    ExecuteAll();
    FinishIfDone();
}

void PostponedExec::Impl::FinishIfDone() {
    if (shut_down && depth == 0) delete this;
}

BOOL PostponedExec::Impl::ProcessWindowMessage(HWND, UINT msg, WPARAM, LPARAM, LRESULT& lResult, DWORD) {
    if (msg == kExecuteMessage) {
        {
            std::lock_guard<std::mutex> guard(state_lock);
            ++active;
        }
        ExecuteAll();
        lResult = 0;
        bool stopRequested = false;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            stopRequested = --active == 0 && stop_requested;
        }
        // Stopped from another thread: this outermost run finishes (and frees the object).
        if (stopRequested && !shut_down) {
            FinishHere();
            return TRUE;
        }
        // A function that stopped the executor left the freeing to this outermost run.
        FinishIfDone();
        return TRUE;
    }
    if (msg == WM_NCDESTROY) hwnd.store(nullptr);  // closed from outside: posts wait for Stop
    return FALSE;
}

}  // namespace OrvoCommon
