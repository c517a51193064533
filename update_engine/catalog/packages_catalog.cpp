#include "update_engine/catalog/packages_catalog.h"

#include <mutex>

#include "update_engine/catalog/info_files_snapshot.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

PackagesCatalog::PackagesCatalog(ICatalogContext& root, const CatalogTiming& timing)
    : root(root),
      signaller(root),
      snapshot(InfoFilesSnapshot::MakeEmpty()),
      installedIndex(GetInstalledDir(), &root.GetSignVerifier()) {
    watcher.reset(new Helpers::LazyDirectoryWatcherThread(
        installedIndex.GetFolder(), [this] { OnInstalledChanged(); }, timing));
    reminder.reset(new AutoUpdateReminder([this] { Synchronize(false); }, timing, std::function<bool()>(),
                                          [this] { OnNothingDue(); }));
    stoppedConnection = root.ConnectStopped([this] { OnEngineStopped(); });
}

PackagesCatalog::~PackagesCatalog() {
    reminder.reset();
    holder.Reset();
    watcher.reset();
}

bool PackagesCatalog::Reload(InfoFilesMapPtr files) {
    std::unique_lock<std::shared_mutex> guard(lock);
    if (!files) files = LoadInfoFiles(root.GetSignVerifier(), root.GetInfoFilesCache());
    installedIndex.Rescan();
    InfoFilesSnapshotPtr fresh = MakeSnapshot(files, installedIndex.GetIndex());
    const bool changed = snapshot->IsValid() ? fresh->Differs(*snapshot) : fresh->HasAvailableUpdates();
    snapshot = fresh;
    return changed;
}

void PackagesCatalog::Notify(bool changed) {
    if (changed) signaller.EmitPackagesInfoChanged();
    signaller.EmitPackagesInfoReloaded();
    if (HasUnnotifiedUpdates()) signaller.EmitUpdatesToNotify();
}

void PackagesCatalog::ReloadAndNotify() { Notify(Reload()); }

void PackagesCatalog::OnInstalledChanged() { Notify(Reload()); }

void PackagesCatalog::Synchronize(bool restart) {
    std::unique_lock<std::shared_mutex> guard(lock);
    if (restart) root.GetSyncServer().ClearExcludedServers();
    if (holder.KeepsRunning() && !restart) return;
    SyncCallbacks callbacks;
    callbacks.started = [this](bool locked) { OnSynchronizeStarted(locked); };
    callbacks.finished = [this](const KnownServerPackages& packages) { OnSynchronized(packages); };
    callbacks.failed = [this] { OnSynchronizeFailed(); };
    holder.Start(root, callbacks);
}

InfoFilesSnapshotPtr PackagesCatalog::GetSnapshot() {
    std::shared_lock<std::shared_mutex> guard(lock);
    return snapshot;
}

bool PackagesCatalog::FindPackage(const UpdateServerLib::V3::PackageParsedName& package) {
    std::shared_lock<std::shared_mutex> guard(lock);
    const auto& index = installedIndex.GetIndex();
    auto found = index.find(package.GetName());
    return found != index.end() && found->second->GetParsedName().GetVersion() >= package.GetVersion();
}

SynchronizeType PackagesCatalog::GetSynchronizeState() { return signaller.GetState(); }

// The walks hold the map they walk: a reload may replace the snapshot meanwhile.
void PackagesCatalog::MarkUpdatesNotified() {
    const PackageInfoMapPtr updates = GetSnapshot()->GetAvailableUpdates();
    for (const auto& update : *updates) RegistryHelper::MarkUpdateNotified(update.second.parsedName);
}

bool PackagesCatalog::HasUnnotifiedUpdates() {
    const PackageInfoMapPtr updates = GetSnapshot()->GetAvailableUpdates();
    for (const auto& update : *updates) {
        if (RegistryHelper::IsUpdateUnnotified(update.second.parsedName)) return true;
    }
    return false;
}

IPackagesInfoStorageSignaller& PackagesCatalog::GetSignaller() { return signaller; }

void PackagesCatalog::OnSynchronizeStarted(bool locked) {
    // Skipped, nothing is reported; the next round with nothing due reads what the other
    // process left (OnNothingDue). Run, it reloads itself when it succeeds.
    skippedSync = !locked;
    if (locked && signaller.GetState() != Synchronizing) signaller.SetState(Synchronizing);
}

void PackagesCatalog::OnNothingDue() {
    // The list is fresh although this catalog's synchronisation was skipped: the process that
    // held the lock synchronised. Its descriptions are announced as after a check of our own.
    if (!skippedSync.exchange(false)) return;
    try {
        ReloadAndNotify();
    } catch (...) {
        skippedSync = true;  // the next round tries again
        throw;
    }
}

void PackagesCatalog::OnSynchronized(const KnownServerPackages& packages) {
    // The run read the info folder last, under the update lock: what it found is the folder.
    const bool changed = Reload(packages ? *packages : nullptr);
    const InfoFilesSnapshotPtr current = GetSnapshot();
    if (current->IsValid() && !current->HasAvailableUpdates() && RegistryHelper::GetAutoInstall()) {
        RegistryHelper::SetLastUpdateNow();
    }
    Notify(changed);
    if (signaller.GetState() == Synchronizing) signaller.SetState(Synchronized);
}

void PackagesCatalog::OnSynchronizeFailed() {
    if (signaller.GetState() == Synchronizing) signaller.SetState(SynchronizeFailed);
}

void PackagesCatalog::OnEngineStopped() { holder.Reset(); }

}  // namespace UpdateUtil
