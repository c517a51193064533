#include "update_engine/catalog/packages_catalog.h"

#include <algorithm>
#include <mutex>

#include "update_engine/catalog/info_files_snapshot.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

namespace {

struct ReloadReadHook {
    std::mutex lock;
    std::function<void(uint64_t)> hook;
};

ReloadReadHook& TheReloadReadHook() {
    static ReloadReadHook* const hook = new ReloadReadHook;
    return *hook;
}

void RunReloadReadHook(uint64_t turn) {
    std::function<void(uint64_t)> hook;
    {
        ReloadReadHook& installed = TheReloadReadHook();
        std::lock_guard<std::mutex> hold(installed.lock);
        hook = installed.hook;
    }
    if (hook) hook(turn);
}

}  // namespace

void SetReloadReadHookForTesting(std::function<void(uint64_t turn)> hook) {
    ReloadReadHook& installed = TheReloadReadHook();
    std::lock_guard<std::mutex> hold(installed.lock);
    installed.hook = std::move(hook);
}

PackagesCatalog::PackagesCatalog(ICatalogContext& root, const CatalogTiming& timing)
    : root(root),
      signaller(root),
      snapshot(InfoFilesSnapshot::MakeEmpty()),
      installedIndex(GetInstalledDir(), &root.GetSignVerifier()),
      installed(std::make_shared<const UpdateServerLib::V3::ExistingRepository::Index>(installedIndex.GetIndex())) {
    reloader.reset(new ReloadThread(
        [this](HANDLE stopEvent) {
            Notify(Reload(nullptr, stopEvent));
            return true;
        },
        timing));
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
    reloader.reset();
}

InfoFilesMapPtr PackagesCatalog::ReadInfoFolderInTurn(HANDLE stopEvent, uint64_t& turn) {
    const InfoFolderLock reading(kInfoFolderReadWait, stopEvent);
    turn = ++readings;
    return LoadInfoFiles(root.GetSignVerifier(), GetInfoDir(), root.GetInfoFilesCache());
}

bool PackagesCatalog::Reload(InfoFilesMapPtr files, HANDLE stopEvent) {
    uint64_t turn = 0;
    if (files) {
        turn = ++readings;
    } else {
        files = ReadInfoFolderInTurn(stopEvent, turn);
    }
    RunReloadReadHook(turn);
    std::lock_guard<std::mutex> inOrder(publishing);
    // A newer reading was published meanwhile: its descriptions stay, with the installed folder
    // as it is now.
    if (turn < publishedTurn) files = snapshot->infoFiles;
    publishedTurn = std::max(publishedTurn, turn);
    installedIndex.Rescan();
    InstalledPtr fresh =
        std::make_shared<const UpdateServerLib::V3::ExistingRepository::Index>(installedIndex.GetIndex());
    InfoFilesSnapshotPtr built = MakeSnapshot(files, *fresh);
    const bool changed = snapshot->IsValid() ? built->Differs(*snapshot) : built->HasAvailableUpdates();
    std::unique_lock<std::shared_mutex> guard(lock);
    snapshot = built;
    installed = fresh;
    return changed;
}

void PackagesCatalog::Notify(bool changed) {
    if (changed) signaller.EmitPackagesInfoChanged();
    signaller.EmitPackagesInfoReloaded();
    if (HasUnnotifiedUpdates()) signaller.EmitUpdatesToNotify();
}

void PackagesCatalog::ReloadAndNotify() {
    bool changed = false;
    try {
        changed = Reload();
    } catch (...) {
        reloader->Ask();
        throw;
    }
    Notify(changed);
}

void PackagesCatalog::RequestReload() { reloader->Ask(); }

void PackagesCatalog::OnInstalledChanged() { reloader->Ask(); }

void PackagesCatalog::Synchronize(bool restart) {
    std::unique_lock<std::shared_mutex> guard(lock);
    if (restart) root.GetSyncServer().ClearExcludedServers();
    if (holder.KeepsRunning() && !restart) return;
    SyncCallbacks callbacks;
    callbacks.started = [this](bool locked) { OnSynchronizeStarted(locked); };
    callbacks.finished = [this](const KnownServerPackages& packages) { OnSynchronized(packages); };
    callbacks.failed = [this](bool folderChanged) { OnSynchronizeFailed(folderChanged); };
    callbacks.skipped = [this](bool folderChanged) { OnSynchronizeSkipped(folderChanged); };
    holder.Start(root, callbacks);
}

InfoFilesSnapshotPtr PackagesCatalog::GetSnapshot() {
    std::shared_lock<std::shared_mutex> guard(lock);
    return snapshot;
}

bool PackagesCatalog::FindPackage(const UpdateServerLib::V3::PackageParsedName& package) {
    InstalledPtr index;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        index = installed;
    }
    auto found = index->find(package.GetName());
    return found != index->end() && found->second->GetParsedName().GetVersion() >= package.GetVersion();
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
    const SynchronizeType before = signaller.GetState();
    if (locked && before != Synchronizing) {
        stateBeforeSync = before;
        signaller.SetState(Synchronizing);
    }
}

void PackagesCatalog::OnNothingDue() {
    // The list is fresh although this catalog's synchronisation was skipped: the process that
    // held the lock synchronised. Its descriptions are announced as after a check of our own.
    // The reload thread tries again until it is done.
    if (skippedSync.exchange(false)) reloader->Ask();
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

void PackagesCatalog::OnSynchronizeFailed(bool folderChanged) {
    if (signaller.GetState() == Synchronizing) signaller.SetState(SynchronizeFailed);
    // What the run moved into the info folder stands: the catalog follows the folder, while the
    // state says failed (the reload thread tries again until it is done).
    if (folderChanged) reloader->Ask();
}

void PackagesCatalog::OnSynchronizeSkipped(bool folderChanged) {
    // As a check that meets the update lock: no failure; the list, removed when the run began,
    // makes the next reminder round synchronise.
    if (signaller.GetState() == Synchronizing) signaller.SetState(static_cast<SynchronizeType>(stateBeforeSync.load()));
    if (folderChanged) reloader->Ask();
}

void PackagesCatalog::OnEngineStopped() { holder.Reset(); }

}  // namespace UpdateUtil
