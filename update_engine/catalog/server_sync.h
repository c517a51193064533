#pragma once
// Running catalog synchronisations: one at a time, on a thread of their own, only while the
// cross-process update lock is held (tried without waiting; a busy lock skips the
// synchronisation with started(false) and one INFO record under "ServerSync", nothing else). A
// run that finds the info folder held elsewhere beyond its wait is skipped too (skipped, one
// INFO record): contention, not a failure. A synchronisation that is stopped reports neither
// finished, skipped nor failed. A lock that cannot be taken for another reason than contention
// (its wait failing) is a failure with an ERROR record, never a skip.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/optional.hpp>
#include <boost/thread/thread.hpp>

#include "common/worker_thread.h"
#include "update_engine/catalog/catalog_context.h"
#include "update_engine/catalog/info_files.h"

namespace UpdateUtil {

// What a synchronisation leaves: the descriptions in the info folder afterwards.
typedef boost::optional<InfoFilesMapPtr> KnownServerPackages;

// Holds the update lock; unlocks when destroyed.
class UpdateScopedLock {
public:
    // Throws UpdateLockHeld when another holds the lock all the timeout, and what Lock throws.
    UpdateScopedLock(IUpdateGlobalLocker& locker, DWORD timeout);
    ~UpdateScopedLock();
    UpdateScopedLock(const UpdateScopedLock&) = delete;
    UpdateScopedLock& operator=(const UpdateScopedLock&) = delete;

private:
    IUpdateGlobalLocker& locker;
};

// The update lock is held by another (contention).
class UpdateLockHeld : public unicore::exception {
public:
    UpdateLockHeld() : unicore::exception("Can't lock UpdateGlobalLocker") {}
};

// The lock, or null when another holds it; any other failure to take it throws.
std::shared_ptr<UpdateScopedLock> MakeScopedLock(IUpdateGlobalLocker& locker, DWORD timeout);

// folderChanged: the run had begun to change the info folder (what it moved there stands).
struct SyncCallbacks {
    std::function<void(bool locked)> started;
    std::function<void(const KnownServerPackages&)> finished;
    std::function<void(bool folderChanged)> failed;
    // After started(true): the info folder stayed held elsewhere; taken up again by a later round.
    std::function<void(bool folderChanged)> skipped;
};

// One synchronisation; its thread starts with the object. Destroying it stops it (interrupt,
// stop event, join).
class AsyncServerSync {
public:
    AsyncServerSync(ICatalogContext& root, const SyncCallbacks& callbacks);
    ~AsyncServerSync();
    AsyncServerSync(const AsyncServerSync&) = delete;
    AsyncServerSync& operator=(const AsyncServerSync&) = delete;

    // Joins an ended thread; whether it still runs.
    bool IsRunning();
    void Stop();

private:
    void Run();

    ICatalogContext& root;
    SyncCallbacks callbacks;
    Thread thread;
};

// Keeps at most one synchronisation. Start hands the replacement to a short-lived starter
// thread, which first stops a synchronisation still running; while a starter is registered,
// Start does nothing. Reset and the destruction wait for a registered starter, and a starter
// that was registered before a Reset installs nothing.
class AsyncServerSyncHolder {
public:
    AsyncServerSyncHolder() = default;
    ~AsyncServerSyncHolder();
    AsyncServerSyncHolder(const AsyncServerSyncHolder&) = delete;
    AsyncServerSyncHolder& operator=(const AsyncServerSyncHolder&) = delete;

    void Start(ICatalogContext& root, const SyncCallbacks& callbacks);
    // Stops and destroys the current synchronisation (waiting for its thread).
    void Reset();
    // Destroys a synchronisation whose thread has ended; whether one still runs.
    bool KeepsRunning();

private:
    void StartNew(ICatalogContext& root, SyncCallbacks callbacks, uint64_t generation);

    std::mutex mutex;
    std::unique_ptr<boost::thread> starter;    // under mutex
    bool starterDone = false;                  // under mutex
    uint64_t generation = 0;                   // under mutex; a Reset makes running starters stale
    std::unique_ptr<AsyncServerSync> current;  // under mutex
};

}  // namespace UpdateUtil
