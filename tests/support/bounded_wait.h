#pragma once
// Waits of tests that end however the code under test behaves: each has a bound, and running past
// it fails the test with what was awaited. The bounds guard against a hang; they time nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvo_test {

constexpr std::chrono::milliseconds kHangBound = std::chrono::minutes(1);

// Polls until condition() holds: true, or false with a test failure "no WHAT within ..." once the
// bound passed.
bool WaitUntil(const std::function<bool()>& condition, const std::string& what,
               std::chrono::milliseconds bound = kHangBound, std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// Fails the test with the message and ends the test process: for a wait past its bound that a
// thread of the test is still in (which may yet use the test's objects).
[[noreturn]] void FailAndEndTheTestProcess(const std::string& message);

// A thread a test starts and joins within a bound, on every way out (the destructor joins). One
// that has not ended by then fails the test, which ends the test process: the thread may still use
// the test's objects.
class BoundedThread {
public:
    BoundedThread(std::string what, std::function<void()> body);
    ~BoundedThread() { Join(); }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    void Join(std::chrono::milliseconds bound = kHangBound);

private:
    std::string what_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// For a message loop that waits for what the code under test posts: unless dismissed (destroyed)
// within the bound, the test fails with what was awaited and WM_QUIT is posted to the thread that
// made the watchdog, which ends its GetMessageW loop.
class QuitWatchdog {
public:
    explicit QuitWatchdog(std::string what, std::chrono::milliseconds bound = kHangBound);
    ~QuitWatchdog();
    QuitWatchdog(const QuitWatchdog&) = delete;
    QuitWatchdog& operator=(const QuitWatchdog&) = delete;

private:
    std::mutex lock_;
    std::condition_variable dismissed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace orvo_test
