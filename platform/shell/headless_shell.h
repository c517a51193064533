#pragma once
// The headless shell back end: keeps the notification-area icons, their tooltips and balloons
// and the open menu as state, writes every visible change as one line, and takes the user's
// clicks, double clicks, menu choices and balloon clicks from its callers: tests in the same
// process, or the control channel (platform/shell/control_channel.h) that orvo-trayctl speaks to.
//
// Lines (UTF-8; texts quoted, with \" \\ \n and \r escaped):
//   icon add id=<id> icon=<resource> tip="<tip>"     icon modify icon=<resource> tip="<tip>"
//   icon delete id=<id> (after "balloon end close" when a balloon was shown)   icon version <n>
//   balloon show title="<t>" text="<t>" timeout=<ms> flags=<n>
//   balloon end click|timeout|close                   balloon clear
//   menu open default=<id> items=<id> "<text>" | - | ...      menu close <id>   (0: dismissed)
//   icon menu id=<id> default=<id> items=...   icon menu id=<id> none   (SetIconMenu, on changes)
//   input menu id=<id>    (the menu handed for an icon asked for while no icon is shown)
//   messagebox type=0x<hex> caption="<t>" text="<t>"
//   input click|double-click|second-click|context-menu
// Each line goes to the file "shell.log" of the user's shell folder (platform::Location::Shell)
// prefixed with the process id, and with the platform setting shell_stdout=1 also to standard
// output prefixed with "[tray] ". Message boxes answer their default button at once; a balloon
// ends with "balloon end timeout" (NIN_BALLOONTIMEOUT) after its timeout (10 s when it gives
// none), as a notification area ends it, unless an event ends it first.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell_backend.h"

namespace platform {
namespace shell {

class HeadlessShell : public Backend {
public:
    struct Icon {
        HWND hwnd = nullptr;
        UINT id = 0;
        UINT callbackMessage = 0;
        UINT iconResource = 0;  // 0: no icon set
        std::wstring tip;
        UINT version = 0;
        bool balloonShown = false;
        std::wstring balloonTitle;
        std::wstring balloonText;
        UINT balloonTimeout = 0;
        DWORD balloonFlags = 0;
        unsigned balloonSerial = 0;  // counts the balloons shown
    };
    struct State {
        std::vector<Icon> icons;  // in the order they were added
        bool menuOpen = false;
        MenuModel menu;  // the open menu, or the last one
        HWND menuOwner = nullptr;
        struct IconMenu {
            HWND hwnd = nullptr;
            UINT id = 0;
            UINT callbackMessage = 0;
            MenuModel menu;
        };
        std::vector<IconMenu> iconMenus;  // handed by SetIconMenu, for windows that live
    };
    // SecondClick: the second click of a double click whose first click was delivered alone
    // (a desktop that reports clicks one by one).
    enum class Event { Click, DoubleClick, SecondClick, ContextMenu, BalloonClick, BalloonTimeout, BalloonClose };

    // ownBalloonTimeout false: balloons end only by events (a desktop's notification server
    // times them out itself).
    explicit HeadlessShell(bool ownBalloonTimeout = true);
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // Serves the control channel (platform/shell/control_channel.h) from now on, once per
    // process: the process's back end does when it is made. A channel that cannot be served is
    // reported (ReportNoControlChannel).
    void ServeControlChannel();

    State Snapshot() const;
    // The whole state as one line: "icon=<resource> tip=... balloon=... menu=...", or
    // "no icon menu=..." while no icon is shown.
    std::string StateLine() const;
    // The lines this process wrote, oldest first (at most the last 1000).
    std::vector<std::string> Lines() const;

    // Posts to the window of the first icon what the shell posts for the event: WM_LBUTTONDOWN
    // and WM_LBUTTONUP for a click; down, up, WM_LBUTTONDBLCLK, up for a double click;
    // WM_LBUTTONDBLCLK and WM_LBUTTONUP for a second click; WM_RBUTTONDOWN, WM_RBUTTONUP,
    // WM_CONTEXTMENU for the context menu; for the balloon events
    // NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT or NIN_BALLOONHIDE (the balloon is gone). While
    // no icon is shown the context menu is still offered as a notification area that shows the
    // menu handed for an icon itself does: WM_CONTEXTMENU alone goes to the window of the first
    // such menu handed with its callback message. False with the reason when there is no icon
    // (nor, for the context menu, such a menu) or, for the balloon events, no balloon.
    bool Deliver(Event event, std::string* error = nullptr);
    // Closes the open menu with the command (0 dismisses it); false when no menu is open, and
    // false when it has no such command (the menu is then dismissed).
    bool ChooseMenuItem(UINT_PTR id, std::string* error = nullptr);
    // The next menu that opens closes at once with this command (queued, oldest first).
    void QueueMenuChoice(UINT_PTR id);
    // Waits until a menu is open; false after timeoutMs.
    bool WaitForMenu(DWORD timeoutMs);

    // Backend.
    BOOL NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) override;
    void OpenMenu(const MenuModel& menu, POINT at, HWND owner) override;
    bool MenuChoice(UINT_PTR* id) override;
    void CloseMenu() override;
    void SetIconMenu(HWND hwnd, UINT id, UINT callbackMessage, const MenuModel* menu) override;
    int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
    POINT CursorPos() override;
    BOOL SetForeground(HWND hwnd) override;
    UINT DoubleClickTime() override;
    DWORD LastInputTick() override;

private:
    // Caller holds mutex_.
    Icon* FindLocked(HWND hwnd, UINT id);
    void WriteLocked(const std::string& line);
    BOOL AddLocked(const NOTIFYICONDATAW& data);
    BOOL ModifyLocked(Icon& icon, const NOTIFYICONDATAW& data);
    // Deliver's context menu while no icon is shown.
    bool OfferIconMenuLocked(std::string* error);
    void ApplyBalloonLocked(Icon& icon, const NOTIFYICONDATAW& data);
    // wakeOwner: the owner's menu loop is waiting for a message.
    void CloseMenuLocked(UINT_PTR id, bool wakeOwner);
    // The balloon timer's thread: ends each balloon still shown when its timeout has passed.
    void TimeOutBalloons();

    struct BalloonDue {
        std::chrono::steady_clock::time_point due;
        HWND hwnd;
        UINT id;
        unsigned serial;
    };

    mutable std::mutex mutex_;
    std::condition_variable menuChanged_;
    State state_;
    bool menuClosed_ = false;
    UINT_PTR menuResult_ = 0;
    std::deque<UINT_PTR> queuedChoices_;
    std::deque<std::string> lines_;
    DWORD lastInput_ = 0;
    bool toStdout_ = false;
    const bool ownBalloonTimeout_;
    std::vector<BalloonDue> balloonsDue_;
    std::condition_variable balloonsChanged_;
    bool ending_ = false;
    std::thread balloonTimer_;  // started with the first balloon
};

// The menu handed for the icon (window, id), if any.
std::optional<MenuModel> IconMenuOf(const HeadlessShell::State& state, HWND hwnd, UINT id);

// The headless back end when it is the process's back end, else null.
HeadlessShell* Headless();

// Writes a text for a state line: quoted UTF-8 with \" \\ \n and \r escaped.
std::string QuoteText(const std::wstring& text);

}  // namespace shell
}  // namespace platform
