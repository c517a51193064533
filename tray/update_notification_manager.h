#pragma once
// Follows the catalog's events and maps them to the tray icon: the synchronising icon while a
// synchronisation runs, the failure icon after a failed one, the updates icon while updates are
// available, and no icon otherwise; a tooltip with the state or the number of available
// updates; a 10-second balloon naming new packages. A balloon that is clicked runs the
// balloon-click action; clicked or timed out, it marks the available updates as announced.
// While paused (the main application runs) no event changes the icon, tooltip or balloons.
// Main thread only.
#include <functional>
#include <memory>

#include "tray/tray_app_access.h"
#include "update_engine/engine.h"

class UpdateNotificationManager {
public:
    // Connects to the catalog's signals, then shows what the stored state says (nothing yet).
    UpdateNotificationManager(UpdateUtil::IPackagesInfoStorage* catalog, std::function<void()> on_balloon_click,
                              std::function<OrvoCommon::TrayWindow*()> tray_window);
    ~UpdateNotificationManager();
    UpdateNotificationManager(const UpdateNotificationManager&) = delete;
    UpdateNotificationManager& operator=(const UpdateNotificationManager&) = delete;

    void SetShowBalloons(bool show);
    void RefreshIcon();
    void HideIcon();
    // Ignores every engine event from now on (the object is rebuilt when work starts again).
    void Pause();

    class UpdateNotificationManagerImpl;

private:
    std::unique_ptr<UpdateNotificationManagerImpl> impl_;
};
