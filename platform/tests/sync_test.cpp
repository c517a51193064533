// Unnamed events and mutexes, waits and security descriptors.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/security/security.h"
#include "platform/kernel/sync.h"
#include "tests/support/test_handles.h"
#include "tests/support/last_error.h"

namespace {

using orvo_test::Handle;

// Polls with a zero timeout, so it samples the descriptor's state without blocking and without
// consuming anything. A descriptor that reports only an error or hang-up counts as not readable,
// because POLLIN itself must be set.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Takes one descriptor through three states: no DACL set, a DACL present but null, and a DACL
// marked absent again. Only the middle state maps to AnyUser.
TEST(SyncSecurity, NullDaclDescriptorGivesAnyUserAccess) {
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    platform::ObjectAccess access;
    // sa holds a pointer to sd, so the later changes to sd are picked up by each
    // ObjectAccessFromAttributes call without rebuilding sa.
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    ASSERT_TRUE(platform::ObjectAccessFromAttributes(&sa, &access));
    EXPECT_EQ(access, platform::ObjectAccess::CreatorOnly);  // no DACL: default security

    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    // The outputs start at the opposite of what is expected (present FALSE, defaulted TRUE, dacl
    // non-null), so a getter that left one untouched would fail the checks below.
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    EXPECT_FALSE(defaulted);
    ASSERT_TRUE(platform::ObjectAccessFromAttributes(&sa, &access));
    EXPECT_EQ(access, platform::ObjectAccess::AnyUser);

    // The pointer is null here as well; only the present flag differs from the AnyUser case. The
    // flag therefore has to be tested before the pointer.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, FALSE, nullptr, FALSE));
    ASSERT_TRUE(platform::ObjectAccessFromAttributes(&sa, &access));
    EXPECT_EQ(access, platform::ObjectAccess::CreatorOnly);
    ASSERT_TRUE(platform::ObjectAccessFromAttributes(nullptr, &access));
    EXPECT_EQ(access, platform::ObjectAccess::CreatorOnly);
}

// The order matters: sd must still be uninitialised when the first SetSecurityDescriptorDacl runs,
// so only failing initialisations may come before it.
TEST(SyncSecurity, MalformedInputsFail) {
    SECURITY_DESCRIPTOR sd{};
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_LAST_ERROR(ERROR_UNKNOWN_REVISION);
    EXPECT_FALSE(InitializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
    // Not initialised.
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    EXPECT_LAST_ERROR(ERROR_INVALID_SECURITY_DESCR);
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // A non-null list is refused even on a valid descriptor, and the error is "not supported"
    // rather than "invalid". The null list is the one accepted in the test above.
    ACL acl{};
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
    EXPECT_LAST_ERROR(ERROR_NOT_SUPPORTED);

    platform::ObjectAccess access;
    // The length field says 4, which is less than sizeof(SECURITY_ATTRIBUTES), while the
    // descriptor it points to is valid by now. The size alone causes the rejection.
    SECURITY_ATTRIBUTES shortSa{4, &sd, FALSE};
    EXPECT_FALSE(platform::ObjectAccessFromAttributes(&shortSa, &access));
    // An event with malformed attributes is not created.
    EXPECT_EQ(CreateEventW(&shortSa, TRUE, FALSE, nullptr), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
}

TEST(SyncEvent, ManualResetStaysSignalledUntilReset) {
    // Plants a stale error first, so the ERROR_SUCCESS check proves that a successful CreateEventW
    // resets the last error instead of leaving it alone.
    SetLastError(ERROR_ACCESS_DENIED);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(event.Get(), nullptr);
    EXPECT_LAST_ERROR(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    // The second set adds nothing: the signal is a state, not a count, so the single ResetEvent
    // further down is enough to clear it.
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(SyncEvent, AutoResetReleasesOneWaitAndRepeatedSetsCountOnce) {
    // Created already signalled, so the first wait succeeds without a SetEvent and uses up that
    // initial signal.
    Handle event(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    SetEvent(event);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(SyncEvent, ManualResetReleasesEveryWaiterAutoResetOne) {
    for (BOOL manual : {TRUE, FALSE}) {
        Handle event(CreateEventW(nullptr, manual, FALSE, nullptr));
        // Manual-reset, so that one SetEvent frees all the threads that event did not release.
        // They return WAIT_OBJECT_0 + 1 and are not counted.
        Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<int> released{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                HANDLE both[] = {event.Get(), done.Get()};
                if (WaitForMultipleObjects(2, both, FALSE, 30000) == WAIT_OBJECT_0) ++released;
            });
        }
        // Gives the threads time to block. The count does not depend on it, since a late thread
        // still finds the manual event set, or the auto-reset signal waiting if nobody has taken
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(event);
        // Wait until the expected number got through, then let the rest go.
        int expected = manual ? 4 : 1;
        // Bounded at 2000 rounds of at least 1 ms, so a lost wake-up ends in a failed count
        // instead of an endless loop.
        for (int i = 0; i < 2000 && released.load() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Leaves time for a wrong extra release to show. In the auto-reset case a second thread
        // getting through would raise the count from 1 to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(done);
        // The threads capture the loop's locals by reference, so they must be joined before the
        // handles and the counter go out of scope.
        for (auto& t : threads) t.join();
        EXPECT_EQ(released.load(), expected) << "manual=" << manual;
    }
}

TEST(SyncWait, WakesWhenAnotherThreadSets) {
    Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
    setter.join();
}

TEST(SyncWait, TimeoutIsNotShortened) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    for (DWORD ms : {1u, 20u, 120u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(event, ms), WAIT_TIMEOUT);
        auto waited = std::chrono::steady_clock::now() - start;
        // Only the lower bound is checked, as a busy machine may wake the thread late but a wait
        // must never return early.
        EXPECT_GE(waited, std::chrono::milliseconds(ms));
    }
    // The holder owns the mutex twice after the second wait, hence the two releases. Without both,
    // the thread would end while still owning it.
    std::thread holder([&] {
        ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        HANDLE two[] = {event.Get(), mutex.Get()};
        // For its owner the mutex is signalled.
        EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 0), WAIT_OBJECT_0 + 1);
        ReleaseMutex(mutex);
        ReleaseMutex(mutex);
    });
    holder.join();
}

// Each case sets some of four auto-reset events and expects the lowest set index, whatever order
// they were set in: {2, 0, 3} yields 0.
TEST(SyncWait, LowestSignalledIndexWins) {
    struct Case {
        std::vector<int> signalled;
        DWORD expected;
    };
    const Case cases[] = {
        {{}, WAIT_TIMEOUT},          {{0}, WAIT_OBJECT_0},       {{3}, WAIT_OBJECT_0 + 3},
        {{1, 2}, WAIT_OBJECT_0 + 1}, {{2, 0, 3}, WAIT_OBJECT_0}, {{3, 1}, WAIT_OBJECT_0 + 1},
    };
    for (const Case& c : cases) {
        std::vector<HANDLE> events;
        for (int i = 0; i < 4; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        for (int i : c.signalled) SetEvent(events[i]);
        EXPECT_EQ(WaitForMultipleObjects(4, events.data(), FALSE, 0), c.expected);
        // Only the winner's auto-reset signal was taken.
        for (int i : c.signalled) {
            // For {1, 2} the wait returns index 1, so event 1 must now time out while event 2 is
            // still signalled.
            bool winner = c.expected == WAIT_OBJECT_0 + static_cast<DWORD>(i);
            EXPECT_EQ(WaitForSingleObject(events[i], 0), winner ? WAIT_TIMEOUT : WAIT_OBJECT_0);
        }
        for (HANDLE h : events) CloseHandle(h);
    }
}

TEST(SyncWait, WaitAllTakesEverythingOrNothing) {
    Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE all[] = {a.Get(), b.Get(), m.Get()};
    SetEvent(a);
    // b is unset, so the wait must time out although a and m could both be taken at once.
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 10), WAIT_TIMEOUT);
    // Nothing was taken: a is still signalled, the mutex free for another thread.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // The check just above consumed the auto-reset signal, so a has to be set again for the
    // successful wait later.
    SetEvent(a);
    // Runs on another thread because ownership is recursive: this thread could take m even if the
    // failed wait had wrongly left it as the owner.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        ReleaseMutex(m);
    }).join();

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(b);
    });
    // a and m are already available, so the wait hangs on b alone and completes when the setter
    // signals it.
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 30000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);                               // auto-reset taken
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);                              // manual stays
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();  // owned
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(SyncWait, BadArgumentsFail) {
    Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // Yields a handle value that was once valid. No new handle is created until its last use
    // below, so the value cannot be reissued within this test and come back to life.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    struct Case {
        std::vector<HANDLE> handles;
        BOOL all;
        DWORD error;
    };
    const Case cases[] = {
        {{nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {{closed}, FALSE, ERROR_INVALID_HANDLE},
        {{INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
        {{event.Get(), closed}, FALSE, ERROR_INVALID_HANDLE},  // even with an earlier one signalled
        {{}, FALSE, ERROR_INVALID_PARAMETER},
        {std::vector<HANDLE>(MAXIMUM_WAIT_OBJECTS + 1, event.Get()), FALSE, ERROR_INVALID_PARAMETER},
        {{event.Get(), event.Get()}, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Several cases expect the same error, so it is cleared first; otherwise a value left by
        // the previous case could pass.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.all, 0),
                  WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A repeated handle is refused only when waiting for all; the same pair is accepted when
    // waiting for any.
    HANDLE twice[] = {event.Get(), event.Get()};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    // A live handle of the wrong kind gives the same error as a closed one, in both directions.
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

// Raw handles are used because the event has to be closed at a chosen moment, in the middle of the
// wait.
TEST(SyncWait, HandleClosedDuringWaitKeepsTheWaitAlive) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread waiter([&] {
        HANDLE both[] = {event, stop};
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0 + 1);
    });
    // The waiter must be inside its wait before the close. If the handle were closed earlier, the
    // wait would fail with WAIT_FAILED instead of lasting until stop is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    CloseHandle(event);
    SetEvent(stop);
    waiter.join();
    CloseHandle(stop);
}

TEST(SyncMutex, RecursiveOwnershipAndNotOwner) {
    // Creating with initial ownership gives count 1. The wait below makes it 2, the first release
    // brings it to 1 (others still time out), the second to 0, and a third fails.
    Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_NE(mutex.Get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // count 2
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 10), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_LAST_ERROR(ERROR_NOT_OWNER);
    }).join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 10), WAIT_TIMEOUT); }).join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_LAST_ERROR(ERROR_NOT_OWNER);
    // After balanced releases another thread gets plain WAIT_OBJECT_0, not an abandoned result.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
    }).join();
}

