#include "platform/base/scoped_handle.h"

#include <unistd.h>

#include "platform/base/handles.h"

namespace platform {
namespace scoped_detail {

void CloseHandleValue(HANDLE handle) noexcept { CloseHandle(handle); }
// Not retried on EINTR: Linux releases the descriptor either way.
void CloseFd(int fd) noexcept { ::close(fd); }

}  // namespace scoped_detail
}  // namespace platform
