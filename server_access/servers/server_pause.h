#pragma once
// The pauses of the server policy (before a repeated request, after a search without result)
// and the stop check every failure is tested with. Pauses are injectable so that tests run
// without waiting.
#include <functional>

#include "platform/base/types.h"

namespace UpdateUtil {

// Waits milliseconds; ends early when the stop event (may be null) is set. A thread interruption
// ends the pause with boost::thread_interrupted.
typedef std::function<void(unsigned milliseconds, HANDLE stopEvent)> PauseFunction;

// The real pause: an interruptible sleep, or with a stop event a wait on it followed by an
// interruption point (the stopping thread interrupts and sets the event together).
void InterruptiblePause(unsigned milliseconds, HANDLE stopEvent);

// Whether the stop event is given and set.
bool IsStopRequested(HANDLE stopEvent);

}  // namespace UpdateUtil
