#include "tray/inform_watcher.h"

#include "common/fallback.h"
#include "platform/base/scoped_handle.h"
#include "tray/orvo_probe.h"
#include "tray/thread_messages.h"

OrvoTrayNotifyState::OrvoTrayNotifyState(DWORD main_thread)
    : main_thread_(main_thread), thread_([this] { ThreadProc(); }) {
    thread_.Start();
}

OrvoTrayNotifyState::~OrvoTrayNotifyState() { thread_.Stop(); }

void OrvoTrayNotifyState::ThreadProc() {
    // Closed however the thread ends (the interruption of a stop passes through).
    const platform::ScopedHandle inform_event(CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoInformNotifier"));
    WaitLoop(inform_event.Get());
}

void OrvoTrayNotifyState::WaitLoop(HANDLE inform_event) {
    // A failure inside the loop ends it quietly (no record); the interruption passes on.
    OrvoCommon::Attempt<std::exception>(L"OrvoTrayNotify", L"watch the inform event", [&] {
        for (;;) {
            HANDLE handles[2] = {inform_event, thread_.GetStopEvent()};
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
                boost::this_thread::interruption_point();
                return;
            }
            ResetEvent(inform_event);
            PostThreadMessageW(main_thread_, IsOrvoRunning() ? OrvoTray::kStopWorkMessage : OrvoTray::kStartWorkMessage,
                               0, 0);
        }
    });
}
