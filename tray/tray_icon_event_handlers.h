#pragma once
// The three actions of the tray window: the context menu (click), the default action (double
// click) and exit. The menu offers starting the main application, then, unless updates are
// blocked, installing the available updates or checking for updates (both start the main
// application with "-show_updates"), then exit. Main thread only.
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
    // "-show_updates" when updates are ready, else the main application without arguments.
    void RunDefaultAction();
    void Exit();

private:
    UpdateUtil::IPackagesInfoStorage* catalog_;
    OrvoTray::TrayAppAccess app_;
};
