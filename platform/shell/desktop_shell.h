#pragma once
// The desktop shell back end: the notification-area icon, balloons, popup menus and message
// boxes a person on a Linux desktop sees and clicks. The icon is the toolkit's tray icon (a
// StatusNotifierItem on the session bus, or an XEmbed icon in a panel's system tray); balloons
// are org.freedesktop.Notifications with a "default" action; menus and message boxes are real
// popups and dialogs.
//
// The toolkit runs on a thread of its own (the "shell thread") with its own event loop, so the
// caller's message loop is untouched: calls hand their work to the shell thread, and what the
// user does comes back as messages posted to the tray window, exactly as the headless back end
// posts them. A headless back end inside keeps the state, writes the same lines (shell.log,
// shell_stdout) and still takes orvo-trayctl's commands.
//
// The toolkit stays behind this header: nothing here includes it.
#include <string>

#include "platform/shell/shell_backend.h"

namespace platform {
namespace shell {

// True when the process can reach a desktop: DISPLAY names an X server that answers and
// DBUS_SESSION_BUS_ADDRESS is set.
bool DesktopReachable();

// A desktop back end, serving the control channel from now on, or null when the build has none
// or the toolkit cannot start.
Backend* CreateDesktopShell();

}  // namespace shell
}  // namespace platform
