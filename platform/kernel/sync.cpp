/*
 * Waits on one or several handles until they are signalled or time runs out.
 * WaitForMultipleObjects turns handles into objects and passes them to WaitOn, which loops:
 * collect what to sleep on, try the objects, check the deadline, sleep. Sleeping uses futex words
 * alone, or poll when there are descriptors. A wake carries no result, because the next round of
 * TryWait decides.
 */
#include "platform/kernel/sync.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync_internal.h"

namespace platform {
namespace sync_detail {
namespace {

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
        // The private flag must match the one used by the waker, since the kernel keeps private
        // and shared waiters under different keys.
        waiters[i].flags = FUTEX_32 | (futexes[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    timespec deadline;
    timespec* timeout = nullptr;
    if (deadlineNs >= 0) {
        deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        timeout = &deadline;
    }
    // futex_waitv takes an absolute time, so the deadline is passed on unconverted.
    syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u, timeout, CLOCK_MONOTONIC);
}

// Turns the absolute deadline into the relative time poll wants. It rounds up: 1 ns left gives 1
// ms, where rounding down would give 0 and make the caller spin until the deadline. Times beyond
// INT_MAX are cut, and the wait loop sleeps again.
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
        // Nothing watches the futex words here, so the sleep lasts 50 ms at most before the caller
        // tries the objects again.
        if (deadlineNs >= 0 && deadlineNs < step) step = deadlineNs;
        poll(fds.data(), fds.size(), PollTimeoutMs(step));
        return;
    }
    // An extra futex word that lets this thread end the helper's sleep, which has no deadline of
    // its own.
    uint32_t cancel = 0;
    std::vector<FutexSleep> futexes = sources.futexes;
    // Keeps a slot for cancel; FutexWaitAny would otherwise cut it off, and join could block
    // forever.
    if (futexes.size() >= FUTEX_WAITV_MAX) futexes.resize(FUTEX_WAITV_MAX - 1);
    futexes.push_back({&cancel, 0, false});
    const int wakeFd = wake.Get();
    std::thread helper([&futexes, wakeFd] {
        FutexWaitAny(futexes, -1);
        uint64_t one = 1;
        // Makes the eventfd readable, which ends the poll below when a futex word changed.
        ssize_t written = write(wakeFd, &one, sizeof(one));
        (void)written;
    });
    fds.push_back({wakeFd, POLLIN, 0});
    poll(fds.data(), fds.size(), PollTimeoutMs(deadlineNs));
    // Stored before the wake: a helper not yet asleep finds 1 instead of 0 and does not sleep, and
    // one already asleep is woken.
    __atomic_store_n(&cancel, 1u, __ATOMIC_SEQ_CST);
    FutexWakeAll(&cancel, false);
    // The helper uses futexes, cancel and the eventfd, so it must finish before they go out of
    // scope.
    helper.join();
}

}  // namespace

void FutexWakeAll(uint32_t* word, bool shared) {
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace sync_detail

namespace {

using sync_detail::MonotonicNs;
using Outcome = WaitableObject::Outcome;

// Calls WaitEnded on the objects however WaitOn is left, be it success, timeout or exception.
struct WaitEnd {
    std::vector<std::shared_ptr<WaitableObject>>& objects;
    ~WaitEnd() {
        for (auto& object : objects) object->WaitEnded();
    }
};

DWORD WaitOn(std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll, DWORD milliseconds) {
    // Fixed once, so repeated sleeps do not lengthen the wait. The 64-bit cast matters: 5000 ms is
    // 5000000000 ns, more than 32 bits hold.
    const int64_t deadline =
        milliseconds == INFINITE ? -1 : MonotonicNs() + static_cast<int64_t>(milliseconds) * 1000000;
    bool preferDescriptors = false;
    // One object that cannot sleep on a futex moves the others to descriptors where they have one,
    // which can spare PollAny its helper thread.
    for (auto& object : objects) preferDescriptors |= !object->SleepsOnFutex();
    WaitEnd end{objects};
    for (;;) {
        SleepSources sources;
        sources.preferDescriptors = preferDescriptors;
        // Collected before the objects are tried, so that a futex word changing after that no
        // longer matches its expected value and the sleep returns at once.
        for (auto& object : objects) object->AddSleepSources(sources);
        if (!waitAll) {
            // Tried in order, so the lowest signalled index wins and the later objects are left
            // untouched.
            for (size_t i = 0; i < objects.size(); ++i) {
                Outcome outcome = objects[i]->TryWait(true);
                if (outcome == Outcome::Signalled) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
                if (outcome == Outcome::Abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
            }
        } else {
            bool all = true;
            for (auto& object : objects) {
                // Only looks; nothing is taken until all objects appear ready together.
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
                    // Another thread may have taken this object since the look above; those
                    // already taken are then given back in reverse order.
                    if (outcome == Outcome::NotSignalled) break;
                    // Only the first abandoned object sets the result; a later one finds it
                    // already changed.
                    if (outcome == Outcome::Abandoned && result == WAIT_OBJECT_0) {
                        result = WAIT_ABANDONED_0 + static_cast<DWORD>(taken);
                    }
                }
                if (taken == objects.size()) return result;
                while (taken > 0) objects[--taken]->UndoWait();
            }
        }
        // Checked after trying, so a timeout of 0 still tests the objects once.
        if (deadline >= 0 && MonotonicNs() >= deadline) return WAIT_TIMEOUT;
        if (sources.descriptors.empty()) {
            sync_detail::FutexWaitAny(sources.futexes, deadline);
        } else {
            sync_detail::PollAny(sources, deadline);
        }
    }
}

}  // namespace

}  // namespace platform

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Shared pointers keep the objects alive during the wait, even if another thread closes a
    // handle.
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
                // A wait for all takes each object once, so the same one may not appear twice.
                // Identities are compared because different handles can lead to one object.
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
