/*
 * Receives the shell's notifications for the icon and runs the stored actions, with OnTimer
 * finishing what OnNotify starts. Clicks are settled through click_pending_ and double_clicked_.
 * Balloons go through balloons_, whose front is the one being shown and stays queued until
 * BalloonEnded removes it and shows the next. The window must exist before the icon can report
 * anything, since OnCreate ties icon_data_ to it.
 */
#include "tray/tray_window.h"

#include <algorithm>

#include "common/log.h"
#include "tray/windows_version.h"

namespace OrvoCommon {
namespace {

const wchar_t kCategory[] = L"TrayWindow";

void Run(const TrayWindow::Action& action) {
    if (action) action();
}

}  // namespace

// The icon id is the object's address cut to a UINT; OnNotify compares it to pick out this icon's
// notifications.
TrayWindow::TrayWindow(const std::wstring& base_tooltip, Action on_click, Action on_double_click, Action on_exit)
    : on_click_(std::move(on_click)),
      on_double_click_(std::move(on_double_click)),
      on_exit_(std::move(on_exit)),
      base_tooltip_(base_tooltip),
      icon_id_(static_cast<UINT>(reinterpret_cast<uintptr_t>(this))) {
    icon_data_.SetAutoUpdate(false);
    icon_data_.SetId(icon_id_);
}

TrayWindow::~TrayWindow() {
    // DestroyWindow sends WM_DESTROY at once, so OnDestroy removes the icon while the fields are
    // still alive.
    if (m_hWnd) DestroyWindow();
}

void TrayWindow::SetIcon(HINSTANCE module, UINT resource_id) {
    icon_data_.LoadIcon(module, resource_id);
    if (balloons_.empty()) icon_data_.Modify();
}

void TrayWindow::SetTooltip(const std::wstring& extra_line) {
    std::wstring tooltip = base_tooltip_;
    if (!extra_line.empty()) tooltip += L"\n" + extra_line;
    icon_data_.SetTip(tooltip.c_str());
    if (balloons_.empty()) icon_data_.Modify();
}

void TrayWindow::ShowIcon() {
    OrvoLog::Log<1>(kCategory) << L"Showing the icon.";
    icon_data_.Add();
}

void TrayWindow::HideIcon() {
    OrvoLog::Log<1>(kCategory) << L"Hiding the icon.";
    icon_data_.Delete();
}

void TrayWindow::ShowBalloon(const Balloon& balloon) {
    // A balloon with an empty key is never a repeat. The one on screen is compared too, because it
    // is still at the front of the queue.
    const bool repeat = !balloon.key.empty() && std::any_of(balloons_.begin(), balloons_.end(),
                                                            [&](const Balloon& b) { return b.key == balloon.key; });
    if (repeat) return;
    balloons_.push_back(balloon);
    ShowNextBalloon();
}

void TrayWindow::ShowNextBalloon() {
    if (balloon_showing_) return;
    // With nothing left to show, this Modify also delivers icon and tooltip changes stored while
    // balloons were queued.
    if (balloons_.empty()) {
        icon_data_.ClearBalloon();
        icon_data_.Modify();
        return;
    }
    const Balloon& next = balloons_.front();
    icon_data_.SetBalloon(next.title.c_str(), next.text.c_str(), next.timeout);
    balloon_showing_ = true;
    // On these older systems the timer stands in for NIN_BALLOONTIMEOUT: OnTimer takes the same
    // two steps.
    if (!IsWinXPSP2OrLater()) SetTimer(m_hWnd, kBalloonTimer, next.timeout, nullptr);
    icon_data_.Modify();
}

void TrayWindow::BalloonEnded() {
    // Cleared first, or ShowNextBalloon would return at once and the queue would stand still.
    balloon_showing_ = false;
    if (balloons_.empty()) {
        OrvoLog::Log<2>(kCategory) << L"Balloon close. Balloon queue empty!";
    } else {
        balloons_.pop_front();
    }
    ShowNextBalloon();
}

void TrayWindow::RunOldestBalloonAction(Action Balloon::*action) {
    if (balloons_.empty()) return;
    // A copy: the action may queue another balloon.
    Action run = balloons_.front().*action;
    Run(run);
}

LRESULT TrayWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    icon_data_.SetWindow(m_hWnd);
    icon_data_.SetId(icon_id_);
    icon_data_.SetCallbackMessage(kCallbackMessage);
    icon_data_.Add();
    return 0;
}

LRESULT TrayWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
    icon_data_.Delete();
    return 0;
}

LRESULT TrayWindow::OnTimer(UINT, WPARAM id, LPARAM, BOOL&) {
    // A window timer repeats until killed. Killing it before the action keeps it from firing again
    // while the action runs a message loop of its own, such as a menu's.
    KillTimer(m_hWnd, id);
    if (id == kClickTimer) {
        // After a double click the timer still fires, and double_clicked_ stops the single-click
        // action.
        if (!double_clicked_) Run(on_click_);
        click_pending_ = false;
    } else if (id == kBalloonTimer) {
        RunOldestBalloonAction(&Balloon::on_timeout);
        BalloonEnded();
    }
    return 0;
}

LRESULT TrayWindow::OnEndSession(UINT, WPARAM, LPARAM, BOOL&) {
    Run(on_exit_);
    return 0;
}

LRESULT TrayWindow::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
    Run(on_exit_);
    // Lets default processing go on, which destroys the window.
    handled = FALSE;
    return 0;
}

LRESULT TrayWindow::OnNotify(UINT, WPARAM id, LPARAM event, BOOL&) {
    // Drops notifications for other ids, and those that come while the window is disabled, as a
    // modal box does to its owner.
    if (id != icon_id_ || !IsWindowEnabled(m_hWnd)) return 0;
    switch (event) {
    case WM_CONTEXTMENU:
        OrvoLog::Log<1>(kCategory) << L"WM_CONTEXTMENU has come!";
        Run(on_click_);
        break;
    case WM_LBUTTONDOWN:
        if (!click_pending_) {
            click_pending_ = true;
            double_clicked_ = false;
            // With a double-click time of 500 ms the click acts after 1000 ms. Setting the same
            // timer id again restarts a timer left over from an earlier double click.
            SetTimer(m_hWnd, kClickTimer, 2 * GetDoubleClickTime(), nullptr);
        }
        break;
    case WM_LBUTTONDBLCLK:
        if (click_pending_) {
            double_clicked_ = true;
            click_pending_ = false;
            Run(on_double_click_);
        }
        break;
    case NIN_BALLOONSHOW: balloon_showing_ = true; break;
    // A balloon hidden this way leaves the queue with neither of its actions run.
    case NIN_BALLOONHIDE: BalloonEnded(); break;
    case NIN_BALLOONTIMEOUT:
        RunOldestBalloonAction(&Balloon::on_timeout);
        BalloonEnded();
        break;
    case NIN_BALLOONUSERCLICK:
        RunOldestBalloonAction(&Balloon::on_user_click);
        BalloonEnded();
        break;
    default: break;
    }
    return 0;
}

}  // namespace OrvoCommon
