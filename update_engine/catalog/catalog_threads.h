#pragma once
// The catalog's long-lived threads: the installed-folder watcher, which reports a burst of
// file-name changes in the folder (and its subfolders) once, after a quiet time; the
// auto-update reminder, which asks whether a synchronisation is due after a first wait and then
// periodically; and the reload thread, which runs the reloads asked of it and tries a failed one
// again. All start when they are built and are stopped and joined when destroyed (a callback
// already running is finished first). A failure inside one round (a callback or the due question
// throwing) is logged as an ERROR record under "CatalogThreads" and the thread goes on with its
// next round.
#include <functional>
#include <memory>
#include <string>

#include "common/exceptions.h"
#include "common/worker_thread.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"

namespace UpdateUtil {

// Waits of the two threads, in milliseconds. The idle watcher waits for a change without a time-out
// (a time-out in the idle state would change nothing and only wake the process); watchIdleStep is
// the pause before the watcher waits again after a failed wait.
struct CatalogTiming {
    DWORD reminderFirstWait = 60000;
    DWORD reminderPeriod = 1200000;
    DWORD watchIdleStep = 500;
    DWORD watchQuietTime = 1000;
    DWORD reloadRetryWait = 2000;
};

namespace Helpers {

// The stop event of a watcher was set.
class StopEventTriggered : public unicore::exception {
public:
    StopEventTriggered() : unicore::exception("Stop Event Triggered") {}
};

// Waits for a file-name change below a folder, or for nothing but the stop event when the
// folder cannot be watched (then for the watcher's whole life, without any report).
class DirectoryWatcher {
public:
    DirectoryWatcher(const std::wstring& folder, HANDLE stopEvent);

    // True when the folder changed (the notification is re-armed), false when the time ran out;
    // throws StopEventTriggered when the stop event is set, unicore::exception when the wait
    // fails.
    bool Wait(DWORD timeout);
    bool IsWatching() const;

    class Impl;
    class BadWatcher;

private:
    std::shared_ptr<Impl> impl;
};

// Reports a settled change: true once the folder has been quiet for the quiet time after a
// change, false when stopped. Idle, it waits for the first change without a time-out.
class LazyDirectoryWatcher {
public:
    // One wait with a timeout, as DirectoryWatcher::Wait: true on a change, false when the time
    // ran out, StopEventTriggered on the stop.
    using ChangeWait = std::function<bool(DWORD timeout)>;

    LazyDirectoryWatcher(ChangeWait wait, DWORD quietTime);

    // Throws what the wait throws, except the stop.
    bool WaitForChange();

private:
    ChangeWait wait;
    DWORD quietTime;
};

class LazyDirectoryWatcherThread {
public:
    LazyDirectoryWatcherThread(const std::wstring& folder, std::function<void()> callback,
                               const CatalogTiming& timing = CatalogTiming());
    ~LazyDirectoryWatcherThread();

private:
    void Run();

    std::function<void()> callback;
    CatalogTiming timing;
    Thread thread;
    // Made before the thread starts, so no change after the constructor is missed.
    std::unique_ptr<DirectoryWatcher> directory;
    std::unique_ptr<LazyDirectoryWatcher> watcher;
};

}  // namespace Helpers

// Runs the reload on its own thread whenever one is asked for; asks made while a reload runs give
// one more after it. A reload that fails (false or a throw) stays pending and runs again after
// the retry wait, or at once on the next ask; only the first failure of a row is logged. A
// reload that throws ObjectNotMade (update_engine/base/object_not_made.h) is logged each time
// and waits for the next ask: no timer retries what the machine cannot make. A failure once the
// stop is set is the stop: no record.
class ReloadThread {
public:
    // reload gets the thread's stop event, for its waits; true when done.
    ReloadThread(std::function<bool(HANDLE stopEvent)> reload, const CatalogTiming& timing = CatalogTiming());
    ~ReloadThread();
    ReloadThread(const ReloadThread&) = delete;
    ReloadThread& operator=(const ReloadThread&) = delete;

    // From any thread; never waits.
    void Ask();

private:
    void Run();
    enum class Outcome { kDone, kPending, kNotMade };
    // A failure is logged when told (one of ObjectNotMade always).
    Outcome Attempt(bool logFailure);

    std::function<bool(HANDLE)> reload;
    CatalogTiming timing;
    platform::ScopedHandle asked;  // auto-reset
    Thread thread;
};

class AutoUpdateReminder {
public:
    // due: whether a synchronisation is due (IsSynchronizationDue when empty); callback runs in
    // a round where it is, notDue (when given) in a round where it is not.
    AutoUpdateReminder(std::function<void()> callback, const CatalogTiming& timing = CatalogTiming(),
                       std::function<bool()> due = std::function<bool()>(),
                       std::function<void()> notDue = std::function<void()>());
    ~AutoUpdateReminder();

private:
    void Run();

    std::function<void()> callback;
    std::function<bool()> due;
    std::function<void()> notDue;
    CatalogTiming timing;
    Thread thread;
};

}  // namespace UpdateUtil
