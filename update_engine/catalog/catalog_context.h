#pragma once
// What the catalog, its threads and its synchronisation use of the engine root.
#include <functional>

#include <boost/signals2/connection.hpp>

#include "common/sign_verifier.h"
#include "update_engine/base/update_global_locker.h"
#include "update_engine/catalog/sync_server.h"

namespace UpdateUtil {

class InfoFilesCache;

class ICatalogContext {
public:
    virtual const SignUtility::CSignVerifier& GetSignVerifier() = 0;
    virtual IUpdateGlobalLocker& GetUpdateGlobalLocker() = 0;
    virtual ISyncServer& GetSyncServer() = 0;
    // Runs f later on the host's thread (from any thread); dropped while the engine is stopped.
    virtual void PostToMainThread(const std::function<void()>& f) = 0;
    virtual boost::signals2::connection ConnectStopped(const std::function<void()>& slot) = 0;
    // The descriptions the catalog and its synchronisations have verified (info_files.h); none
    // by default, and every description is then verified wherever it is read.
    virtual InfoFilesCache* GetInfoFilesCache() { return nullptr; }

protected:
    ~ICatalogContext() = default;
};

}  // namespace UpdateUtil
