#include "update_engine/tests/engine_test_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "platform/kernel/sync.h"
#include "server_access/package_name.h"

namespace engine_test {

std::vector<std::string> FilesIn(const std::wstring& folder) {
    std::vector<std::string> names;
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::FilesOnly)) {
        names.push_back(platform::Utf16ToUtf8(std::wstring(entry.name)));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void PumpPending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

bool PumpUntil(const std::function<bool()>& done, int limitMs) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        PumpPending();
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Gate::Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
}

bool Gate::Pass(HANDLE stopEvent) {
    std::unique_lock<std::mutex> guard(mutex);
    ++waiting;
    changed.notify_all();
    while (!open) {
        guard.unlock();
        const bool stopped = stopEvent && WaitForSingleObject(stopEvent, 5) == WAIT_OBJECT_0;
        guard.lock();
        if (stopped) return false;
    }
    return true;
}

void Gate::WaitUntilWaiting(int count) {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [&] { return waiting >= count; });
}

std::vector<std::string> ScriptedSyncServer::GetInfoList(HANDLE stopEvent) {
    if (beforeList) beforeList(stopEvent);
    std::lock_guard<std::mutex> guard(mutex);
    return list;
}

void ScriptedSyncServer::GetFilteredInfoList(const std::vector<std::string>&, const std::wstring&, HANDLE) {
    throw unicore::exception("no version-2 script");
}

void ScriptedSyncServer::Download(const UpdateServerLib::V3::PackageDownloadInfo& info,
                                  const std::wstring& targetPath, HANDLE) {
    std::string bytes;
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
