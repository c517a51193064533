/*
 * Keeps the synchronisation state and turns state changes and reload events into tasks for the
 * host's thread. The Connect methods hand back the boost connection, through which a caller can
 * disconnect its slot. The emitting methods only queue a lambda, so the slots that get called are
 * those connected when it runs.
 */
#include "update_engine/catalog/packages_info_storage_signaller.h"

namespace UpdateUtil {

boost::signals2::connection PackagesInfoStorageSignaller::ConnectSynchronizeStateChanged(const StateSlot& slot) {
    return synchronizeStateChanged.connect(slot);
}

boost::signals2::connection PackagesInfoStorageSignaller::ConnectUpdatesToNotify(const Slot& slot) {
    return updatesToNotify.connect(slot);
}

boost::signals2::connection PackagesInfoStorageSignaller::ConnectPackagesInfoChanged(const Slot& slot) {
    return packagesInfoChanged.connect(slot);
}

boost::signals2::connection PackagesInfoStorageSignaller::ConnectPackagesInfoReloaded(const Slot& slot) {
    return packagesInfoReloaded.connect(slot);
}

void PackagesInfoStorageSignaller::SetState(SynchronizeType newState) {
    // Stored first: a handler of the event that asks for the state sees the new one.
    state.store(newState);
    // newState is captured by value: two quick changes deliver two events, each with its own
    // state.
    root.PostToMainThread([this, newState] { synchronizeStateChanged(newState); });
}

void PackagesInfoStorageSignaller::EmitUpdatesToNotify() {
    root.PostToMainThread([this] { updatesToNotify(); });
}

void PackagesInfoStorageSignaller::EmitPackagesInfoChanged() {
    root.PostToMainThread([this] { packagesInfoChanged(); });
}

void PackagesInfoStorageSignaller::EmitPackagesInfoReloaded() {
    root.PostToMainThread([this] { packagesInfoReloaded(); });
}

}  // namespace UpdateUtil
