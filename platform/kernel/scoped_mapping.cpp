/*
 * Maps a file shared and hands the view to a ScopedMapping, which comes back here to munmap it.
 */
#include "platform/kernel/scoped_mapping.h"

#include <sys/mman.h>

namespace platform {
namespace scoped_detail {

void UnmapViewValue(MappedView view) noexcept { munmap(view.base, view.size); }

}  // namespace scoped_detail

ScopedMapping MapSharedView(int fd, size_t size) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // MAP_FAILED is not null and would pass as a valid view.
    if (base == MAP_FAILED) return ScopedMapping();
    return ScopedMapping(MappedView{base, size});
}

}  // namespace platform
