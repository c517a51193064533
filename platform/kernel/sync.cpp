#include "platform/kernel/sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync_internal.h"

namespace platform {
namespace sync_detail {
namespace {

uint32_t AtomicLoad(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

bool AtomicCas(uint32_t* word, uint32_t* expected, uint32_t desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint32_t AtomicIncrement(uint32_t* word) { return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST); }

uint32_t CurrentTid() {
    thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until one of the futex words differs from its expected value or is woken, or until the
// monotonic deadline (-1: none). Spurious returns are fine: callers re-check.
void FutexWaitAny(const std::vector<FutexSleep>& futexes, int64_t deadlineNs) {
    struct futex_waitv waiters[FUTEX_WAITV_MAX];
    size_t count = std::min<size_t>(futexes.size(), FUTEX_WAITV_MAX);
    for (size_t i = 0; i < count; ++i) {
        waiters[i] = {};
        waiters[i].val = futexes[i].expected;
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(futexes[i].word);
        waiters[i].flags = FUTEX_32 | (futexes[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    timespec deadline;
    timespec* timeout = nullptr;
    if (deadlineNs >= 0) {
        deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        timeout = &deadline;
    }
    syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u, timeout, CLOCK_MONOTONIC);
}

int PollTimeoutMs(int64_t deadlineNs) {
    if (deadlineNs < 0) return -1;
    int64_t remaining = deadlineNs - MonotonicNs();
    if (remaining <= 0) return 0;
    int64_t ms = (remaining + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Sleeps on descriptors, and on futex words through a helper thread when there are both.
void PollAny(const SleepSources& sources, int64_t deadlineNs) {
    std::vector<pollfd> fds;
    for (int fd : sources.descriptors) fds.push_back({fd, POLLIN, 0});
    if (sources.futexes.empty()) {
        poll(fds.data(), fds.size(), PollTimeoutMs(deadlineNs));
        return;
    }
    ScopedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        // No descriptor for the helper: fall back to short polls.
        int64_t step = MonotonicNs() + 50 * 1000000LL;
        if (deadlineNs >= 0 && deadlineNs < step) step = deadlineNs;
        poll(fds.data(), fds.size(), PollTimeoutMs(step));
        return;
    }
    uint32_t cancel = 0;
    std::vector<FutexSleep> futexes = sources.futexes;
    if (futexes.size() >= FUTEX_WAITV_MAX) futexes.resize(FUTEX_WAITV_MAX - 1);
    futexes.push_back({&cancel, 0, false});
    const int wakeFd = wake.Get();
    std::thread helper([&futexes, wakeFd] {
        FutexWaitAny(futexes, -1);
        uint64_t one = 1;
        ssize_t written = write(wakeFd, &one, sizeof(one));
        (void)written;
    });
    fds.push_back({wakeFd, POLLIN, 0});
    poll(fds.data(), fds.size(), PollTimeoutMs(deadlineNs));
    __atomic_store_n(&cancel, 1u, __ATOMIC_SEQ_CST);
    FutexWakeAll(&cancel, false);
    helper.join();
}

}  // namespace

void FutexWakeAll(uint32_t* word, bool shared) {
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---- Events ----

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
    const void* Identity() const { return word_; }

    void Set() {
        std::unique_lock<std::mutex> lock(mirror_, std::defer_lock);
        if (!IsNamed()) lock.lock();
        uint32_t value = AtomicLoad(word_);
        for (;;) {
            if (value & 1) return;
            if (AtomicCas(word_, &value, (value + 2) | 1)) break;
        }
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
            if (AtomicCas(word_, &value, (value + 2) & ~1u)) break;
        }
        DrainPollFd();
    }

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
        sources.futexes.push_back({word_, AtomicLoad(word_), shared_});
    }

    // Created on first use; readable while signalled.
    int PollFd() {
        if (IsNamed()) return -1;
        std::lock_guard<std::mutex> lock(mirror_);
        if (!pollFd_) pollFd_.Reset(eventfd((AtomicLoad(word_) & 1) ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
        return pollFd_.Get();
    }

private:
    void DrainPollFd() {
        if (!pollFd_) return;
        uint64_t count;
        ssize_t got = read(pollFd_.Get(), &count, sizeof(count));
        (void)got;
    }

    uint32_t* word_;
    bool manual_;
    bool shared_;
    uint32_t ownWord_ = 0;
    std::shared_ptr<NamedMapping> mapping_;
    std::mutex mirror_;  // unnamed events: keeps the poll descriptor in step with the word
    ScopedFd pollFd_;
};

// ---- Mutexes ----

// A mutex's state. Only plain numbers live here (a named object's memory may be written by any
// process that may open it, so nothing in it is ever used as an address). word is the owning
// thread's id, 0 when free; the owner's identity (thread, process, process start time) tells
// whether the owner still lives. seq changes on every acquisition and release; waiters sleep on
// it and, when the owner is another process, on that process's pidfd.
struct MutexState {
    uint32_t word;
    uint32_t seq;
    uint32_t recursion;
    uint32_t abandoned;  // released by the ending of its owner thread
    uint32_t ownerTid;
    uint32_t ownerPid;
    uint64_t ownerStart;
};
static_assert(sizeof(MutexState) <= NamedMapping::kAreaSize, "mutex state fits the area");

namespace {

// The start time (clock ticks since boot) of a process, 0 when it cannot be read.
uint64_t ProcessStartTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    char buffer[1024];
    ssize_t got;
    {
        ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) return 0;
        got = read(fd.Get(), buffer, sizeof(buffer) - 1);
    }
    if (got <= 0) return 0;
    buffer[got] = 0;
    const char* p = std::strrchr(buffer, ')');
    if (!p) return 0;
    // Fields after the command: 3 state ... 22 starttime.
    for (int field = 2; field < 22 && *p; ++p) {
        if (*p == ' ') ++field;
        if (field == 22) break;
    }
    return std::strtoull(p, nullptr, 10);
}

uint64_t OwnStartTime() {
    static const uint64_t start = ProcessStartTime(getpid());
    return start;
}

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool PidfdEnded(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The calling thread's pidfds of other processes that own mutexes it waits for. Per thread, so
// that no descriptor is closed while another thread polls it.
class OwnerPidfds {
public:
    // A pidfd of the process, -1 when it has ended or was replaced by another of the same pid.
    int Get(pid_t pid, uint64_t start) {
        for (auto& entry : entries_) {
            if (entry.pid == pid && entry.start == start) return entry.fd.Get();
        }
        ScopedFd fd(OpenPidfd(pid));
        if (!fd) return -1;
        if (ProcessStartTime(pid) != start) return -1;  // the pid now belongs to another process
        if (entries_.size() >= 16) entries_.erase(entries_.begin());
        entries_.push_back({pid, start, std::move(fd)});
        return entries_.back().fd.Get();
    }
    void Forget(int fd) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->fd.Get() == fd) {
                entries_.erase(it);
                return;
            }
        }
    }

private:
    struct Entry {
        pid_t pid;
        uint64_t start;
        ScopedFd fd;
    };
    std::vector<Entry> entries_;
};

OwnerPidfds& ThreadPidfds() {
    thread_local OwnerPidfds pidfds;
    return pidfds;
}

}  // namespace

class MutexCore;

// The mutexes the calling thread owns; a thread that ends abandons them.
class OwnedMutexes {
public:
    ~OwnedMutexes();
    void Add(std::shared_ptr<MutexCore> core) { owned_.push_back(std::move(core)); }
    std::shared_ptr<MutexCore> Remove(MutexCore* core) {
        for (auto it = owned_.begin(); it != owned_.end(); ++it) {
            if (it->get() == core) {
                std::shared_ptr<MutexCore> removed = std::move(*it);
                owned_.erase(it);
                return removed;
            }
        }
        return nullptr;
    }

private:
    std::vector<std::shared_ptr<MutexCore>> owned_;
};

OwnedMutexes& ThreadOwnedMutexes() {
    thread_local OwnedMutexes owned;
    return owned;
}

void SetOwnerIdentity(MutexState* state) {
    __atomic_store_n(&state->ownerPid, static_cast<uint32_t>(getpid()), __ATOMIC_RELAXED);
    __atomic_store_n(&state->ownerStart, OwnStartTime(), __ATOMIC_RELAXED);
    __atomic_store_n(&state->ownerTid, CurrentTid(), __ATOMIC_RELEASE);
}

// Takes a freshly initialised mutex for the calling thread (initial owner).
void TakeNewMutex(MutexState* state) {
    __atomic_store_n(&state->word, CurrentTid(), __ATOMIC_SEQ_CST);
    SetOwnerIdentity(state);
    state->recursion = 1;
}

class MutexCore : public std::enable_shared_from_this<MutexCore> {
public:
    MutexCore() : state_(&own_), shared_(false) {}
    explicit MutexCore(std::shared_ptr<NamedMapping> mapping)
        : state_(static_cast<MutexState*>(mapping->Area())), shared_(true), mapping_(std::move(mapping)) {}

