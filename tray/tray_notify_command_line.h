#pragma once
// The module's command line: only the flag delayed_start (after "-" or "/", any letter case) is
// recognised; every other argument is ignored.
#include "platform/win32.h"

class TrayNotifyCommandLine : public CCommandLineInfo {
public:
    void ParseParam(const wchar_t* param, BOOL flag, BOOL last) override;

    bool delayed_start = false;
};