TEST(SyncMutex, WaiterGetsItOnRelease) {
    Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    // The start value marks "wait not returned yet"; the check before the release relies on it
    // differing from the wait's results.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, 30000);
        ReleaseMutex(mutex);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), 0xDEADu);
    ReleaseMutex(mutex);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(SyncMutex, ThreadEndingWhileOwningAbandonsIt) {
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    Handle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<DWORD> waited{0xDEAD};
    std::thread waiter([&] {
        // Holds the waiter back until the other thread owns the mutex; otherwise it could take the
        // free mutex first and never see it abandoned.
        WaitForSingleObject(taken, 30000);
        waited = WaitForSingleObject(mutex, 30000);
    });
    std::thread([&] {
        ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        // Taken twice so that the thread ends with count 2: abandonment has to drop the whole
        // count, not one level.
        ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        SetEvent(taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }).join();  // ends without releasing
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_ABANDONED_0);
    // The waiter thread ended too, abandoning it again; the next taker sees that once.
    HANDLE two[] = {taken.Get(), mutex.Get()};
    // With taken reset, index 0 cannot win, so the result must come from the mutex at index 1,
    // giving WAIT_ABANDONED_0 + 1.
    ResetEvent(taken);
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The previous acquisition reported the abandonment and was released normally, so this thread
    // sees an ordinary WAIT_OBJECT_0.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        ReleaseMutex(mutex);
    }).join();
}

