// Mutexes: owned by a thread, recursive, abandoned when their owner thread or process ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_internal.h"

namespace platform {
namespace sync_detail {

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

}  // namespace
}  // namespace sync_detail
}  // namespace platform

using platform::sync_detail::MutexHandle;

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
