#pragma once
// The global update lock: the mutex that whoever works on the repository holds and the two
// manual-reset events that say whether an update is being installed or has finished, shared by
// every process and user of the machine ("Global\" objects).
#include "platform/base/scoped_handle.h"
#include "update_engine/base/object_not_made.h"
#include "platform/base/types.h"

namespace UpdateUtil {

class IUpdateGlobalLocker {
public:
    // Waits for the access mutex up to timeout ms (0: try without waiting); true when the
    // caller holds it and must Unlock it (also when its previous holder ended without releasing),
    // false when another holds it all that time. A wait that fails throws unicore::exception:
    // false always means contention.
    virtual bool Lock(DWORD timeout) = 0;
    virtual void Unlock() = 0;
    virtual bool IsStarted() = 0;
    // Setting either state clears the other.
    virtual void SetStarted(bool started) = 0;
    virtual void SetFinished(bool finished) = 0;
    virtual bool WaitFinished(DWORD timeout) = 0;

protected:
    ~IUpdateGlobalLocker() = default;
};

class UpdateGlobalLocker : public IUpdateGlobalLocker {
public:
    // Opens or creates the three objects. One that cannot be made is an ERROR record under
    // "UpdateLocker" naming it, the system's error and why its folder cannot be used, and throws
    // ObjectNotMade (update_engine/base/object_not_made.h) with that text: a locker never lives
    // without its objects.
    UpdateGlobalLocker();
    virtual ~UpdateGlobalLocker() = default;
    UpdateGlobalLocker(const UpdateGlobalLocker&) = delete;
    UpdateGlobalLocker& operator=(const UpdateGlobalLocker&) = delete;

    bool Lock(DWORD timeout) override;
    void Unlock() override;
    bool IsStarted() override;
    void SetStarted(bool started) override;
    void SetFinished(bool finished) override;
    bool WaitFinished(DWORD timeout) override;

private:
    platform::ScopedHandle access_mutex_;
    platform::ScopedHandle started_event_;
    platform::ScopedHandle finished_event_;
};

}  // namespace UpdateUtil
