#pragma once
// Views of files mapped into memory, and their owner: a view ends (munmap) when its owner goes,
// so that no path unmaps by hand.
//
//     platform::ScopedMapping view = platform::MapSharedView(fd, 4096);
//     if (!view) return false;                  // errno set
//     std::memset(view.Get().base, 0, view.Get().size);
#include <cstddef>

#include "platform/base/scoped_handle.h"

namespace platform {

// A mapped view: its first byte and its length in bytes. An empty view has a null base.
struct MappedView {
    void* base;
    size_t size;
};

namespace scoped_detail {

void UnmapViewValue(MappedView view) noexcept;

struct MappedViewTraits {
    typedef MappedView Value;
    static Value Invalid() noexcept { return MappedView{nullptr, 0}; }
    static bool IsValid(Value v) noexcept { return v.base != nullptr; }
    static void Close(Value v) noexcept { UnmapViewValue(v); }
};

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::MappedViewTraits> ScopedMapping;

// Maps the first size bytes of the descriptor's file, readable, writable and shared with every
// other mapping of the file. Empty with errno set on failure.
ScopedMapping MapSharedView(int fd, size_t size);

}  // namespace platform
