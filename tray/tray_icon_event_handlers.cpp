/*
 * Builds the popup menu from the catalog's state and maps the chosen command to one of the
 * functions in app_. MakeContextMenu serves both the menu handed to the shell and the one tracked
 * on screen, so both are built by the same rules. AreUpdatesReady picks the menu's update entry
 * and default item and also steers RunDefaultAction, which keeps a double click in step with the
 * default item.
 */
#include "tray/tray_icon_event_handlers.h"

#include "tray/tray_resources.h"
#include "tray/tray_window.h"

namespace {

// Calling an empty std::function throws, so an action that was not set is skipped.
void Run(const std::function<void()>& action) {
    if (action) action();
}

void AppendCommand(HMENU menu, UINT id, UINT text) {
    AppendMenuW(menu, MF_STRING, id, OrvoTray::LoadTrayString(text).c_str());
}

}  // namespace

TrayIconEventHandlers::TrayIconEventHandlers(UpdateUtil::IPackagesInfoStorage* catalog, OrvoTray::TrayAppAccess app)
    : catalog_(catalog), app_(std::move(app)) {
    // The slot captures this. packages_changed_ is the last field and so is destroyed first, which
    // disconnects the slot before the fields it uses go.
    if (catalog_) packages_changed_ = catalog_->GetSignaller().ConnectPackagesInfoChanged([this] { UpdateIconMenu(); });
}

bool TrayIconEventHandlers::AreUpdatesReady() const {
    if ((app_.isUpdatesBlocked && app_.isUpdatesBlocked()) || !catalog_) return false;
    UpdateUtil::InfoFilesSnapshotPtr snapshot = catalog_->GetSnapshot();
    return snapshot && snapshot->HasAvailableUpdates();
}

HMENU TrayIconEventHandlers::MakeContextMenu() const {
    HMENU menu = CreatePopupMenu();
    AppendCommand(menu, ID_MENU_START_ORVO, IDS_MENU_START_ORVO);
    UINT defaultCommand = ID_MENU_START_ORVO;
    // An unset isUpdatesBlocked counts as not blocked, as in AreUpdatesReady.
    if (!(app_.isUpdatesBlocked && app_.isUpdatesBlocked())) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        if (AreUpdatesReady()) {
            AppendCommand(menu, ID_MENU_INSTALL_UPDATES, IDS_MENU_INSTALL_UPDATES);
            defaultCommand = ID_MENU_INSTALL_UPDATES;
        } else {
            AppendCommand(menu, ID_MENU_CHECK_UPDATES, IDS_MENU_CHECK_UPDATES);
        }
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendCommand(menu, ID_MENU_EXIT, IDS_MENU_EXIT);
    // FALSE means the default item is given by command id, not by position.
    SetMenuDefaultItem(menu, defaultCommand, FALSE);
    return menu;
}

void TrayIconEventHandlers::UpdateIconMenu() {
    OrvoCommon::TrayWindow* window = app_.trayWindow ? app_.trayWindow() : nullptr;
    if (!window || !window->m_hWnd) return;
    HMENU menu = MakeContextMenu();
    platform::shell::SetIconMenu(window->m_hWnd, window->IconId(), OrvoCommon::TrayWindow::kCallbackMessage, menu);
    DestroyMenu(menu);
}

void TrayIconEventHandlers::ShowContextMenu() {
    HMENU menu = MakeContextMenu();
    OrvoCommon::TrayWindow* window = app_.trayWindow ? app_.trayWindow() : nullptr;
    HWND owner = window ? window->m_hWnd : nullptr;
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    // A popup menu closes on a click elsewhere only when its owner is the foreground window.
    SetForegroundWindow(owner);
    // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND; a dismissed menu gives 0,
    // which runs nothing.
    UINT command =
        static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, cursor.x, cursor.y, 0, owner, nullptr));
    switch (command) {
    case ID_MENU_START_ORVO: Run(app_.startOrvo); break;
    case ID_MENU_INSTALL_UPDATES:
    case ID_MENU_CHECK_UPDATES: Run(app_.startOrvoShowUpdates); break;
    case ID_MENU_EXIT: Exit(); break;
    default: break;
    }
    DestroyMenu(menu);
}

void TrayIconEventHandlers::RunDefaultAction() { Run(AreUpdatesReady() ? app_.startOrvoShowUpdates : app_.startOrvo); }

void TrayIconEventHandlers::Exit() { Run(app_.quit); }
