#pragma once
// What the benchmarks share: the bare futex wake-up they compare the layer's waits with, a
// reporter that prints one benchmark's real time as a ratio of another's, ratios that a
// benchmark measures itself (medians of interleaved pairs), and the run of a reference tool.
//
// Every ratio is our time over the reference's, so lower is better; a program prints its
// headline ratio as its last line.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace bench {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

// Resets the peak of the resident set (VmHWM) to the current size.
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Seconds of wall time since the moment.
inline double Seconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The console report, keeping the real time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours on a terminal only: piped output stays plain, so each line starts with its text.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // By function name, and by the full name with the arguments ("BM_Decode/3").
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
                times_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
                    run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "<label> <a> / <b>: <ratio>" when both ran, and the shortfall's line beside it.
    void PrintRatio(const std::string& a, const std::string& b, const char* label = "",
                    const char* shortfall = "") const {
        auto x = times_.find(a);
        auto y = times_.find(b);
        if (x != times_.end() && y != times_.end() && y->second > 0) {
            std::printf("%s%s / %s: %.3f (lower is better)\n", label, a.c_str(), b.c_str(), x->second / y->second);
            if (*shortfall) std::printf("  (%s)\n", shortfall);
        }
    }

private:
    std::map<std::string, double> times_;
};

struct Ratio {
    const char* numerator;
    const char* denominator;
    const char* shortfall = "";  // as MeasuredRatio's
};

// A ratio a benchmark measured itself, printed after all benchmarks in the order reported.
struct MeasuredRatio {
    std::string label;  // what over what, e.g. "download 500 MB wall, client / curl"
    double value;
    // Printed on the line after the ratio: what the reference leaves out of our work, where it
    // does less ("the reference does less: ..."); empty where both do the same.
    std::string shortfall;
};

inline std::vector<MeasuredRatio>& MeasuredRatios() {
    static std::vector<MeasuredRatio> ratios;
    return ratios;
}

// Records (or, for the same label, replaces) a measured ratio.
inline void ReportRatio(const std::string& label, double value, const std::string& shortfall = std::string()) {
    for (MeasuredRatio& r : MeasuredRatios()) {
        if (r.label == label) {
            r.value = value;
            r.shortfall = shortfall;
            return;
        }
    }
    MeasuredRatios().push_back(MeasuredRatio{label, value, shortfall});
}

// One ratio line, and the shortfall's line beside it when there is one.
inline void PrintRatioLine(const std::string& label, double value, const std::string& shortfall = std::string()) {
    std::printf("ratio %s: %.3f (lower is better)\n", label.c_str(), value);
    if (!shortfall.empty()) std::printf("  (%s)\n", shortfall.c_str());
}

inline void PrintMeasuredRatios() {
    for (const MeasuredRatio& r : MeasuredRatios()) PrintRatioLine(r.label, r.value, r.shortfall);
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The body of a benchmark program's main: runs the benchmarks named on the command line (all by
// default), then prints each ratio of real times and each measured ratio. Returns the exit code.
inline int RunWithRatios(int argc, char** argv, std::initializer_list<Ratio> ratios, const char* label = "") {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Ratio& r : ratios) reporter.PrintRatio(r.numerator, r.denominator, label, r.shortfall);
    PrintMeasuredRatios();
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

// Wall and CPU (user + system) seconds of a piece of work.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

inline double CpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec) +
           (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e6;
}

// The cost of fn run in this process (CPU time of all its threads).
template <class Fn>
Cost CostInProcess(Fn fn) {
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    fn();
    Cost cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    cost.cpu = CpuSeconds(after) - CpuSeconds(before);
    return cost;
}

// The costs of our side and a reference side measured in pairs, the two run in turn.
class PairedCosts {
public:
    // Runs both, the order alternating from one call to the next, so that drifts of the
    // machine's speed fall on both sides alike.
    template <class Ours, class Reference>
    void InTurn(Ours ours, Reference reference) {
        if (turn_++ % 2 == 0) {
            ours();
            reference();
        } else {
            reference();
            ours();
        }
    }
    void Add(const Cost& ours, const Cost& reference) {
        oursWall_.push_back(ours.wall);
        oursCpu_.push_back(ours.cpu);
        referenceWall_.push_back(reference.wall);
        referenceCpu_.push_back(reference.cpu);
        wallRatio_.push_back(reference.wall > 0 ? ours.wall / reference.wall : 0);
        cpuRatio_.push_back(reference.cpu > 0 ? ours.cpu / reference.cpu : 0);
    }
    bool Empty() const { return wallRatio_.empty(); }
    double WallRatio() const { return Median(wallRatio_); }
    double CpuRatio() const { return Median(cpuRatio_); }
    // Counters <ours>_wall_ms, <ours>_cpu_ms, <reference>_wall_ms, <reference>_cpu_ms (medians)
    // and wall_ratio, cpu_ratio (medians of the pairs).
    void SetCounters(benchmark::State& state, const std::string& ours, const std::string& reference) const {
        state.counters[ours + "_wall_ms"] = 1000 * Median(oursWall_);
        state.counters[ours + "_cpu_ms"] = 1000 * Median(oursCpu_);
        state.counters[reference + "_wall_ms"] = 1000 * Median(referenceWall_);
        state.counters[reference + "_cpu_ms"] = 1000 * Median(referenceCpu_);
        state.counters["wall_ratio"] = WallRatio();
        state.counters["cpu_ratio"] = CpuRatio();
    }

private:
    int turn_ = 0;
    std::vector<double> oursWall_, oursCpu_, referenceWall_, referenceCpu_, wallRatio_, cpuRatio_;
};

