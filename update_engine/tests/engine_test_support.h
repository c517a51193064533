#pragma once
// A catalog context for the catalog tests: its executor delivers on the test's thread and its
// server steps are scripted by the test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "common/exceptions.h"
#include "common/postponed_exec.h"
#include "update_engine/catalog/info_files.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "platform/base/utf.h"
#include "platform/messages/messages.h"
#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/catalog/catalog_context.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/base/update_global_locker.h"

namespace engine_test {

// A step that blocks until released, to hold a synchronisation in flight.
class Gate {
public:
    void Open();
    // Waits until opened or the stop event is set; true when opened (false, and the test fails,
    // when neither came within a minute).
    bool Pass(HANDLE stopEvent);
    void WaitUntilWaiting(int count = 1);

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
};

// Whether a thread of this process sleeps (blocked in a wait), as the kernel reports it.
bool ThreadIsAsleep(DWORD threadId);

// Server steps that a test scripts: the list of a protocol, and descriptions served by name.
class ScriptedSyncServer : public UpdateUtil::ISyncServer {
public:
    int kind = UpdateUtil::ProtocolV3;
    std::vector<std::string> list;
    std::function<void(HANDLE)> beforeList;  // runs first in GetInfoList (a gate, a throw)
    // What the version-3 download of a full name writes (missing: a failure).
    std::function<bool(const std::string& fullName, std::string& bytes)> serve;
    // What the version-2 filtered list of package names does with the folder (missing: a failure).
    std::function<void(const std::vector<std::string>& packageNames, const std::wstring& folder, HANDLE stopEvent)>
        filtered;
    int clearExcludedCalls = 0;

    int SelectProtocol(HANDLE) override { return kind; }
    std::vector<std::string> GetInfoList(HANDLE stopEvent) override;
    void GetFilteredInfoList(const std::vector<std::string>& packageNames, const std::wstring& folder,
                             HANDLE stopEvent) override;
    void Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                  HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener) override;
    void ClearExcludedServers() override { ++clearExcludedCalls; }

    std::mutex mutex;
};

// The machine's update lock, counting the attempts to take it.
class CountingLocker : public UpdateUtil::IUpdateGlobalLocker {
public:
    bool Lock(DWORD timeout) override {
        if (failWait) throw unicore::exception("the wait failed");
        const bool locked = real.Lock(timeout);
        ++(locked ? taken : refused);
        return locked;
    }
    void Unlock() override { real.Unlock(); }
    bool IsStarted() override { return real.IsStarted(); }
    void SetStarted(bool started) override { real.SetStarted(started); }
    void SetFinished(bool finished) override { real.SetFinished(finished); }
    bool WaitFinished(DWORD timeout) override { return real.WaitFinished(timeout); }

    UpdateUtil::UpdateGlobalLocker real;
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    std::atomic<bool> failWait{false};  // Lock throws, as a wait that fails does
};

// The catalog's context: the test key, the machine's update lock, an executor on the test's
// thread (Stop it before the catalog goes) and the scripted server.
class TestCatalogContext : public UpdateUtil::ICatalogContext {
public:
    TestCatalogContext();
    ~TestCatalogContext();

    const SignUtility::CSignVerifier& GetSignVerifier() override { return verifier; }
    UpdateUtil::IUpdateGlobalLocker& GetUpdateGlobalLocker() override { return locker; }
    UpdateUtil::ISyncServer& GetSyncServer() override { return server; }
    void PostToMainThread(const std::function<void()>& f) override { executor->Post(f); }
    boost::signals2::connection ConnectStopped(const std::function<void()>& slot) override;
    UpdateUtil::InfoFilesCache* GetInfoFilesCache() override { return &cache; }

    void EmitStopped() { stopped(); }
    void StopExecutor() { executor->Stop(); }

    SignUtility::CSignVerifier verifier;
    UpdateUtil::InfoFilesCache cache;
    CountingLocker locker;
    std::unique_ptr<OrvoCommon::PostponedExec> executor;
    ScriptedSyncServer server;
    boost::signals2::signal<void()> stopped;
};

}  // namespace engine_test
