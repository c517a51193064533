#include "platform/shell/desktop_shell.h"

#ifdef ORVO_DESKTOP_SHELL

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QDBusConnection>
#include <QMetaObject>
#include <QPixmapCache>
#include <QPoint>
#include <QString>
#include <QTimer>

#include "platform/base/sandbox.h"
#include "platform/base/scoped_handle.h"
#include "platform/messages/messages.h"
#include "platform/messages/timers.h"
#include "platform/resources/resources.h"
#include "platform/shell/desktop_shell_internal.h"
#include "platform/shell/desktop_shell_ui.h"

namespace platform {
namespace shell {
namespace {

// How long the host's menu waits for the tray's menu before it shows what it has.
const auto kHostMenuWait = std::chrono::milliseconds(500);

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
    const ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", display);
    bool ok = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ok) {
        // The abstract name Xorg and Xvfb also listen on.
        sockaddr_un abstract{};
        abstract.sun_family = AF_UNIX;
        std::snprintf(abstract.sun_path + 1, sizeof abstract.sun_path - 1, "/tmp/.X11-unix/X%d", display);
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(abstract.sun_path + 1));
        ok = connect(fd.Get(), reinterpret_cast<sockaddr*>(&abstract), length) == 0;
    }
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
    ShowIconMenu();  // before the icon, which exports it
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

void DesktopShell::SetIconMenu(HWND hwnd, UINT id, UINT callbackMessage, const MenuModel* menu) {
    model_.SetIconMenu(hwnd, id, callbackMessage, menu);
    ShowIconMenu();
}

void DesktopShell::ShowIconMenu() {
    // Under the lock from the snapshot to the post: the shell thread gets them in their order.
    std::lock_guard<std::mutex> lock(shownMutex_);
    const HeadlessShell::State state = model_.Snapshot();
    const std::optional<MenuModel> menu =
        state.icons.empty() ? std::nullopt : IconMenuOf(state, state.icons.front().hwnd, state.icons.front().id);
    if (menu == shownMenu_) return;
    shownMenu_ = menu;
    Post([menu](DesktopUi& ui) { ui.SetIconMenu(menu ? &*menu : nullptr); });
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
    if (shell->Started()) {
        shell->ServeControlChannel();
        return shell;
    }
    delete shell;
    return nullptr;
}

}  // namespace shell
}  // namespace platform

#else  // built without the toolkit: the headless back end only

namespace platform {
namespace shell {

bool DesktopReachable() { return false; }

Backend* CreateDesktopShell() { return nullptr; }

}  // namespace shell
}  // namespace platform

#endif
