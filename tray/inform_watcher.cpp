#include "tray/inform_watcher.h"

#include "tray/orvo_probe.h"
#include "tray/thread_messages.h"

OrvoTrayNotifyState::OrvoTrayNotifyState(DWORD main_thread_)
    : main_thread(main_thread_), thread([this] { ThreadProc(); }) {
    thread.Start();
}

OrvoTrayNotifyState::~OrvoTrayNotifyState() { thread.Stop(); }

void OrvoTrayNotifyState::ThreadProc() {
    try {
        inform_event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoInformNotifier");
        WaitLoop();
    } catch (...) {
    }
    if (inform_event) CloseHandle(inform_event);
    inform_event = nullptr;
}

void OrvoTrayNotifyState::WaitLoop() {
    try {
        for (;;) {
            HANDLE handles[2] = {inform_event, thread.GetStopEvent()};
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
                boost::this_thread::interruption_point();
                return;
            }
            ResetEvent(inform_event);
            PostThreadMessageW(main_thread, IsOrvoRunning() ? OrvoTray::kStopWorkMessage : OrvoTray::kStartWorkMessage,
                               0, 0);
        }
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}
