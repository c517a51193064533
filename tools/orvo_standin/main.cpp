// A stand-in for the main application, for the tests and the demo. Started (normally as
// "<OrvoRoot>orvo.exe") it
//   - appends its command line arguments as one line to the record file (platform setting
//     standin_record, else "orvo-calls.txt" beside the program as it was started); a start
//     without arguments records "(none)";
//   - holds "Local\Orvo" while it runs and sets "Local\OrvoInformNotifier" after taking it and
//     again after giving it up, as the main application does;
//   - with the setting standin_update_cycle=1, runs one update cycle of the updater: sets
//     "Global\OrvoUpdateStarted", then "Global\OrvoUpdateFinished";
//   - appends its process id to the record file's name + ".pids" (so that the demo can end it);
//   - runs for standin_run_ms milliseconds (1500 by default), then ends with exit code 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/registry_access.h"
#include "platform/base/scoped_handle.h"
#include "platform/win32.h"

namespace {

DWORD RunMs() {
    const std::string text = platform::PlatformSetting("standin_run_ms", "1500");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 1500;
    return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

std::string RecordPath(const char* argv0) {
    std::string path = platform::PlatformSetting("standin_record");
    if (!path.empty()) return path;
    std::string program = argv0;
    size_t slash = program.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/orvo-calls.txt";
}

void Record(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    const std::string path = RecordPath(argv[0]);
    std::ofstream(path, std::ios::app) << (line.empty() ? "(none)" : line) << '\n';
    std::ofstream(path + ".pids", std::ios::app) << GetCurrentProcessId() << '\n';
}

void Inform() {
    const platform::ScopedHandle inform(CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoInformNotifier"));
    if (inform) SetEvent(inform.Get());
}

void UpdateCycle() {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    if (!OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor)) return;
    const platform::ScopedHandle started(CreateEventW(&attributes, TRUE, FALSE, L"Global\\OrvoUpdateStarted"));
    const platform::ScopedHandle finished(CreateEventW(&attributes, TRUE, FALSE, L"Global\\OrvoUpdateFinished"));
    if (!started || !finished) return;
    ResetEvent(finished.Get());
    SetEvent(started.Get());
    Sleep(100);
    ResetEvent(started.Get());
    SetEvent(finished.Get());
}

}  // namespace

int main(int argc, char** argv) {
    Record(argc, argv);
    platform::ScopedHandle running(CreateMutexW(nullptr, FALSE, L"Local\\Orvo"));
    Inform();
    if (platform::PlatformSetting("standin_update_cycle") == "1") UpdateCycle();
    Sleep(RunMs());
    running.Reset();  // given up before the last inform, as the main application does
    Inform();
    return 0;
}
