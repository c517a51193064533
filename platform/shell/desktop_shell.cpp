#include "platform/shell/desktop_shell.h"

#ifdef ORVO_DESKTOP_SHELL

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFont>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/messages/messages.h"
#include "platform/messages/timers.h"
#include "platform/resources/resources.h"
#include "platform/shell/click_translator.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/xembed_tray_watch.h"

namespace platform {
namespace shell {
namespace {

const char kNotifications[] = "org.freedesktop.Notifications";
const char kNotificationsPath[] = "/org/freedesktop/Notifications";
const char kWatcher[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";

// How long the host's menu waits for the tray's menu before it shows what it has.
const auto kHostMenuWait = std::chrono::milliseconds(500);
// A host reports a closed menu before the item chosen in it.
const int kHostChoiceGraceMs = 500;
// How often the screen is looked at for the host's menu while it answers a TrackPopupMenu, and
// how long it may answer one at the most (the platform setting host_menu_limit_ms, a minute by
// default).
const int kHostMenuPollMs = 250;
const DWORD kHostMenuLimitMs = 60000;

DWORD HostMenuLimitMs() {
    const std::string value = PlatformSetting("host_menu_limit_ms");
    char* end = nullptr;
    const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
    return !value.empty() && end && !*end && ms > 0 && ms <= 600000 ? static_cast<DWORD>(ms) : kHostMenuLimitMs;
}

QString Q(const std::wstring& text) { return QString::fromStdString(Utf16ToUtf8(text)); }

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

// The .ico bytes of an icon resource of the program.
QByteArray IconBytes(UINT resourceId) {
    if (!resourceId) return QByteArray();
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(resourceId), RT_GROUP_ICON);
    if (!found) return QByteArray();
    const void* data = LockResource(LoadResource(nullptr, found));
    const DWORD size = SizeofResource(nullptr, found);
    return data ? QByteArray(static_cast<const char*>(data), static_cast<int>(size)) : QByteArray();
}

bool LocalXServerAnswers(int display) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", display);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ok) {
        // The abstract name Xorg and Xvfb also listen on.
        sockaddr_un abstract{};
        abstract.sun_family = AF_UNIX;
        std::snprintf(abstract.sun_path + 1, sizeof abstract.sun_path - 1, "/tmp/.X11-unix/X%d", display);
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(abstract.sun_path + 1));
        ok = connect(fd, reinterpret_cast<sockaddr*>(&abstract), length) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

bool DesktopReachable() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* display = std::getenv("DISPLAY");
    if (!bus || !*bus || !display || !*display) return false;
    // ":N" and ":N.S" are checked here (the toolkit ends the process when it cannot connect);
    // other forms are left to the toolkit.
    if (display[0] == ':') return LocalXServerAnswers(std::atoi(display + 1));
    return true;
}

class DesktopUi;

class DesktopShell : public Backend {
public:
    DesktopShell();
    // False when the toolkit did not start.
    bool Started() const { return ui_ != nullptr; }

