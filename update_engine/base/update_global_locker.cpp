#include "update_engine/base/update_global_locker.h"

#include <string>

#include "common/log.h"
#include "common/registry_access.h"
#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/kernel/sync.h"
#include "update_engine/base/update_helpers.h"

namespace UpdateUtil {
namespace {

const wchar_t kCategory[] = L"UpdateLocker";

// Right after the creation, whose last error and folder problem it reports.
void CheckCreated(const platform::ScopedHandle& handle, const wchar_t* what, const std::wstring& name) {
    if (handle) return;
    const ObjectNotMade failure(what, name, GetLastError());
    OrvoLog::Log<OrvoLog::ERROR>(kCategory) << failure.Text();
    throw failure;
}

}  // namespace

UpdateGlobalLocker::UpdateGlobalLocker() {
    // Any user's processes may open, wait on, set and take these objects; only their creator
    // may remove them (see platform/sync.h).
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    if (!OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor)) {
        OrvoLog::Log<OrvoLog::ERROR>(kCategory) << L"Can't initialize security info";
        throw unicore::exception("Can't initialize security info");
    }
    const std::wstring mutexName = GetUpdateAccessMutexName();
    access_mutex_.Reset(CreateMutexW(&attributes, FALSE, mutexName.c_str()));
    CheckCreated(access_mutex_, L"update access mutex", mutexName);
    const std::wstring startedName = GetUpdateStartedEventName();
    started_event_.Reset(CreateEventW(&attributes, TRUE, FALSE, startedName.c_str()));
    CheckCreated(started_event_, L"update started event", startedName);
    const std::wstring finishedName = GetUpdateFinishedEventName();
    finished_event_.Reset(CreateEventW(&attributes, TRUE, FALSE, finishedName.c_str()));
    CheckCreated(finished_event_, L"update stopped event", finishedName);
}

bool UpdateGlobalLocker::Lock(DWORD timeout) {
    const DWORD result = WaitForSingleObject(access_mutex_.Get(), timeout);
    // An abandoned mutex is held by the caller as well: it must be unlocked like any other.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) return true;
    if (result == WAIT_TIMEOUT) return false;
    throw unicore::exception("Can't wait for the update access mutex: error " + std::to_string(GetLastError()));
}

void UpdateGlobalLocker::Unlock() {
    const BOOL released = ReleaseMutex(access_mutex_.Get());
    // Each Unlock matches a successful Lock on the same thread.
    ORVO_DCHECK(released);
    static_cast<void>(released);
}

bool UpdateGlobalLocker::IsStarted() { return WaitForSingleObject(started_event_.Get(), 0) == WAIT_OBJECT_0; }

void UpdateGlobalLocker::SetStarted(bool started) {
    if (started) {
        SetFinished(false);
        SetEvent(started_event_.Get());
    } else {
        ResetEvent(started_event_.Get());
    }
}

void UpdateGlobalLocker::SetFinished(bool finished) {
    if (finished) {
        SetStarted(false);
        SetEvent(finished_event_.Get());
    } else {
        ResetEvent(finished_event_.Get());
    }
}

bool UpdateGlobalLocker::WaitFinished(DWORD timeout) {
    return WaitForSingleObject(finished_event_.Get(), timeout) == WAIT_OBJECT_0;
}

}  // namespace UpdateUtil
