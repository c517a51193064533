// Cost of a wake-up through a named event (a thread blocked in WaitForSingleObject is woken by
// SetEvent, and answers the same way) beside the bare system calls underneath: a futex word and
// a pipe. Prints the ratios.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync.h"

namespace {

// Ping-pong between this thread and an echo thread over two auto-reset events.
void EventRoundTrip(benchmark::State& state, const wchar_t* pingName, const wchar_t* pongName) {
    // Auto-reset (second argument FALSE): a satisfied wait clears the event, so each SetEvent
    // releases one wait and the loops need no ResetEvent. Both start unsignalled, so neither
    // thread gets ahead of the first ping.
    const platform::ScopedHandle ping(CreateEventW(nullptr, FALSE, FALSE, pingName));
    const platform::ScopedHandle pong(CreateEventW(nullptr, FALSE, FALSE, pongName));
    // Manual-reset, unlike the other two: once set it stays signalled.
    const platform::ScopedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread echo([&] {
        // The wait returns the index of the signalled handle, so ping, at index 1, gives
        // WAIT_OBJECT_0 + 1 and is answered. Stop, at index 0, or a failed wait gives another
        // value and ends the loop.
        HANDLE both[] = {stop.Get(), ping.Get()};
        while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong.Get());
    });
    for (auto _ : state) {
        SetEvent(ping.Get());
        WaitForSingleObject(pong.Get(), INFINITE);
    }
    // Must come before the join, as the echo thread waits without a timeout. The join in turn
    // keeps the handles open until that thread is done with them.
    SetEvent(stop.Get());
    echo.join();
}

void NamedEventRoundTrip(benchmark::State& state) { EventRoundTrip(state, L"Local\\bench-ping", L"Local\\bench-pong"); }

// Null names make the events unnamed; the loop is otherwise identical, so the gap to the named run
// is the cost of naming.
void UnnamedEventRoundTrip(benchmark::State& state) { EventRoundTrip(state, nullptr, nullptr); }

void FutexRoundTrip(benchmark::State& state) { bench::FutexRoundTrip(state, false); }

void PipeRoundTrip(benchmark::State& state) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::thread echo([&] {
        char c;
        // One byte is one message: 'p' is echoed, while 'q', end of file or a read error ends the
        // thread.
        while (read(there[0], &c, 1) == 1 && c == 'p') {
            if (write(back[1], &c, 1) != 1) return;
        }
    });
    char c = 'p';
    for (auto _ : state) {
        // The reply overwrites c with the same 'p', ready for the next round.
        if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) break;
    }
    c = 'q';
    if (write(there[1], &c, 1) != 1) {}
    echo.join();
    for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
}

// Wall time is what counts here, since much of a round trip passes asleep or in the echo thread.
BENCHMARK(NamedEventRoundTrip)->UseRealTime();
BENCHMARK(UnnamedEventRoundTrip)->UseRealTime();
BENCHMARK(FutexRoundTrip)->UseRealTime();
BENCHMARK(PipeRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(argc, argv,
                                {{"NamedEventRoundTrip", "FutexRoundTrip",
                                  "the reference does less: a bare futex word; ours sets and waits on a named "
                                  "event through the kernel-object layer (shared state between processes)"},
                                 {"NamedEventRoundTrip", "PipeRoundTrip",
                                  "the reference does less: a bare pipe; ours sets and waits on a named event "
                                  "through the kernel-object layer (shared state between processes)"},
                                 {"UnnamedEventRoundTrip", "FutexRoundTrip",
                                  "the reference does less: a bare futex word; ours sets and waits on an event "
                                  "through the kernel-object layer"}});
}