    const void* Identity() const { return state_; }

    bool OwnedByCaller() const { return AtomicLoad(&state_->word) == CurrentTid(); }

    // Registers the calling thread's ownership after the mutex was taken at creation.
    void AdoptInitialOwnership() {
        if (OwnedByCaller()) ThreadOwnedMutexes().Add(shared_from_this());
    }

    WaitableObject::Outcome TryWait(bool consume) {
        const uint32_t self = CurrentTid();
        uint32_t word = AtomicLoad(&state_->word);
        if (word == self) {
            if (consume) {
                if (state_->recursion == UINT32_MAX) return WaitableObject::Outcome::NotSignalled;
                ++state_->recursion;
            }
            return WaitableObject::Outcome::Signalled;
        }
        bool abandoned = false;
        if (word != 0) {
            if (OwnerLives(word, nullptr)) return WaitableObject::Outcome::NotSignalled;
            abandoned = true;
        }
        if (!consume) {
            return (abandoned || AtomicLoad(&state_->abandoned)) ? WaitableObject::Outcome::Abandoned
                                                                 : WaitableObject::Outcome::Signalled;
        }
        if (!AtomicCas(&state_->word, &word, self)) return WaitableObject::Outcome::NotSignalled;
        SetOwnerIdentity(state_);
        if (__atomic_exchange_n(&state_->abandoned, 0u, __ATOMIC_SEQ_CST)) abandoned = true;
        state_->recursion = 1;
        lastTakeAbandoned_ = abandoned;
        ThreadOwnedMutexes().Add(shared_from_this());
        Changed();
        return abandoned ? WaitableObject::Outcome::Abandoned : WaitableObject::Outcome::Signalled;
    }

