#pragma once
// The extensible statistics file ("#OS:X:v1#"): a format id and a schema of its own (the
// data_structure XML in its metadata), then tables keyed by their table-id values, each a block
// of records (record-id values, then record-content values, in their byte forms).
//   magic (9) | u32 H (header length, CRC included) | u32 D | u32 CRC of the H - 4 body bytes |
//   body: format id (narrow string), metadata (compact wide string), per table: key values,
//         compressed block size S (CRC included) | blocks: u32 CRC of the records, the records
// Merging adds the records of another file of the same kind: tables matched by key, records by
// record id, contents aggregated as the schema says. Records taken from another file are copied;
// a merge reads everything it needs from the other file before it changes anything, so a damaged
// file adds nothing.
//
// Failures: unicore::exception "wrong file" (not a readable file of the expected kind),
// "nonvalid format id in file", "no attributes"; std::runtime_error "invalid handle", "read
// beyond EOF", "can't seek", "can't resize file", "can't write data", "invalid record data" (a
// block whose records never end); the errors of the byte forms. A damaged block costs only its
// table. The file is opened without sharing while the object lives; one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/binary_file.h"
#include "statistics/byte_streams.h"
#include "statistics/field_model.h"

namespace Stat {
namespace ExtStat {

class StatFile {
public:
    typedef std::pair<FieldSetPtr, FieldSetPtr> Record;  // record id, record content

    // The values of a table's table-id fields, with their canonical bytes once read or serialised.
    class TableKey {
    public:
        TableKey(const AttributeFieldSetPtr& tableId, unicore::vector_reader& reader);
        explicit TableKey(FieldSetPtr values) : values_(std::move(values)) {}

        void Serialize();
        const FieldSetPtr& Values() const { return values_; }
        const ByteVector* Bytes() const { return bytes_.get(); }

    private:
        std::unique_ptr<ByteVector> bytes_;
        FieldSetPtr values_;
    };

    class StatDataBlock {
    public:
        // A block at [offset, offset + size) of the file, checked at once: "no data in block"
        // (size < 4), "error during crc check", or a read error.
        StatDataBlock(AttributeFieldSetPtr recordId, AttributeFieldSetPtr recordContent,
                      std::shared_ptr<unicore::Private::file_access_win32> file, uint32_t offset, uint32_t size);
        // A block made in memory: no records yet.
        StatDataBlock(AttributeFieldSetPtr recordId, AttributeFieldSetPtr recordContent);

        void LoadRecordBytes();
        void ParseRecords();
        // Aggregates into every record with an equal record id, or appends (rid, rc) themselves.
        // Records are found by the byte form of their id (equal ids have equal bytes), so adding
        // n records costs about n id comparisons, not n * n.
        void AddRecord(const FieldSetPtr& recordId, const FieldSetPtr& recordContent);
        // Back to bytes: the parsed records written back to back.
        void Serialize();

        uint32_t RecordBytesSize() const { return record_bytes_ ? static_cast<uint32_t>(record_bytes_->size()) : 0; }
        const ByteVector& RecordBytes() const;
        const std::vector<Record>& Records() const { return records_; }
        bool Checked() const { return checked_; }

    private:
        void Load();

        std::unique_ptr<FileWindow> window_;
        std::unique_ptr<ByteVector> record_bytes_;
        std::vector<Record> records_;
        // Record indexes by the bytes of their id, while parsed; built by the first AddRecord.
        std::unordered_map<std::string, std::vector<size_t>> by_id_;
        bool indexed_ = false;
        AttributeFieldSetPtr record_id_;
        AttributeFieldSetPtr record_content_;
        bool checked_ = false;
        bool parsed_ = false;
    };

    struct Entry {
        std::unique_ptr<TableKey> key;
        std::unique_ptr<StatDataBlock> block;
    };
    typedef std::shared_ptr<Entry> EntryPtr;

    // Opens with read and write access, no sharing. An empty file opened with another
    // disposition than OPEN_EXISTING stays an empty object with the id and schema given;
    // otherwise the file must read as one of that id (any, when empty) and schema (any, when
    // none): "wrong file".
    StatFile(const std::wstring& path, DWORD disposition, const std::string& formatId, SchemaPtr schema);

    bool CheckMagic();
    bool Read();
    bool HasSameDataStructure(const StatFile& other) const;
    bool Merge(StatFile& other);
    void AddRecord(const FieldSetPtr& tableKey, const FieldSetPtr& recordId, const FieldSetPtr& recordContent);
    // Rewrites the file ("$$DATA_STRUCTURE$$" in the metadata replaced by the schema's XML) and
    // flushes it; a file without tables is left as it is.
    bool Write(const std::wstring& metadata);

    const std::wstring& Path() const { return path_; }
    const std::string& FormatId() const { return format_id_; }
    const SchemaPtr& Schema() const { return schema_; }
    const std::vector<EntryPtr>& Entries() const { return entries_; }
    // Tables the last Read left out (a damaged block, one past the end, a block size below 4).
    size_t DamagedTables() const { return damaged_tables_; }

private:
    // The entries whose key equals key (bound to the own table-id set), appending one when none.
    std::vector<Entry*> TablesOf(const FieldSetPtr& key);

    std::wstring path_;
    std::string format_id_;
    unicore::file_write_win32 file_;
    SchemaPtr schema_;
    std::vector<EntryPtr> entries_;
    // Entry indexes by the bytes of their key values; built on first use, dropped with the entries.
    std::unordered_map<std::string, std::vector<size_t>> tables_by_key_;
    bool tables_indexed_ = false;
    size_t damaged_tables_ = 0;
};

// The values in their byte form, as a key of the indexes.
std::string ByteFormOf(const FieldSetPtr& values);

// OPEN_ALWAYS, any id and schema: how the upload opens every .xstat file.
std::shared_ptr<StatFile> OpenStatFile(const std::wstring& path);

// Reads the file whole, as what is posted must read: any id and schema, every table's block
// present with its CRC right, every record readable. Throws "wrong file" (an empty file too),
// "damaged table" or what reading the records throws.
void CheckWholeStatFile(const std::wstring& path);

}  // namespace ExtStat
}  // namespace Stat
