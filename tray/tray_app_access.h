#pragma once
// What the menu handlers and the notification manager take from the application object, handed
// in as functions by the application object that owns them (so neither depends on it).
#include <functional>

namespace OrvoCommon {
class TrayWindow;
}

namespace OrvoTray {

struct TrayAppAccess {
    // The tray window, or null while there is none.
    std::function<OrvoCommon::TrayWindow*()> trayWindow;
    // Whether the update functions are blocked (settings taken from the previous client's file).
    std::function<bool()> isUpdatesBlocked;
    // Start the main application without arguments and with "-show_updates".
    std::function<void()> startOrvo;
    std::function<void()> startOrvoShowUpdates;
    // End the program (WM_QUIT to the main thread).
    std::function<void()> quit;
};

}  // namespace OrvoTray