    void UndoWait() {
        if (!OwnedByCaller()) return;
        // An owned mutex counts at least its one take (another user may scribble on a shared one).
        ORVO_DCHECK(shared_ || state_->recursion >= 1);
        if (state_->recursion > 1) {
            --state_->recursion;
            return;
        }
        Unlock(lastTakeAbandoned_);
    }

    bool Release() {
        if (!OwnedByCaller()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        ORVO_DCHECK(shared_ || state_->recursion >= 1);
        if (state_->recursion > 1) {
            --state_->recursion;
            return true;
        }
        Unlock(false);
        return true;
    }

    // The owner thread is ending: release as abandoned.
    void AbandonByOwnerExit() {
        if (!OwnedByCaller()) return;
        state_->recursion = 0;
        __atomic_store_n(&state_->abandoned, 1u, __ATOMIC_SEQ_CST);
        __atomic_store_n(&state_->word, 0u, __ATOMIC_SEQ_CST);
        Changed();
    }

    void AddSleepSources(SleepSources& sources) {
        sources.futexes.push_back({&state_->seq, AtomicLoad(&state_->seq), shared_});
        // An owner in another process may die without a word: sleep on its pidfd as well.
        uint32_t word = AtomicLoad(&state_->word);
        int pidfd = -1;
        if (word != 0 && word != CurrentTid() && OwnerLives(word, &pidfd) && pidfd >= 0) {
            sources.descriptors.push_back(pidfd);
        }
    }

private:
    // Whether the thread in word still owns the mutex: false when its process has ended (or
    // its pid belongs to another process now). While another process owns it, *pidfd receives
    // that process's pidfd.
    bool OwnerLives(uint32_t word, int* pidfd) {
        const uint32_t tid = __atomic_load_n(&state_->ownerTid, __ATOMIC_ACQUIRE);
        const pid_t pid = static_cast<pid_t>(__atomic_load_n(&state_->ownerPid, __ATOMIC_RELAXED));
        const uint64_t start = __atomic_load_n(&state_->ownerStart, __ATOMIC_RELAXED);
        if (AtomicLoad(&state_->word) != word) return true;  // changed hands meanwhile
        if (tid != word) {
            // Taken but not yet announced (the owner announces itself through seq), unless the
            // taker died in between.
            char path[32];
            std::snprintf(path, sizeof(path), "/proc/%u", static_cast<unsigned>(word));
            return access(path, F_OK) == 0;
        }
        if (pid == getpid()) return true;  // this process: its threads abandon when they end
        if (pid <= 0) return false;
        int fd = ThreadPidfds().Get(pid, start);
        if (fd < 0) return false;
        if (PidfdEnded(fd)) {
            ThreadPidfds().Forget(fd);
            return false;
        }
        if (pidfd) *pidfd = fd;
        return true;
    }

    void Unlock(bool abandoned) {
        state_->recursion = 0;
        if (abandoned) __atomic_store_n(&state_->abandoned, 1u, __ATOMIC_SEQ_CST);
        // Keep the object (and its mapping) alive until the wake-up is done.
        std::shared_ptr<MutexCore> keep = ThreadOwnedMutexes().Remove(this);
        __atomic_store_n(&state_->word, 0u, __ATOMIC_SEQ_CST);
        Changed();
    }

    void Changed() {
        AtomicIncrement(&state_->seq);
        FutexWakeAll(&state_->seq, shared_);
    }

    MutexState* state_;
    bool shared_;
    std::shared_ptr<NamedMapping> mapping_;
    MutexState own_{};
    bool lastTakeAbandoned_ = false;
};

OwnedMutexes::~OwnedMutexes() {
    // Release before the references go, so that no mapping disappears under an owned mutex.
    for (auto& core : owned_) core->AbandonByOwnerExit();
    owned_.clear();
}

// ---- Handles ----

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

class MutexHandle : public WaitableObject {
public:
    MutexHandle(std::shared_ptr<MutexCore> core, ACCESS_MASK access) : core_(std::move(core)), access_(access) {}
    ACCESS_MASK GrantedAccess() const override { return access_; }
    Outcome TryWait(bool consume) override { return core_->TryWait(consume); }
    void UndoWait() override { core_->UndoWait(); }
    void AddSleepSources(SleepSources& sources) override { core_->AddSleepSources(sources); }
    const void* ObjectIdentity() const override { return core_->Identity(); }
    MutexCore& Core() { return *core_; }

private:
    std::shared_ptr<MutexCore> core_;
    ACCESS_MASK access_;
};

namespace {

bool IsUnnamed(LPCWSTR name) { return name == nullptr || *name == 0; }

bool ReadAttributes(LPSECURITY_ATTRIBUTES attributes, ObjectAccess* access) {
    return ObjectAccessFromAttributes(attributes, access);
}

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
    auto init = [initialState](void* area) { *static_cast<uint32_t*>(area) = initialState ? 1 : 0; };
    if (!OpenNamedObject(name, ObjectKind::Event, true, objectAccess, manualReset ? kManualResetFlag : 0, init,
                         &opened)) {
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::make_shared<EventHandle>(std::make_shared<EventCore>(opened.mapping), access));
    SetLastError(opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

HANDLE CreateMutexCommon(LPSECURITY_ATTRIBUTES attributes, bool initialOwner, LPCWSTR name, ACCESS_MASK access) {
    ObjectAccess objectAccess;
    if (!ReadAttributes(attributes, &objectAccess)) return nullptr;
    if (IsUnnamed(name)) {
        auto core = std::make_shared<MutexCore>();
        if (initialOwner) core->TryWait(true);
        HANDLE handle = InsertHandle(std::make_shared<MutexHandle>(core, access));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    NamedOpenResult opened;
    auto init = [initialOwner](void* area) {
        MutexState* state = static_cast<MutexState*>(area);
        if (initialOwner) TakeNewMutex(state);
    };
    if (!OpenNamedObject(name, ObjectKind::Mutex, true, objectAccess, 0, init, &opened)) {
        return nullptr;
    }
    auto core = std::make_shared<MutexCore>(opened.mapping);
    if (opened.created && initialOwner) core->AdoptInitialOwnership();
    HANDLE handle = InsertHandle(std::make_shared<MutexHandle>(core, access));
    SetLastError(opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

template <class Handle, class Core>
HANDLE OpenCommon(DWORD desiredAccess, LPCWSTR name, ObjectKind kind) {
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NamedOpenResult opened;
    if (!OpenNamedObject(name, kind, false, ObjectAccess::CreatorOnly, 0, NamedInit(), &opened)) {
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::make_shared<Handle>(std::make_shared<Core>(opened.mapping), desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

std::shared_ptr<EventHandle> LookupEvent(HANDLE handle, ACCESS_MASK needed) {
    auto event = LookupHandleAs<EventHandle>(handle);
    if (event && (event->GrantedAccess() & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return event;
}

}  // namespace
}  // namespace sync_detail

// ---- Waits ----

namespace {

using sync_detail::MonotonicNs;
using Outcome = WaitableObject::Outcome;

struct WaitEnd {
    std::vector<std::shared_ptr<WaitableObject>>& objects;
    ~WaitEnd() {
        for (auto& object : objects) object->WaitEnded();
    }
};

DWORD WaitOn(std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll, DWORD milliseconds) {
    const int64_t deadline =
        milliseconds == INFINITE ? -1 : MonotonicNs() + static_cast<int64_t>(milliseconds) * 1000000;
    bool preferDescriptors = false;
    for (auto& object : objects) preferDescriptors |= !object->SleepsOnFutex();
    WaitEnd end{objects};
    for (;;) {
        SleepSources sources;
        sources.preferDescriptors = preferDescriptors;
        for (auto& object : objects) object->AddSleepSources(sources);
        if (!waitAll) {
            for (size_t i = 0; i < objects.size(); ++i) {
                Outcome outcome = objects[i]->TryWait(true);
                if (outcome == Outcome::Signalled) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
                if (outcome == Outcome::Abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
            }
        } else {
            bool all = true;
            for (auto& object : objects) {
                if (object->TryWait(false) == Outcome::NotSignalled) {
                    all = false;
                    break;
                }
            }
            if (all) {
                size_t taken = 0;
                DWORD result = WAIT_OBJECT_0;
                for (; taken < objects.size(); ++taken) {
                    Outcome outcome = objects[taken]->TryWait(true);
                    if (outcome == Outcome::NotSignalled) break;
                    if (outcome == Outcome::Abandoned && result == WAIT_OBJECT_0) {
                        result = WAIT_ABANDONED_0 + static_cast<DWORD>(taken);
                    }
                }
                if (taken == objects.size()) return result;
                while (taken > 0) objects[--taken]->UndoWait();
            }
        }
        if (deadline >= 0 && MonotonicNs() >= deadline) return WAIT_TIMEOUT;
        if (sources.descriptors.empty()) {
            sync_detail::FutexWaitAny(sources.futexes, deadline);
        } else {
            sync_detail::PollAny(sources, deadline);
        }
    }
}

}  // namespace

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
using platform::sync_detail::MutexHandle;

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

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
    return platform::sync_detail::CreateMutexCommon(attributes, initialOwner != FALSE, name, MUTEX_ALL_ACCESS);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) {
    return platform::sync_detail::CreateMutexCommon(attributes, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, name,
                                                    desiredAccess);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    return platform::sync_detail::OpenCommon<MutexHandle, platform::sync_detail::MutexCore>(
        desiredAccess, name, platform::sync_detail::ObjectKind::Mutex);
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto handle = platform::LookupHandleAs<MutexHandle>(mutex);
    if (!handle) return FALSE;
    return handle->Core().Release() ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<platform::WaitableObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = platform::LookupHandleAs<platform::WaitableObject>(handles[i]);
        if (!object) return WAIT_FAILED;
        if (!(object->GrantedAccess() & SYNCHRONIZE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        if (waitAll) {
            for (auto& other : objects) {
                if (other->ObjectIdentity() == object->ObjectIdentity()) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
        objects.push_back(std::move(object));
    }
    return platform::WaitOn(objects, waitAll != FALSE, milliseconds);
}
