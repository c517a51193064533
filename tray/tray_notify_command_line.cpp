/*
 * Sets delayed_start when a flag argument, lowered in case, matches it.
 */
#include "tray/tray_notify_command_line.h"

#include "common/strings.h"

void TrayNotifyCommandLine::ParseParam(const wchar_t* param, BOOL flag, BOOL) {
    if (flag && ToLower(param) == L"delayed_start") delayed_start = true;
}
