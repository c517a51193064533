#pragma once
// What a start of work needs of the machine before anything is built or contacted, beside the
// notifier's own mutex (which needs the user's named-objects folder): the folder of the global
// named objects, where the engine makes its update lock, and the registry's folders and hive
// files, where the settings and the server list live. A need that cannot be met fails the start.
#include <string>

#include "platform/win32.h"

namespace OrvoTray {

// Why the start cannot go on: the first need that cannot be met, with the folder or file and the
// system's error; "" when all can. Makes what is missing, as its first user would.
std::wstring WhatTheStartLacks();

// The failure of a named mutex that could not be created, with the error and, when it lies
// there, the folder of its namespace and the system's reason.
std::wstring MutexFailure(const std::wstring& name, DWORD error);

}  // namespace OrvoTray
