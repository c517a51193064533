#include "tray/orvo_probe.h"

#include "platform/win32.h"

bool IsOrvoRunning() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Orvo");
    if (!mutex) return false;
    CloseHandle(mutex);
    return true;
}
