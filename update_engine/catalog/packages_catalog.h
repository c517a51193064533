#pragma once
// The package catalog: the snapshot rebuilt from the local descriptions and the installed
// index, the synchronisations it starts (on request and from its reminder), the reload when the
// installed folder changes, the synchronisation state and the notified-update records. Built
// and destroyed with the engine root; its threads start when it is built.
// A reload reads the info folder outside the catalog's lock, which it holds only to publish the
// new snapshot: a reader never waits for the folder. Reloads publish in the order in which they
// read the folder (an older reading that ends last keeps the newer descriptions).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/signals2/connection.hpp>

#include "server_access/protocol/existing_repository.h"
#include "update_engine/catalog/catalog_context.h"
#include "update_engine/catalog/catalog_threads.h"
#include "update_engine/catalog/packages_info_storage.h"
#include "update_engine/catalog/packages_info_storage_signaller.h"
#include "update_engine/catalog/server_sync.h"

namespace UpdateUtil {

// Test hook: hook(turn) runs in every reload once it has read the info folder (turn: that
// reading's place in the order of readings) and before it publishes. Null removes it.
void SetReloadReadHookForTesting(std::function<void(uint64_t turn)> hook);

class PackagesCatalog : public IPackagesInfoStorage {
public:
    explicit PackagesCatalog(ICatalogContext& root, const CatalogTiming& timing = CatalogTiming());
    virtual ~PackagesCatalog();
    PackagesCatalog(const PackagesCatalog&) = delete;
    PackagesCatalog& operator=(const PackagesCatalog&) = delete;

    void Synchronize(bool restart) override;
    InfoFilesSnapshotPtr GetSnapshot() override;
    void ReloadAndNotify() override;
    bool FindPackage(const UpdateServerLib::V3::PackageParsedName& package) override;
    SynchronizeType GetSynchronizeState() override;
    void MarkUpdatesNotified() override;
    bool HasUnnotifiedUpdates() override;
    IPackagesInfoStorageSignaller& GetSignaller() override;
    void RequestReload() override;

private:
    // Whether the available updates changed; files are the info folder's descriptions when the
    // caller has just read them (under the update lock, so the folder is still so), otherwise
    // they are read now, waiting for the folder up to its read wait or until stopEvent is set.
    bool Reload(InfoFilesMapPtr files = nullptr, HANDLE stopEvent = nullptr);
    // The info folder read under its lock, and the reading's place in the order of readings.
    InfoFilesMapPtr ReadInfoFolderInTurn(HANDLE stopEvent, uint64_t& turn);
    // The reload's signals, in their order.
    void Notify(bool changed);
    void OnSynchronizeStarted(bool locked);
    void OnSynchronized(const KnownServerPackages& packages);
    void OnSynchronizeFailed(bool folderChanged);
    void OnSynchronizeSkipped(bool folderChanged);
    void OnInstalledChanged();
    void OnEngineStopped();
    // A reminder's round with nothing due.
    void OnNothingDue();

    typedef std::shared_ptr<const UpdateServerLib::V3::ExistingRepository::Index> InstalledPtr;

    // Guards the snapshot and the installed packages published with it (held to copy or swap
    // the pointers), and the start of synchronisations.
    std::shared_mutex lock;
    // Keeps the publications in order: held while a reload scans the installed folder, builds
    // and publishes, never while it waits for the info folder. Guards the installed index.
    std::mutex publishing;
    // The last reading's turn (taken under the info folder's lock), and the newest published one
    // (under publishing).
    std::atomic<uint64_t> readings{0};
    uint64_t publishedTurn = 0;
    boost::signals2::scoped_connection stoppedConnection;
    ICatalogContext& root;
    PackagesInfoStorageSignaller signaller;
    InfoFilesSnapshotPtr snapshot;
    UpdateServerLib::V3::ExistingRepository installedIndex;
    InstalledPtr installed;  // the installed index of the snapshot
    std::unique_ptr<ReloadThread> reloader;
    std::unique_ptr<Helpers::LazyDirectoryWatcherThread> watcher;
    // A synchronisation was skipped for the update lock and none has run since: the process that
    // held the lock may have stored descriptions this catalog has not read.
    std::atomic<bool> skippedSync{false};
    // The state before the running synchronisation set "synchronising", for a run that is skipped.
    std::atomic<int> stateBeforeSync{Synchronized};
    AsyncServerSyncHolder holder;
    std::unique_ptr<AutoUpdateReminder> reminder;
};

}  // namespace UpdateUtil
