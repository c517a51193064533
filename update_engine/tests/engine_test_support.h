#pragma once
// Shared pieces of the catalog and engine tests: signed descriptions, the repository folders of
// the sandbox, a message pump for the test's own thread, and a catalog context whose executor
// delivers on the test's thread and whose server steps a test scripts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "common/postponed_exec.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "platform/base/utf.h"
#include "platform/messages/messages.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"
#include "update_engine/catalog_context.h"
#include "update_engine/repository_layout.h"
#include "update_engine/update_global_locker.h"

namespace engine_test {

struct Description {
    std::string fullName;  // UTF-8, as the XML holds it
    int format = 2;        // 1: a version-2 description, 2: version 3
    bool hidden = false;
    std::string title = "T";
};

// The package_info XML of a description.
inline std::string DescriptionXml(const Description& d) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info";
    if (d.format == 2) xml += " version=\"3\"";
    xml += "><full_name>" + d.fullName + "</full_name>";
    if (d.format == 2) xml += "<file_name>" + d.fullName + ".msiz</file_name>";
    xml += "<title>" + d.title + "</title><issue>1</issue><author>A</author><data_size>10</data_size>"
           "<description>D</description>";
    if (d.hidden) {
        xml += d.format == 2 ? "<categories><category id=\"Hidden\" description=\"h\"/></categories>"
                             : "<categories><category catid=\"000000Hidden\">h</category></categories>";
    }
    return xml + "</package_info>\n";
}

inline std::string SignedDescription(const Description& d) { return orvo_test::SignWithTestKey(DescriptionXml(d)); }

inline std::string OsPathOf(const std::wstring& path) { return platform::OsPath(path); }

// Writes a file into a repository folder (a wide folder ending in a backslash).
inline void PutFile(const std::wstring& folder, const std::string& utf8Name, const std::string& bytes) {
    orvo_test::WriteFileBytes(OsPathOf(folder) + utf8Name, bytes);
}

inline void PutInfo(const std::string& fullName, int format = 2) {
    Description d;
    d.fullName = fullName;
    d.format = format;
    PutFile(UpdateUtil::GetInfoDir(), fullName + ".info", SignedDescription(d));
}

// An installed package: a signed .mark description in the installed folder.
inline void PutMark(const std::string& fullName, const std::string& file = std::string()) {
    Description d;
    d.fullName = fullName;
    PutFile(UpdateUtil::GetInstalledDir(), (file.empty() ? fullName : file) + ".mark", SignedDescription(d));
}

// The names of the files in a folder, sorted.
std::vector<std::string> FilesIn(const std::wstring& folder);

// Dispatches this thread's messages until done() holds or the limit passes (a guard against a
// hang, not a timing assertion); the result of done().
bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000);
// Dispatches what is queued now.
void PumpPending();

// A step that blocks until released, to hold a synchronisation in flight.
class Gate {
public:
    void Open();
    // Waits until opened or the stop event is set; true when opened.
    bool Pass(HANDLE stopEvent);
    void WaitUntilWaiting(int count = 1);

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
};

// Server steps that a test scripts: the list of a protocol, and descriptions served by name.
class ScriptedSyncServer : public UpdateUtil::ISyncServer {
public:
    int kind = UpdateUtil::ProtocolV3;
    std::vector<std::string> list;
    std::function<void(HANDLE)> beforeList;  // runs first in GetInfoList (a gate, a throw)
    // What the version-3 download of a full name writes (missing: a failure).
    std::function<bool(const std::string& fullName, std::string& bytes)> serve;
    int clearExcludedCalls = 0;

    int SelectProtocol(HANDLE) override { return kind; }
    std::vector<std::string> GetInfoList(HANDLE stopEvent) override;
    void GetFilteredInfoList(const std::vector<std::string>&, const std::wstring&, HANDLE) override;
    void Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                  HANDLE stopEvent) override;
    void ClearExcludedServers() override { ++clearExcludedCalls; }

    std::mutex mutex;
};

// The machine's update lock, counting the attempts to take it.
class CountingLocker : public UpdateUtil::IUpdateGlobalLocker {
public:
    bool Lock(DWORD timeout) override {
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

    void EmitStopped() { stopped(); }
    void StopExecutor() { executor->Stop(); }

    SignUtility::CSignVerifier verifier;
    CountingLocker locker;
    std::unique_ptr<OrvoCommon::PostponedExec> executor;
    ScriptedSyncServer server;
    boost::signals2::signal<void()> stopped;
};

}  // namespace engine_test
