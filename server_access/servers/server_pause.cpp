/*
 * Provides a pause that a stop event or a thread interruption can end, and a check of the stop
 * event.
 */
#include "server_access/servers/server_pause.h"

#include <boost/thread/thread.hpp>

#include "platform/kernel/sync.h"

namespace UpdateUtil {

void InterruptiblePause(unsigned milliseconds, HANDLE stopEvent) {
    if (!stopEvent) {
        boost::this_thread::sleep(boost::posix_time::milliseconds(milliseconds));
        return;
    }
    WaitForSingleObject(stopEvent, milliseconds);
    boost::this_thread::interruption_point();
}

// The zero time-out makes this a poll that returns at once.
bool IsStopRequested(HANDLE stopEvent) { return stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

}  // namespace UpdateUtil
