#pragma once
// The three actions of the tray window: the context menu (click), the default action (double
// click) and exit. The menu offers starting the main application, then, unless updates are
// blocked, installing the available updates or checking for updates (both start the main
// application with "-show_updates"), then exit. The shell also holds that menu for the icon
// (platform::shell::SetIconMenu), for panels that show it themselves: it follows the catalog's
// packages-info-changed event, and UpdateIconMenu follows any other change. Main thread only.
#include <boost/signals2/connection.hpp>

#include "platform/win32.h"
#include "tray/tray_app_access.h"
#include "update_engine/engine.h"

class TrayIconEventHandlers {
public:
    // The catalog is not owned; it may be null.
    TrayIconEventHandlers(UpdateUtil::IPackagesInfoStorage* catalog, OrvoTray::TrayAppAccess app);

    // False when updates are blocked or there is no catalog; else whether the current snapshot
    // holds available updates.
    bool AreUpdatesReady() const;
    void ShowContextMenu();
    // Hands the shell the menu ShowContextMenu would show now for the tray window's icon.
    void UpdateIconMenu();
    // "-show_updates" when updates are ready, else the main application without arguments.
    void RunDefaultAction();
    void Exit();

private:
    // The context menu of the current state, with its default item; the caller destroys it.
    HMENU MakeContextMenu() const;

    UpdateUtil::IPackagesInfoStorage* catalog_;
    OrvoTray::TrayAppAccess app_;
    boost::signals2::scoped_connection packages_changed_;
};
