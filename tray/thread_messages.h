#pragma once
// The thread messages with which the watchers report to the main thread (WPARAM and LPARAM 0).
#include "platform/win32.h"

namespace OrvoTray {

// The main application has gone: start work.
const UINT kStartWorkMessage = WM_USER + 1;
// The main application is running: stop work.
const UINT kStopWorkMessage = WM_USER + 2;
// An update cycle of the main application's updater has finished.
const UINT kRestartMessage = WM_USER + 3;

}  // namespace OrvoTray
