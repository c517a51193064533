/*
 * Serves bytes in memory through the positioned read of a file. One clamping read does the
 * copying; the exact read and the sequential reader call it and turn a short count into an
 * exception.
 */
#include "common/binary_file.h"

#include <cstring>

namespace unicore {

uint32_t file_vector_shared::file_access::read(uint32_t offset, void* buffer, uint32_t size) const {
    // Must precede the unsigned subtraction, which would wrap past the end. Of 10 bytes, offset 8
    // and size 5 give 2.
    if (offset >= data.size()) return 0;
    const size_t available = data.size() - offset;
    const uint32_t count = static_cast<uint32_t>(available < size ? available : size);
    if (count) std::memcpy(buffer, data.data() + offset, count);
    return count;
}

file_vector_shared::file_vector_shared() : access_(std::make_shared<file_access>()) {}

file_vector_shared::file_vector_shared(std::vector<uint8_t> bytes) : access_(std::make_shared<file_access>()) {
    access_->data = std::move(bytes);
}

file_vector_shared::file_vector_shared(const void* bytes, size_t size) : access_(std::make_shared<file_access>()) {
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    if (size) access_->data.assign(begin, begin + size);
}

void file_vector_shared::read_exact(uint32_t offset, void* buffer, uint32_t size) const {
    if (access_->read(offset, buffer, size) < size) throw std::runtime_error("read beyond EOF");
}

void vector_reader::read(void* buffer, uint32_t size) {
    const uint32_t got = data->read(position, buffer, size);
    // Moved before the throw, so a failed read still uses up the bytes it got.
    position += got;
    if (got < size) throw std::runtime_error("read beyond EOF");
}

}  // namespace unicore
