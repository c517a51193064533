#include "tray/orvo_probe.h"

#include "platform/base/scoped_handle.h"
#include "platform/win32.h"

bool IsOrvoRunning() {
    // The main application holds the mutex while it runs: that it opens is the answer.
    const platform::ScopedHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Orvo"));
    return mutex.IsValid();
}
