#pragma once
// An engine context for the package services: the test key, no catalog unless one is set, a
// server connection of the test's choosing and an executor on the test's thread.
#include <functional>
#include <memory>

#include "common/postponed_exec.h"
#include "common/sign_verifier.h"
#include "tests/support/fixture_signer.h"
#include "update_engine/download/package_context.h"

namespace engine_test {

class TestPackageContext : public UpdateUtil::IPackageContext {
public:
    TestPackageContext()
        : verifier(orvo_test::TestPublicKeyHex()), executor(std::make_unique<OrvoCommon::PostponedExec>()) {}
    ~TestPackageContext() { executor->Stop(); }

    const SignUtility::CSignVerifier& GetSignVerifier() override { return verifier; }
    UpdateUtil::IPackagesInfoStorage* GetPackagesInfoStorage() override { return catalog; }
    UpdateUtil::ServerConnection* GetServerConnection() override { return connection; }
    void PostToMainThread(const std::function<void()>& f) override { executor->Post(f); }

    SignUtility::CSignVerifier verifier;
    UpdateUtil::IPackagesInfoStorage* catalog = nullptr;
    UpdateUtil::ServerConnection* connection = nullptr;
    std::unique_ptr<OrvoCommon::PostponedExec> executor;
};

}  // namespace engine_test
