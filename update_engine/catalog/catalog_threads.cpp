/*
 * Runs the catalog's background loops, each on its own Thread, whose stop event takes part in the
 * waits between rounds. For the folder, a stop travels up as StopEventTriggered from
 * DirectoryWatcher, becomes false in LazyDirectoryWatcher and ends the thread's loop. Work handed
 * in by the owner runs on these threads, and what it throws is caught within the round, so the
 * loop survives. Constructors start the thread as their last step and destructors stop it first,
 * because the loops use the other fields.
 */
#include "update_engine/catalog/catalog_threads.h"

#include <exception>

#include "common/fallback.h"
#include "platform/files/change_notification.h"
#include "platform/kernel/sync.h"
#include "update_engine/base/object_not_made.h"
#include "update_engine/settings/registry_helper.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"CatalogThreads";

// Runs one round of a thread, with an ERROR record of what it throws.
template <class Round>
void Guarded(const wchar_t* round, Round body) {
    OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, round, body);
}

// True when the stop event is set within the timeout.
bool Stopped(HANDLE stopEvent, DWORD timeout) { return WaitForSingleObject(stopEvent, timeout) == WAIT_OBJECT_0; }

}  // namespace

namespace Helpers {

class DirectoryWatcher::Impl {
public:
    explicit Impl(HANDLE stopEvent) : stopEvent(stopEvent) {}
    virtual ~Impl() = default;
    virtual bool Wait(DWORD timeout) = 0;
    virtual bool IsWatching() const = 0;

protected:
    HANDLE stopEvent;  // not owned
};

// A folder that cannot be watched: only the stop ends its waits.
class DirectoryWatcher::BadWatcher : public DirectoryWatcher::Impl {
public:
    using Impl::Impl;
    // With INFINITE this sleeps until the stop, so a lazy watcher above it never sees a change.
    bool Wait(DWORD timeout) override {
        if (Stopped(stopEvent, timeout)) throw StopEventTriggered();
        return false;
    }
    bool IsWatching() const override { return false; }
};

namespace {

class GoodWatcher : public DirectoryWatcher::Impl {
public:
    GoodWatcher(const std::wstring& folder, HANDLE stopEvent) : Impl(stopEvent) {
        // The prefix switches off Win32 path normalisation, so folder must be a full path with
        // backslashes; in return it may exceed MAX_PATH.
        const std::wstring path = L"\\\\?\\" + folder;
        notification = FindFirstChangeNotificationW(path.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
        if (notification == INVALID_HANDLE_VALUE) {
            // A throwing constructor runs no destructor of its own class, so the invalid handle is
            // never passed to the close call.
            throw unicore::exception("FindFirstChangeNotificationW returns invalid handle");
        }
    }
    ~GoodWatcher() override { FindCloseChangeNotification(notification); }

    bool Wait(DWORD timeout) override {
        // When both are signalled the lowest index is returned, so the stop comes first and wins
        // over a change.
        HANDLE handles[] = {stopEvent, notification};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeout);
        if (result == WAIT_OBJECT_0) throw StopEventTriggered();
        if (result == WAIT_TIMEOUT) return false;
        if (result != WAIT_OBJECT_0 + 1) throw unicore::exception("Change notification wait failed");
        // Re-arms the handle; without this the next wait would not stand for a new change.
        FindNextChangeNotification(notification);
        return true;
    }
    bool IsWatching() const override { return true; }

private:
    HANDLE notification;
};

}  // namespace

// The blind watcher is set first, so impl is never null: a GoodWatcher that throws leaves the
// assignment undone.
DirectoryWatcher::DirectoryWatcher(const std::wstring& folder, HANDLE stopEvent)
    : impl(std::make_shared<BadWatcher>(stopEvent)) {
    // Failing, it stays blind: only the stop ends the waits.
    OrvoCommon::Attempt<unicore::exception>(kCategory, L"watch the installed folder",
                                            [&] { impl = std::make_shared<GoodWatcher>(folder, stopEvent); });
}

bool DirectoryWatcher::Wait(DWORD timeout) { return impl->Wait(timeout); }

bool DirectoryWatcher::IsWatching() const { return impl->IsWatching(); }

LazyDirectoryWatcher::LazyDirectoryWatcher(ChangeWait wait, DWORD quietTime)
    : wait(std::move(wait)), quietTime(quietTime) {}

// Each further change restarts the quiet wait. With a quiet time of 1000 ms and changes at 0, 400
// and 1200 ms, it returns true at about 2200 ms; changes that keep coming faster than that put the
// report off without limit.
bool LazyDirectoryWatcher::WaitForChange() {
    try {
        bool changed = false;
        for (;;) {
            if (!changed) {
                changed = wait(INFINITE);
            } else if (!wait(quietTime)) {
                return true;
            }
        }
    } catch (const StopEventTriggered&) {
        // A stop during the quiet time also lands here, and the change already seen goes
        // unreported.
        return false;
    }
}

LazyDirectoryWatcherThread::LazyDirectoryWatcherThread(const std::wstring& folder, std::function<void()> callback,
                                                       const CatalogTiming& timing)
    : callback(std::move(callback)),
      timing(timing),
      thread([this] { Run(); }),
      directory(new DirectoryWatcher(folder, thread.GetStopEvent())),
      watcher(
          new LazyDirectoryWatcher([this](DWORD timeout) { return directory->Wait(timeout); }, timing.watchQuietTime)) {
    thread.Start();
}

// Fields are destroyed in reverse order, watcher and directory before thread, so the loop must
// have ended before that begins.
LazyDirectoryWatcherThread::~LazyDirectoryWatcherThread() { thread.Stop(); }

void LazyDirectoryWatcherThread::Run() {
    const HANDLE stopEvent = thread.GetStopEvent();
    for (;;) {
        bool stopped = false;
        // Cleared only once the wait has returned, so a throwing callback goes straight to the
        // next wait and only a failed wait costs the idle step.
        bool waitFailed = true;
        Guarded(L"Installed folder watcher round", [&] {
            stopped = !watcher->WaitForChange();
            waitFailed = false;
            if (!stopped) callback();
        });
        // A failed wait is not retried at once: the next round starts after the idle step.
        if (stopped || Stopped(stopEvent, waitFailed ? timing.watchIdleStep : 0)) return;
    }
}

}  // namespace Helpers

