#pragma once
// Host-side fakes of the connection options for server-access tests: a client identity that
// every check accepts, and a host context that grants or declines credential renewals (a
// granted renewal stores the new login and password first, as a host that asked the user does).
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_access/proxy/connection_options.h"
#include "server_access/proxy/proxy_settings.h"

namespace orvo_test {

class AcceptingClient : public OrvoUtil::ConnectionOptions::IClientIdentity {
public:
    bool CheckClient(bool) override { return true; }
};

class RenewalContext : public OrvoUtil::ConnectionOptions::IExtContext {
public:
    std::shared_ptr<OrvoCommon::PostponedExec> GetPostponedExec() override { return nullptr; }
    bool RequestAuthData(const std::shared_ptr<OrvoUtil::ConnectionOptions::IClientIdentity>&,
                         const std::wstring& prompt) override {
        std::lock_guard<std::mutex> hold(lock_);
        prompts_.push_back(prompt);
        if (fail_) throw std::runtime_error("no dialog");
        if (!grant_) return false;
        const auto stored = OrvoUtil::GetProxySettings();
        OrvoUtil::SetProxySettings(OrvoUtil::ConnectionOptions::ProxySettings(
            stored->mode, stored->host, stored->port, stored->auth_kind, login_, password_, stored->allow_any_client));
        return true;
    }

    // From now on renewals are granted with these credentials.
    void Grant(const std::wstring& login, const std::wstring& password) {
        std::lock_guard<std::mutex> hold(lock_);
        grant_ = true;
        login_ = login;
        password_ = password;
    }
    void Decline() {
        std::lock_guard<std::mutex> hold(lock_);
        grant_ = false;
    }
    // From now on the question fails with an exception.
    void Fail() {
        std::lock_guard<std::mutex> hold(lock_);
        fail_ = true;
    }
    std::vector<std::wstring> Prompts() {
        std::lock_guard<std::mutex> hold(lock_);
        return prompts_;
    }

private:
    std::mutex lock_;
    bool grant_ = false;
    bool fail_ = false;
    std::wstring login_;
    std::wstring password_;
    std::vector<std::wstring> prompts_;
};

// Proxy options as the connection options answer them.
inline OrvoUtil::ConnectionOptions::ProxyOptionsPtr MakeProxyOptions(
    bool useProxy, const std::wstring& host, uint32_t port, uint32_t authKind,
    const std::shared_ptr<RenewalContext>& context = std::make_shared<RenewalContext>()) {
    return std::make_shared<OrvoUtil::ConnectionOptions::ProxyOptions>(useProxy, host, port, authKind, context,
                                                                       std::make_shared<AcceptingClient>(), nullptr);
}

// Stores proxy settings as the user's own.
inline void StoreProxySettings(uint32_t mode, const std::wstring& host, uint32_t port, uint32_t authKind,
                               const std::wstring& login = std::wstring(),
                               const std::wstring& password = std::wstring()) {
    OrvoUtil::SetProxySettings(
        OrvoUtil::ConnectionOptions::ProxySettings(mode, host, port, authKind, login, password, false));
}

}  // namespace orvo_test
