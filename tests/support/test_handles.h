#pragma once
// Handles in tests: a scoped handle that also converts to HANDLE, for tests that pass one handle
// to many calls, and the unnamed manual-reset event most tests stop things with.
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"

namespace orvo_test {

class Handle : public platform::ScopedHandle {
public:
    using platform::ScopedHandle::ScopedHandle;
    operator HANDLE() const { return Get(); }
};

// A new unnamed manual-reset event, not signalled.
Handle NewManualEvent();

}  // namespace orvo_test
