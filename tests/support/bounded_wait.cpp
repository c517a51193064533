/*
 * Bounds three kinds of wait. WaitUntil polls on the calling thread and lets the test go on after
 * a failure, while BoundedThread::Join ends the process if its thread is late. QuitWatchdog
 * reverses the roles: its own thread waits until the owner's destructor sets the flag both share
 * under a mutex.
 */
#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/process.h"
#include "platform/messages/messages.h"

namespace orvo_test {

bool WaitUntil(const std::function<bool()>& condition, const std::string& what, std::chrono::milliseconds bound,
               std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so even a bound of 0 gives it one try.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "no " << what << " within " << bound.count() << " ms";
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

void FailAndEndTheTestProcess(const std::string& message) {
    ADD_FAILURE() << message << "; the test process ends";
    // _Exit neither flushes stdio nor runs destructors, so buffered failure output would be lost
    // without this.
    std::fflush(nullptr);
    std::_Exit(1);
}

// thread_ is declared last, so the mutex, condition variable and flag exist before the lambda can
// touch them.
BoundedThread::BoundedThread(std::string what, std::function<void()> body)
    : what_(std::move(what)), thread_([this, body = std::move(body)] {
          body();
          std::lock_guard<std::mutex> hold(lock_);
          done_ = true;
          ended_.notify_all();
      }) {}

void BoundedThread::Join(std::chrono::milliseconds bound) {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> hold(lock_);
    if (!ended_.wait_for(hold, bound, [this] { return done_; })) {
        FailAndEndTheTestProcess(what_ + " did not end within " + std::to_string(bound.count()) + " ms");
    }
    hold.unlock();
    thread_.join();
}

QuitWatchdog::QuitWatchdog(std::string what, std::chrono::milliseconds bound) {
    // Read here because inside the lambda it would name the watchdog's own thread.
    const DWORD owner = GetCurrentThreadId();
    thread_ = std::thread([this, owner, what = std::move(what), bound] {
        std::unique_lock<std::mutex> hold(lock_);
        if (dismissed_.wait_for(hold, bound, [this] { return done_; })) return;
        ADD_FAILURE() << "no " << what << " within " << bound.count() << " ms";
        PostThreadMessageW(owner, WM_QUIT, 0, 0);
    });
}

QuitWatchdog::~QuitWatchdog() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    dismissed_.notify_all();
    thread_.join();
}

}  // namespace orvo_test
