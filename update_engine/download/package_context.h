#pragma once
// What the package file storage, the describer and the downloader use of the engine root.
#include <functional>

#include "common/sign_verifier.h"

namespace UpdateUtil {

class IPackagesInfoStorage;
class ServerConnection;

class IPackageContext {
public:
    virtual const SignUtility::CSignVerifier& GetSignVerifier() = 0;
    virtual IPackagesInfoStorage* GetPackagesInfoStorage() = 0;
    virtual ServerConnection* GetServerConnection() = 0;
    // Runs f later on the host's thread (from any thread); dropped while the engine is stopped.
    virtual void PostToMainThread(const std::function<void()>& f) = 0;

protected:
    ~IPackageContext() = default;
};

}  // namespace UpdateUtil
