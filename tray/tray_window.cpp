#include "tray/tray_window.h"

#include "common/log.h"
#include "tray/windows_version.h"

namespace OrvoCommon {
namespace {

const wchar_t kCategory[] = L"TrayWindow";

void Run(const TrayWindow::Action& action) {
    if (action) action();
}

}  // namespace

TrayWindow::TrayWindow(const std::wstring& base_tooltip_, Action on_click_, Action on_double_click_, Action on_exit_)
    : on_click(std::move(on_click_)),
      on_double_click(std::move(on_double_click_)),
      on_exit(std::move(on_exit_)),
      base_tooltip(base_tooltip_),
      icon_id(static_cast<UINT>(reinterpret_cast<uintptr_t>(this))) {
    icon_data.SetAutoUpdate(false);
    icon_data.SetId(icon_id);
}

TrayWindow::~TrayWindow() {
    if (m_hWnd) DestroyWindow();
}

void TrayWindow::SetIcon(HINSTANCE module, UINT resource_id) {
    icon_data.LoadIcon(module, resource_id);
    if (balloons.empty()) icon_data.Modify();
}

void TrayWindow::SetTooltip(const std::wstring& extra_line) {
    std::wstring tooltip = base_tooltip;
    if (!extra_line.empty()) tooltip += L"\n" + extra_line;
    icon_data.SetTip(tooltip.c_str());
    if (balloons.empty()) icon_data.Modify();
}

void TrayWindow::ShowIcon() {
    OrvoLog::Log<1>(kCategory) << L"Showing the icon.";
    icon_data.Add();
}

void TrayWindow::HideIcon() {
    OrvoLog::Log<1>(kCategory) << L"Hiding the icon.";
    icon_data.Delete();
}

void TrayWindow::ShowBalloon(const Balloon& balloon) {
    balloons.push_back(balloon);
    ShowNextBalloon();
}

void TrayWindow::ShowNextBalloon() {
    if (balloon_showing) return;
    if (balloons.empty()) {
        icon_data.ClearBalloon();
        icon_data.Modify();
        return;
    }
    const Balloon& next = balloons.front();
    icon_data.SetBalloon(next.title.c_str(), next.text.c_str(), next.timeout);
    balloon_showing = true;
    if (!IsWinXPSP2OrLater()) SetTimer(m_hWnd, kBalloonTimer, next.timeout, nullptr);
    icon_data.Modify();
}

void TrayWindow::BalloonEnded() {
    balloon_showing = false;
    if (balloons.empty()) {
        OrvoLog::Log<2>(kCategory) << L"Balloon close. Balloon queue empty!";
    } else {
        balloons.pop_front();
    }
    ShowNextBalloon();
}

void TrayWindow::RunOldestBalloonAction(Action Balloon::*action) {
    if (balloons.empty()) return;
    // A copy: the action may queue another balloon.
    Action run = balloons.front().*action;
    Run(run);
}

LRESULT TrayWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    icon_data.SetWindow(m_hWnd);
    icon_data.SetId(icon_id);
    icon_data.SetCallbackMessage(kCallbackMessage);
    icon_data.Add();
    return 0;
}

LRESULT TrayWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
    icon_data.Delete();
    return 0;
}

LRESULT TrayWindow::OnTimer(UINT, WPARAM id, LPARAM, BOOL&) {
    KillTimer(m_hWnd, id);
    if (id == kClickTimer) {
        if (!double_clicked) Run(on_click);
        click_pending = false;
    } else if (id == kBalloonTimer) {
        RunOldestBalloonAction(&Balloon::on_timeout);
        BalloonEnded();
    }
    return 0;
}

LRESULT TrayWindow::OnEndSession(UINT, WPARAM, LPARAM, BOOL&) {
    Run(on_exit);
    return 0;
}

LRESULT TrayWindow::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
    Run(on_exit);
    handled = FALSE;
    return 0;
}

LRESULT TrayWindow::OnNotify(UINT, WPARAM id, LPARAM event, BOOL&) {
    if (id != icon_id || !IsWindowEnabled(m_hWnd)) return 0;
    switch (event) {
    case WM_CONTEXTMENU:
        OrvoLog::Log<1>(kCategory) << L"WM_CONTEXTMENU has come!";
        Run(on_click);
        break;
    case WM_LBUTTONDOWN:
        if (!click_pending) {
            click_pending = true;
            double_clicked = false;
            SetTimer(m_hWnd, kClickTimer, 2 * GetDoubleClickTime(), nullptr);
        }
        break;
    case WM_LBUTTONDBLCLK:
        if (click_pending) {
            double_clicked = true;
            click_pending = false;
            Run(on_double_click);
        }
        break;
    case NIN_BALLOONSHOW: balloon_showing = true; break;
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
