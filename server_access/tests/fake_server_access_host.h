#pragma once
// A fake engine root for server-access tests: configured servers, the previous client's proxy
// and the prompt as plain fields, the failure reports recorded, and a main-thread queue that
// the test's own thread runs (Pump...), as the engine's executor would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server_access/proxy/server_access_host.h"
#include "tests/support/bounded_wait.h"

namespace orvo_test {

class FakeServerAccessHost : public UpdateUtil::IServerAccessHost {
public:
    struct Report {
        bool auth;  // ReportAuthError, else ReportConnectError
        std::wstring url;
        std::wstring text;
    };

    std::vector<std::wstring> GetConfiguredServers() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++server_reads_;
        return servers_;
    }
    bool ReadOldClientProxy(UpdateUtil::OldClientProxyOptions& options) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (!old_proxy_readable_) return false;
        options = old_proxy_;
        return true;
    }
    std::wstring GetNeedAuthText() override { return L"need auth"; }
    void ReportConnectError(const AtlHttpClient::up_server_descr& server, const std::wstring& text) override {
        Record(false, server, text);
    }
    void ReportAuthError(const AtlHttpClient::up_server_descr& server, const std::wstring& text) override {
        Record(true, server, text);
    }
    void PostToMainThread(const std::function<void()>& fn) override {
        std::lock_guard<std::mutex> hold(lock_);
        ++posted_;
        queue_.push_back(fn);
        queued_.notify_all();
    }

    UpdateUtil::ProxyRequestFunction GetProxyRequestFunction() override {
        std::lock_guard<std::mutex> hold(lock_);
        return proxy_request_;
    }

    // The proxy lookup as the host's own: every question is recorded and answered with the
    // options given, later, on the pumping thread.
    void AnswerProxyRequests(const OrvoUtil::ConnectionOptions::ProxyOptionsPtr& answer) {
        SetProxyRequestFunction([this, answer](const std::wstring& host, const std::wstring& scheme,
                                               const OrvoUtil::ConnectionOptions::Callback& callback) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                proxy_questions_.push_back(host + L" " + scheme);
            }
            PostToMainThread([callback, answer] { callback(answer); });
        });
    }
    void SetProxyRequestFunction(const UpdateUtil::ProxyRequestFunction& fn) {
        std::lock_guard<std::mutex> hold(lock_);
        proxy_request_ = fn;
    }
    // "<host text> <scheme>" of every question.
    std::vector<std::wstring> ProxyQuestions() {
        std::lock_guard<std::mutex> hold(lock_);
        return proxy_questions_;
    }

    void SetServers(const std::vector<std::wstring>& servers) {
        std::lock_guard<std::mutex> hold(lock_);
        servers_ = servers;
    }
    void SetOldClientProxy(const UpdateUtil::OldClientProxyOptions& options) {
        std::lock_guard<std::mutex> hold(lock_);
        old_proxy_ = options;
        old_proxy_readable_ = true;
    }
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    int ServerReads() {
        std::lock_guard<std::mutex> hold(lock_);
        return server_reads_;
    }
    int Posted() {
        std::lock_guard<std::mutex> hold(lock_);
        return posted_;
    }

    // Runs what is queued now on the calling thread; the number run.
    size_t PumpOnce() {
        std::deque<std::function<void()>> run;
        {
            std::lock_guard<std::mutex> hold(lock_);
            run.swap(queue_);
        }
        for (auto& fn : run) {
            try {
                fn();
            } catch (...) {
                // the engine's executor swallows what a posted call throws
            }
        }
        return run.size();
    }
    // Runs posted calls on the calling thread until done() holds (tested between calls); the test
    // fails and its process ends when it does not within a minute (the work is on another thread).
    void PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + orvo_test::kHangBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                orvo_test::FailAndEndTheTestProcess("the work pumped for did not end within a minute");
            }
            {
                std::unique_lock<std::mutex> hold(lock_);
                queued_.wait_for(hold, std::chrono::milliseconds(5), [this] { return !queue_.empty(); });
            }
            PumpOnce();
        }
        PumpOnce();
    }

private:
    void Record(bool auth, const AtlHttpClient::up_server_descr& server, const std::wstring& text) {
        std::lock_guard<std::mutex> hold(lock_);
        reports_.push_back(Report{auth, server.server_url, text});
    }

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::wstring> servers_;
    UpdateUtil::OldClientProxyOptions old_proxy_;
    bool old_proxy_readable_ = false;
    std::vector<Report> reports_;
    UpdateUtil::ProxyRequestFunction proxy_request_;
    std::vector<std::wstring> proxy_questions_;
    int server_reads_ = 0;
    int posted_ = 0;
};

}  // namespace orvo_test
