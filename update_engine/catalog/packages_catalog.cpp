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
    reminder.reset(new AutoUpdateReminder([this] { Synchronize(false); }, timing));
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
    const bool changed = snapshot->valid ? fresh->Differs(*snapshot) : !fresh->availableUpdates->empty();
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

void PackagesCatalog::MarkUpdatesNotified() {
    for (const auto& update : *GetSnapshot()->availableUpdates)
        RegistryHelper::MarkUpdateNotified(update.second.parsedName);
}

bool PackagesCatalog::HasUnnotifiedUpdates() {
    for (const auto& update : *GetSnapshot()->availableUpdates) {
        if (RegistryHelper::IsUpdateUnnotified(update.second.parsedName)) return true;
    }
    return false;
}

IPackagesInfoStorageSignaller& PackagesCatalog::GetSignaller() { return signaller; }

void PackagesCatalog::OnSynchronizeStarted(bool locked) {
    if (locked && signaller.GetState() != Synchronizing) signaller.SetState(Synchronizing);
}

void PackagesCatalog::OnSynchronized(const KnownServerPackages& packages) {
    // The run read the info folder last, under the update lock: what it found is the folder.
    const bool changed = Reload(packages ? *packages : nullptr);
    const InfoFilesSnapshotPtr current = GetSnapshot();
    if (current->valid && current->availableUpdates->empty() && RegistryHelper::GetAutoInstall()) {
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
