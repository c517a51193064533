// The build without the desktop toolkit: the headless back end only.
#include "platform/shell/desktop_shell.h"

namespace platform {
namespace shell {

bool DesktopReachable() { return false; }

Backend* CreateDesktopShell() { return nullptr; }

}  // namespace shell
}  // namespace platform
