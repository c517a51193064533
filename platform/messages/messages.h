#pragma once
// Threads' message queues: posted and sent messages, the message loop and the message constants.
//
// Every thread gets a queue of its own on its first call of a message function (posting to a
// thread that has none fails). A queue goes with its thread, together with the windows that
// thread created. Waiting in GetMessageW sleeps until something arrives (a posted or sent
// message, WM_QUIT or a timer that falls due); these waits are not Boost interruption points.
#include "platform/base/types.h"

struct HWND__;
typedef HWND__* HWND;

#ifndef ORVO_PLATFORM_POINT_DEFINED
#define ORVO_PLATFORM_POINT_DEFINED
typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;
#endif

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef WINAPI
#define WINAPI
#endif

// Message numbers.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
#define WM_SETTINGCHANGE 0x001A
#define WM_CONTEXTMENU 0x007B
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_KEYLAST 0x0109
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_INITMENUPOPUP 0x0117
#define WM_MENUSELECT 0x011F
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MBUTTONDBLCLK 0x0209
#define WM_MOUSELAST 0x0209
#define WM_USER 0x0400
#define WM_APP 0x8000

// PeekMessageW options.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Posts a message to a thread's queue (hwnd NULL in the retrieved MSG). Fails with
// ERROR_INVALID_THREAD_ID when the thread has no queue; posting to the calling thread creates its
// queue first.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts a message to the queue of the window's thread; NULL posts to the calling thread. Fails
// with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist (any more).
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure and returns its result. On the window's own thread the procedure is
// called directly; from another thread the message is delivered through the owner's queue (it is
// handled in the owner's next GetMessageW/PeekMessageW, before posted messages) and the caller
// waits for the result, handling messages sent to itself meanwhile. 0 (last error
// ERROR_INVALID_WINDOW_HANDLE) for a window that does not exist; 0 when the window or its
// thread goes before the message was handled.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Waits for the next message that passes the filter (hwnd NULL: any; (HWND)-1: thread messages
// only; min and max both 0: any number). WM_QUIT passes every filter. Returns 0 for WM_QUIT,
// -1 for a filter window that does not exist, nonzero otherwise.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
// As GetMessageW without waiting: FALSE when nothing is there. With PM_NOREMOVE the message stays.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
// There are no keyboard messages to translate: always FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the procedure of msg->hwnd (when it still exists and belongs to the calling thread);
// a WM_TIMER of a timer with a timer procedure calls that procedure instead. Thread messages are
// not dispatched (0).
LRESULT DispatchMessageW(const MSG* msg);
// Makes the calling thread's GetMessageW return 0 with wParam = exitCode once no other posted
// message is waiting.
void PostQuitMessage(int exitCode);
// The time (GetTickCount) of the message last retrieved on the calling thread.
LONG GetMessageTime();

namespace platform {

// True when the thread has a message queue.
bool ThreadHasMessageQueue(DWORD threadId);
// Puts a posted message taken from the calling thread's queue back at its front, so that the
// next retrieval takes it first (a modal loop that leaves a message to its caller's loop).
void PutBackMessage(const MSG& msg);

}  // namespace platform

// The tick count, Sleep and the timers belong with the message loop.
#include "platform/messages/timers.h"