// Runs a reference tool (argv[0] a full path) with its output thrown away; its cost from the
// kernel's accounting of the finished child. exitCode is -1 when it could not run.
inline Cost RunTool(const std::vector<std::string>& argv, int* exitCode = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Spawned, not forked: a fork of this process would copy its page tables (in the tool's
    // time) and leave every page of it to fault on its next write (in ours).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const auto start = std::chrono::steady_clock::now();
    Cost cost;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid) {
        if (exitCode) *exitCode = -1;
        return cost;
    }
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu = CpuSeconds(usage);
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return cost;
}

// The bare wake-up underneath the layer's waits: a round trip between two threads over one futex
// word with FUTEX_WAIT / FUTEX_WAKE system calls.

// privateFutex: FUTEX_PRIVATE_FLAG (a word of this process); otherwise a shared futex, as a
// named object in a shared mapping uses.
inline void FutexRoundTrip(benchmark::State& state, bool privateFutex) {
    const int flag = privateFutex ? FUTEX_PRIVATE_FLAG : 0;
    auto futex = [flag](std::atomic<uint32_t>* word, int op, uint32_t value) {
        return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | flag, value, nullptr, nullptr, 0);
    };
    // turn: 0 idle, 1 ping pending, 2 pong pending, 3 stop.
    std::atomic<uint32_t> turn{0};
    auto waitWhile = [&](uint32_t value) {
        while (turn.load(std::memory_order_acquire) == value) futex(&turn, FUTEX_WAIT, value);
    };
    std::thread echo([&] {
        for (;;) {
            waitWhile(0);
            uint32_t now = turn.load(std::memory_order_acquire);
            if (now == 3) return;
            if (now == 1) {
                turn.store(2, std::memory_order_release);
                futex(&turn, FUTEX_WAKE, 1);
            }
            waitWhile(2);
        }
    });
    for (auto _ : state) {
        turn.store(1, std::memory_order_release);
        futex(&turn, FUTEX_WAKE, 1);
        waitWhile(1);
        turn.store(0, std::memory_order_release);
    }
    turn.store(3, std::memory_order_release);
    futex(&turn, FUTEX_WAKE, 1);
    echo.join();
}

// What a benchmark program leaves behind if a signal ends it: processes to stop and folders or
// files to remove. The handler uses only calls that are safe in a signal handler (kill, fork,
// exec, waitpid), then ends the program with the same signal.
class CleanupOnSignal {
public:
    static CleanupOnSignal& Instance() {
        static CleanupOnSignal* instance = new CleanupOnSignal();
        return *instance;
    }
    // Paths are copied now; the handler reads only these copies.
    void AddPath(const std::string& path) {
        if (paths_.size() + 1 >= kMaxPaths) return;
        paths_.push_back(path);
        Rebuild();
    }
    void AddProcess(pid_t pid) {
        if (pid > 0 && pidCount_ < kMaxPids) pids_[pidCount_++] = pid;
    }
    void RemovePath(const std::string& path) {
        paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
        Rebuild();
    }
    void Forget() {
        pidCount_ = 0;
        paths_.clear();
        Rebuild();
    }

private:
    static constexpr size_t kMaxPaths = 16;
    static constexpr size_t kMaxPids = 8;

    CleanupOnSignal() {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) {
            struct sigaction action {};
            action.sa_handler = &CleanupOnSignal::Handle;
            action.sa_flags = SA_RESETHAND;
            sigaction(sig, &action, nullptr);
        }
        Rebuild();
    }
    void Rebuild() {
        argv_.clear();
        static const char rm[] = "/bin/rm";
        static const char rf[] = "-rf";
        static const char dashes[] = "--";
        argv_.push_back(const_cast<char*>(rm));
        argv_.push_back(const_cast<char*>(rf));
        argv_.push_back(const_cast<char*>(dashes));
        for (std::string& p : paths_) argv_.push_back(&p[0]);
        argv_.push_back(nullptr);
        ready_ = argv_.data();
        readyPaths_ = paths_.size();
    }
    static void Handle(int sig) {
        CleanupOnSignal& self = Instance();
        for (size_t i = 0; i < self.pidCount_; ++i) kill(self.pids_[i], SIGKILL);
        if (self.readyPaths_ > 0) {
            const pid_t child = fork();
            if (child == 0) {
                execv(self.ready_[0], self.ready_);
                _exit(127);
            }
            if (child > 0) waitpid(child, nullptr, 0);
        }
        raise(sig);
    }

    std::vector<std::string> paths_;
    std::vector<char*> argv_;
    char** volatile ready_ = nullptr;
    volatile size_t readyPaths_ = 0;
    pid_t pids_[kMaxPids] = {};
    volatile size_t pidCount_ = 0;
};

// A folder of this run under base (/dev/shm for tmpfs, /var/tmp for disk), removed with its files
// when it ends, and by CleanupOnSignal when a signal ends the program first. path() is empty when
// the folder could not be made.
class RunFolder {
public:
    RunFolder(const std::string& base, const std::string& prefix) {
        std::string name = base + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(&name[0])) return;
        path_ = name;
        CleanupOnSignal::Instance().AddPath(path_);
    }
    ~RunFolder() {
        if (path_.empty()) return;
        orvo_test::RemoveTree(path_);
        CleanupOnSignal::Instance().RemovePath(path_);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The path as the system's readers take it (the bases are ASCII).
    std::wstring wpath() const { return std::wstring(path_.begin(), path_.end()); }

private:
    std::string path_;
};

}  // namespace bench
