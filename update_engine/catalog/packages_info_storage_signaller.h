#pragma once
// The catalog's signaller: every emission is posted through the engine root, so the signals
// run later on the host's thread, in posting order. Connect on the host's thread.
#include <atomic>

#include <boost/signals2/signal.hpp>

#include "update_engine/catalog/catalog_context.h"
#include "update_engine/catalog/packages_info_storage.h"

namespace UpdateUtil {

class PackagesInfoStorageSignaller : public IPackagesInfoStorageSignaller {
public:
    explicit PackagesInfoStorageSignaller(ICatalogContext& root) : root(root) {}
    virtual ~PackagesInfoStorageSignaller() = default;
    PackagesInfoStorageSignaller(const PackagesInfoStorageSignaller&) = delete;
    PackagesInfoStorageSignaller& operator=(const PackagesInfoStorageSignaller&) = delete;

    boost::signals2::connection ConnectSynchronizeStateChanged(const StateSlot& slot) override;
    boost::signals2::connection ConnectUpdatesToNotify(const Slot& slot) override;
    boost::signals2::connection ConnectPackagesInfoChanged(const Slot& slot) override;
    boost::signals2::connection ConnectPackagesInfoReloaded(const Slot& slot) override;

    // Posts the state change, then stores the state (read and written atomically).
    void SetState(SynchronizeType state);
    SynchronizeType GetState() const { return static_cast<SynchronizeType>(state.load()); }
    void EmitUpdatesToNotify();
    void EmitPackagesInfoChanged();
    void EmitPackagesInfoReloaded();

private:
    ICatalogContext& root;
    boost::signals2::signal<void()> updatesToNotify;
    boost::signals2::signal<void()> packagesInfoChanged;
    boost::signals2::signal<void(SynchronizeType)> synchronizeStateChanged;
    boost::signals2::signal<void()> packagesInfoReloaded;
    std::atomic<int> state{Synchronized};
};

}  // namespace UpdateUtil
