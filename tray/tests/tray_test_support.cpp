/*
 * Runs the message loop for tests whose windows live on the test thread, and prepares the sandbox
 * those tests read. Posted messages and timers reach a window only while one of the two pump
 * functions runs, so a test triggers an event, pumps, and then looks at a snapshot of the headless
 * shell. Package descriptions are built as XML, signed with the test key and written below the
 * sandbox's common application data.
 */
#include "tray/tests/tray_test_support.h"

#include <unistd.h>

#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"
#include "update_engine/engine.h"

namespace tray_test {

// It does not wait for messages still to come. Messages behind a WM_QUIT stay in the queue for the
// next call.
bool Pump(const std::function<void(const MSG&)>& threadMessage) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return false;
        if (!msg.hwnd && threadMessage) {
            threadMessage(msg);
            continue;
        }
        DispatchMessageW(&msg);
    }
    return true;
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, const std::function<void(const MSG&)>& threadMessage,
               bool* sawQuit) {
    if (sawQuit) *sawQuit = false;
    const DWORD start = GetTickCount();
    // A timer wakes the wait now and then, so that the time limit is kept.
    UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
    bool result = false;
    // The condition is tested before the clock, so one that already holds gives true without
    // taking a message.
    while (!(result = done())) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (GetTickCount() - start > timeoutMs) break;
        MSG msg;
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
            if (sawQuit) *sawQuit = true;
            break;
        }
        // The timer above has no window either; its ticks are kept from the handler.
        if (!msg.hwnd && msg.message != WM_TIMER && threadMessage) {
            threadMessage(msg);
            continue;
        }
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, timer);
    return result;
}

platform::shell::HeadlessShell& Shell() { return *platform::shell::Headless(); }

std::optional<platform::shell::HeadlessShell::Icon> ShownIcon() {
    platform::shell::HeadlessShell::State state = Shell().Snapshot();
    if (state.icons.empty()) return std::nullopt;
    return state.icons.front();
}

// Polls by sleeping and dispatches nothing, so the event has to come from another thread. Only its
// existence counts, not whether it is signalled.
bool WaitForEventObject(const wchar_t* name, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
        if (event) {
            CloseHandle(event);
            return true;
        }
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(1);
    }
}

std::string PackageXml(const std::string& fullName, const std::string& titleUtf8) {
    // Both strings go in unescaped, so they must already be valid XML text.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_info>\n  <full_name>" + fullName +
           "</full_name>\n  <title>" + titleUtf8 +
           "</title>\n  <issue>1</issue>\n  <author>Quillbrae</author>\n  <data_size>1000</data_size>\n"
           "  <description>d</description>\n</package_info>\n";
}

namespace {

// Folder below the common application data of the sandbox, as the repository layout has it.
void Put(const std::string& folder, const std::string& fileName, const std::string& content) {
    orvo_test::UseTestKey();
    orvo_test::WriteFileBytes(
        platform::LocationPath(platform::Location::CommonAppData) + "/Nubo/NuboUpdate/" + folder + "/" + fileName,
        orvo_test::SignWithTestKey(content));
}

}  // namespace

void PutInstalled(const std::string& fullName, const std::string& titleUtf8) {
    Put("Installed", fullName + ".mark", PackageXml(fullName, titleUtf8));
}

void PutInfo(const std::string& fullName, const std::string& titleUtf8) {
    Put("Repository/Info", fullName + ".info", PackageXml(fullName, titleUtf8));
}

void SetSettings(bool autoCheck, bool autoInstall) {
    UpdateUtil::RegistryHelper::SetAutoCheck(autoCheck);
    UpdateUtil::RegistryHelper::SetAutoInstall(autoInstall);
}

std::string BuiltProgram(const std::string& relative) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, hence the explicit length.
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));  // <build>/tray
    const std::string path = dir + "/" + relative;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

}  // namespace tray_test
