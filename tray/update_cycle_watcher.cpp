#include "tray/update_cycle_watcher.h"

#include "common/fallback.h"
#include "common/registry_access.h"
#include "tray/thread_messages.h"
#include "update_engine/engine.h"

ThreadOrvoUpdate::ThreadOrvoUpdate(DWORD main_thread) : main_thread_(main_thread), thread_([this] { ThreadProc(); }) {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    if (OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor)) {
        finished_event_.Reset(CreateEventW(&attributes, TRUE, FALSE, UpdateUtil::GetUpdateFinishedEventName().c_str()));
        started_event_.Reset(CreateEventW(&attributes, TRUE, FALSE, UpdateUtil::GetUpdateStartedEventName().c_str()));
    }
    thread_.Start();
}

ThreadOrvoUpdate::~ThreadOrvoUpdate() {
    // Before the events go: the thread waits on them.
    thread_.Stop();
}

void ThreadOrvoUpdate::ThreadProc() {
    // A failure ends the watcher quietly (no record); the interruption of a stop passes on
    // to the thread's boundary, where it is the normal end.
    OrvoCommon::Attempt<std::exception>(L"OrvoTrayNotify", L"watch the update cycle", [this] { WaitUpdateCycle(); });
}

void ThreadOrvoUpdate::WaitUpdateCycle() {
    const HANDLE stop = thread_.GetStopEvent();
    for (;;) {
        HANDLE first[2] = {started_event_.Get(), stop};
        DWORD result = WaitForMultipleObjects(2, first, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            HANDLE second[2] = {finished_event_.Get(), stop};
            result = WaitForMultipleObjects(2, second, FALSE, INFINITE);
            if (result == WAIT_OBJECT_0) {
                PostThreadMessageW(main_thread_, OrvoTray::kRestartMessage, 0, 0);
                return;
            }
        }
        if (result != WAIT_OBJECT_0 + 1) return;
        boost::this_thread::interruption_point();
    }
}
