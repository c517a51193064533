#pragma once
// The desktop back end's toolkit side: the tray icon, the host's exported menu, popups, message
// boxes and balloons, living on the shell thread. Internal to platform/shell/.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include "platform/shell/desktop_shell_internal.h"
#include "platform/shell/shell_backend.h"
#include "platform/shell/xembed_tray_watch.h"

namespace platform {
namespace shell {

// How long the host's menu may answer a TrackPopupMenu at the most, unless the platform setting
// host_menu_limit_ms says otherwise: a minute.
constexpr DWORD kHostMenuLimitMs = 60000;

QString Q(const std::wstring& text);

// The toolkit's side, living on the shell thread.
class DesktopUi : public QObject {
    Q_OBJECT
public:
    explicit DesktopUi(DesktopShell& shell);
    ~DesktopUi() override { DeleteTray(); }
    void ShowIcon(bool present, const QByteArray& ico, const QString& tip);
    void ShowBalloon(const QString& title, const QString& text, UINT timeout, DWORD flags);
    void ClearBalloon();
    void OpenMenu(unsigned serial, const MenuModel& model, QPoint at);
    void HideMenu();

    // The tray's menu of that serial ended (chosen, dismissed or given up by its caller).
    void MenuEnded(unsigned serial);

    // A tray menu handed over after AwaitTrayMenu gave up waiting: the host, still showing
    // its menu, gets the new items at once.
    void TakeLateTrayMenu();

    // The menu handed for the icon shown (SetIconMenu), null for none.
    void SetIconMenu(const MenuModel* menu);

    // Shows the box; done(button id) when it closes.
    void ShowMessageBox(const QString& text, const QString& caption, UINT type, std::function<void(int)> done);
    void TakeEverythingAway();
    void CloseMessageBoxes();

public slots:
    void RunPostedCalls() { shell_.RunPostedCalls(*this); }
    void OnTrayAppeared();
    void OnActionInvoked(uint id, const QString& action);
    // Reasons: 1 expired, 2 dismissed by the user, 3 closed by CloseNotification.
    void OnNotificationClosed(uint id, uint reason);

private:
    bool StatusNotifierHostRegistered();
    void MakeTrayWhenPanelTakesIt();
    void RecreateTray();
    void DropMenu();
    void DeleteTray();

    // The menu exported to the StatusNotifierItem host. The host shows it when the user asks
    // for the icon's menu, sized as it was then, so at rest it holds the menu handed for the icon
    // (SetIconMenu), else the tray's latest menu, else a placeholder (a host shows no empty
    // menu). At the host's AboutToShow it becomes the menu of the TrackPopupMenu it answers.
    void MakeHostMenu();
    // The host's menu takes its resting items, unless it answers a TrackPopupMenu.
    void RestHostMenu();
    // The host's menu answers no TrackPopupMenu any more: it rests once the current event is
    // done (its items may be the ones being chosen).
    void HostAnswerEnded();
    // The host's menu takes the model; its items are made again only when it differs from what
    // the menu holds: the host shows the menu before the tray's one comes and rebuilds it when it
    // changes, which would lose a choice under way (a key pressed, an item pointed at).
    void FillHostMenu(const MenuModel& model);
    void ShowPlaceholder();
    void OnHostMenuAboutToShow();

    // late: the host already shows its menu (with the tray's previous one), or showed it.
    void ShowInHostMenu(const MenuModel& menu, unsigned serial, bool late);

    // Hosts that report no close of their menu (xfce4-panel): the TrackPopupMenu the host's
    // menu answers ends without a choice once that menu has left the screen (after the grace a
    // choice in it needs to arrive), or after HostMenuLimitMs at the most. A menu handed over
    // late that is not on the screen within that grace was closed before.
    void WatchHostMenu(bool late);
    void PollHostMenu();

    // The host's menu, if it still answers a TrackPopupMenu, ends it without a choice.
    void EndHostMenu();
    void CloseNotification(uint id);

    // The icon as a file, for balloons that show the program's own icon.
    void SaveIconFile(const QImage& image);

    DesktopShell& shell_;
    QDBusConnection bus_;
    std::unique_ptr<XembedTrayWatch> xembed_;
    bool wanted_ = false;  // the tray has an icon to show
    bool xembedGrace_ = false;
    QString trayWatcher_;  // the unique name of the watcher when the icon was made
    bool trayKindKnown_ = false;
    bool statusNotifierItem_ = false;  // the toolkit's choice for the process
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* hostMenu_ = nullptr;       // exported with a StatusNotifierItem
    unsigned hostSerial_ = 0;         // the TrackPopupMenu the host's menu answers, 0 none
    QTimer* hostMenuPoll_ = nullptr;  // runs while hostSerial_ is set
    bool hostMenuSeen_ = false;       // the host's menu was on the screen
    bool hostMenuLate_ = false;       // handed over after the host showed its menu
    DWORD hostMenuSince_ = 0;
    DWORD hostMenuLimit_ = kHostMenuLimitMs;
    std::unique_ptr<MenuModel> lastMenu_;   // the tray's latest menu
    std::unique_ptr<MenuModel> iconMenu_;   // handed for the icon
    std::unique_ptr<MenuModel> hostModel_;  // what the host's menu holds, null for none or the placeholder
    QIcon icon_;
    QString tip_;
    QString iconFile_;
    uint balloonId_ = 0;
    unsigned balloonSerial_ = 0;
    QMenu* menu_ = nullptr;
    unsigned menuSerial_ = 0;
    UINT_PTR menuChosen_ = 0;
    std::vector<QPointer<QMessageBox>> openBoxes_;
};

}  // namespace shell
}  // namespace platform
