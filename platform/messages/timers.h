#pragma once
// The tick count, sleeping and window/thread timers (WM_TIMER).
#include <functional>

#include "platform/messages/messages.h"

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

// Milliseconds since an arbitrary start (the monotonic clock), 32 bits: wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Sleeps the calling thread; 0 gives up the rest of its time slice; INFINITE never returns.
// Not a Boost interruption point.
void Sleep(DWORD milliseconds);

// Starts or restarts a timer. With a window (which must belong to the calling thread), the timer
// is (hwnd, id) and the result is id; without one, id names an existing timer of the calling
// thread to restart, or a new id is chosen and returned. WM_TIMER (wParam = id, lParam = proc)
// comes when no posted message is waiting, at most one per timer at a time; with a timer
// procedure, DispatchMessageW calls it instead of the window procedure. The interval is clamped
// to USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM. 0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timerFunc);
// Stops the timer; FALSE when there is none (last error ERROR_INVALID_PARAMETER).
BOOL KillTimer(HWND hwnd, UINT_PTR id);

namespace platform {

// Test hooks. The tick count is offset so that it reads `now` at this moment (wrap-around can
// then be reached at once); ResetTickCount removes the offset. GetTickCount64 moves with it.
void SetTickCountForTesting(DWORD now);
void ResetTickCountForTesting();
// While set, Sleep calls the hook (with the requested milliseconds) instead of sleeping.
void SetSleepHookForTesting(std::function<void(DWORD)> hook);

}  // namespace platform
