#pragma once
// The update-cycle watcher: a thread that waits for an update of the main application's updater
// to start ("Global\OrvoUpdateStarted") and then to finish ("Global\OrvoUpdateFinished"), posts
// WM_USER+3 (restart) to the main thread once and ends. Both manual-reset events are created
// (or opened) with a NULL DACL; without them the thread ends at once, without posting.
#include "common/worker_thread.h"
#include "platform/base/scoped_handle.h"
#include "platform/win32.h"

class ThreadOrvoUpdate {
public:
    // Creates the events and starts the thread; it posts to main_thread.
    explicit ThreadOrvoUpdate(DWORD main_thread);
    // Stops the thread, then closes the started and the finished event.
    ~ThreadOrvoUpdate();
    ThreadOrvoUpdate(const ThreadOrvoUpdate&) = delete;
    ThreadOrvoUpdate& operator=(const ThreadOrvoUpdate&) = delete;

private:
    void ThreadProc();
    void WaitUpdateCycle();

    const DWORD main_thread_;
    platform::ScopedHandle started_event_;
    platform::ScopedHandle finished_event_;
    UpdateUtil::Thread thread_;
};
