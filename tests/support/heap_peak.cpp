/*
 * Measures the peak of heap use while a function runs, counting other threads too. With a
 * sanitizer's hooks, each allocation and free updates a running count and its peak; otherwise a
 * second thread samples the C library's figures. The hooked peak is shared, so measurements must
 * not overlap.
 */
#include "tests/support/heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
// Weak, so the program links without a sanitizer; the addresses are then null and HooksInstalled
// tests them before calling.
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

namespace orvo_test {

namespace {

// Bytes allocated less bytes freed since the hooks were installed (negative when more was freed
// than allocated since), and the most of it seen since a measurement began.
std::atomic<long long> g_heapNow{0};
std::atomic<long long> g_heapPeak{0};

void OnMalloc(const volatile void*, size_t size) {
    const long long now = g_heapNow += static_cast<long long>(size);
    long long peak = g_heapPeak.load();
    // A failed exchange reloads peak, so a higher value from another thread is never overwritten
    // by a lower one.
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {}
}

void OnFree(const volatile void* p) {
    if (p) g_heapNow -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

bool HooksInstalled() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
                                  __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    return installed;
}

size_t SampledPeakDuring(const std::function<void()>& run) {
    const auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = inUse();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    std::thread sampler([&] {
        while (!done) {
            const size_t now = inUse();
            // The sizes are unsigned: without the first test, a heap below its starting size would
            // look enormous.
            if (now > before && now - before > peak) peak = now - before;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    run();
    done = true;
    sampler.join();
    return peak;
}

}  // namespace

size_t HeapPeakDuring(const std::function<void()>& run) {
    if (!HooksInstalled()) return SampledPeakDuring(run);
    const long long before = g_heapNow.load();
    // Starts at the current count, which may be negative, so only the difference means anything.
    g_heapPeak = before;
    run();
    const long long peak = g_heapPeak.load() - before;
    return peak > 0 ? static_cast<size_t>(peak) : 0;
}

bool HeapPeakIsExact() { return HooksInstalled(); }

}  // namespace orvo_test
