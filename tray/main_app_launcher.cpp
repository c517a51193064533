/*
 * Starts a program from the product's folder and reports whether the process was created. RunOrvo
 * passes a fixed file name to RunFromOrvoDir, which reads the folder from the registry, lets
 * MakeOrvoCommandLine build the command and hands it to CreateProcessW. An empty command is the
 * sign that the folder was refused, so it has to be tested before anything is started.
 */
#include "tray/main_app_launcher.h"

#include <stdexcept>
#include <vector>

#include "common/log.h"
#include "common/registry_access.h"
#include "platform/base/scoped_handle.h"
#include "platform/win32.h"

namespace {

const wchar_t kCategory[] = L"RunFromOrvoDir";
const wchar_t kProductKey[] = L"Software\\Quillbrae\\Orvo\\";

bool IsAbsoluteFolder(const std::wstring& folder) {
    return !folder.empty() && (folder[0] == L'\\' || folder[0] == L'/');
}

}  // namespace

std::wstring MakeOrvoCommandLine(const std::wstring& folder, const std::wstring& file_name,
                                 const std::wstring& arguments) {
    if (!IsAbsoluteFolder(folder)) return std::wstring();
    // With folder "/opt/orvo/", file "orvo.exe" and arguments "-show_updates" this gives
    // "/opt/orvo/orvo.exe" -show_updates. No separator is added between folder and file, and the
    // quotation marks keep a path with blanks in one piece.
    std::wstring command = L"\"" + folder + file_name + L"\"";
    if (!arguments.empty()) command += L" " + arguments;
    return command;
}

bool RunFromOrvoDir(const std::wstring& file_name, const std::wstring& arguments) {
    std::wstring folder;
    try {
        folder = OrvoCommon::RegistryRead(HKEY_LOCAL_MACHINE, kProductKey).QueryString(L"OrvoRoot", L"");
    } catch (const std::runtime_error& e) {
        // The product key missing or the machine settings unreadable (the registry's own record
        // of an unreadable hive says why).
        OrvoLog::Log<2>(kCategory) << L"Unexpected exception: " << e.what() << L" (OrvoRoot of HKEY_LOCAL_MACHINE\\"
                                   << kProductKey << L")";
        return false;
    }
    std::wstring command = MakeOrvoCommandLine(folder, file_name, arguments);
    if (command.empty()) {
        OrvoLog::Log<2>(kCategory) << L"No absolute OrvoRoot \"" << folder << L"\": " << file_name
                                   << L" is not started";
        return false;
    }
    // CreateProcessW may write into its command line, so it gets a modifiable, terminated copy and
    // not the string's own buffer.
    std::vector<wchar_t> writable(command.begin(), command.end());
    writable.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        OrvoLog::Log<2>(kCategory) << L"CreateProcess() error";
        return false;
    }
    // Not waited for: the handles only go.
    const platform::ScopedHandle started_process(process.hProcess);
    const platform::ScopedHandle started_thread(process.hThread);
    return true;
}

bool RunOrvo(const std::wstring& arguments) { return RunFromOrvoDir(L"orvo.exe", arguments); }