    BOOL NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) override;
    void OpenMenu(const MenuModel& menu, POINT at, HWND owner) override;
    bool MenuChoice(UINT_PTR* id) override;
    void CloseMenu() override;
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

// The toolkit's side, living on the shell thread.
class DesktopUi : public QObject {
    Q_OBJECT
public:
    explicit DesktopUi(DesktopShell& shell) : shell_(shell), bus_(QDBusConnection::sessionBus()) {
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
    ~DesktopUi() override { DeleteTray(); }

    void ShowIcon(bool present, const QByteArray& ico, const QString& tip) {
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
        if (hostMenu_ && !lastMenu_) ShowPlaceholder();
    }

    void ShowBalloon(const QString& title, const QString& text, UINT timeout, DWORD flags) {
        const unsigned serial = ++balloonSerial_;
        QString iconName;
        switch (flags & 0xF) {
        case NIIF_INFO: iconName = "dialog-information"; break;
        case NIIF_WARNING: iconName = "dialog-warning"; break;
        case NIIF_ERROR: iconName = "dialog-error"; break;
        case NIIF_USER: iconName = iconFile_; break;
        default: break;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications, "Notify");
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

    void ClearBalloon() {
        ++balloonSerial_;
        if (balloonId_) CloseNotification(balloonId_);
        balloonId_ = 0;
    }

    void OpenMenu(unsigned serial, const MenuModel& model, QPoint at) {
        HideMenu();
        menu_ = new QMenu;
        menuSerial_ = serial;
        menuChosen_ = 0;
        FillMenu(menu_, model);
        // The host's menu takes the shape of the tray's latest menu (see ShowInHostMenu).
        if (!hostSerial_) {
            lastMenu_.reset(new MenuModel(model));
            if (hostMenu_) FillMenu(hostMenu_, model);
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

    void HideMenu() {
        if (!menu_) return;
        QMenu* menu = menu_;
        DropMenu();
        menu->hide();
    }

    // The tray's menu of that serial ended (chosen, dismissed or given up by its caller).
    void MenuEnded(unsigned serial) {
        HideMenu();
        if (serial && hostSerial_ == serial) hostSerial_ = 0;
    }

    // A tray menu handed over after AwaitTrayMenu gave up waiting: the host, still showing
    // its menu, gets the new items at once.
    void TakeLateTrayMenu() {
        MenuModel menu;
        unsigned serial = 0;
        if (shell_.TakeTrayMenu(&menu, &serial)) ShowInHostMenu(menu, serial, true);
    }

    // Shows the box; done(button id) when it closes.
    void ShowMessageBox(const QString& text, const QString& caption, UINT type, std::function<void(int)> done) {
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

    void TakeEverythingAway() {
        HideMenu();
        CloseMessageBoxes();
        ClearBalloon();
        wanted_ = false;
        DeleteTray();
    }

    void CloseMessageBoxes() {
        for (QMessageBox* box : openBoxes_) {
            if (box) box->reject();
        }
        openBoxes_.clear();
    }

public slots:
    void RunPostedCalls() { shell_.RunPostedCalls(*this); }
    void OnTrayAppeared() {
        if (wanted_ && !tray_) MakeTrayWhenPanelTakesIt();
    }
    void OnActionInvoked(uint id, const QString& action) {
        if (!balloonId_ || id != balloonId_ || action != "default") return;
        balloonId_ = 0;
        ++balloonSerial_;
        shell_.BalloonEnded(HeadlessShell::Event::BalloonClick);
    }
    // Reasons: 1 expired, 2 dismissed by the user, 3 closed by CloseNotification.
    void OnNotificationClosed(uint id, uint reason) {
        if (!balloonId_ || id != balloonId_) return;
        balloonId_ = 0;
        ++balloonSerial_;
        shell_.BalloonEnded(reason == 3 ? HeadlessShell::Event::BalloonClose : HeadlessShell::Event::BalloonTimeout);
    }

private:
    bool StatusNotifierHostRegistered() {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
        call << QString(kWatcher) << QString("IsStatusNotifierHostRegistered");
        const QDBusMessage reply = bus_.call(call, QDBus::Block, 1000);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().first().value<QDBusVariant>().variant().toBool();
    }

    void MakeTrayWhenPanelTakesIt() {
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

    void RecreateTray() {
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

    void DropMenu() {
        menuSerial_ = 0;
        menu_->deleteLater();
        menu_ = nullptr;
    }

    void DeleteTray() {
        EndHostMenu();
        delete tray_;
        tray_ = nullptr;
        delete hostMenu_;  // made again with the next icon: its export belongs to this one
        hostMenu_ = nullptr;
    }

    // The menu exported to the StatusNotifierItem host. The host shows it when the user asks
    // for the icon's menu, sized as it was then: it holds the tray's latest menu (the same
    // items nearly always), and at the host's AboutToShow it becomes the tray's menu of that
    // moment. Before the tray built any menu it holds a placeholder (a host shows no empty menu).
    void MakeHostMenu() {
        hostMenu_ = new QMenu;
        if (lastMenu_) {
            FillMenu(hostMenu_, *lastMenu_);
        } else {
            ShowPlaceholder();
        }
        connect(hostMenu_, &QMenu::aboutToShow, this, &DesktopUi::OnHostMenuAboutToShow);
        connect(hostMenu_, &QMenu::triggered, this, [this](QAction* action) {
            if (!hostSerial_) return;  // an item of a menu whose TrackPopupMenu ended
            const unsigned serial = hostSerial_;
            hostSerial_ = 0;
            shell_.MenuClosed(serial, static_cast<UINT_PTR>(action->data().toULongLong()));
        });
        // Hosts that say so (KDE, LXQt) end the menu without a choice when it closes.
        connect(hostMenu_, &QMenu::aboutToHide, this, [this] {
            const unsigned serial = hostSerial_;
            if (!serial) return;
            QTimer::singleShot(kHostChoiceGraceMs, this, [this, serial] {
                if (hostSerial_ != serial) return;
                hostSerial_ = 0;
                shell_.MenuClosed(serial, 0);
            });
        });
        tray_->setContextMenu(hostMenu_);
    }

    void ShowPlaceholder() {
        hostMenu_->clear();
        hostMenu_->addAction(tip_.section('\n', 0, 0))->setEnabled(false);
    }

    void OnHostMenuAboutToShow() {
        // The host never says when a menu closed without a choice; a new one ends it.
        EndHostMenu();
        const QPoint at = QCursor::pos();
        MenuModel menu;
        unsigned serial = 0;
        if (shell_.AwaitTrayMenu(POINT{at.x(), at.y()}, &menu, &serial)) ShowInHostMenu(menu, serial, false);
    }

    // late: the host already shows its menu (with the tray's previous one), or showed it.
    void ShowInHostMenu(const MenuModel& menu, unsigned serial, bool late) {
        lastMenu_.reset(new MenuModel(menu));
        if (!hostMenu_) {
            shell_.MenuClosed(serial, 0);  // the icon went meanwhile
            return;
        }
        FillMenu(hostMenu_, menu);
        hostSerial_ = serial;
        WatchHostMenu(late);
    }

    // Hosts that report no close of their menu (xfce4-panel): the TrackPopupMenu the host's
    // menu answers ends without a choice once that menu has left the screen (after the grace a
    // choice in it needs to arrive), or after HostMenuLimitMs at the most. A menu handed over
    // late that is not on the screen within that grace was closed before.
    void WatchHostMenu(bool late) {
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

    void PollHostMenu() {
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
            hostSerial_ = 0;
            shell_.MenuClosed(serial, 0);
        });
    }

    // The host's menu, if it still answers a TrackPopupMenu, ends it without a choice.
    void EndHostMenu() {
        shell_.StopAwaitingTrayMenu();
        MenuModel handed;
        unsigned serial = 0;
        if (shell_.TakeTrayMenu(&handed, &serial)) {
            lastMenu_.reset(new MenuModel(handed));
            shell_.MenuClosed(serial, 0);
        }
        if (!hostSerial_) return;
        serial = hostSerial_;
        hostSerial_ = 0;
        shell_.MenuClosed(serial, 0);
    }

    void CloseNotification(uint id) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications, "CloseNotification");
        call << id;
        bus_.asyncCall(call);
    }

    // The icon as a file, for balloons that show the program's own icon.
    void SaveIconFile(const QImage& image) {
        std::string folder;
        if (image.isNull() || !PreparePrivateFolder(Location::Shell, &folder)) return;
        const QString path = QString::fromStdString(folder + "/balloon-icon.png");
        if (image.scaled(48, 48, Qt::KeepAspectRatio, Qt::FastTransformation).save(path, "PNG")) iconFile_ = path;
    }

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
    std::unique_ptr<MenuModel> lastMenu_;  // the tray's latest menu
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

namespace {
DesktopShell* g_desktop = nullptr;
}

DesktopShell::DesktopShell() : model_(false) {
    std::promise<DesktopUi*> ready;
    std::future<DesktopUi*> started = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(&ready); });
    ui_ = started.get();
    if (!ui_) thread_.join();
}

void DesktopShell::Run(std::promise<DesktopUi*>* ready) {
    static int argc = 1;
    static char name[] = "orvo-tray-notify";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (!QDBusConnection::sessionBus().isConnected()) {
        ready->set_value(nullptr);
        return;
    }
    UINT interval = static_cast<UINT>(QApplication::doubleClickInterval());
    if (interval > 0 && interval <= 5000) doubleClickTime_ = interval;
    DesktopUi ui(*this);
    // For processes that end without AfxWinMain's shutdown.
    g_desktop = this;
    std::atexit([] { g_desktop->Shutdown(); });
    ready->set_value(&ui);
    app.exec();
}

void DesktopShell::Shutdown() {
    DesktopUi* ui = ui_.exchange(nullptr);
    if (!ui || std::this_thread::get_id() == thread_.get_id()) return;
    // The shell thread takes the icon, menu and boxes away, lets its loop send that out, then
    // stays parked: the toolkit is never torn down under the process's static destructors, and
    // the thread ends with the process.
    auto parked = std::make_shared<std::promise<void>>();
    std::future<void> done = parked->get_future();
    PostTo(ui, [parked](DesktopUi& ui) {
        ui.TakeEverythingAway();
        // The toolkit's caches are torn down by the process's exit handlers on the main thread:
        // their timers stop here, on the thread they run on.
        QPixmapCache::clear();
        QTimer::singleShot(50, &ui, [parked] {
            parked->set_value();
            for (;;) pause();
        });
    });
    done.wait_for(std::chrono::seconds(2));
    thread_.detach();
}

template <class F>
void DesktopShell::Post(F f) {
    if (DesktopUi* ui = ui_.load()) PostTo(ui, std::move(f));
}

void DesktopShell::PostTo(DesktopUi* ui, std::function<void(DesktopUi&)> call) {
    {
        std::lock_guard<std::mutex> lock(callsMutex_);
        calls_.push_back(std::move(call));
    }
    QMetaObject::invokeMethod(ui, "RunPostedCalls", Qt::QueuedConnection);
}

void DesktopShell::RunPostedCalls(DesktopUi& ui) {
    for (;;) {
        std::function<void(DesktopUi&)> call;
        {
            std::lock_guard<std::mutex> lock(callsMutex_);
            if (calls_.empty()) return;
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call(ui);
    }
}

BOOL DesktopShell::NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) {
    if (!model_.NotifyIcon(message, data)) return FALSE;
    const HeadlessShell::State state = model_.Snapshot();
    const bool present = !state.icons.empty();
    const UINT resource = present ? state.icons.front().iconResource : 0;
    const std::wstring tip = present ? state.icons.front().tip : std::wstring();
    bool changed;
    {
        std::lock_guard<std::mutex> lock(shownMutex_);
        changed = present != shownIcon_ || resource != shownResource_ || tip != shownTip_;
        shownIcon_ = present;
        shownResource_ = resource;
        shownTip_ = tip;
    }
    if (message == NIM_DELETE) Post([](DesktopUi& ui) { ui.ClearBalloon(); });
    if (changed) {
        const QByteArray ico = IconBytes(resource);
        const QString qtip = Q(tip);
        Post([present, ico, qtip](DesktopUi& ui) { ui.ShowIcon(present, ico, qtip); });
    }
    if ((message == NIM_ADD || message == NIM_MODIFY) && (data.uFlags & NIF_INFO) && present) {
        const HeadlessShell::Icon& icon = state.icons.front();
        if (icon.balloonShown) {
            const QString title = Q(icon.balloonTitle), text = Q(icon.balloonText);
            const UINT timeout = icon.balloonTimeout;
            const DWORD flags = icon.balloonFlags;
            Post([title, text, timeout, flags](DesktopUi& ui) { ui.ShowBalloon(title, text, timeout, flags); });
        } else {
            Post([](DesktopUi& ui) { ui.ClearBalloon(); });
        }
    }
    return TRUE;
}

void DesktopShell::OpenMenu(const MenuModel& menu, POINT at, HWND owner) {
    const unsigned serial = ++menuSerial_;
    openMenu_ = serial;
    model_.OpenMenu(menu, at, owner);
    if (HandToHostMenu(menu, serial)) return;
    if (!model_.Snapshot().menuOpen) return;  // a queued choice closed it at once
    const QPoint where(at.x, at.y);
    Post([serial, menu, where](DesktopUi& ui) { ui.OpenMenu(serial, menu, where); });
}

bool DesktopShell::HandToHostMenu(const MenuModel& menu, unsigned serial) {
    {
        std::lock_guard<std::mutex> lock(hostMutex_);
        if (!hostWaits_) return false;
        hostWaits_ = false;
        handed_ = true;
        handedMenu_ = menu;
        handedSerial_ = serial;
    }
    hostChanged_.notify_all();
    Post([](DesktopUi& ui) { ui.TakeLateTrayMenu(); });  // when AwaitTrayMenu no longer waits
    return true;
}

bool DesktopShell::AwaitTrayMenu(POINT cursor, MenuModel* menu, unsigned* serial) {
    {
        std::lock_guard<std::mutex> lock(hostMutex_);
        hostWaits_ = true;
        hostCursor_ = cursor;
        handed_ = false;
    }
    hostChanged_.notify_all();  // a CursorPos waiting for this thread takes hostCursor_
    Clicked(ClickTranslator::Input::ContextMenu);
    std::unique_lock<std::mutex> lock(hostMutex_);
    hostChanged_.wait_for(lock, kHostMenuWait, [this] { return handed_; });
    return TakeTrayMenuLocked(menu, serial);
}

bool DesktopShell::TakeTrayMenu(MenuModel* menu, unsigned* serial) {
    std::lock_guard<std::mutex> lock(hostMutex_);
    return TakeTrayMenuLocked(menu, serial);
}

bool DesktopShell::TakeTrayMenuLocked(MenuModel* menu, unsigned* serial) {
    if (!handed_) return false;
    handed_ = false;
    *menu = std::move(handedMenu_);
    *serial = handedSerial_;
    return true;
}

void DesktopShell::StopAwaitingTrayMenu() {
    std::lock_guard<std::mutex> lock(hostMutex_);
    hostWaits_ = false;
}

void DesktopShell::MenuClosed(unsigned serial, UINT_PTR id) {
    if (openMenu_ != serial) return;
    model_.ChooseMenuItem(id);
}

bool DesktopShell::MenuChoice(UINT_PTR* id) {
    if (!model_.MenuChoice(id)) return false;
    // Closed from elsewhere (orvo-trayctl) or by the user: the popup goes either way.
    const unsigned serial = openMenu_.exchange(0);
    Post([serial](DesktopUi& ui) { ui.MenuEnded(serial); });
    return true;
}

void DesktopShell::CloseMenu() {
    const unsigned serial = openMenu_.exchange(0);
    model_.CloseMenu();
    Post([serial](DesktopUi& ui) { ui.MenuEnded(serial); });
}

int DesktopShell::ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
    const int fallback = model_.ShowMessageBox(owner, text, caption, type);  // the line, and the default answer
    struct Result {
        std::atomic<bool> done{false};
        std::atomic<int> button{0};
    };
    auto result = std::make_shared<Result>();
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the caller's queue, for the wake-up below
    const DWORD caller = GetCurrentThreadId();
    const QString qtext = Q(text), qcaption = Q(caption);
    Post([=](DesktopUi& ui) {
        ui.ShowMessageBox(qtext, qcaption, type, [result, caller](int button) {
            result->button = button;
            result->done = true;
            PostThreadMessageW(caller, WM_NULL, 0, 0);
        });
    });
    // A modal loop, as on the original platform: the caller's messages go on meanwhile. Thread
    // messages, which dispatching would drop, wait for the caller's loop, first in its queue.
    std::vector<MSG> kept;
    const auto putBack = [&kept] {
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) PutBackMessage(*it);
    };
    while (!result->done) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            Post([](DesktopUi& ui) { ui.CloseMessageBoxes(); });
            putBack();
            PostQuitMessage(static_cast<int>(msg.wParam));
            return fallback;
        }
        if (LeftToCallersLoop(msg)) {
            kept.push_back(msg);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    putBack();
    return result->button;
}

POINT DesktopShell::CursorPos() {
    if (!ui_.load()) return POINT{0, 0};
    struct Answer {
        bool done = false;
        POINT at{0, 0};
    };
    auto answer = std::make_shared<Answer>();  // under hostMutex_
    Post([this, answer](DesktopUi&) {
        const QPoint at = QCursor::pos();
        {
            std::lock_guard<std::mutex> lock(hostMutex_);
            answer->at = POINT{at.x(), at.y()};
            answer->done = true;
        }
        hostChanged_.notify_all();
    });
    // While the host's menu waits for the tray's menu the shell thread answers nothing else:
    // the cursor is then where that menu was asked for.
    std::unique_lock<std::mutex> lock(hostMutex_);
    hostChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return answer->done || hostWaits_; });
    return answer->done ? answer->at : hostCursor_;
}

BOOL DesktopShell::SetForeground(HWND) { return TRUE; }

UINT DesktopShell::DoubleClickTime() {
    if (!PlatformSetting("double_click_time").empty()) return model_.DoubleClickTime();
    return doubleClickTime_;
}

DWORD DesktopShell::LastInputTick() { return model_.LastInputTick(); }

void DesktopShell::Clicked(ClickTranslator::Input input) {
    model_.Deliver(clicks_.Translate(input, GetTickCount(), DoubleClickTime()));
}

Backend* CreateDesktopShell() {
    if (!DesktopReachable()) return nullptr;
    auto* shell = new DesktopShell;
    if (shell->Started()) return shell;
    delete shell;
    return nullptr;
}

}  // namespace shell
}  // namespace platform

#include "desktop_shell.moc"

#else  // built without the toolkit: the headless back end only

namespace platform {
namespace shell {

bool DesktopReachable() { return false; }

Backend* CreateDesktopShell() { return nullptr; }

}  // namespace shell
}  // namespace platform

#endif
