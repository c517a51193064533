#pragma once
// The desktop back end's facade (the Backend the shell calls reach) and what it shares with the
// toolkit's side (desktop_shell_ui.h). Internal to platform/shell/.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/click_translator.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/shell_backend.h"

namespace platform {
namespace shell {

class DesktopUi;

class DesktopShell : public Backend {
public:
    DesktopShell();
    // False when the toolkit did not start.
    bool Started() const { return ui_ != nullptr; }
    // The control channel acts on the model of what the desktop shows.
    void ServeControlChannel() { model_.ServeControlChannel(); }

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
    void Shutdown() override;

    // From the shell thread.
    void Clicked(ClickTranslator::Input input);
    void BalloonEnded(HeadlessShell::Event how) { model_.Deliver(how); }
    void MenuClosed(unsigned serial, UINT_PTR id);

    // The menu of a StatusNotifierItem host that shows the exported menu itself (shell thread).
    // The host is about to show it: the tray window gets the context-menu request, and the
    // next TrackPopupMenu goes to the host's menu instead of a popup. True, with that menu and
    // its serial, when it came within kHostMenuWait; a later one is taken with TakeTrayMenu.
    bool AwaitTrayMenu(POINT cursor, MenuModel* menu, unsigned* serial);
    bool TakeTrayMenu(MenuModel* menu, unsigned* serial);
    // The user acted on the icon: the next TrackPopupMenu pops up at the cursor again.
    void StopAwaitingTrayMenu();
    // Runs the calls posted for the shell thread (from its event loop).
    void RunPostedCalls(DesktopUi& ui);

private:
    void Run(std::promise<DesktopUi*>* ready);
    // Runs f(DesktopUi&) on the shell thread, after the calls posted before it. The calls
    // travel through a queue of ours; the toolkit's event only wakes the thread, so what a call
    // carries is handed over under a lock that ThreadSanitizer sees as well.
    template <class F>
    void Post(F f);
    void PostTo(DesktopUi* ui, std::function<void(DesktopUi&)> call);
    // Caller's thread: true when the host's menu waits and takes this one.
    bool HandToHostMenu(const MenuModel& menu, unsigned serial);
    bool TakeTrayMenuLocked(MenuModel* menu, unsigned* serial);
    // Caller's thread: hands the shell thread the menu handed for the icon shown, when it changed.
    void ShowIconMenu();

    HeadlessShell model_;
    std::thread thread_;
    std::atomic<DesktopUi*> ui_{nullptr};
    std::atomic<UINT> doubleClickTime_{500};
    std::atomic<unsigned> openMenu_{0};
    std::atomic<unsigned> menuSerial_{0};
    ClickTranslator clicks_;  // shell thread only

    // What the desktop shows, as last handed to the shell thread (caller's thread).
    std::mutex shownMutex_;
    bool shownIcon_ = false;
    UINT shownResource_ = 0;
    std::wstring shownTip_;
    std::optional<MenuModel> shownMenu_;

    // The host's menu waiting for the tray's menu (shell thread) and the menu handed to it
    // (caller's thread); also the answers of CursorPos.
    std::mutex hostMutex_;
    std::condition_variable hostChanged_;
    bool hostWaits_ = false;
    POINT hostCursor_{0, 0};  // where the host's menu was asked for
    bool handed_ = false;
    MenuModel handedMenu_;
    unsigned handedSerial_ = 0;

    std::mutex callsMutex_;
    std::deque<std::function<void(DesktopUi&)>> calls_;
};

}  // namespace shell
}  // namespace platform
