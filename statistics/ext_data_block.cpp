#include "statistics/ext_stat_file.h"

#include <stdexcept>

#include "common/exceptions.h"

namespace Stat {
namespace ExtStat {

StatFile::TableKey::TableKey(const AttributeFieldSetPtr& tableId, unicore::vector_reader& reader)
    : values_(CreateFieldSet(tableId)) {
    values_->Read(reader);
    Serialize();
}

void StatFile::TableKey::Serialize() {
    if (bytes_) return;
    bytes_.reset(new ByteVector);
    ByteWriter writer(*bytes_);
    values_->Write(writer);
    writer.Cut();
}

StatFile::StatDataBlock::StatDataBlock(AttributeFieldSetPtr recordId, AttributeFieldSetPtr recordContent,
                                       std::shared_ptr<unicore::Private::file_access_win32> file, uint32_t offset,
                                       uint32_t size)
    : window_(new FileWindow(std::move(file), offset, size)),
      record_id_(std::move(recordId)),
      record_content_(std::move(recordContent)) {
    Load();
}

StatFile::StatDataBlock::StatDataBlock(AttributeFieldSetPtr recordId, AttributeFieldSetPtr recordContent)
    : record_id_(std::move(recordId)), record_content_(std::move(recordContent)) {}

void StatFile::StatDataBlock::Load() {
    if (!window_) return;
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
    LoadRecordBytes();
    if (parsed_) return;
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
    parsed_ = true;
}

void StatFile::StatDataBlock::AddRecord(const FieldSetPtr& recordId, const FieldSetPtr& recordContent) {
    ParseRecords();
    bool matched = false;
    for (Record& r : records_) {
        if (r.first->Compare(recordId) == 0) {
            r.second->Aggregate(recordContent);
            matched = true;
        }
    }
    if (!matched) records_.emplace_back(recordId, recordContent);
}

void StatFile::StatDataBlock::Serialize() {
    LoadRecordBytes();
    if (!parsed_) return;
    ByteWriter writer(*record_bytes_);
    for (const Record& r : records_) {
        r.first->Write(writer);
        r.second->Write(writer);
    }
    writer.Cut();
    records_.clear();
    parsed_ = false;
}

}  // namespace ExtStat
}  // namespace Stat
