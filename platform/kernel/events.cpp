// Events: unnamed ones in this process (pollable beside descriptors) and named ones over a mapping.
#include <cerrno>
#include <memory>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_internal.h"

namespace platform {
namespace sync_detail {

// The event's word: bit 0 is the signalled state, the bits above count changes, so that a
// sleeper that saw one value wakes on any change.
class EventCore {
public:
    // Unnamed event.
    EventCore(bool manualReset, bool initialState)
        : word_(&ownWord_), manual_(manualReset), shared_(false), ownWord_(initialState ? 1 : 0) {}
    // Named event over a mapping.
    EventCore(std::shared_ptr<NamedMapping> mapping)
        : word_(static_cast<uint32_t*>(mapping->Area())),
          manual_((mapping->Flags() & kManualResetFlag) != 0),
          shared_(true),
          mapping_(std::move(mapping)) {}
    bool IsNamed() const { return mapping_ != nullptr; }
    // Handles to one named event each get their own core, but within a process they share one
    // mapping, so this address still matches for all of them.
    const void* Identity() const { return word_; }

    // Setting a signalled event changes nothing, so repeated sets merge into one signal. Otherwise
    // the change count goes up and bit 0 is raised: 0 becomes (0 + 2) | 1 = 3, and 4 becomes 7.
    void Set() {
        std::unique_lock<std::mutex> lock(mirror_, std::defer_lock);
        // A named event can skip the lock: this mutex could not order other processes, and PollFd
        // never gives a named event a descriptor to keep in step. The word itself changes by
        // compare-and-swap alone.
        if (!IsNamed()) lock.lock();
        uint32_t value = AtomicLoad(word_);
        for (;;) {
            if (value & 1) return;
            if (AtomicCas(word_, &value, (value + 2) | 1)) break;
        }
        // Reached only on a change from clear to signalled, so under the lock the eventfd counter
        // goes from 0 to 1 and never piles up.
        if (pollFd_) {
            uint64_t one = 1;
            ssize_t written = write(pollFd_.Get(), &one, sizeof(one));
            (void)written;
        }
        FutexWakeAll(word_, shared_);
    }

    void Reset() {
        std::unique_lock<std::mutex> lock(mirror_, std::defer_lock);
        if (!IsNamed()) lock.lock();
        uint32_t value = AtomicLoad(word_);
        for (;;) {
            if (!(value & 1)) return;
            // Adding 2 before clearing bit 0 keeps the count moving: 3 becomes 5 & ~1 = 4, not the
            // 0 from before the set. A sleeper that saw 0 can therefore tell that something
            // happened.
            if (AtomicCas(word_, &value, (value + 2) & ~1u)) break;
        }
        DrainPollFd();
    }

    // Never blocks. With consume false it only looks; with consume true an auto-reset event is
    // cleared by the same exchange that claims it, so of several racing waiters just one gets the
    // signal. A loser goes round again with the refreshed value and finds bit 0 clear.
    WaitableObject::Outcome TryWait(bool consume) {
        std::unique_lock<std::mutex> lock(mirror_, std::defer_lock);
        if (!IsNamed()) lock.lock();
        uint32_t value = AtomicLoad(word_);
        for (;;) {
            if (!(value & 1)) return WaitableObject::Outcome::NotSignalled;
            if (!consume || manual_) return WaitableObject::Outcome::Signalled;
            if (AtomicCas(word_, &value, (value + 2) & ~1u)) break;
        }
        DrainPollFd();
        return WaitableObject::Outcome::Signalled;
    }

    bool CanPoll() const { return !IsNamed(); }

    // Gives back the signal an auto-reset wait took.
    void UndoWait() {
        // A manual-reset wait took nothing, so there is nothing to return. For auto-reset, Set
        // also wakes sleepers that could have missed the signal while it was taken; if someone
        // else has set the event meanwhile, the two signals merge.
        if (!manual_) Set();
    }

    void AddSleepSources(SleepSources& sources) {
        if (sources.preferDescriptors && CanPoll()) {
            int fd = PollFd();
            if (fd >= 0) {
                sources.descriptors.push_back(fd);
                return;
            }
        }
        // Also the fallback when no eventfd could be made. The value is sampled here so that a
        // later change of the word no longer matches it.
        sources.futexes.push_back({word_, AtomicLoad(word_), shared_});
    }

