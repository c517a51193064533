#pragma once
// The bare wake-up underneath the layer's waits: a round trip between two threads over one futex
// word with FUTEX_WAIT / FUTEX_WAKE system calls. The benchmarks print their figures beside it.
#include <atomic>
#include <cstdint>
#include <thread>

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bench {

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
