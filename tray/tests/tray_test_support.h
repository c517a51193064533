#pragma once
// Helpers of the tray tests: pumping the test thread's messages, the headless shell's state,
// signed descriptions in the sandbox's repository and the update settings.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/headless_shell.h"
#include "platform/win32.h"

namespace tray_test {

// Dispatches the calling thread's messages until none is waiting (thread messages go to the
// handler when given). Returns false when WM_QUIT came (it is taken).
bool Pump(const std::function<void(const MSG&)>& threadMessage = nullptr);
// Waits for messages and dispatches them until the predicate holds (true), WM_QUIT comes or
// timeoutMs pass (false); sawQuit, when given, tells whether WM_QUIT came.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000,
               const std::function<void(const MSG&)>& threadMessage = nullptr, bool* sawQuit = nullptr);

platform::shell::HeadlessShell& Shell();
// The icon the headless shell shows now (the first), or none.
std::optional<platform::shell::HeadlessShell::Icon> ShownIcon();
// Waits (pumping) until an event end of the named object exists, i.e. another thread made it.
bool WaitForEventObject(const wchar_t* name, DWORD timeoutMs = 20000);

// Signed descriptions in the repository of the sandbox, trusted through the test key.
void PutInstalled(const std::string& fullName, const std::string& titleUtf8);
void PutInfo(const std::string& fullName, const std::string& titleUtf8);
// The description's XML (UTF-8).
std::string PackageXml(const std::string& fullName, const std::string& titleUtf8);

// The update settings as the user set them.
void SetSettings(bool autoCheck, bool autoInstall);

// A program of this build, relative to the tray tests' folder ("" when it is not built).
std::string BuiltProgram(const std::string& relative);

}  // namespace tray_test
