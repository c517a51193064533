/*
 * Runs a synchronisation on its own thread and replaces it on request. Run tries the update lock,
 * reports the start, does the work and reports the outcome unless it was stopped. The holder's
 * methods and its starter thread share one mutex and a generation counter, and waiting for a
 * running synchronisation to stop happens outside that mutex.
 */
#include "update_engine/catalog/server_sync.h"

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/log.h"
#include "platform/kernel/sync.h"
#include "server_access/servers/server_pause.h"
#include "update_engine/catalog/info_sync.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"ServerSync";

}  // namespace

// When Lock returns false the constructor throws, so the destructor does not run and Unlock is not
// called for a lock that was never taken.
UpdateScopedLock::UpdateScopedLock(IUpdateGlobalLocker& locker, DWORD timeout) : locker(locker) {
    if (!locker.Lock(timeout)) throw UpdateLockHeld();
}

UpdateScopedLock::~UpdateScopedLock() { locker.Unlock(); }

std::shared_ptr<UpdateScopedLock> MakeScopedLock(IUpdateGlobalLocker& locker, DWORD timeout) {
    return OrvoCommon::OrFallback<UpdateLockHeld>(kCategory, L"take the update lock",
                                                  std::shared_ptr<UpdateScopedLock>(),
                                                  [&] { return std::make_shared<UpdateScopedLock>(locker, timeout); });
}

AsyncServerSync::AsyncServerSync(ICatalogContext& root, const SyncCallbacks& callbacks)
    : root(root), callbacks(callbacks), thread([this] { Run(); }) {
    // Started in the body, once every member is built, because Run uses root, callbacks and thread
    // from the new thread.
    thread.Start();
}

AsyncServerSync::~AsyncServerSync() { Stop(); }

bool AsyncServerSync::IsRunning() { return thread.IsRunning(); }

void AsyncServerSync::Stop() { thread.Stop(); }

void AsyncServerSync::Run() {
    const HANDLE stopEvent = thread.GetStopEvent();
    auto stopped = [stopEvent] { return IsStopRequested(stopEvent); };
    std::shared_ptr<UpdateScopedLock> lock;  // released once the run has reported
    InfoSyncRemote sync(root, stopEvent);
    // A stop (the event, or the interruption that comes with it) ends the run without a report;
    // what fails once the stop is set is the stop, not a failure to record.
    const bool done = OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"the synchronisation", [&] {
        try {
            lock = MakeScopedLock(root.GetUpdateGlobalLocker(), 0);
            if (!lock) {
                OrvoLog::Log<1>(kCategory) << L"The update lock is held elsewhere: synchronisation skipped";
                callbacks.started(false);
                // A normal return from the lambda, so the skip is not also reported as failed
                // below.
                return;
            }
            callbacks.started(true);
            KnownServerPackages result;
            try {
                result = sync.Run();
            } catch (const InfoFolderBusy&) {
                if (stopped()) return;
                OrvoLog::Log<1>(kCategory) << L"The info folder is held elsewhere: synchronisation skipped";
                callbacks.skipped(sync.ChangedFolder());
                return;
            }
            if (!stopped()) callbacks.finished(result);
        } catch (...) {
            if (!stopped()) throw;
        }
    });
    if (!done && !stopped()) callbacks.failed(sync.ChangedFolder());
}

AsyncServerSyncHolder::~AsyncServerSyncHolder() { Reset(); }

void AsyncServerSyncHolder::Start(ICatalogContext& root, const SyncCallbacks& callbacks) {
    std::lock_guard<std::mutex> guard(mutex);
    if (starter && !starterDone) return;
    // Joining under the mutex cannot deadlock: the starter sets starterDone as its last step under
    // this mutex, and needs it no more.
    if (starter) starter->join();  // it has finished its work
    starterDone = false;
    starter.reset(new boost::thread([this, &root, callbacks, g = generation] { StartNew(root, callbacks, g); }));
}

void AsyncServerSyncHolder::StartNew(ICatalogContext& root, SyncCallbacks callbacks, uint64_t startGeneration) {
    std::unique_ptr<AsyncServerSync> old;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Moved out under the mutex but destroyed after it is released, so other callers are not
        // blocked while the old thread ends.
        old = std::move(current);
    }
    old.reset();  // stops it and waits for its thread
    std::lock_guard<std::mutex> guard(mutex);
    // A starter begun at generation 0 finds 1 here after a Reset, and installs nothing.
    if (startGeneration == generation) current.reset(new AsyncServerSync(root, callbacks));
    starterDone = true;
}

void AsyncServerSyncHolder::Reset() {
    std::unique_ptr<boost::thread> waiting;
    std::unique_ptr<AsyncServerSync> running;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++generation;
        waiting = std::move(starter);
        starterDone = false;
    }
    // Joined without the mutex, which StartNew still needs to finish.
    if (waiting) waiting->join();
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Taken only after the join, as a starter that passed its generation check before the
        // Reset may have installed one.
        running = std::move(current);
    }
    running.reset();
}

bool AsyncServerSyncHolder::KeepsRunning() {
    // Declared before the guard, so it is destroyed after the mutex is released.
    std::unique_ptr<AsyncServerSync> ended;
    std::lock_guard<std::mutex> guard(mutex);
    if (current && !current->IsRunning()) ended = std::move(current);
    return current != nullptr;
}

}  // namespace UpdateUtil