// The descriptor is a mirror of the event: readable while it is signalled, whether the change
// comes from a set, a reset or a wait that takes the signal.
TEST(SyncEventPollFd, ReadableExactlyWhileSignalled) {
    Handle manual(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    Handle automatic(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    int manualFd = platform::EventPollFd(manual);
    int autoFd = platform::EventPollFd(automatic);
    ASSERT_GE(manualFd, 0);
    ASSERT_GE(autoFd, 0);
    // Asking again returns the same descriptor rather than a new one.
    EXPECT_EQ(platform::EventPollFd(manual), manualFd);
    EXPECT_TRUE(Readable(manualFd));  // initial state mirrored
    ResetEvent(manual);
    EXPECT_FALSE(Readable(manualFd));
    SetEvent(manual);
    // Two sets followed by one reset must leave the descriptor unreadable, so repeated sets may
    // not pile up in it.
    SetEvent(manual);
    EXPECT_TRUE(Readable(manualFd));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(Readable(manualFd));
    ResetEvent(manual);
    EXPECT_FALSE(Readable(manualFd));

    EXPECT_FALSE(Readable(autoFd));
    SetEvent(automatic);
    SetEvent(automatic);
    EXPECT_TRUE(Readable(autoFd));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);  // takes the signal
    EXPECT_FALSE(Readable(autoFd));

    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_EQ(platform::EventPollFd(mutex), -1);
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

TEST(SyncEventPollFd, PollWakesWhenAnotherThreadSets) {
    Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    int fd = platform::EventPollFd(event);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(event);
    });
    pollfd p{fd, POLLIN, 0};
    // Polling reports the signal without taking it, which is why the wait below still succeeds on
    // this auto-reset event.
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
}

