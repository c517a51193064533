#pragma once
// The inform watcher: a thread that waits for the manual-reset event "Local\OrvoInformNotifier",
// which another process (the main application) sets whenever the module should look again. On
// each signal it resets the event, probes the main application and posts to the main thread
// WM_USER+2 (stop work) when it runs, WM_USER+1 (start work) when it does not. Several settings
// before the watcher wakes count as one; a signal during the probe is not lost. Without the
// event the watcher ends quietly.
#include "common/worker_thread.h"
#include "platform/win32.h"

class OrvoTrayNotifyState {
public:
    // Starts the thread at once; it posts to main_thread.
    explicit OrvoTrayNotifyState(DWORD main_thread);
    // Stops the thread (interrupt, stop event, join).
    ~OrvoTrayNotifyState();
    OrvoTrayNotifyState(const OrvoTrayNotifyState&) = delete;
    OrvoTrayNotifyState& operator=(const OrvoTrayNotifyState&) = delete;

private:
    void ThreadProc();
    void WaitLoop(HANDLE inform_event);

    const DWORD main_thread_;
    UpdateUtil::Thread thread_;
};
