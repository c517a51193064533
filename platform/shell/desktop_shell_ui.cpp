#include "platform/shell/desktop_shell.h"

#ifdef ORVO_DESKTOP_SHELL

#include <cstdio>
#include <cstdlib>

#include <QCursor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFont>
#include <QGuiApplication>
#include <QPixmap>

#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/messages/timers.h"
#include "platform/shell/desktop_shell_ui.h"

namespace platform {
namespace shell {
namespace {

const char kNotifications[] = "org.freedesktop.Notifications";
const char kNotificationsPath[] = "/org/freedesktop/Notifications";
const char kWatcher[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";

// A host reports a closed menu before the item chosen in it.
const int kHostChoiceGraceMs = 500;
// How often the screen is looked at for the host's menu while it answers a TrackPopupMenu (how
// long it may answer one at the most: HostMenuLimitMs).
const int kHostMenuPollMs = 250;

DWORD HostMenuLimitMs() {
    const std::string value = PlatformSetting("host_menu_limit_ms");
    char* end = nullptr;
    const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
    return !value.empty() && end && !*end && ms > 0 && ms <= 600000 ? static_cast<DWORD>(ms) : kHostMenuLimitMs;
}

// Fills menu with the items of model, its default item in bold (a popup shows it; the host's
// menu goes over D-Bus, which carries no fonts). Each action holds its command id.
void FillMenu(QMenu* menu, const MenuModel& model) {
    menu->clear();
    for (const MenuItem& item : model.items) {
        if (item.IsSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(Q(item.text));
        action->setData(static_cast<qulonglong>(item.id));
        action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
        if (item.flags & MF_CHECKED) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (item.id == model.defaultId) {
            QFont font = action->font();
            font.setBold(true);
            action->setFont(font);
        }
    }
}

}  // namespace

QString Q(const std::wstring& text) { return QString::fromStdString(Utf16ToUtf8(text)); }

DesktopUi::DesktopUi(DesktopShell& shell) : shell_(shell), bus_(QDBusConnection::sessionBus()) {
    // Only from the notification server (the owner of its name, followed when it changes):
    // another client of the bus cannot click the balloon.
    bus_.connect(kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", this,
                 SLOT(OnActionInvoked(uint, QString)));
    bus_.connect(kNotifications, kNotificationsPath, kNotifications, "NotificationClosed", this,
                 SLOT(OnNotificationClosed(uint, uint)));
    // The toolkit chooses StatusNotifierItem or XEmbed once for the whole process, when the
    // first tray icon is made. So the icon is made only when a panel can take it, preferring a
    // StatusNotifierItem host; a panel that comes up later makes it then, and one that comes
    // back (a new watcher) makes it again so that it registers with the new watcher.
    bus_.connect(kWatcher, kWatcherPath, kWatcher, "StatusNotifierHostRegistered", this, SLOT(OnTrayAppeared()));
    auto* watcher = new QDBusServiceWatcher(kWatcher, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // Only a watcher the icon has not met yet: the panel keeps the items it
                // has (of a live connection) even after their names went.
                if (tray_ && !owner.isEmpty() && owner != trayWatcher_) RecreateTray();
            });
    xembed_.reset(new XembedTrayWatch(this, [this] { OnTrayAppeared(); }));
}

void DesktopUi::ShowIcon(bool present, const QByteArray& ico, const QString& tip) {
    if (!present) {
        wanted_ = false;
        DeleteTray();
        return;
    }
    wanted_ = true;
    QImage image = QImage::fromData(ico, "ICO");
    icon_ = QIcon(QPixmap::fromImage(image));
    tip_ = tip;
    // The product's own name (the tooltip's first line) is the icon's title and id
    // (StatusNotifierItem) and the notifications' application name.
    const QString product = tip.section('\n', 0, 0);
    if (!product.isEmpty() && product != QGuiApplication::applicationDisplayName()) {
        QGuiApplication::setApplicationName(product);
        QGuiApplication::setApplicationDisplayName(product);
    }
    SaveIconFile(image);
    if (!tray_) {
        MakeTrayWhenPanelTakesIt();
        return;
    }
    tray_->setIcon(icon_);
    tray_->setToolTip(tip_);
    if (!iconMenu_ && !lastMenu_) RestHostMenu();  // the placeholder names the product
}

void DesktopUi::ShowBalloon(const QString& title, const QString& text, UINT timeout, DWORD flags) {
    const unsigned serial = ++balloonSerial_;
    QString iconName;
    switch (flags & 0xF) {
    case NIIF_INFO: iconName = "dialog-information"; break;
    case NIIF_WARNING: iconName = "dialog-warning"; break;
    case NIIF_ERROR: iconName = "dialog-error"; break;
    case NIIF_USER: iconName = iconFile_; break;
    default: break;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications, "Notify");
    call << QGuiApplication::applicationDisplayName() << static_cast<uint>(balloonId_) << iconName << title << text
         << QStringList{"default", title} << QVariantMap() << static_cast<int>(timeout ? timeout : -1);
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, serial, timeout](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            if (serial != balloonSerial_) return;
            std::fprintf(stderr, "orvo shell: no notification server (%s); the balloon times out\n",
                         reply.error().message().toUtf8().constData());
            QTimer::singleShot(static_cast<int>(timeout ? timeout : 10000), this, [this, serial] {
                if (serial != balloonSerial_) return;
                ++balloonSerial_;
                shell_.BalloonEnded(HeadlessShell::Event::BalloonTimeout);
            });
            return;
        }
        if (serial != balloonSerial_) {
            CloseNotification(reply.value());
            return;
        }
        balloonId_ = reply.value();
    });
}

