#pragma once
// Binary files: a shared Win32 file handle with positioned reads and writes, read and write file
// objects on top of it, the same read interface over bytes in memory, and a sequential reader.
// Positions and sizes are unsigned 32-bit (files above 2 GB are not supported). Failures are
// std::runtime_error with short English texts. Nothing here locks: one thread at a time.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handles.h"
#include "platform/base/types.h"

namespace unicore {

// The thread policy of the file classes: no locking.
struct ThreadModeSingle {
    class lock {
    public:
        explicit lock(const ThreadModeSingle&) {}
    };
};

namespace Private {

// Owns one Win32 file handle (closed with CloseHandle when the last owner lets go).
template <class ThreadMode>
class basic_file_access_win32 : private ThreadMode {
public:
    // INVALID_HANDLE_VALUE throws "invalid handle".
    explicit basic_file_access_win32(HANDLE handle) : handle_(handle) {
        if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("invalid handle");
    }
    ~basic_file_access_win32() { CloseHandle(handle_); }
    basic_file_access_win32(const basic_file_access_win32&) = delete;
    basic_file_access_win32& operator=(const basic_file_access_win32&) = delete;

    // Bytes read at offset; fewer (0 at the end) when the file ends first.
    uint32_t read(uint32_t offset, void* buffer, uint32_t size) {
        typename ThreadMode::lock guard(*this);
        seek(offset);
        DWORD done = 0;
        if (!ReadFile(handle_, buffer, size, &done, nullptr)) throw std::runtime_error("can't read data");
        return done;
    }

    uint32_t write(uint32_t offset, const void* buffer, uint32_t size) {
        typename ThreadMode::lock guard(*this);
        seek(offset);
        DWORD done = 0;
        if (!WriteFile(handle_, buffer, size, &done, nullptr)) throw std::runtime_error("can't write data");
        return done;
    }

    // A file of 2 GB or more fails as unsupported: its size would not fit, or its positions
    // could not be reached.
    uint32_t file_size() const {
        typename ThreadMode::lock guard(*this);
        DWORD high = 0;
        SetLastError(NO_ERROR);
        const DWORD size = GetFileSize(handle_, &high);
        if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) throw std::runtime_error("file_size() failed");
        if (high != 0 || size > 0x7FFFFFFFu) throw std::runtime_error("file_size() failed");
        return size;
    }

    HANDLE handle() const { return handle_; }

private:
    // INVALID_SET_FILE_POINTER is also the position 0xFFFFFFFF: only the last error tells a
    // failure from it (offsets from 2 GB on are negative distances and fail).
    void seek(uint32_t offset) {
        SetLastError(NO_ERROR);
        const DWORD position = SetFilePointer(handle_, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
        if (position != offset || (position == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)) {
            throw std::runtime_error("can't seek");
        }
    }

    HANDLE handle_;
};

typedef basic_file_access_win32<ThreadModeSingle> file_access_win32;

}  // namespace Private

// A file opened for reading; copies share the handle.
template <class ThreadMode>
class basic_file_read_win32 {
public:
    typedef Private::basic_file_access_win32<ThreadMode> access_type;

    // Opens an existing file for reading; others may read or delete it meanwhile, not write it.
    // A file that cannot be opened gives "invalid handle".
    explicit basic_file_read_win32(const std::wstring& path)
        : access_(std::make_shared<access_type>(
              CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr))) {}
    // Takes over an open handle.
    explicit basic_file_read_win32(HANDLE handle) : access_(std::make_shared<access_type>(handle)) {}
    virtual ~basic_file_read_win32() = default;

    const std::shared_ptr<access_type>& access() const { return access_; }

    uint32_t file_size() const { return access_->file_size(); }
    uint32_t read(uint32_t offset, void* buffer, uint32_t size) const { return access_->read(offset, buffer, size); }
    // Throws "read beyond EOF" when fewer bytes than asked come back.
    void read_exact(uint32_t offset, void* buffer, uint32_t size) const {
        if (access_->read(offset, buffer, size) < size) throw std::runtime_error("read beyond EOF");
    }

protected:
    std::shared_ptr<access_type> access_;
};

// A file opened by its creator with write access.
template <class ThreadMode>
class basic_file_write_win32 : public basic_file_read_win32<ThreadMode> {
public:
    explicit basic_file_write_win32(HANDLE handle) : basic_file_read_win32<ThreadMode>(handle) {}

    uint32_t write(uint32_t offset, const void* buffer, uint32_t size) const {
        return this->access_->write(offset, buffer, size);
    }
    // Writes at the current end of the file.
    uint32_t append(const void* buffer, uint32_t size) const {
        return this->access_->write(this->access_->file_size(), buffer, size);
    }
};

typedef basic_file_read_win32<ThreadModeSingle> file_read_win32;
typedef basic_file_write_win32<ThreadModeSingle> file_write_win32;

// Bytes in memory with the positioned read of a file; copies share the bytes.
class file_vector_shared {
public:
    struct file_access {
        std::vector<uint8_t> data;

        // 0 at or past the end, else min(size, bytes after offset) bytes copied.
        uint32_t read(uint32_t offset, void* buffer, uint32_t size) const;
        uint32_t file_size() const { return static_cast<uint32_t>(data.size()); }
    };

    file_vector_shared();
    explicit file_vector_shared(std::vector<uint8_t> bytes);
    file_vector_shared(const void* bytes, size_t size);

    const std::shared_ptr<file_access>& access() const { return access_; }
    const std::vector<uint8_t>& data() const { return access_->data; }
    uint32_t file_size() const { return access_->file_size(); }
    uint32_t read(uint32_t offset, void* buffer, uint32_t size) const { return access_->read(offset, buffer, size); }
    void read_exact(uint32_t offset, void* buffer, uint32_t size) const;

private:
    std::shared_ptr<file_access> access_;
};

// A sequential reader over shared bytes.
class vector_reader {
public:
    explicit vector_reader(const file_vector_shared& source) : data(source.access()), position(0) {}

    // Reads at position and advances by what was read; throws "read beyond EOF" when fewer than
    // size bytes came.
    void read(void* buffer, uint32_t size);
    uint32_t size() const { return data->file_size(); }
    bool at_end() const { return position >= data->file_size(); }

    std::shared_ptr<file_vector_shared::file_access> data;
    uint32_t position;
};

}  // namespace unicore
