#pragma once
// Carries work from any thread to the thread that created the executor: posted functions run
// later, in posting order, on that thread, driven by its message loop (a hidden window receives
// WM_USER + 43 for them). Stop closes the window and runs what is still queued at once on the
// stopping thread; posts after that are dropped. Posted functions never run on another thread:
// a Stop from another thread (the last owner may let go on a worker) leaves the closing to the
// creating thread, which runs what is queued at its next message and then frees the executor's
// state; when that thread no longer serves the window, what is queued is dropped.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/messages/windows.h"

namespace OrvoCommon {

class PostponedExec {
public:
    typedef std::function<void()> Function;

    // WM_USER + 43, posted with both parameters 0.
    static const UINT kExecuteMessage = WM_USER + 43;

    // Creates the hidden window on the calling thread, which must run a message loop.
    PostponedExec();
    // Stop.
    ~PostponedExec();
    PostponedExec(const PostponedExec&) = delete;
    PostponedExec& operator=(const PostponedExec&) = delete;

    // From any thread. An empty function is ignored; so is everything after Stop.
    void Post(const Function& f);
    // On the creating thread, also from inside a posted function (then the functions still
    // queued run once, in posting order, before Stop returns, and the executor's window state is
    // released once the posted function has returned). From another thread it returns at once;
    // the creating thread finishes as described above.
    void Stop();

    class Impl;

private:
    Impl* impl;
    std::mutex lock;
};

// The hidden window (no parent, no title, style 0) and the queue of posted functions.
class PostponedExec::Impl : public CWindowImpl<PostponedExec::Impl, CWindow, CWinTraits<0, 0>> {
public:
    // Creates the window on the calling thread.
    Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The message map: kExecuteMessage runs the queue (result 0); the rest goes to the default.
    BOOL ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD msgMapId = 0) override;
    WNDPROC GetWindowProc() override { return CWindowImpl::GetWindowProc(); }
    void OnFinalMessage(HWND) override {}

    // Appends f to the queue and posts kExecuteMessage to the window.
    void Post(const Function& f);
    // On the creating thread: destroys the window, runs the queue one last time and frees the
    // object, at once or, when called from inside one of its functions, as soon as that function
    // has returned. On another thread: asks the creating thread to do so (a run in progress does
    // it at its end, an idle thread at its next message); without a window to carry the request
    // the queue is dropped and the object freed here.
    void Shutdown();
    HWND Window() const { return hwnd.load(); }

private:
    ~Impl() override;
    void ExecuteAll();
    void FinishIfDone();
    // The creating thread's part of Shutdown.
    void FinishHere();

    const DWORD owner_thread;
    // Between the creating thread's runs and a Stop from another thread: whether a run is in
    // progress, and whether a stop was asked for.
    std::mutex state_lock;
    int active = 0;
    bool stop_requested = false;

    // The window as other threads see it (Post), cleared when the window goes.
    std::atomic<HWND> hwnd{nullptr};
    std::mutex queue_lock;
    std::list<Function> queue;
    // The functions taken from the queue and not yet run; touched by the creating thread only.
    std::list<Function> running;
    int depth = 0;
    bool shut_down = false;
};

// The object a posted call is bound to, from the weak reference the call holds; throws
// std::bad_weak_ptr when it is gone, which the executor swallows: the call then does nothing.
template <class T>
std::shared_ptr<T> SharedFromWeakPtr(const std::weak_ptr<T>& weak) {
    return std::shared_ptr<T>(weak);
}

}  // namespace OrvoCommon