void DesktopUi::ClearBalloon() {
    ++balloonSerial_;
    if (balloonId_) CloseNotification(balloonId_);
    balloonId_ = 0;
}

void DesktopUi::OpenMenu(unsigned serial, const MenuModel& model, QPoint at) {
    HideMenu();
    menu_ = new QMenu;
    menuSerial_ = serial;
    menuChosen_ = 0;
    FillMenu(menu_, model);
    // The host's menu takes the shape of the tray's latest menu (see ShowInHostMenu).
    if (!hostSerial_) {
        lastMenu_.reset(new MenuModel(model));
        RestHostMenu();
    }
    QMenu* menu = menu_;
    connect(menu, &QMenu::triggered, this, [this, serial](QAction* action) {
        if (serial == menuSerial_) menuChosen_ = static_cast<UINT_PTR>(action->data().toULongLong());
    });
    // The menu hides before it reports the chosen action: decide once both are in.
    connect(menu, &QMenu::aboutToHide, this, [this, serial] {
        QTimer::singleShot(0, this, [this, serial] {
            if (serial != menuSerial_) return;
            const UINT_PTR chosen = menuChosen_;
            DropMenu();
            shell_.MenuClosed(serial, chosen);
        });
    });
    menu->popup(at);
}

void DesktopUi::HideMenu() {
    if (!menu_) return;
    QMenu* menu = menu_;
    DropMenu();
    menu->hide();
}

void DesktopUi::MenuEnded(unsigned serial) {
    HideMenu();
    if (serial && hostSerial_ == serial) HostAnswerEnded();
}

void DesktopUi::TakeLateTrayMenu() {
    MenuModel menu;
    unsigned serial = 0;
    if (shell_.TakeTrayMenu(&menu, &serial)) ShowInHostMenu(menu, serial, true);
}

void DesktopUi::SetIconMenu(const MenuModel* menu) {
    iconMenu_.reset(menu ? new MenuModel(*menu) : nullptr);
    RestHostMenu();
}

