#include "statistics/byte_streams.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "common/crc32.h"

namespace Stat {

namespace {

const char kBadWide[] = "invalid wide string format";

uint32_t ReadCompressedFrom(unicore::vector_reader& r) { return unicore::read_compressed_integral(r); }
uint32_t ReadCompressedFrom(RangeReader& r) { return r.ReadCompressed(); }
void ReadBytesFrom(unicore::vector_reader& r, void* buffer, uint32_t size) { r.read(buffer, size); }
void ReadBytesFrom(RangeReader& r, void* buffer, uint32_t size) { r.Read(buffer, size); }
uint32_t PositionOf(const unicore::vector_reader& r) { return r.position; }
uint32_t PositionOf(const RangeReader& r) { return r.Position(); }

// Refuses a length that the reader cannot hold before anything is allocated for it.
template <class Reader>
void NeedBytes(const Reader& reader, uint32_t size) {
    if (size > RemainingBytes(reader)) throw std::runtime_error("read beyond EOF");
}

template <class Reader>
std::string ReadNarrow(Reader& reader) {
    const uint32_t length = ReadCompressedFrom(reader);
    NeedBytes(reader, length);
    std::string out(length, '\0');
    if (length) ReadBytesFrom(reader, &out[0], length);
    return out;
}

template <class Reader>
std::wstring ReadCompactWide(Reader& reader) {
    const uint32_t total = ReadCompressedFrom(reader);
    if (total == 0) return std::wstring();
    NeedBytes(reader, total);
    const uint64_t end = static_cast<uint64_t>(PositionOf(reader)) + total;
    const uint32_t count = ReadCompressedFrom(reader);
    if (count == 0 || count > total) throw std::runtime_error(kBadWide);
    NeedBytes(reader, count);
    std::vector<uint8_t> low(count);
    ReadBytesFrom(reader, low.data(), count);
    std::wstring units(low.begin(), low.end());
    if (PositionOf(reader) < end) {
        const uint32_t tableSize = ReadCompressedFrom(reader);
        if (tableSize == 0) throw std::runtime_error(kBadWide);
        NeedBytes(reader, tableSize);
        std::vector<uint8_t> table(tableSize);
        ReadBytesFrom(reader, table.data(), tableSize);
        uint32_t remaining = count, p = 0;
        while (remaining > 0) {
            const uint32_t run = ReadCompressedFrom(reader);
            uint32_t runCount = run / tableSize;
            const uint8_t high = table[run % tableSize];
            if (runCount == 0) runCount = remaining;
            if (runCount > remaining) throw std::runtime_error(kBadWide);
            if (high != 0) {
                for (uint32_t i = p; i < p + runCount; ++i) units[i] = static_cast<wchar_t>(units[i] | (high << 8));
            }
            p += runCount;
            remaining -= runCount;
        }
    }
    if (PositionOf(reader) != end) throw std::runtime_error(kBadWide);
    return units;
}

}  // namespace

void ByteWriter::Write(const void* data, uint32_t size) {
    if (size == 0) return;
    if (static_cast<uint64_t>(position_) + size > 0xFFFFFFFFull) throw std::runtime_error("can't write data");
    if (vector_->size() < position_ + size) vector_->resize(position_ + size);
    std::memcpy(vector_->data() + position_, data, size);
    position_ += size;
}

void ByteWriter::WriteU32(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Write(bytes, 4);
}

void ByteWriter::WriteCompressed(uint32_t value) {
    const CompressedInt encoded = EncodeCompressedInt(value);
    Write(encoded.first, encoded.length);
}

void WriteAt(ByteVector& vector, uint32_t offset, const void* data, uint32_t size) {
    ByteWriter writer(vector, offset);
    writer.Write(data, size);
}

RangeReader::RangeReader(const ByteVector& vector, uint32_t base, uint32_t length)
    : vector_(&vector), base_(base), length_(length) {
    const uint64_t available = base < vector.size() ? vector.size() - base : 0;
    if (length_ > available) length_ = static_cast<uint32_t>(available);
}

void RangeReader::Read(void* buffer, uint32_t size) {
    const uint32_t got = std::min(size, Remaining());
    if (got) std::memcpy(buffer, vector_->data() + base_ + position_, got);
    position_ += got;
    if (got < size) throw std::runtime_error("read beyond EOF");
}

uint32_t RangeReader::ReadCompressed() {
    uint8_t bytes[5];
    Read(bytes, 1);
    const uint32_t length = unicore::compressed_integral_length(bytes[0]);
    if (length == 1) return bytes[0];
    if (length > 5) throw std::overflow_error("integer overflow");
    Read(bytes + 1, length - 1);
    return unicore::decode_compressed_integral(bytes, length);
}

void FileWriter::Write(const void* data, uint32_t size) {
    if (size == 0) return;
    if (file_->write(position_, data, size) != size) throw std::runtime_error("can't write data");
    position_ += size;
}

ByteVector FileWindow::ReadAll() const { return ReadFrom(0); }

ByteVector FileWindow::ReadFrom(uint32_t skip) const {
    if (skip >= length_) return ByteVector();
    ByteVector out(length_ - skip, 0);
    file_->read(offset_ + skip, out.data(), length_ - skip);
    return out;
}

void WriteNarrowString(ByteWriter& writer, const char* data, uint32_t length) {
    if (length == 0 && data && *data) length = static_cast<uint32_t>(std::strlen(data));
    writer.WriteCompressed(length);
    if (length) writer.Write(data, length);
}

std::string ReadNarrowString(unicore::vector_reader& reader) { return ReadNarrow(reader); }
std::string ReadNarrowString(RangeReader& reader) { return ReadNarrow(reader); }

void WriteCompactWideString(ByteWriter& writer, const wchar_t* data, uint32_t length) {
    if (length == 0 && data && *data) length = static_cast<uint32_t>(std::wcslen(data));
    if (length == 0) {
        writer.WriteCompressed(0);
        return;
    }
    ByteVector body;
    ByteWriter out(body);
    out.WriteCompressed(length);
    std::vector<uint8_t> table;
    int tableIndex[256];
    std::fill(std::begin(tableIndex), std::end(tableIndex), -1);
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (count, index)
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t unit = static_cast<uint32_t>(data[i]) & 0xFFFF;
        out.WriteByte(static_cast<uint8_t>(unit));
        const uint8_t high = static_cast<uint8_t>(unit >> 8);
        if (tableIndex[high] < 0) {
            tableIndex[high] = static_cast<int>(table.size());
            table.push_back(high);
        }
        const uint32_t index = static_cast<uint32_t>(tableIndex[high]);
        if (!runs.empty() && runs.back().second == index) ++runs.back().first;
        else runs.emplace_back(1, index);
    }
    if (!(table.size() == 1 && table[0] == 0)) {
        const uint32_t k = static_cast<uint32_t>(table.size());
        out.WriteCompressed(k);
        out.Write(table.data(), k);
        for (size_t r = 0; r < runs.size(); ++r) {
            const bool last = r + 1 == runs.size();
            out.WriteCompressed(last ? runs[r].second : runs[r].first * k + runs[r].second);
        }
    }
    body.resize(out.Position());
    writer.WriteCompressed(static_cast<uint32_t>(body.size()));
    writer.Write(body.data(), static_cast<uint32_t>(body.size()));
}

std::wstring ReadCompactWideString(unicore::vector_reader& reader) { return ReadCompactWide(reader); }
std::wstring ReadCompactWideString(RangeReader& reader) { return ReadCompactWide(reader); }

uint32_t RangeCrc32(const ByteVector& source, uint32_t offset, uint32_t length) {
    if (length == 0) return 0;
    Crc32 crc;
    uint64_t position = offset;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + length, source.size());
    while (position < end) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - position, 65536));
        crc.Update(source.data() + position, chunk);
        position += chunk;
    }
    return crc.Final();
}

void ResizeFile(const unicore::file_write_win32& file, uint32_t size) {
    HANDLE handle = file.access()->handle();
    if (SetFilePointer(handle, static_cast<LONG>(size), nullptr, FILE_BEGIN) != size) {
        throw std::runtime_error("can't seek");
    }
    if (!SetEndOfFile(handle)) throw std::runtime_error("can't resize file");
}

uint32_t LoadU32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

}  // namespace Stat
