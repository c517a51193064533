#pragma once
// Folder change notifications: FindFirstChangeNotificationW / FindNextChangeNotification /
// FindCloseChangeNotification on inotify.
//
// - The handle is waitable with WaitForSingleObject / WaitForMultipleObjects, beside events and
//   other handles. It becomes signalled at the first change that matches the filter and stays
//   signalled (waits do not consume it) until FindNextChangeNotification re-arms it. Changes
//   that happen after the signal and before the re-arm are recorded: the re-armed handle is
//   signalled again at once.
// - Filters: FILE_NAME (a file created, deleted or renamed), DIR_NAME (the same for folders),
//   ATTRIBUTES and SECURITY (attributes or mode changed), SIZE and LAST_WRITE (contents
//   written), LAST_ACCESS (read), CREATION (anything created).
// - With watchSubtree every folder below is watched too, also folders created or moved in while
//   the handle is open (a file created in a new folder before its watch was in place still
//   signals); folders removed or moved out stop being watched.
// - The path may carry the "\\?\" prefix. Failures return INVALID_HANDLE_VALUE with the last
//   error: ERROR_INVALID_PARAMETER (no path, a filter of 0 or with unknown bits),
//   ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND (missing), ERROR_DIRECTORY (not a folder),
//   ERROR_NOT_ENOUGH_QUOTA (the system's watch limit) or a mapped system error.
// - FindNextChangeNotification and FindCloseChangeNotification fail with ERROR_INVALID_HANDLE
//   for a handle that is not a change notification; CloseHandle also closes one.
#include "platform/base/types.h"
#include "platform/base/scoped_handle.h"

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u

HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter);
BOOL FindNextChangeNotification(HANDLE changeHandle);
BOOL FindCloseChangeNotification(HANDLE changeHandle);

namespace platform {
namespace scoped_detail {

inline void CloseChangeNotificationValue(HANDLE change) noexcept { FindCloseChangeNotification(change); }
typedef SearchHandleTraits<CloseChangeNotificationValue> ChangeNotificationTraits;

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::ChangeNotificationTraits> ScopedChangeNotification;

}  // namespace platform
