#pragma once
// The package catalog as the host sees it: the synchronisation state, the immutable snapshot
// of what is described, installed and updatable, and the signaller whose signals the host
// connects to. Every signal is delivered on the host's thread, in the order it was emitted.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>

#include "server_access/protocol/package_info.h"
#include "update_engine/catalog/info_files.h"
#include "update_engine/settings/update_util_strings.h"

namespace UpdateUtil {

enum SynchronizeType {
    Synchronizing = 0,
    SynchronizeFailed = 1,
    Synchronized = 2,  // the initial state
};

// Package name -> description; ordered by the bytes of the narrow names.
typedef UpdatesByName PackageInfoMap;
typedef std::shared_ptr<const PackageInfoMap> PackageInfoMapPtr;

// The catalog's view; never changed once published (a reload publishes a new one).
struct InfoFilesSnapshot {
    bool valid = false;                  // false only for the empty snapshot before the first reload
    InfoFilesMapPtr infoFiles;           // every visible local description
    PackageInfoMapPtr availableUpdates;  // described and installed in a lower version
    PackageInfoMapPtr notInstalled;      // described, nothing of that name installed
    PackageInfoMapPtr installed;         // every installed package

    // The empty snapshot: not valid, four empty maps.
    static std::shared_ptr<const InfoFilesSnapshot> MakeEmpty();

    // False only for the empty snapshot before the first reload.
    bool IsValid() const;
    bool HasAvailableUpdates() const;
    // The available updates, shared: whoever walks them holds this pointer, not the snapshot.
    // Never null (an empty map when the snapshot has none).
    PackageInfoMapPtr GetAvailableUpdates() const;
    // Whether the available updates differ from other's: in size, in names, or in the
    // version (number part) of a common name.
    bool Differs(const InfoFilesSnapshot& other) const;
    // Whether a package of that name is installed.
    bool Contains(const std::string& name) const;
    // The installed package's parsed name for a name; false (parsed untouched) when none is.
    bool FindPackageInfo(const std::string& name, UpdateServerLib::V3::PackageParsedName& parsed) const;
};
typedef std::shared_ptr<const InfoFilesSnapshot> InfoFilesSnapshotPtr;

class ISynchronizeSignaller {
public:
    typedef std::function<void(SynchronizeType)> StateSlot;
    virtual boost::signals2::connection ConnectSynchronizeStateChanged(const StateSlot& slot) = 0;

protected:
    ~ISynchronizeSignaller() = default;
};

class IPackagesInfoStorageSignaller : public ISynchronizeSignaller {
public:
    typedef std::function<void()> Slot;
    virtual boost::signals2::connection ConnectUpdatesToNotify(const Slot& slot) = 0;
    virtual boost::signals2::connection ConnectPackagesInfoChanged(const Slot& slot) = 0;
    virtual boost::signals2::connection ConnectPackagesInfoReloaded(const Slot& slot) = 0;

protected:
    ~IPackagesInfoStorageSignaller() = default;
};

class IPackagesInfoStorage {
public:
    // Starts a server synchronisation unless one runs; restart clears the excluded servers and
    // replaces a running one.
    virtual void Synchronize(bool restart) = 0;
    // The current snapshot; never waits for a reload.
    virtual InfoFilesSnapshotPtr GetSnapshot() = 0;
    // Reloads from disk, then emits packages info changed (when the available updates
    // changed), packages info reloaded and updates to notify (when some is not notified).
    // A failed reload throws and keeps the previous snapshot, and RequestReload tries it again.
    // It waits while another process holds the info folder (up to the folder's read wait): the
    // host's thread asks with RequestReload instead.
    virtual void ReloadAndNotify() = 0;
    // Whether the package is installed in this or a higher version.
    virtual bool FindPackage(const UpdateServerLib::V3::PackageParsedName& package) = 0;
    virtual SynchronizeType GetSynchronizeState() = 0;
    // Records the version of every available update as announced.
    virtual void MarkUpdatesNotified() = 0;
    virtual bool HasUnnotifiedUpdates() = 0;
    virtual IPackagesInfoStorageSignaller& GetSignaller() = 0;
    // The same reload and signals on the catalog's reload thread; returns at once. A reload that
    // finds the info folder busy or fails is tried again within seconds, until one is done.
    virtual void RequestReload() = 0;

protected:
    ~IPackagesInfoStorage() = default;
};

}  // namespace UpdateUtil
