#pragma once
// The package catalog: the snapshot rebuilt from the local descriptions and the installed
// index, the synchronisations it starts (on request and from its reminder), the reload when the
// installed folder changes, the synchronisation state and the notified-update records. Built
// and destroyed with the engine root; its threads start when it is built.
#include <atomic>
#include <memory>
#include <shared_mutex>

#include <boost/signals2/connection.hpp>

#include "server_access/protocol/existing_repository.h"
#include "update_engine/catalog/catalog_context.h"
#include "update_engine/catalog/catalog_threads.h"
#include "update_engine/catalog/packages_info_storage.h"
#include "update_engine/catalog/packages_info_storage_signaller.h"
#include "update_engine/catalog/server_sync.h"

namespace UpdateUtil {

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

private:
    // Whether the available updates changed; files are the info folder's descriptions when the
    // caller has just read them, otherwise they are read now.
    bool Reload(InfoFilesMapPtr files = nullptr);
    // The reload's signals, in their order.
    void Notify(bool changed);
    void OnSynchronizeStarted(bool locked);
    void OnSynchronized(const KnownServerPackages& packages);
    void OnSynchronizeFailed();
    void OnInstalledChanged();
    void OnEngineStopped();
    // A reminder's round with nothing due.
    void OnNothingDue();

    // Guards the snapshot, the installed index and the start of synchronisations.
    std::shared_mutex lock;
    boost::signals2::scoped_connection stoppedConnection;
    ICatalogContext& root;
    PackagesInfoStorageSignaller signaller;
    InfoFilesSnapshotPtr snapshot;
    UpdateServerLib::V3::ExistingRepository installedIndex;
    std::unique_ptr<Helpers::LazyDirectoryWatcherThread> watcher;
    // A synchronisation was skipped for the update lock and none has run since: the process that
    // held the lock may have stored descriptions this catalog has not read.
    std::atomic<bool> skippedSync{false};
    AsyncServerSyncHolder holder;
    std::unique_ptr<AutoUpdateReminder> reminder;
};

}  // namespace UpdateUtil
