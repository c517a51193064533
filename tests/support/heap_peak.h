#pragma once
// The heap a piece of code takes at its peak, on every thread of the process.
#include <cstddef>
#include <functional>

namespace orvo_test {

// The most heap in use beyond what was in use when run began, while it runs. Exact under a
// sanitizer's allocator (its allocation hooks see every allocation, however short-lived);
// otherwise sampled every millisecond from the C library's count.
size_t HeapPeakDuring(const std::function<void()>& run);

// Whether HeapPeakDuring is exact here (a sanitizer's allocator): a bound on a short-lived
// allocation holds only then.
bool HeapPeakIsExact();

}  // namespace orvo_test
