#pragma once
// Byte-level tools of the statistics formats: a writer and a range reader over byte vectors, a
// writer and windows over an open file, narrow strings (compressed length + bytes), compact wide
// strings (the low byte of every UTF-16 unit, then the distinct high bytes with their runs),
// CRC-32 over a byte range and cutting a file to a size.
//
// Failures are std::runtime_error: "read beyond EOF" (a short read, after copying what was there
// and advancing by it), "invalid wide string format", "can't write data", "can't seek", "can't
// read data", "can't resize file"; compressed integers fail as unicore::read_compressed_integral.
// A length or count read from the bytes is checked against the bytes that remain before anything
// is allocated ("read beyond EOF" then, nothing allocated).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/binary_file.h"
#include "common/compressed_int.h"

namespace Stat {

typedef std::vector<uint8_t> ByteVector;

// Writes at its position, growing the vector (never shrinking it); its user cuts the vector to
// Position() when done.
class ByteWriter {
public:
    explicit ByteWriter(ByteVector& vector, uint32_t position = 0) : vector_(&vector), position_(position) {}

    void Write(const void* data, uint32_t size);
    void WriteByte(uint8_t value) { Write(&value, 1); }
    void WriteU32(uint32_t value);  // little-endian
    void WriteCompressed(uint32_t value);
    uint32_t Position() const { return position_; }
    // Room for a vector of total bytes, so that the writes that follow do not regrow it.
    void Reserve(size_t total) { vector_->reserve(total); }
    // Resizes the vector to the position.
    void Cut() { vector_->resize(position_); }

private:
    ByteVector* vector_;
    uint32_t position_;
};

// Stores size bytes at offset, growing the vector as a ByteWriter does.
void WriteAt(ByteVector& vector, uint32_t offset, const void* data, uint32_t size);

// A sequential reader over [base, base + length) of a vector (which must outlive it); the range
// is clipped to the vector.
class RangeReader {
public:
    RangeReader(const ByteVector& vector, uint32_t base, uint32_t length);

    void Read(void* buffer, uint32_t size);
    uint32_t ReadCompressed();
    uint32_t Position() const { return position_; }
    uint32_t Length() const { return length_; }
    uint32_t Remaining() const { return position_ < length_ ? length_ - position_ : 0; }

private:
    const ByteVector* vector_;
    uint32_t base_;
    uint32_t length_;
    uint32_t position_ = 0;
};

// Writes through the file layer at a position that advances.
class FileWriter {
public:
    FileWriter(const unicore::file_write_win32& file, uint32_t position = 0) : file_(&file), position_(position) {}

    void Write(const void* data, uint32_t size);
    void Write(const ByteVector& bytes) { Write(bytes.data(), static_cast<uint32_t>(bytes.size())); }
    uint32_t Position() const { return position_; }

private:
    const unicore::file_write_win32* file_;
    uint32_t position_;
};

// A view of [offset, offset + length) of an open file; copies share the handle.
class FileWindow {
public:
    FileWindow(std::shared_ptr<unicore::Private::file_access_win32> file, uint32_t offset, uint32_t length)
        : file_(std::move(file)), offset_(offset), length_(length) {}

    // Exactly length bytes; those past the end of the file stay 0.
    ByteVector ReadAll() const;
    // length - skip bytes from offset + skip (none when skip >= length).
    ByteVector ReadFrom(uint32_t skip) const;
    uint32_t Offset() const { return offset_; }
    uint32_t Length() const { return length_; }

private:
    std::shared_ptr<unicore::Private::file_access_win32> file_;
    uint32_t offset_;
    uint32_t length_;
};

// Bytes that remain for a reader (the length checks of the string readers use it).
inline uint32_t RemainingBytes(const unicore::vector_reader& r) { return r.at_end() ? 0 : r.size() - r.position; }
inline uint32_t RemainingBytes(const RangeReader& r) { return r.Remaining(); }

// Length 0 with a non-empty text takes the text up to its first NUL.
void WriteNarrowString(ByteWriter& writer, const char* data, uint32_t length);
inline void WriteNarrowString(ByteWriter& writer, const std::string& data) {
    WriteNarrowString(writer, data.data(), static_cast<uint32_t>(data.size()));
}
std::string ReadNarrowString(unicore::vector_reader& reader);
std::string ReadNarrowString(RangeReader& reader);

// data holds UTF-16 units, one per wchar_t; length 0 with a non-empty text takes wcslen(data).
void WriteCompactWideString(ByteWriter& writer, const wchar_t* data, uint32_t length);
inline void WriteCompactWideString(ByteWriter& writer, const std::wstring& data) {
    WriteCompactWideString(writer, data.data(), static_cast<uint32_t>(data.size()));
}
std::wstring ReadCompactWideString(unicore::vector_reader& reader);
std::wstring ReadCompactWideString(RangeReader& reader);

// CRC-32 of [offset, offset + length) of the vector; bytes past its end are left out.
uint32_t RangeCrc32(const ByteVector& source, uint32_t offset, uint32_t length);

// The file ends at size afterwards.
void ResizeFile(const unicore::file_write_win32& file, uint32_t size);

// Little-endian u32 at offset of bytes (which must hold offset + 4 bytes).
uint32_t LoadU32(const uint8_t* bytes);

}  // namespace Stat