void DesktopUi::ShowMessageBox(const QString& text, const QString& caption, UINT type, std::function<void(int)> done) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & 0xF0) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    default: break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if ((type & 0xF) == MB_OKCANCEL) buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if ((type & 0xF) == MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
    auto* box = new QMessageBox(icon, caption, text, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (type & (MB_SYSTEMMODAL | MB_TASKMODAL)) box->setWindowFlag(Qt::WindowStaysOnTopHint);
    connect(box, &QMessageBox::finished, this, [box, done] {
        switch (box->standardButton(box->clickedButton())) {
        case QMessageBox::Cancel: done(IDCANCEL); break;
        case QMessageBox::Yes: done(IDYES); break;
        case QMessageBox::No: done(IDNO); break;
        default: done(IDOK); break;
        }
    });
    box->show();
    box->raise();
    box->activateWindow();
    openBoxes_.push_back(box);
}

void DesktopUi::TakeEverythingAway() {
    HideMenu();
    CloseMessageBoxes();
    ClearBalloon();
    wanted_ = false;
    DeleteTray();
}

void DesktopUi::CloseMessageBoxes() {
    for (QMessageBox* box : openBoxes_) {
        if (box) box->reject();
    }
    openBoxes_.clear();
}

void DesktopUi::OnTrayAppeared() {
    if (wanted_ && !tray_) MakeTrayWhenPanelTakesIt();
}

void DesktopUi::OnActionInvoked(uint id, const QString& action) {
    if (!balloonId_ || id != balloonId_ || action != "default") return;
    balloonId_ = 0;
    ++balloonSerial_;
    shell_.BalloonEnded(HeadlessShell::Event::BalloonClick);
}

void DesktopUi::OnNotificationClosed(uint id, uint reason) {
    if (!balloonId_ || id != balloonId_) return;
    balloonId_ = 0;
    ++balloonSerial_;
    shell_.BalloonEnded(reason == 3 ? HeadlessShell::Event::BalloonClose : HeadlessShell::Event::BalloonTimeout);
}

bool DesktopUi::StatusNotifierHostRegistered() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
    call << QString(kWatcher) << QString("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 1000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void DesktopUi::MakeTrayWhenPanelTakesIt() {
    if (StatusNotifierHostRegistered()) {
        RecreateTray();
        return;
    }
    if (!xembed_->Present()) return;  // OnTrayAppeared makes it
    // A panel with a watcher (whose host registers in a moment) usually takes the XEmbed
    // selection too: give its host a moment before settling for XEmbed.
    if (bus_.interface()->isServiceRegistered(kWatcher) && !xembedGrace_) {
        xembedGrace_ = true;
        QTimer::singleShot(2000, this, [this] {
            if (wanted_ && !tray_) RecreateTray();
        });
        return;
    }
    RecreateTray();
}

void DesktopUi::RecreateTray() {
    trayWatcher_ = bus_.interface()->serviceOwner(kWatcher).value();
    // The toolkit makes this choice once, with the same question, at the first icon.
    if (!trayKindKnown_) {
        statusNotifierItem_ = StatusNotifierHostRegistered();
        trayKindKnown_ = true;
    }
    DeleteTray();
    tray_ = new QSystemTrayIcon(icon_, this);
    tray_->setToolTip(tip_);
    // A StatusNotifierItem host shows an exported menu itself and asks for no context menu
    // otherwise. An XEmbed icon would pop an exported menu up by itself, so it has none.
    if (statusNotifierItem_) MakeHostMenu();
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        EndHostMenu();
        switch (reason) {
        case QSystemTrayIcon::Trigger: shell_.Clicked(ClickTranslator::Input::Activate); break;
        case QSystemTrayIcon::DoubleClick: shell_.Clicked(ClickTranslator::Input::DoubleActivate); break;
        case QSystemTrayIcon::Context: shell_.Clicked(ClickTranslator::Input::ContextMenu); break;
        default: break;
        }
    });
    tray_->show();
}

void DesktopUi::DropMenu() {
    menuSerial_ = 0;
    menu_->deleteLater();
    menu_ = nullptr;
}

void DesktopUi::DeleteTray() {
    EndHostMenu();
    delete tray_;
    tray_ = nullptr;
    delete hostMenu_;  // made again with the next icon: its export belongs to this one
    hostMenu_ = nullptr;
    hostModel_.reset();
}

void DesktopUi::MakeHostMenu() {
    hostMenu_ = new QMenu;
    hostModel_.reset();
    RestHostMenu();
    connect(hostMenu_, &QMenu::aboutToShow, this, &DesktopUi::OnHostMenuAboutToShow);
    connect(hostMenu_, &QMenu::triggered, this, [this](QAction* action) {
        if (!hostSerial_) return;  // an item of a menu whose TrackPopupMenu ended
        const unsigned serial = hostSerial_;
        HostAnswerEnded();
        shell_.MenuClosed(serial, static_cast<UINT_PTR>(action->data().toULongLong()));
    });
    // Hosts that say so (KDE, LXQt) end the menu without a choice when it closes.
    connect(hostMenu_, &QMenu::aboutToHide, this, [this] {
        const unsigned serial = hostSerial_;
        if (!serial) return;
        QTimer::singleShot(kHostChoiceGraceMs, this, [this, serial] {
            if (hostSerial_ != serial) return;
            HostAnswerEnded();
            shell_.MenuClosed(serial, 0);
        });
    });
    tray_->setContextMenu(hostMenu_);
}