ReloadThread::ReloadThread(std::function<bool(HANDLE)> reload, const CatalogTiming& timing)
    : reload(std::move(reload)),
      timing(timing),
      asked(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      thread([this] { Run(); }) {
    if (!asked) throw unicore::exception("Can't create the reload event");
    thread.Start();
}

ReloadThread::~ReloadThread() { thread.Stop(); }

void ReloadThread::Ask() { SetEvent(asked.Get()); }

// The exception is kept and rethrown inside Guarded, so that the decision to log can first look at
// the stop event. A plain false leaves failure empty: the reload is pending, without a record from
// here.
ReloadThread::Outcome ReloadThread::Attempt(bool logFailure) {
    const HANDLE stopEvent = thread.GetStopEvent();
    std::exception_ptr failure;
    bool lasting = false;
    try {
        if (reload(stopEvent)) return Outcome::kDone;
    } catch (const ObjectNotMade&) {
        lasting = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // What fails once the stop is set is the stop: no record.
    if (failure && (logFailure || lasting) && !Stopped(stopEvent, 0)) {
        Guarded(L"Catalog reload", [&] { std::rethrow_exception(failure); });
    }
    return lasting ? Outcome::kNotMade : Outcome::kPending;
}

void ReloadThread::Run() {
    const HANDLE handles[] = {thread.GetStopEvent(), asked.Get()};
    bool pending = false;
    for (;;) {
        // A time-out while pending falls through to the attempt just as an ask does.
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, pending ? timing.reloadRetryWait : INFINITE);
        if (woke == WAIT_OBJECT_0) return;
        if (woke == WAIT_FAILED) {
            // Not tried again at once: a pending reload runs after the pause.
            if (Stopped(handles[0], timing.reloadRetryWait)) return;
            // With nothing pending, a failed wait must not start a reload that nobody asked for.
            if (!pending) continue;
        }
        // An object that cannot be made stays so: it is tried again on the next ask, not on a timer.
        pending = Attempt(!pending) == Outcome::kPending;
    }
}

AutoUpdateReminder::AutoUpdateReminder(std::function<void()> callback, const CatalogTiming& timing,
                                       std::function<bool()> due, std::function<void()> notDue)
    : callback(std::move(callback)), due(std::move(due)), notDue(std::move(notDue)), timing(timing), thread([this] {
          Run();
      }) {
    // The parameter due hides the field and has been moved from, hence this->.
    if (!this->due) this->due = [] { return IsSynchronizationDue(); };
    thread.Start();
}

AutoUpdateReminder::~AutoUpdateReminder() { thread.Stop(); }

// With the default timing the first round comes after 60 s and each next one 20 minutes after the
// previous round ended. If due throws, neither callback runs in that round.
void AutoUpdateReminder::Run() {
    const HANDLE stopEvent = thread.GetStopEvent();
    if (Stopped(stopEvent, timing.reminderFirstWait)) return;
    for (;;) {
        Guarded(L"Auto-update reminder round", [&] {
            if (due()) {
                callback();
            } else if (notDue) {
                notDue();
            }
        });
        if (Stopped(stopEvent, timing.reminderPeriod)) return;
    }
}

}  // namespace UpdateUtil
