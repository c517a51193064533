/*
 * Reports a failed check and aborts, and backs the checks with thread ownership records, each
 * guarded by its own mutex; an empty thread id means no owner.
 */
#include "platform/base/dcheck.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void DcheckFailed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "DCHECK failed: %s at %s:%d\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
ThreadChecker::ThreadChecker() noexcept : owner_(std::this_thread::get_id()) {}

bool ThreadChecker::CalledOnValidThread() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Binding happens inside the query, so the first caller after a detach becomes the owner and
    // passes.
    if (owner_ == std::thread::id()) owner_ = std::this_thread::get_id();
    return owner_ == std::this_thread::get_id();
}

void ThreadChecker::DetachFromThread() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::thread::id();
}

ExclusiveSection::Scope::Scope(ExclusiveSection& section) noexcept : section_(section) {
    std::lock_guard<std::mutex> lock(section_.mutex_);
    ORVO_DCHECK(section_.depth_ == 0 || section_.owner_ == std::this_thread::get_id());
    section_.owner_ = std::this_thread::get_id();
    ++section_.depth_;
}

ExclusiveSection::Scope::~Scope() {
    std::lock_guard<std::mutex> lock(section_.mutex_);
    // Only the outermost exit clears the owner: after two nested entries the depth goes 2, 1, 0,
    // and another thread may enter then.
    if (--section_.depth_ == 0) section_.owner_ = std::thread::id();
}
#endif

}  // namespace platform
