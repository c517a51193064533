/*
 * Wraps a newly created event in a Handle, which then owns it.
 */
#include "tests/support/test_handles.h"

#include "platform/kernel/sync.h"

namespace orvo_test {

Handle NewManualEvent() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace orvo_test