// A waitable of another area that only has a descriptor (like a change notification).
class PipeWaitable : public platform::WaitableObject {
public:
    // On failure both ends become -1, which makes the later poll report nothing readable and the
    // close calls fail harmlessly.
    PipeWaitable() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~PipeWaitable() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Each call writes one byte, and one consuming TryWait reads one byte, so signals here are
    // counted, unlike those of an event.
    void Signal() {
        char c = 1;
        ASSERT_EQ(write(fds_[1], &c, 1), 1);
    }
    // With consume false it only looks and leaves the byte in place; with true it reports
    // Signalled only after actually reading the byte.
    Outcome TryWait(bool consume) override {
        if (!Readable(fds_[0])) return Outcome::NotSignalled;
        if (consume) {
            char c;
            if (read(fds_[0], &c, 1) != 1) return Outcome::NotSignalled;
        }
        return Outcome::Signalled;
    }
    bool SleepsOnFutex() const override { return false; }
    // Offers the read end, which becomes readable when Signal writes, so a sleeping wait can be
    // woken through the descriptor.
    void AddSleepSources(platform::SleepSources& sources) override { sources.descriptors.push_back(fds_[0]); }

private:
    int fds_[2];
};

TEST(SyncWait, DescriptorObjectsWaitBesideEvents) {
    // The test keeps its own shared pointer because the signaller thread calls Signal on the
    // object directly, not through the handle.
    auto pipeObject = std::make_shared<PipeWaitable>();
    HANDLE pipeHandle = platform::InsertHandle(pipeObject);
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE both[] = {stop.Get(), pipeHandle};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pipeObject->Signal();
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0 + 1);
    signaller.join();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(stop);
    });
    // This can return index 0 only if the previous wait consumed the pipe's byte. A leftover byte
    // would end the wait at once with index 1, before stop is set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(pipeHandle);
}

}  // namespace
