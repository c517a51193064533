// The notifier as a process: its start-up time to the first icon beside a process that only
// starts and exits, and its idle cost while nothing happens (wake-ups per minute over all its
// threads and resident memory, measured over ORVO_BENCH_IDLE_SECONDS, 60 by default) on the
// headless shell and on the desktop shell with its icon in a panel, beside an idle sleep(1). Each run has a sandbox of its own; the engine's reminder is held off, and the
// only server is 127.0.0.1:9, so nothing is contacted.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "common/registry_access.h"
#include "platform/base/sandbox.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace {

std::string BuiltNotifier() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string dir(self, static_cast<size_t>(n));
    return dir.substr(0, dir.find_last_of('/')) + "/../tray/orvo-tray-notify";
}

std::string Description(const std::string& fullName) {
    return orvo_test::SignWithTestKey("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_info><full_name>" +
                                      fullName +
                                      "</full_name><title>t</title><issue>1</issue><author>a</author>"
                                      "<data_size>1</data_size><description>d</description></package_info>\n");
}

// A sandbox for one notifier: checking on, one server on the discard port, the reminder held
// off; with an update, the catalog's first reload shows the icon at once.
class NotifierSandbox {
public:
    explicit NotifierSandbox(bool withUpdate) {
        setenv("ORVO_PLATFORM_ROOT", dir.path().c_str(), 1);
        setenv("ORVO_REMINDER_FIRST_WAIT_MS", "999999999", 1);
        orvo_test::UseTestKey();
        const std::wstring settings = L"Software\\Quillbrae\\OrvoUpdate\\Settings";
        OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, settings);
        key.SetString(L"auto_check", L"true");
        key.SetString(L"auto_install", L"false");
        key.SetString(L"default_servers", L"false");
        OrvoCommon::RegistryWrite(HKEY_CURRENT_USER, settings + L"\\Servers").SetString(L"http://127.0.0.1:9", L"");
        if (withUpdate) {
            const std::string base = platform::LocationPath(platform::Location::CommonAppData) + "/Nubo/NuboUpdate/";
            orvo_test::WriteFileBytes(base + "Installed/maps-1.mark", Description("maps-1"));
            orvo_test::WriteFileBytes(base + "Repository/Info/maps-2.info", Description("maps-2"));
        }
    }
    std::string ShellLog() const {
        return orvo_test::ReadFileBytes(platform::LocationPath(platform::Location::Shell) + "/shell.log");
    }
    std::string path() const { return dir.path(); }

private:
    orvo_test::TempDir dir{"orvo-bench-notifier"};
};

void StartToFirstIcon(benchmark::State& state) {
    const std::string notifier = BuiltNotifier();
    if (access(notifier.c_str(), X_OK) != 0) {
        state.SkipWithError("orvo-tray-notify is not built");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        NotifierSandbox sandbox(true);
        state.ResumeTiming();
        pid_t pid = orvo_test::peer::Spawn({notifier}, sandbox.path() + "/notifier.out");
        while (sandbox.ShellLog().find(" icon add ") == std::string::npos) usleep(200);
        state.PauseTiming();
        orvo_test::peer::Stop(pid);
        state.ResumeTiming();
    }
}

void StartAndExit(benchmark::State& state) {
    for (auto _ : state) orvo_test::peer::RunProgram({"/bin/true"});
}

struct ProcessFigures {
    long long switches = 0;  // voluntary and involuntary, over every thread
    long long rssKb = 0;
};

long long StatusValue(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) == 0) return std::atoll(line.c_str() + name.size());
    }
    return 0;
}

ProcessFigures Figures(pid_t pid) {
    ProcessFigures figures;
    const std::string proc = "/proc/" + std::to_string(pid);
    figures.rssKb = StatusValue(proc + "/status", "VmRSS:");
    // Every thread's counters (the notifier's watchers, the engine's threads).
    if (DIR* tasks = opendir((proc + "/task").c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string status = proc + "/task/" + entry->d_name + "/status";
            figures.switches +=
                StatusValue(status, "voluntary_ctxt_switches:") + StatusValue(status, "nonvoluntary_ctxt_switches:");
        }
        closedir(tasks);
    }
    return figures;
}

int IdleSeconds() {
    const char* text = std::getenv("ORVO_BENCH_IDLE_SECONDS");
    int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

// withIcon: the notifier shows its icon (an update is available) before the measurement.
void MeasureIdle(benchmark::State& state, const std::vector<std::string>& argv, bool sandboxed, bool withIcon = false) {
    for (auto _ : state) {
        std::unique_ptr<NotifierSandbox> sandbox;
        if (sandboxed) sandbox.reset(new NotifierSandbox(withIcon));
        pid_t pid = orvo_test::peer::Spawn(argv, "/dev/null");
        if (withIcon) {
            for (int i = 0; i < 300 && sandbox->ShellLog().find(" icon add ") == std::string::npos; ++i) usleep(100000);
        }
        // Settled: the notifier has built its objects and waits (on a desktop, also the panel has
        // taken the icon and the toolkit's start-up is over).
        std::this_thread::sleep_for(std::chrono::seconds(withIcon ? 10 : 2));
        ProcessFigures before = Figures(pid);
        std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
        ProcessFigures after = Figures(pid);
        orvo_test::peer::Stop(pid);
        state.counters["wakeups_per_min"] = (after.switches - before.switches) * 60.0 / IdleSeconds();
        state.counters["rss_kb"] = static_cast<double>(after.rssKb);
    }
}

void NotifierIdle(benchmark::State& state) {
    const std::string notifier = BuiltNotifier();
    if (access(notifier.c_str(), X_OK) != 0) {
        state.SkipWithError("orvo-tray-notify is not built");
        return;
    }
    setenv("ORVO_SHELL", "headless", 1);
    MeasureIdle(state, {notifier}, true);
}

// On the desktop shell, with its icon in the panel: scripts/bench runs this program inside a
// private desktop session (tests/desktop/run_in_session).
void NotifierIdleDesktop(benchmark::State& state) {
    const std::string notifier = BuiltNotifier();
    if (access(notifier.c_str(), X_OK) != 0) {
        state.SkipWithError("orvo-tray-notify is not built");
        return;
    }
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("no desktop session (scripts/bench starts one)");
        return;
    }
    setenv("ORVO_SHELL", "desktop", 1);
    MeasureIdle(state, {notifier}, true, true);
}

void SleepIdle(benchmark::State& state) { MeasureIdle(state, {"/bin/sleep", "1000"}, false); }

BENCHMARK(StartToFirstIcon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(StartAndExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(NotifierIdle)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(NotifierIdleDesktop)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(SleepIdle)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(argc, argv,
                                {{"StartToFirstIcon", "StartAndExit",
                                  "the reference does less: a process that only starts and exits; the notifier "
                                  "also makes its start-up checks, builds its engine and shows its icon"}});
}