void DesktopUi::RestHostMenu() {
    if (!hostMenu_ || hostSerial_) return;
    if (const MenuModel* menu = iconMenu_ ? iconMenu_.get() : lastMenu_.get()) {
        FillHostMenu(*menu);
    } else {
        ShowPlaceholder();
    }
}

void DesktopUi::HostAnswerEnded() {
    hostSerial_ = 0;
    QTimer::singleShot(0, this, [this] { RestHostMenu(); });
}

void DesktopUi::FillHostMenu(const MenuModel& model) {
    if (hostModel_ && *hostModel_ == model) return;
    FillMenu(hostMenu_, model);
    hostModel_.reset(new MenuModel(model));
}

void DesktopUi::ShowPlaceholder() {
    hostModel_.reset();
    hostMenu_->clear();
    hostMenu_->addAction(tip_.section('\n', 0, 0))->setEnabled(false);
}

void DesktopUi::OnHostMenuAboutToShow() {
    // The host never says when a menu closed without a choice; a new one ends it.
    EndHostMenu();
    const QPoint at = QCursor::pos();
    MenuModel menu;
    unsigned serial = 0;
    if (shell_.AwaitTrayMenu(POINT{at.x(), at.y()}, &menu, &serial)) ShowInHostMenu(menu, serial, false);
}

void DesktopUi::ShowInHostMenu(const MenuModel& menu, unsigned serial, bool late) {
    lastMenu_.reset(new MenuModel(menu));
    if (!hostMenu_) {
        shell_.MenuClosed(serial, 0);  // the icon went meanwhile
        return;
    }
    FillHostMenu(menu);
    hostSerial_ = serial;
    WatchHostMenu(late);
}

void DesktopUi::WatchHostMenu(bool late) {
    hostMenuSeen_ = false;
    hostMenuLate_ = late;
    hostMenuSince_ = GetTickCount();
    hostMenuLimit_ = HostMenuLimitMs();
    if (!hostMenuPoll_) {
        hostMenuPoll_ = new QTimer(this);
        hostMenuPoll_->setInterval(kHostMenuPollMs);
        connect(hostMenuPoll_, &QTimer::timeout, this, &DesktopUi::PollHostMenu);
    }
    hostMenuPoll_->start();
}

void DesktopUi::PollHostMenu() {
    const unsigned serial = hostSerial_;
    if (!serial) {
        hostMenuPoll_->stop();
        return;
    }
    const bool shown = xembed_->MenuShown();
    hostMenuSeen_ |= shown;
    const DWORD since = GetTickCount() - hostMenuSince_;
    const bool gone = !shown && (hostMenuSeen_ || (hostMenuLate_ && since >= kHostChoiceGraceMs));
    if (!gone && since < hostMenuLimit_) return;
    hostMenuPoll_->stop();
    QTimer::singleShot(gone ? kHostChoiceGraceMs : 0, this, [this, serial] {
        if (hostSerial_ != serial) return;
        HostAnswerEnded();
        shell_.MenuClosed(serial, 0);
    });
}

void DesktopUi::EndHostMenu() {
    shell_.StopAwaitingTrayMenu();
    MenuModel handed;
    unsigned serial = 0;
    if (shell_.TakeTrayMenu(&handed, &serial)) {
        lastMenu_.reset(new MenuModel(handed));
        shell_.MenuClosed(serial, 0);
    }
    if (!hostSerial_) return;
    serial = hostSerial_;
    HostAnswerEnded();
    shell_.MenuClosed(serial, 0);
}

void DesktopUi::CloseNotification(uint id) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications, "CloseNotification");
    call << id;
    bus_.asyncCall(call);
}

void DesktopUi::SaveIconFile(const QImage& image) {
    std::string folder;
    if (image.isNull() || !PreparePrivateFolder(Location::Shell, &folder)) return;
    const QString path = QString::fromStdString(folder + "/balloon-icon.png");
    if (image.scaled(48, 48, Qt::KeepAspectRatio, Qt::FastTransformation).save(path, "PNG")) iconFile_ = path;
}

}  // namespace shell
}  // namespace platform

#endif
