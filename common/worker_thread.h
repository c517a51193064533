#pragma once
// A stoppable worker thread: runs one work function on a thread of its own, stopped by thread
// interruption plus a manual-reset stop event that the work function may wait on (the platform's
// waits are not interruption points: a work function that waits on the event passes
// boost::this_thread::interruption_point() after it). No exception leaves the thread; only
// thread-library errors reach the optional error function.
#include <functional>
#include <string>

#include <boost/thread/thread.hpp>

#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"

namespace UpdateUtil {

class Thread {
public:
    typedef std::function<void()> WorkFunction;
    typedef std::function<void(const std::string&)> ErrorFunction;

    // Creates the stop event (manual reset, not signalled); starts nothing.
    explicit Thread(WorkFunction work, ErrorFunction on_error = ErrorFunction());
    // Stop, then closes the stop event.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the work function on a new thread unless it still runs (a finished worker may be
    // started again).
    void Start();
    // True while the work function runs.
    bool IsRunning();
    // The manual-reset stop event, for the work function to wait on.
    HANDLE GetStopEvent() const { return stop_event.Get(); }
    // When running: interrupt, set the stop event, join (without limit), reset the event.
    virtual void Stop();
    // Interrupts and sets the stop event without joining.
    void Interrupt();

private:
    // Joins a thread whose work has returned; true while it still runs.
    bool StillRunning();
    void Run();

    ErrorFunction on_error;
    WorkFunction work;
    boost::thread thread;
    platform::ScopedHandle stop_event;
};

}  // namespace UpdateUtil
