#pragma once
// The tray's side of the connection options: its postponed-call executor (made on the thread
// that builds the context, the main thread) and a request for proxy credentials, which the tray
// declines; and the client identity it hands in, which is always accepted.
#include <memory>

#include "update_engine/engine.h"

class ConnectionOptionsContext : public OrvoUtil::ConnectionOptions::IExtContext {
public:
    ConnectionOptionsContext();
    ~ConnectionOptionsContext() override;

    std::shared_ptr<OrvoCommon::PostponedExec> GetPostponedExec() override { return exec_; }
    bool RequestAuthData(const std::shared_ptr<OrvoUtil::ConnectionOptions::IClientIdentity>&,
                         const std::wstring&) override {
        return false;
    }

private:
    std::shared_ptr<OrvoCommon::PostponedExec> exec_;
};

class ConnectionOptionsIdentityWrapper : public OrvoUtil::ConnectionOptions::IClientIdentity {
public:
    bool CheckClient(bool) override { return true; }
};
