#include "platform/base/scoped_handle.h"

#include <unistd.h>

#include "platform/base/handles.h"
#include "platform/files/change_notification.h"
#include "platform/files/find.h"
#include "platform/network/sockets.h"

namespace platform {
namespace scoped_detail {

void CloseHandleValue(HANDLE handle) noexcept { CloseHandle(handle); }
void CloseKey(HKEY key) noexcept { RegCloseKey(key); }
// Not retried on EINTR: Linux releases the descriptor either way.
void CloseFd(int fd) noexcept { ::close(fd); }
void CloseSocketValue(UINT_PTR socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }
void CloseFindValue(HANDLE find) noexcept { FindClose(find); }
void CloseChangeNotificationValue(HANDLE change) noexcept { FindCloseChangeNotification(change); }

}  // namespace scoped_detail
}  // namespace platform
