#pragma once
// The hidden window that owns the module's notification-area icon. It turns the shell's mouse
// and balloon notifications into three actions (click, double click, exit) and shows balloons
// one after the other from a queue. A single click acts only after twice the double-click time
// (so that a double click runs the double-click action alone); a context-menu request acts at
// once. A balloon that repeats one still queued or showing (the same key) is not queued again.
// While balloons are queued, icon and tooltip changes are only stored and reach the shell
// with the balloon logic's next update. Main thread only; the owner creates and destroys the
// window (Create with no parent, title or style gives a hidden top-level window).
#include <deque>
#include <functional>
#include <string>

#include "platform/win32.h"
#include "tray/notify_icon_data.h"

namespace OrvoCommon {

class TrayWindow : public CWindowImpl<TrayWindow, CWindow, CWinTraits<0, 0>> {
public:
    typedef std::function<void()> Action;

    struct Balloon {
        std::wstring title;
        std::wstring text;
        Action on_user_click;
        Action on_timeout;
        UINT timeout = 0;  // milliseconds
        // When not empty: what the balloon tells, so that one telling the same while it is queued
        // or showing is a repeat, which ShowBalloon drops.
        std::wstring key;
    };

    // The icon's callback message and the timers of the click and of balloons on systems older
    // than Windows XP SP2.
    static const UINT kCallbackMessage = WM_APP + 1;
    static const UINT_PTR kClickTimer = 704;
    static const UINT_PTR kBalloonTimer = 705;

    TrayWindow(const std::wstring& base_tooltip, Action on_click, Action on_double_click, Action on_exit);
    // Destroys a window still alive first.
    ~TrayWindow() override;

    // A 16 by 16 icon of the resources.
    void SetIcon(HINSTANCE module, UINT resource_id);
    // The base tooltip, and after a line feed the extra line when it is not empty.
    void SetTooltip(const std::wstring& extra_line);
    void ShowIcon();
    void HideIcon();
    void ShowBalloon(const Balloon& balloon);

    UINT IconId() const { return icon_id_; }
    const NotifyIconData& IconData() const { return icon_data_; }

    BEGIN_MSG_MAP(TrayWindow)
        MESSAGE_HANDLER(WM_CREATE, OnCreate)
        MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        MESSAGE_HANDLER(WM_TIMER, OnTimer)
        MESSAGE_HANDLER(WM_QUERYENDSESSION, OnQueryEndSession)
        MESSAGE_HANDLER(WM_ENDSESSION, OnEndSession)
        MESSAGE_HANDLER(WM_CLOSE, OnClose)
        MESSAGE_HANDLER(kCallbackMessage, OnNotify)
    END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&) { return TRUE; }
    LRESULT OnEndSession(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled);
    LRESULT OnNotify(UINT, WPARAM, LPARAM, BOOL&);

    void ShowNextBalloon();
    void BalloonEnded();
    // Runs the oldest balloon's action (chosen by member), when there is one.
    void RunOldestBalloonAction(Action Balloon::*action);

    Action on_click_;
    Action on_double_click_;
    Action on_exit_;
    std::wstring base_tooltip_;
    NotifyIconData icon_data_;
    std::deque<Balloon> balloons_;
    UINT icon_id_;
    bool double_clicked_ = false;
    bool click_pending_ = false;
    bool balloon_showing_ = false;
};

}  // namespace OrvoCommon
