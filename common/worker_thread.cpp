#include "common/worker_thread.h"

#include <exception>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/exceptions.hpp>

#include "common/fallback.h"
#include "platform/kernel/sync.h"

namespace UpdateUtil {

Thread::Thread(WorkFunction work_function, ErrorFunction error_function)
    : on_error(std::move(error_function)),
      work(std::move(work_function)),
      stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Thread::~Thread() {
    // Thread::Stop, not an override: a derived class is gone by now. The stop event closes after.
    Thread::Stop();
}

bool Thread::StillRunning() {
    if (!thread.joinable()) return false;
    if (thread.timed_join(boost::posix_time::milliseconds(0))) return false;
    return true;
}

void Thread::Start() {
    if (StillRunning()) return;
    thread = boost::thread(&Thread::Run, this);
}

bool Thread::IsRunning() { return StillRunning(); }

void Thread::Stop() {
    if (!StillRunning()) return;
    thread.interrupt();
    SetEvent(stop_event.Get());
    thread.join();
    ResetEvent(stop_event.Get());
}

void Thread::Interrupt() {
    thread.interrupt();
    SetEvent(stop_event.Get());
}

void Thread::Run() {
    // The thread's boundary: nothing leaves it, and nothing it swallows goes unrecorded.
    OrvoCommon::Attempt<OrvoCommon::AnyException>(L"Thread", L"the work function", [this] {
        try {
            work();
        } catch (const boost::thread_interrupted&) {
            // Stopped: the normal end of an interrupted worker.
        } catch (const boost::thread_exception& e) {
            if (on_error) {
                OrvoCommon::Attempt<OrvoCommon::AnyException>(L"Thread", L"the error function",
                                                              [&] { on_error(e.what()); });
            }
        }
    });
}

}  // namespace UpdateUtil
