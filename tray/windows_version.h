#pragma once
// Whether the system is Windows XP with Service Pack 2 or later (balloon icons and balloon
// timeouts of the shell depend on it).
#include "platform/win32.h"

namespace OrvoCommon {

// NT only; above 5.1, or 5.1 with "SERVICE PACK" in the upper-cased service-pack text and the
// number that starts at its first digit at least 2.
bool IsWinXPSP2OrLater(const OSVERSIONINFOW& version);
// The same for the running system (false when it cannot be asked).
bool IsWinXPSP2OrLater();

}  // namespace OrvoCommon
