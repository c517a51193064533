#pragma once
// Building the catalog's snapshot from the local descriptions and the installed index.
#include "server_access/protocol/existing_repository.h"
#include "update_engine/catalog/packages_info_storage.h"

namespace UpdateUtil {

typedef UpdateServerLib::V3::ExistingRepository::Index InstalledIndex;

// Described packages installed in a known, lower version (by the number part).
PackageInfoMapPtr MakeAvailableUpdatesMap(const InfoFilesMap& files, const InstalledIndex& installed);
// Described packages of which nothing is installed.
PackageInfoMapPtr MakeNotInstalledPackagesMap(const InfoFilesMap& files, const InstalledIndex& installed);
// Every installed package with its own description.
PackageInfoMapPtr MakeInstalledPackagesMap(const InstalledIndex& installed);
// A valid snapshot of the files and the three maps.
InfoFilesSnapshotPtr MakeSnapshot(const InfoFilesMapPtr& files, const InstalledIndex& installed);

}  // namespace UpdateUtil
