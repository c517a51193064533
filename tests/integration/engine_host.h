#pragma once
// The engine root as server access sees it, for the integration suites: the engine's settings
// side (update settings, previous client's options, texts), the reports through the engine's
// report texts, a postponed-call executor on the test's thread, and the tray's proxy lookup (a
// connection options service whose host declines every credential question and accepts every
// client). Pump runs the test thread's messages while the engine works on another thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/postponed_exec.h"
#include "tests/support/bounded_wait.h"
#include "platform/messages/messages.h"
#include "server_access/proxy/connection_options.h"
#include "update_engine/engine_server_access_host.h"
#include "update_engine/settings/update_util_strings.h"

namespace orvo_test {

class TrayLikeContext : public OrvoUtil::ConnectionOptions::IExtContext {
public:
    explicit TrayLikeContext(std::shared_ptr<OrvoCommon::PostponedExec> exec) : exec_(std::move(exec)) {}
    std::shared_ptr<OrvoCommon::PostponedExec> GetPostponedExec() override { return exec_; }
    bool RequestAuthData(const std::shared_ptr<OrvoUtil::ConnectionOptions::IClientIdentity>&,
                         const std::wstring&) override {
        return false;
    }

private:
    std::shared_ptr<OrvoCommon::PostponedExec> exec_;
};

class TrayLikeClient : public OrvoUtil::ConnectionOptions::IClientIdentity {
public:
    bool CheckClient(bool) override { return true; }
};

class TestEngineHost : public UpdateUtil::EngineServerAccessHost {
public:
    TestEngineHost()
        : exec_(std::make_shared<OrvoCommon::PostponedExec>()),
          options_(std::make_shared<TrayLikeContext>(exec_)),
          client_(std::make_shared<TrayLikeClient>()) {}
    ~TestEngineHost() override {
        options_.Stop();
        exec_->Stop();
    }

    struct Callbacks {
        TestEngineHost* host;
        void OnConnectFailed(const AtlHttpClient::up_server_descr& server, const std::wstring& text) {
            host->Record(L"connect " + server.server_url + L" " + text);
        }
        void OnAuthFailed(const AtlHttpClient::up_server_descr& server, const std::wstring& text) {
            host->Record(L"auth " + server.server_url + L" " + text);
        }
    };
    Callbacks GetCallbacks() { return Callbacks{this}; }

    void ReportConnectError(const AtlHttpClient::up_server_descr& server, const std::wstring& text) override {
        UpdateUtil::ReportConnectError(*this, server, text);
    }
    void ReportAuthError(const AtlHttpClient::up_server_descr& server, const std::wstring& text) override {
        UpdateUtil::ReportAuthError(*this, server, text);
    }
    void PostToMainThread(const std::function<void()>& fn) override { exec_->Post(fn); }
    UpdateUtil::ProxyRequestFunction GetProxyRequestFunction() override {
        const OrvoUtil::ConnectionOptions options = options_;
        const auto client = client_;
        return [options, client](const std::wstring& host, const std::wstring& scheme,
                                 const OrvoUtil::ConnectionOptions::Callback& callback) {
            options.RequestProxyOptions(client, host, scheme, callback);
        };
    }

    // Runs work on a thread of its own while this thread delivers the posted calls.
    void RunPumping(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        MSG msg;
        // The work's own waits are bounded; this one guards against a hang all the same.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!done) {
            if (std::chrono::steady_clock::now() >= deadline) {
                orvo_test::FailAndEndTheTestProcess("the engine's work did not end within 5 minutes");
            }
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        worker.join();
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (failure) std::rethrow_exception(failure);
    }

    std::vector<std::wstring> Reports() {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }

private:
    void Record(const std::wstring& line) {
        std::lock_guard<std::mutex> hold(lock_);
        reports_.push_back(line);
    }

    std::shared_ptr<OrvoCommon::PostponedExec> exec_;
    OrvoUtil::ConnectionOptions options_;
    std::shared_ptr<TrayLikeClient> client_;
    std::mutex lock_;
    std::vector<std::wstring> reports_;
};

}  // namespace orvo_test
