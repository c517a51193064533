#pragma once
// Carries work from any thread to the thread that created the executor: posted functions run
// later, in posting order, on that thread, driven by its message loop (a hidden window receives
// WM_USER + 43 for them). Stop closes the window and runs what is still queued at once on the
// stopping thread; posts after that are dropped.
#include <atomic>
#include <functional>
#include <list>
#include <mutex>

#include "platform/windows.h"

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
    // released once the posted function has returned).
    void Stop();

    class Impl;

private:
    Impl* impl;
    std::mutex lock;
};

class PostponedExec::Impl {
public:
    Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Post(const Function& f);
    // Destroys the window, runs the queue one last time and frees the object, at once or, when
    // called from inside one of its functions, as soon as that function has returned.
    void Shutdown();
    HWND Window() const { return hwnd.load(); }

private:
    ~Impl();
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void ExecuteAll();
    void FinishIfDone();

    std::atomic<HWND> hwnd{nullptr};
    std::mutex queue_lock;
    std::list<Function> queue;
    // The functions taken from the queue and not yet run; touched by the creating thread only.
    std::list<Function> running;
    int depth = 0;
    bool shut_down = false;
};

}  // namespace OrvoCommon
