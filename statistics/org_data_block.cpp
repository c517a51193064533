/*
 * Loads, walks and merges the record blocks of an organisation-view file. A block begins either as
 * a window on the file or as bytes in memory; Load turns the first into the second, and the other
 * operations work on the bytes. RecordIterator checks the CRC once and then decodes one record
 * ahead, so a caller tests Valid before it looks at Record. Merge runs two iterators side by side
 * and puts the combined records, under a new CRC, in place of this block's bytes.
 */
#include "statistics/org_stat_file.h"

#include <cstring>

#include "common/compressed_int.h"
#include "common/fallback.h"

namespace Stat {

namespace {

const wchar_t kCategory[] = L"Statistics";

// Nothing here checks for the end of the buffer: the caller must have made room.
void Emit(uint8_t*& at, uint32_t value) {
    const CompressedInt encoded = EncodeCompressedInt(value);
    std::memcpy(at, encoded.first, encoded.length);
    at += encoded.length;
}

void EmitRecord(uint8_t*& at, const OrgStatFile::CountersRecord& r) {
    Emit(at, r.key);
    Emit(at, r.counter1);
    Emit(at, r.counter2);
    Emit(at, r.counter3);
}

}  // namespace

OrgStatFile::DataBlock::DataBlock(const std::wstring& wideKey, const std::string& narrowKey,
                                  std::shared_ptr<unicore::Private::file_access_win32> file, uint32_t offset,
                                  uint32_t size)
    : wide_key_(wideKey), narrow_key_(narrowKey), window_(new FileWindow(std::move(file), offset, size)) {}

OrgStatFile::DataBlock::DataBlock(const std::wstring& wideKey, const std::string& narrowKey, ByteVector bytes)
    : wide_key_(wideKey), narrow_key_(narrowKey), bytes_(new ByteVector(std::move(bytes))) {}

void OrgStatFile::DataBlock::Load() {
    // A failed read leaves bytes_ unset, so a later call tries again.
    if (bytes_) return;
    bytes_.reset(new ByteVector(window_ ? window_->ReadAll() : ByteVector()));
}

OrgStatFile::DataBlock::RecordIterator::RecordIterator(const ByteVector& bytes) : bytes_(bytes) {
    // Four bytes are a CRC with no records after it, so a walk needs at least five.
    if (bytes.size() < 5) return;
    if (LoadU32(bytes.data()) != RangeCrc32(bytes, 4, static_cast<uint32_t>(bytes.size() - 4))) return;
    valid_ = true;
    position_ = 4;
    Next();
}

void OrgStatFile::DataBlock::RecordIterator::Next() {
    if (!valid_ || position_ >= bytes_.size()) {
        valid_ = false;
        return;
    }
    // A damaged record ends the records.
    valid_ = OrvoCommon::Attempt<std::exception>(kCategory, L"read an organisation-view record", [&] {
        const uint8_t* at = bytes_.data() + position_;
        const uint8_t* end = bytes_.data() + bytes_.size();
        record_.key = unicore::read_compressed_integral(at, end);
        record_.counter1 = unicore::read_compressed_integral(at, end);
        record_.counter2 = unicore::read_compressed_integral(at, end);
        record_.counter3 = unicore::read_compressed_integral(at, end);
        position_ = static_cast<uint32_t>(at - bytes_.data());
    });
}

std::vector<OrgStatFile::CountersRecord> OrgStatFile::DataBlock::Records() {
    Load();
    std::vector<CountersRecord> out;
    for (RecordIterator i(*bytes_); i.Valid(); i.Next()) out.push_back(i.Record());
    return out;
}

void OrgStatFile::DataBlock::Merge(DataBlock& other) {
    Load();
    other.Load();
    // A side with a wrong CRC yields no records, so the other side's alone remain. Both iterators
    // refer to the stored bytes, which must not change until the walks end.
    RecordIterator i0(*bytes_), i1(*other.bytes_);
    // Every record emitted takes no more bytes than the one or two it came from (a sum needs at
    // most one byte more than the larger of its terms), so the room is known at the start.
    ByteVector out(4 + bytes_->size() + other.bytes_->size(), 0);
    uint8_t* at = out.data() + 4;
    for (;;) {
        // The smaller key goes out first, which needs both sides in ascending order. Keys 1, 3 and
        // 2, 3 give 1, then 2, then one record 3 with the counters added.
        if (i0.Valid() && i1.Valid() && i0.Record().key > i1.Record().key) {
            EmitRecord(at, i1.Record());
            i1.Next();
        } else if (i0.Valid()) {
            CountersRecord r = i0.Record();
            i0.Next();
            if (i1.Valid() && i1.Record().key == r.key) {
                r.counter1 += i1.Record().counter1;
                r.counter2 += i1.Record().counter2;
                r.counter3 += i1.Record().counter3;
                i1.Next();
            }
            EmitRecord(at, r);
        } else if (i1.Valid()) {
            EmitRecord(at, i1.Record());
            i1.Next();
        } else {
            break;
        }
    }
    // Cut before the CRC is taken, so that it and the block size cover just the records written.
    out.resize(static_cast<size_t>(at - out.data()));
    const uint32_t crc = RangeCrc32(out, 4, static_cast<uint32_t>(out.size() - 4));
    const uint8_t crcBytes[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                 static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    WriteAt(out, 0, crcBytes, 4);
    *bytes_ = std::move(out);
}

}  // namespace Stat
