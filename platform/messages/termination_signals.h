#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl-C, a closed terminal) as the end of a
// thread's message loop, so that a program ends in order instead of at once.
//
// TakeTerminationSignals, first thing in main() while the process has one thread, blocks the
// three signals in the calling thread, and so in every thread started after it, and starts a
// thread of its own that waits for them (sigwait): no thread is interrupted by them and no
// handler runs. Until a QuitOnTerminationSignals is made they still end the process at once, as
// by default (the taking thread raises them again with the default action).
//
// While a QuitOnTerminationSignals lives, the first such signal no longer ends the process: the
// taking thread calls the report with the signal and posts WM_QUIT (wParam 0, as an exit command
// of a menu does) to the thread named. From then on, and once it is destroyed, a signal ends the
// process at once again (a second signal does not wait for the orderly end). An ignored signal
// stays ignored. Without TakeTerminationSignals it does nothing. One at a time per process.
#include <functional>
#include <string>

#include "platform/base/types.h"

namespace platform {

// The report runs on the taking thread.
void TakeTerminationSignals(std::function<void(int signal)> report);

class QuitOnTerminationSignals {
public:
    explicit QuitOnTerminationSignals(DWORD threadId);
    ~QuitOnTerminationSignals();
    QuitOnTerminationSignals(const QuitOnTerminationSignals&) = delete;
    QuitOnTerminationSignals& operator=(const QuitOnTerminationSignals&) = delete;
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
std::string TerminationSignalName(int signal);

}  // namespace platform
