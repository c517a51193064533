#pragma once
// The shell's user interface as the tray application uses it: the notification-area icon with
// tooltip and balloons (Shell_NotifyIconW), popup menus, message boxes, icons from the program's
// resources, the cursor position, the foreground window, the double-click time and the time of
// the last user input.
//
// Every call goes to the process's shell back end (platform/shell/shell_backend.h): the desktop
// back end shows them on a Linux desktop; the headless one keeps what a desktop would show as
// state and writes every change as one line (the desktop one writes the same lines). Menus
// and icons are handles of this layer: a menu lives until DestroyMenu, an icon loaded with
// LR_SHARED (or through LoadIconW) is never destroyed, any other until DestroyIcon.
#include "platform/base/types.h"
#include "platform/messages/windows.h"

// ---- Notification-area icon ----

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETFOCUS 0x00000003u
#define NIM_SETVERSION 0x00000004u

#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NIF_STATE 0x00000008u
#define NIF_INFO 0x00000010u

#define NIIF_NONE 0x00000000u
#define NIIF_INFO 0x00000001u
#define NIIF_WARNING 0x00000002u
#define NIIF_ERROR 0x00000003u
#define NIIF_USER 0x00000004u

// The behaviour of version 3: the callback's WPARAM is the icon id, LPARAM the event.
#define NOTIFYICON_VERSION 3u

// Callback events of the balloon (LPARAM of the callback message).
#define NIN_SELECT (WM_USER + 0)
#define NIN_BALLOONSHOW (WM_USER + 2)
#define NIN_BALLOONHIDE (WM_USER + 3)
#define NIN_BALLOONTIMEOUT (WM_USER + 4)
#define NIN_BALLOONUSERCLICK (WM_USER + 5)

// The size the original platform gives the version-2 layout of the structure below; both it and
// sizeof(NOTIFYICONDATAW) are accepted as cbSize.
#define NOTIFYICONDATAW_V2_SIZE 936u

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    } DUMMYUNIONNAME;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// NIM_ADD fails for an icon (window, id) already there and NIM_MODIFY/NIM_DELETE/NIM_SETVERSION
// for one that is not; NIM_ADD needs a window. NIF_INFO with a non-empty text shows a balloon
// (replacing the one shown), with an empty text removes it. The shell answers through the
// callback message of the icon's window: mouse events and, for balloons, NIN_BALLOONSHOW, then
// one of NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT or NIN_BALLOONHIDE.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

// ---- Menus ----

#define MF_STRING 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u
#define MF_CHECKED 0x00000008u
#define MF_POPUP 0x00000010u
#define MF_SEPARATOR 0x00000800u
#define MF_BYCOMMAND 0x00000000u
#define MF_BYPOSITION 0x00000400u

#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u

#ifndef ERROR_INVALID_MENU_HANDLE
#define ERROR_INVALID_MENU_HANDLE 1401L
#endif
#ifndef ERROR_MENU_ITEM_NOT_FOUND
#define ERROR_MENU_ITEM_NOT_FOUND 1456L
#endif

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;

HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
// MF_SEPARATOR ignores id and text; a string item needs a text.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// By command (byPosition FALSE) or by position; (UINT)-1 clears the default.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
int GetMenuItemCount(HMENU menu);
// Shows the menu and waits for the choice, dispatching the calling thread's messages meanwhile
// (a modal loop, as on the original platform; a WM_QUIT that arrives dismisses the menu and is
// posted again). A thread message (no window), which dispatching would drop, dismisses the menu
// too and stays first in the queue, so the caller's message loop takes it at once. With TPM_RETURNCMD the chosen command, 0 when dismissed; without it, nonzero
// when a command was chosen, which is then posted to the owner as WM_COMMAND unless
// TPM_NONOTIFY is given. The owner must be a window of the calling thread.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);

// ---- Message boxes ----

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

// Shows the box and waits until it is closed; the button that closed it.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// ---- Icons ----

#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define IMAGE_CURSOR 2u
#define LR_DEFAULTCOLOR 0x00000000u
#define LR_DEFAULTSIZE 0x00000040u
#define LR_SHARED 0x00008000u

// An icon of the program's resources (RT_GROUP_ICON, by id or name); NULL with
// ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_RESOURCE_TYPE_NOT_FOUND when there is none. LoadIconW
// and LR_SHARED give one shared handle per resource.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
// FALSE for a shared icon (it stays valid) and for a handle that is no icon.
BOOL DestroyIcon(HICON icon);

// ---- Input and windows ----

typedef struct tagLASTINPUTINFO {
    UINT cbSize;
    DWORD dwTime;
} LASTINPUTINFO, *PLASTINPUTINFO;

BOOL GetCursorPos(LPPOINT point);
BOOL SetForegroundWindow(HWND hwnd);
// Milliseconds (platform setting double_click_time, 500 by default).
UINT GetDoubleClickTime();
// The tick count (GetTickCount) of the last input event of the user; cbSize must be
// sizeof(LASTINPUTINFO) (else ERROR_INVALID_PARAMETER).
BOOL GetLastInputInfo(PLASTINPUTINFO info);

namespace platform {
namespace shell {

// The resource id an icon handle was loaded from, 0 for a handle that is no icon of this layer.
UINT IconResourceId(HICON icon);

// Hands the shell the menu of the icon (window, id) as it is now (a copy; the caller keeps the
// handle), NULL to take it back. A notification area that shows the icon's menu itself (a
// StatusNotifierItem host) offers it from then on, whether or not the icon is added yet, and
// before any context-menu request; its items are still answered by the TrackPopupMenu of the
// WM_CONTEXTMENU that opening it brings, through callbackMessage (the icon's callback message,
// which the shell needs before the icon is added). Call it again whenever the menu would
// change. FALSE with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_MENU_HANDLE.
BOOL SetIconMenu(HWND hwnd, UINT id, UINT callbackMessage, HMENU menu);

}  // namespace shell
}  // namespace platform