    // Created on first use; readable while signalled.
    int PollFd() {
        if (IsNamed()) return -1;
        std::lock_guard<std::mutex> lock(mirror_);
        // The lock keeps Set and Reset out between reading the word and storing the descriptor;
        // otherwise a new eventfd could start with a state that is already out of date.
        if (!pollFd_) pollFd_.Reset(eventfd((AtomicLoad(word_) & 1) ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
        return pollFd_.Get();
    }

private:
    void DrainPollFd() {
        if (!pollFd_) return;
        uint64_t count;
        // One read returns the whole counter and zeroes it, which ends readability. EFD_NONBLOCK
        // keeps this from hanging under the lock if the counter is already 0.
        ssize_t got = read(pollFd_.Get(), &count, sizeof(count));
        (void)got;
    }

    // Points at ownWord_ or into the mapping. It must stay declared before mapping_: members are
    // initialised in declaration order, and the named constructor reads the mapping before moving
    // it away.
    uint32_t* word_;
    bool manual_;
    bool shared_;
    uint32_t ownWord_ = 0;
    // Null for unnamed events, which is what IsNamed tests. Otherwise it keeps the memory behind
    // word_ mapped for as long as the core lives.
    std::shared_ptr<NamedMapping> mapping_;
    std::mutex mirror_;  // unnamed events: keeps the poll descriptor in step with the word
    ScopedFd pollFd_;
};

// Pairs a shared core with the access granted to one handle, so handles to the same event can
// carry different rights. Waits are forwarded to the core without looking at the access mask.
class EventHandle : public WaitableObject {
public:
    EventHandle(std::shared_ptr<EventCore> core, ACCESS_MASK access) : core_(std::move(core)), access_(access) {}
    ACCESS_MASK GrantedAccess() const override { return access_; }
    Outcome TryWait(bool consume) override { return core_->TryWait(consume); }
    void UndoWait() override { core_->UndoWait(); }
    bool SleepsOnFutex() const override { return true; }
    void AddSleepSources(SleepSources& sources) override { core_->AddSleepSources(sources); }
    const void* ObjectIdentity() const override { return core_->Identity(); }
    EventCore& Core() { return *core_; }

private:
    std::shared_ptr<EventCore> core_;
    ACCESS_MASK access_;
};

namespace {

HANDLE CreateEventCommon(LPSECURITY_ATTRIBUTES attributes, bool manualReset, bool initialState, LPCWSTR name,
                         ACCESS_MASK access) {
    ObjectAccess objectAccess;
    if (!ReadAttributes(attributes, &objectAccess)) return nullptr;
    if (IsUnnamed(name)) {
        HANDLE handle =
            InsertHandle(std::make_shared<EventHandle>(std::make_shared<EventCore>(manualReset, initialState), access));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    NamedOpenResult opened;
    // Runs only when a new object is set up, before its header is marked finished. For an existing
    // event both initialState and manualReset are ignored, and the core reads the reset mode from
    // the mapping's flags.
    auto init = [initialState](void* area) { *static_cast<uint32_t*>(area) = initialState ? 1 : 0; };
    if (!OpenNamedObject(name, ObjectKind::Event, true, objectAccess, manualReset ? kManualResetFlag : 0, init,
                         &opened)) {
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::make_shared<EventHandle>(std::make_shared<EventCore>(opened.mapping), access));
    // Opening an existing event still succeeds; the last error is how the caller tells the two
    // cases apart, so it is set after the handle is inserted.
    SetLastError(opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

std::shared_ptr<EventHandle> LookupEvent(HANDLE handle, ACCESS_MASK needed) {
    auto event = LookupHandleAs<EventHandle>(handle);
    // Every needed bit must be granted; a partial overlap is refused.
    if (event && (event->GrantedAccess() & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return event;
}

}  // namespace
}  // namespace sync_detail

// The descriptor stays owned by the event's core, so the caller must not close it. It should only
// be polled: reading it would drain the counter while the word still says signalled.
int EventPollFd(HANDLE event) {
    auto handle = LookupHandleAs<sync_detail::EventHandle>(event);
    if (!handle) return -1;
    if (handle->Core().IsNamed()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    int fd = handle->Core().PollFd();
    if (fd < 0) SetLastErrorFromErrno(errno);
    return fd;
}

}  // namespace platform

using platform::sync_detail::EventHandle;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return platform::sync_detail::CreateEventCommon(attributes, manualReset != FALSE, initialState != FALSE, name,
                                                    EVENT_ALL_ACCESS);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) {
    return platform::sync_detail::CreateEventCommon(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0,
                                                    (flags & CREATE_EVENT_INITIAL_SET) != 0, name, desiredAccess);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    return platform::sync_detail::OpenCommon<EventHandle, platform::sync_detail::EventCore>(
        desiredAccess, name, platform::sync_detail::ObjectKind::Event);
}

BOOL SetEvent(HANDLE event) {
    auto handle = platform::sync_detail::LookupEvent(event, EVENT_MODIFY_STATE);
    if (!handle) return FALSE;
    handle->Core().Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto handle = platform::sync_detail::LookupEvent(event, EVENT_MODIFY_STATE);
    if (!handle) return FALSE;
    handle->Core().Reset();
    return TRUE;
}
