#pragma once
// The statistics identifier: a GUID kept as the REG_SZ value "uid" ("{...}" form) of
// "Software\Quillbrae\OrvoUpdateCenter\AddTag" in HKLM when that key can be opened or created
// there with read and write access, else in HKCU; without either key a fresh GUID serves this
// call only. Never fails for lack of a key.
#include <string>

#include "platform/registry/registry.h"

namespace Stat {

// The lower-case, brace-less form of the identifier.
std::wstring GetStatUid();

// The value when it is a string that starts with "{" and parses as a GUID.
bool ReadUidValue(HKEY key, GUID* uid);
bool WriteUidValue(HKEY key, const GUID& uid);

}  // namespace Stat
