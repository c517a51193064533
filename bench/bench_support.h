#pragma once
// What the benchmarks share: the bare futex wake-up they compare the layer's waits with, and a
// reporter that prints one benchmark's real time as a ratio of another's.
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
#include <unistd.h>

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

// The console report, keeping the real time per iteration of each benchmark (by function name).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "<label> <a> / <b>: <ratio>" when both ran.
    void PrintRatio(const std::string& a, const std::string& b, const char* label = "") const {
        auto x = times_.find(a);
        auto y = times_.find(b);
        if (x != times_.end() && y != times_.end() && y->second > 0) {
            std::printf("%s%s / %s: %.3f\n", label, a.c_str(), b.c_str(), x->second / y->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

struct Ratio {
    const char* numerator;
    const char* denominator;
};

// The body of a benchmark program's main: runs the benchmarks named on the command line (all by
// default) and prints each ratio after them. Returns the exit code.
inline int RunWithRatios(int argc, char** argv, std::initializer_list<Ratio> ratios, const char* label = "") {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Ratio& r : ratios) reporter.PrintRatio(r.numerator, r.denominator, label);
    benchmark::Shutdown();
    return 0;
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

}  // namespace bench
