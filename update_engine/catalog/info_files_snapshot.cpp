/*
 * Builds the catalog's snapshot from the local descriptions and the installed index, and answers
 * questions about it. MakeSnapshot runs the map builders over the same two inputs, so the maps
 * agree with each other, and marks the result valid. The queries then look only at the finished
 * maps. Most of them accept a missing map, but Differs needs the available updates on both sides.
 */
#include "update_engine/catalog/info_files_snapshot.h"

namespace UpdateUtil {

// The maps are made empty rather than left null, so Differs can compare such a snapshot. The valid
// flag is not set here.
InfoFilesSnapshotPtr InfoFilesSnapshot::MakeEmpty() {
    auto empty = std::make_shared<InfoFilesSnapshot>();
    empty->infoFiles = std::make_shared<InfoFilesMap>();
    empty->availableUpdates = std::make_shared<PackageInfoMap>();
    empty->notInstalled = std::make_shared<PackageInfoMap>();
    empty->installed = std::make_shared<PackageInfoMap>();
    return empty;
}

bool InfoFilesSnapshot::IsValid() const { return valid; }

bool InfoFilesSnapshot::HasAvailableUpdates() const { return availableUpdates && !availableUpdates->empty(); }

PackageInfoMapPtr InfoFilesSnapshot::GetAvailableUpdates() const {
    // One shared empty map, so callers get a map to read even when the snapshot has none.
    static const PackageInfoMapPtr none = std::make_shared<PackageInfoMap>();
    return availableUpdates ? availableUpdates : none;
}

bool InfoFilesSnapshot::Contains(const std::string& name) const { return installed && installed->count(name) != 0; }

// Leaves parsed unchanged when it returns false.
bool InfoFilesSnapshot::FindPackageInfo(const std::string& name, UpdateServerLib::V3::PackageParsedName& parsed) const {
    if (!installed) return false;
    auto found = installed->find(name);
    if (found == installed->end()) return false;
    parsed = found->second.parsedName;
    return true;
}

// With equal sizes, finding each name of one map in the other proves the names are the same, so
// one direction is enough: {A, B} against {A, C} differs at B. Changes outside the available
// updates do not count.
bool InfoFilesSnapshot::Differs(const InfoFilesSnapshot& other) const {
    if (availableUpdates->size() != other.availableUpdates->size()) return true;
    for (const auto& update : *availableUpdates) {
        auto found = other.availableUpdates->find(update.first);
        if (found == other.availableUpdates->end()) return true;
        if (update.second.parsedName.GetVersion() != found->second.parsedName.GetVersion()) return true;
    }
    return false;
}

PackageInfoMapPtr MakeAvailableUpdatesMap(const InfoFilesMap& files, const InstalledIndex& installed) {
    auto map = std::make_shared<PackageInfoMap>();
    for (const auto& entry : files) {
        const auto& described = entry.second.GetParsedName();
        auto found = installed.find(described.GetName());
        if (found == installed.end()) continue;
        const auto& version = found->second->GetParsedName().GetVersion();
        // An installed package with an empty version is never offered an update. Described 1.4
        // over installed 1.3 is one; 1.3 over 1.3 is not, and appears in neither this map nor the
        // not-installed one.
        if (!version.IsEmpty() && described.GetVersion() > version) {
            map->emplace(entry.first, entry.second.GetPackageInfo());
        }
    }
    return map;
}

PackageInfoMapPtr MakeNotInstalledPackagesMap(const InfoFilesMap& files, const InstalledIndex& installed) {
    auto map = std::make_shared<PackageInfoMap>();
    for (const auto& entry : files) {
        if (installed.find(entry.second.GetParsedName().GetName()) == installed.end()) {
            map->emplace(entry.first, entry.second.GetPackageInfo());
        }
    }
    return map;
}

// Works from the index alone, so installed packages without a local .info file are included.
PackageInfoMapPtr MakeInstalledPackagesMap(const InstalledIndex& installed) {
    auto map = std::make_shared<PackageInfoMap>();
    for (const auto& entry : installed) map->emplace(entry.first, entry.second->GetPackageInfo());
    return map;
}

InfoFilesSnapshotPtr MakeSnapshot(const InfoFilesMapPtr& files, const InstalledIndex& installed) {
    auto snapshot = std::make_shared<InfoFilesSnapshot>();
    snapshot->valid = true;
    // The map is shared with the caller, not copied; files must not be null, as it is dereferenced
    // below.
    snapshot->infoFiles = files;
    snapshot->availableUpdates = MakeAvailableUpdatesMap(*files, installed);
    snapshot->notInstalled = MakeNotInstalledPackagesMap(*files, installed);
    snapshot->installed = MakeInstalledPackagesMap(installed);
    return snapshot;
}

}  // namespace UpdateUtil
