/*
 * Holds catalog work at chosen points and answers its server requests from test scripts. A worker
 * that enters a Gate announces itself, which releases WaitUntilWaiting, then stays until Open or
 * its stop event. The scripted server can run such a gate before giving its list, and turns a
 * missing script into the exception of a failed request. The context delivers posts through an
 * executor that is stopped before its members go.
 */
#include "update_engine/tests/engine_test_support.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "platform/kernel/sync.h"
#include "server_access/protocol/package_name.h"

namespace engine_test {

bool ThreadIsAsleep(DWORD threadId) {
    std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::stringstream text;
    text << stat.rdbuf();
    // "tid (name) S ...": the state follows the last parenthesis.
    const std::string line = text.str();
    // The name may itself contain parentheses, hence the search from the end. In "7 (w) S 1" the
    // last one is at 4 and the state at 6. An unreadable file gives an empty line and false.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

void Gate::Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
}

bool Gate::Pass(HANDLE stopEvent) {
    std::unique_lock<std::mutex> guard(mutex);
    // Never counted down: it is the number of arrivals so far, including callers that have already
    // left.
    ++waiting;
    changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!open) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the gate was not opened within a minute";
            return false;
        }
        // The lock is released during the wait so that Open can take it. If the gate opens and the
        // stop event is set in the same interval, the stop wins.
        guard.unlock();
        const bool stopped = stopEvent && WaitForSingleObject(stopEvent, 5) == WAIT_OBJECT_0;
        guard.lock();
        if (stopped) return false;
    }
    return true;
}

void Gate::WaitUntilWaiting(int count) {
    std::unique_lock<std::mutex> guard(mutex);
    if (!changed.wait_for(guard, std::chrono::minutes(1), [&] { return waiting >= count; })) {
        ADD_FAILURE() << waiting << " of " << count << " waiting after a minute";
    }
}

std::vector<std::string> ScriptedSyncServer::GetInfoList(HANDLE stopEvent) {
    // Runs before the lock is taken, so a test can still change the list while this step is held.
    if (beforeList) beforeList(stopEvent);
    std::lock_guard<std::mutex> guard(mutex);
    return list;
}

void ScriptedSyncServer::GetFilteredInfoList(const std::vector<std::string>& packageNames, const std::wstring& folder,
                                             HANDLE stopEvent) {
    if (!filtered) throw unicore::exception("no version-2 script");
    filtered(packageNames, folder, stopEvent);
}

void ScriptedSyncServer::Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                                  HANDLE, AtlHttpClient::IDataRecvListener*) {
    std::string bytes;
    // A refusal throws before anything is written, so no target file is created here.
    if (!serve || !serve(info.parsedName.GetFullName(), bytes)) throw unicore::exception("404");
    orvo_test::WriteFileBytes(platform::OsPath(targetPath), bytes);
}

TestCatalogContext::TestCatalogContext()
    : verifier(orvo_test::TestPublicKeyHex()), executor(new OrvoCommon::PostponedExec()) {}

TestCatalogContext::~TestCatalogContext() { executor->Stop(); }

boost::signals2::connection TestCatalogContext::ConnectStopped(const std::function<void()>& slot) {
    return stopped.connect(slot);
}

}  // namespace engine_test
