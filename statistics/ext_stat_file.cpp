/*
 * Loads a statistics file into a list of keyed tables, adds records to them and writes everything
 * back as one image. The constructor checks the magic and calls Read, which verifies the header
 * and then loads the blocks one by one. Merge and AddRecord both find their tables through
 * TablesOf, which creates a table when the key is new. The index tables_by_key_ holds positions in
 * entries_, so the two must change together. Changes stay in memory until Write.
 */
#include "statistics/ext_stat_file.h"

#include <cstring>
#include <stdexcept>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/strings.h"
#include "statistics/schema_xml.h"

namespace Stat {
namespace ExtStat {

namespace {

const wchar_t kCategory[] = L"Statistics";
const char kMagic[] = "#OS:X:v1#";
const uint32_t kMagicSize = 9;

// Share mode 0 makes other opens of the path fail while the handle is open, so the file cannot
// change between Read and Write.
HANDLE OpenFile(const std::wstring& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

StatFile::StatFile(const std::wstring& path, DWORD disposition, const std::string& formatId, SchemaPtr schema)
    : path_(path), format_id_(formatId), file_(OpenFile(path, disposition)), schema_(std::move(schema)) {
    // A file that was just created is empty and has nothing to check; the object keeps the id and
    // schema it was given.
    if (file_.file_size() == 0 && disposition != OPEN_EXISTING) return;
    if (!CheckMagic() || !Read()) throw unicore::exception("wrong file");
}

std::shared_ptr<StatFile> OpenStatFile(const std::wstring& path) {
    // A missing path is created as an empty file. The object then has no schema, so AddRecord
    // throws and Merge returns false.
    return std::make_shared<StatFile>(path, OPEN_ALWAYS, std::string(), SchemaPtr());
}

void CheckWholeStatFile(const std::wstring& path) {
    StatFile file(path, OPEN_EXISTING, std::string(), SchemaPtr());
    // Read counts damaged tables instead of failing, so the count has to be tested here.
    if (file.DamagedTables() != 0) throw unicore::exception("damaged table");
    // Opening checks only the CRC of each block; parsing shows whether the records themselves can
    // be read.
    for (const StatFile::EntryPtr& entry : file.Entries()) entry->block->ParseRecords();
}

bool StatFile::CheckMagic() {
    char magic[kMagicSize];
    file_.read_exact(0, magic, kMagicSize);
    return std::memcmp(magic, kMagic, kMagicSize) == 0;
}

bool StatFile::Read() {
    const uint64_t size = file_.file_size();
    // 21 bytes are the 9 of the magic and three 4-byte numbers.
    if (size < 21) return false;
    uint8_t head[12];
    file_.read_exact(kMagicSize, head, 12);
    const uint32_t h = LoadU32(head), d = LoadU32(head + 4), stored = LoadU32(head + 8);
    // h includes the 4 bytes of the CRC, so 17 + h + d is the least file size. With h = 104 and d
    // = 50 the body is 100 bytes from 21, the blocks start at 121 and the file needs 171 bytes.
    // The 64-bit sum cannot wrap, and h >= 4 keeps h - 4 from wrapping.
    if (h < 4 || d > size || h > size || 17 + uint64_t(h) + d > size) return false;
    const ByteVector bodyBytes = FileWindow(file_.access(), 21, h - 4).ReadAll();
    if (RangeCrc32(bodyBytes, 0, h - 4) != stored) return false;
    unicore::file_vector_shared body(bodyBytes);
    unicore::vector_reader reader(body);
    const std::string id = ReadNarrowString(reader);
    // An empty format_id_ accepts any id. The comparison ignores ASCII case, and the spelling in
    // the file replaces the one given.
    if (!format_id_.empty() && CompareFormatIds(format_id_, id) != 0) return false;
    if (!IsValidFormatId(id)) throw unicore::exception("nonvalid format id in file");
    format_id_ = id;
    const SchemaPtr schema =
        OrvoCommon::OrFallback<std::exception>(kCategory, L"read the schema of a statistics file", SchemaPtr(),
                                               [&] { return XML2StatCollectorSchema(ReadCompactWideString(reader)); });
    // A schema that could not be read arrives here as null, and the constructor turns the false
    // into "wrong file".
    if (!schema) return false;
    if (schema_ && CommonAttributeFieldSet::Compare(*schema_, *schema) != 0) return false;
    schema_ = schema;
    // The blocks lie in the order of the table list, so each one's offset is the sum of the sizes
    // before it.
    uint64_t offset = 17 + uint64_t(h);
    std::vector<EntryPtr> entries;
    size_t damaged = 0;
    while (reader.position < reader.size()) {
        std::unique_ptr<TableKey> key(new TableKey(schema_->GetTableId(), reader));
        const uint32_t s = unicore::read_compressed_integral(reader);
        // The size includes the block's 4-byte CRC. A smaller one ends the loop, and that counts
        // as one damaged table however many follow.
        if (s < 4) {
            ++damaged;
            break;
        }
        // A block past the end of the file fails its check; it is dropped before anything is
        // allocated for it.
        bool read = false;
        if (offset + s <= size) {
            // A damaged table costs only itself.
            read = OrvoCommon::Attempt<std::exception>(kCategory, L"read a table of a statistics file", [&] {
                auto entry = std::make_shared<Entry>();
                entry->block.reset(new StatDataBlock(schema_->GetRecordId(), schema_->GetRecordContent(),
                                                     file_.access(), static_cast<uint32_t>(offset), s));
                entry->key = std::move(key);
                entries.push_back(entry);
            });
        }
        if (!read) ++damaged;
        // The offset also moves past a damaged block, so the next one is still found. Sizes 30, 50
        // and 20 from 121 put the blocks at 121, 151 and 201.
        offset += s;
    }
    // Replaced only after the loop, so a key that fails to read leaves the old list. The index
    // goes too, since its positions refer to that list.
    entries_ = std::move(entries);
    damaged_tables_ = damaged;
    tables_by_key_.clear();
    tables_indexed_ = false;
    return true;
}

bool StatFile::HasSameDataStructure(const StatFile& other) const {
    return CompareFormatIds(format_id_, other.format_id_) == 0 && schema_ && other.schema_ &&
           CommonAttributeFieldSet::Compare(*schema_, *other.schema_) == 0;
}

bool StatFile::Merge(StatFile& other) {
    // Both files need a schema, and schema and format id must agree; otherwise nothing is changed.
    if (!schema_ || !other.schema_ || CommonAttributeFieldSet::Compare(*other.schema_, *schema_) != 0 ||
        CompareFormatIds(format_id_, other.format_id_) != 0) {
        return false;
    }
    // Read everything first: a damaged record anywhere leaves this file as it was.
    for (const EntryPtr& entry : other.entries_) {
        if (entry->key && entry->block) entry->block->ParseRecords();
    }
    for (const EntryPtr& entry : entries_) {
        if (entry->block) entry->block->ParseRecords();
    }
    for (const EntryPtr& entry : other.entries_) {
        // Tables without records are skipped, so they do not create empty tables here.
        if (!entry->key || !entry->block || entry->block->Records().empty()) continue;
        // The tables are looked up once per table, not once per record.
        const std::vector<Entry*> tables = TablesOf(entry->key->Values()->Clone(schema_->GetTableId()));
        // If several tables here have this key, each gets the record, with clones of its own
        // because the block may keep them.
        for (const Record& r : entry->block->Records()) {
            for (Entry* table : tables) {
                table->block->AddRecord(r.first->Clone(schema_->GetRecordId()),
                                        r.second->Clone(schema_->GetRecordContent()));
            }
        }
    }
    return true;
}

// Adds one record the way Merge adds a whole file; the caller's sets stay unchanged.
void StatFile::AddRecord(const FieldSetPtr& tableKey, const FieldSetPtr& recordId, const FieldSetPtr& recordContent) {
    // Entries exist only with a schema.
    if (!schema_) throw unicore::exception("no attributes");
    // Copies bound to this file's own descriptions: no two tables share a value that aggregates,
    // and later comparisons see the same description sets.
    for (Entry* table : TablesOf(tableKey->Clone(schema_->GetTableId()))) {
        table->block->AddRecord(recordId->Clone(schema_->GetRecordId()),
                                recordContent->Clone(schema_->GetRecordContent()));
    }
}

// Needs a schema and a key bound to its table-id set. The pointers stay valid when entries_ grows,
// because the vector moves only the shared pointers and not the entries.
std::vector<StatFile::Entry*> StatFile::TablesOf(const FieldSetPtr& key) {
    if (!tables_indexed_) {
        tables_by_key_.clear();
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i]->key && entries_[i]->block) {
                tables_by_key_[ByteFormOf(entries_[i]->key->Values())].push_back(i);
            }
        }
        tables_indexed_ = true;
    }
    // Keys that compare equal write equal bytes; the comparison still decides.
    std::vector<size_t>& same = tables_by_key_[ByteFormOf(key)];
    std::vector<Entry*> tables;
    for (size_t i : same) {
        if (entries_[i]->key->Values()->Compare(key) == 0) tables.push_back(entries_[i].get());
    }
    if (!tables.empty()) return tables;
    auto entry = std::make_shared<Entry>();
    entry->key.reset(new TableKey(key));
    entry->block.reset(new StatDataBlock(schema_->GetRecordId(), schema_->GetRecordContent()));
    // The size before the append is the new entry's index, so the next lookup of this key finds it
    // without a rebuild.
    same.push_back(entries_.size());
    entries_.push_back(entry);
    return {entry.get()};
}

// The whole image is built in memory before the file is emptied, so an error while building it
// leaves the old file.
bool StatFile::Write(const std::wstring& metadata) {
    if (entries_.empty()) return true;
    for (const EntryPtr& entry : entries_) {
        // A key made from values has no bytes until Serialize, and a parsed block's bytes may be
        // out of date, so both calls must precede the loops below.
        entry->key->Serialize();
        entry->block->Serialize();
    }
    ByteVector body;
    ByteWriter header(body);
    WriteNarrowString(header, format_id_);
    std::wstring text = metadata;
    // Read takes the schema from this same text when the file is opened again.
    ReplaceAll(text, L"$$DATA_STRUCTURE$$", WriteDataStructureXml(*schema_));
    WriteCompactWideString(header, text);
    ByteVector data;
    ByteWriter blocks(data);
    size_t dataSize = 0;
    // Each table adds 4 bytes of CRC to its records: 100 and 60 record bytes need 168.
    for (const EntryPtr& entry : entries_) dataSize += 4 + entry->block->RecordBytes().size();
    blocks.Reserve(dataSize);
    // One loop fills the table list and the blocks, which keeps them in the same order; Read works
    // out the block offsets from that order.
    for (const EntryPtr& entry : entries_) {
        const ByteVector& key = *entry->key->Bytes();
        header.Write(key.data(), static_cast<uint32_t>(key.size()));
        const ByteVector& records = entry->block->RecordBytes();
        // The stored size includes the CRC, so 100 bytes of records are listed as 104.
        header.WriteCompressed(static_cast<uint32_t>(records.size()) + 4);
        blocks.WriteU32(RangeCrc32(records, 0, static_cast<uint32_t>(records.size())));
        blocks.Write(records.data(), static_cast<uint32_t>(records.size()));
    }
    // The sizes of body and data go into the file below, so the buffers must first be cut to what
    // was written.
    header.Cut();
    blocks.Cut();
    ByteVector image;
    ByteWriter out(image);
    out.Reserve(kMagicSize + 12 + body.size() + data.size());
    out.Write(kMagic, kMagicSize);
    // The header length includes its CRC: a 100-byte body is stored as 104, and Read takes the 4
    // off again.
    out.WriteU32(static_cast<uint32_t>(body.size()) + 4);
    out.WriteU32(static_cast<uint32_t>(data.size()));
    out.WriteU32(RangeCrc32(body, 0, static_cast<uint32_t>(body.size())));
    out.Write(body.data(), static_cast<uint32_t>(body.size()));
    out.Write(data.data(), static_cast<uint32_t>(data.size()));
    // Emptying the file first means a shorter image leaves no old bytes behind it.
    ResizeFile(file_, 0);
    FileWriter writer(file_);
    writer.Write(image);
    if (!FlushFileBuffers(file_.access()->handle())) throw std::runtime_error("can't write data");
    return true;
}

}  // namespace ExtStat
}  // namespace Stat
