#pragma once
// The one interface behind the shell calls of platform/shell/shell.h. The process has one back
// end, chosen on first use by the platform setting "shell": the desktop one
// (platform/shell/desktop_shell.h) when a desktop is reachable, unless the setting says
// "headless", else the headless one; the Win32 functions check their arguments and hand the
// rest here.
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace platform {
namespace shell {

struct MenuItem {
    UINT flags = MF_STRING;
    UINT_PTR id = 0;
    std::wstring text;
    bool IsSeparator() const { return (flags & MF_SEPARATOR) != 0; }
};

struct MenuModel {
    std::vector<MenuItem> items;
    // The command id of the default item, (UINT)-1 for none.
    UINT defaultId = static_cast<UINT>(-1);
    bool HasCommand(UINT_PTR id) const;
    bool operator==(const MenuModel& other) const;
    bool operator!=(const MenuModel& other) const { return !(*this == other); }
};

class Backend {
public:
    virtual ~Backend() = default;

    // One Shell_NotifyIconW call with checked arguments (cbSize and message known).
    virtual BOOL NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) = 0;

    // A popup menu opens for owner (a window of the calling thread). The back end reports the
    // user's choice through MenuChoice and wakes the owner's thread by posting WM_NULL to owner.
    virtual void OpenMenu(const MenuModel& menu, POINT at, HWND owner) = 0;
    // True once the open menu was closed, with the chosen command or 0.
    virtual bool MenuChoice(UINT_PTR* id) = 0;
    // The caller gives up the open menu (WM_QUIT came).
    virtual void CloseMenu() = 0;
    // The menu the notification area offers for the icon (window, id) where it shows the
    // icon's menu itself, asked for through the icon's callback message; null removes it.
    virtual void SetIconMenu(HWND hwnd, UINT id, UINT callbackMessage, const MenuModel* menu) = 0;

    virtual int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) = 0;
    virtual POINT CursorPos() = 0;
    virtual BOOL SetForeground(HWND hwnd) = 0;
    virtual UINT DoubleClickTime() = 0;
    // The tick count of the user's last input.
    virtual DWORD LastInputTick() = 0;
    // The process is ending: what the desktop shows goes (icon, menu, boxes) while the process
    // can still speak to it; later calls show nothing.
    virtual void Shutdown() {}
};

// A thread message that DispatchMessageW would drop (no timer's call, no bare WM_NULL wake-up):
// the modal loops of menus and message boxes leave it to their caller's loop.
inline bool LeftToCallersLoop(const MSG& msg) {
    return !msg.hwnd && msg.message != WM_NULL && !(msg.message == WM_TIMER && msg.lParam);
}

// The process's back end, made on first use (from any thread) and never destroyed.
Backend& CurrentBackend();
// Shuts the back end down when one was made (AfxWinMain does at its end).
void ShutdownBackend();

}  // namespace shell
}  // namespace platform
