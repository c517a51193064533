/*
 * Holds one table as raw bytes or as parsed records and converts between the two, and gives table
 * keys their bytes. A block from a file has its CRC checked on construction and stays in bytes
 * until ParseRecords; AddRecord parses when needed, then aggregates or appends. Serialize turns
 * the records back into bytes and drops them. While parsed_ is set, records_ is the current form
 * and the bytes may be out of date, so Serialize must run before RecordBytes is used for writing.
 */
#include "statistics/ext_stat_file.h"

#include <stdexcept>

#include "common/exceptions.h"

namespace Stat {
namespace ExtStat {

// The bytes are written anew from the values just read, not copied from the reader.
StatFile::TableKey::TableKey(const AttributeFieldSetPtr& tableId, unicore::vector_reader& reader)
    : values_(CreateFieldSet(tableId)) {
    values_->Read(reader);
    Serialize();
}

void StatFile::TableKey::Serialize() {
    // The bytes are made once; a value changed afterwards would not show in them.
    if (bytes_) return;
    bytes_.reset(new ByteVector);
    ByteWriter writer(*bytes_);
    values_->Write(writer);
    writer.Cut();
}

// Load throws from here, so a block made from a file exists only if its CRC matched.
StatFile::StatDataBlock::StatDataBlock(AttributeFieldSetPtr recordId, AttributeFieldSetPtr recordContent,
                                       std::shared_ptr<unicore::Private::file_access_win32> file, uint32_t offset,
                                       uint32_t size)
    : window_(new FileWindow(std::move(file), offset, size)),
      record_id_(std::move(recordId)),
      record_content_(std::move(recordContent)) {
    Load();
}

// Without a window LoadRecordBytes yields an empty vector, and checked_ stays false.
StatFile::StatDataBlock::StatDataBlock(AttributeFieldSetPtr recordId, AttributeFieldSetPtr recordContent)
    : record_id_(std::move(recordId)), record_content_(std::move(recordContent)) {}

void StatFile::StatDataBlock::Load() {
    if (!window_) return;
    // Must come first: the CRC needs 4 bytes, and Length() - 4 would wrap below that. A 20-byte
    // block has its CRC taken over the 16 bytes from offset 4.
    if (window_->Length() < 4) throw unicore::exception("no data in block");
    ByteVector bytes = window_->ReadAll();
    if (LoadU32(bytes.data()) != RangeCrc32(bytes, 4, window_->Length() - 4)) {
        throw std::runtime_error("error during crc check");
    }
    checked_ = true;
    // The file is not shared, so the checked bytes are the record bytes.
    record_bytes_.reset(new ByteVector(bytes.begin() + 4, bytes.end()));
}

void StatFile::StatDataBlock::LoadRecordBytes() {
    if (record_bytes_) return;
    record_bytes_.reset(new ByteVector(window_ ? window_->ReadFrom(4) : ByteVector()));
}

const ByteVector& StatFile::StatDataBlock::RecordBytes() const {
    static const ByteVector none;
    return record_bytes_ ? *record_bytes_ : none;
}

void StatFile::StatDataBlock::ParseRecords() {
    // Runs before the parsed_ test, so record_bytes_ is set for the code below and for Serialize.
    LoadRecordBytes();
    if (parsed_) return;
    // Records collect in a local vector; if one fails to read, records_ and parsed_ stay as they
    // were.
    std::vector<Record> records;
    if (!record_bytes_->empty()) {
        unicore::file_vector_shared bytes(*record_bytes_);
        unicore::vector_reader reader(bytes);
        while (!reader.at_end()) {
            const uint32_t start = reader.position;
            FieldSetPtr rid = CreateFieldSet(record_id_), rc = CreateFieldSet(record_content_);
            rid->Read(reader);
            rc->Read(reader);
            // Records of no fields read nothing and would never reach the end.
            if (reader.position == start) throw std::runtime_error("invalid record data");
            records.emplace_back(rid, rc);
        }
    }
    records_ = std::move(records);
    indexed_ = false;
    parsed_ = true;
}

std::string ByteFormOf(const FieldSetPtr& values) {
    ByteVector bytes;
    ByteWriter writer(bytes);
    values->Write(writer);
    // Only the bytes up to the writer's position belong to the values.
    return std::string(bytes.begin(), bytes.begin() + writer.Position());
}

// An appended record keeps the very sets passed in, and later calls aggregate into them, so the
// caller must not share them.
void StatFile::StatDataBlock::AddRecord(const FieldSetPtr& recordId, const FieldSetPtr& recordContent) {
    ParseRecords();
    // As a comparison with the records would: ids of another description set are refused.
    if (!records_.empty() && !recordId->HasSameAttributes(records_.front().first->GetAttributeSet())) {
        throw unicore::exception("cannot compare different field set");
    }
    if (!indexed_) {
        by_id_.clear();
        // Ids may repeat within a block: for ids A, B, A the index holds A at 0 and 2, and adding
        // A aggregates into both.
        for (size_t i = 0; i < records_.size(); ++i) by_id_[ByteFormOf(records_[i].first)].push_back(i);
        indexed_ = true;
    }
    // Ids that compare equal write equal bytes; the comparison still decides.
    std::vector<size_t>& same = by_id_[ByteFormOf(recordId)];
    bool matched = false;
    for (size_t i : same) {
        if (records_[i].first->Compare(recordId) == 0) {
            records_[i].second->Aggregate(recordContent);
            matched = true;
        }
    }
    if (matched) return;
    // The size before the append is the new record's index: 3 when there are three records.
    same.push_back(records_.size());
    records_.emplace_back(recordId, recordContent);
}

void StatFile::StatDataBlock::Serialize() {
    LoadRecordBytes();
    // An unparsed block already has its current bytes, so an untouched table is written as it was
    // read.
    if (!parsed_) return;
    ByteWriter writer(*record_bytes_);
    // The first record sets the reserve: 40 bytes and 100 records reserve 5000.
    for (size_t i = 0; i < records_.size(); ++i) {
        records_[i].first->Write(writer);
        records_[i].second->Write(writer);
        // Records of one table are of about one size.
        if (i == 0) writer.Reserve(static_cast<size_t>(writer.Position()) * records_.size() * 5 / 4);
    }
    writer.Cut();
    // by_id_ holds positions in records_, so the two are dropped together; the next AddRecord
    // parses the new bytes.
    records_.clear();
    by_id_.clear();
    indexed_ = false;
    parsed_ = false;
}

}  // namespace ExtStat
}  // namespace Stat
