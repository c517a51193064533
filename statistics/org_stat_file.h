#pragma once
// The organisation-view statistics file: "#OS:O:v1#" (written by the main application, read
// here) or "#OS:O:v2#" (written here: the same layout with a metadata string first in the
// header). Layout: magic (9 bytes), u32 header length H (its CRC included), u32 data length D,
// the header (u32 CRC of the rest; [v2: metadata]; entries of wide key, narrow key and block
// size), then the blocks back to back. A block is a u32 CRC of its records, then records of four
// compressed integers (key, three counters) in ascending key order; merging adds the counters of
// equal keys.
//
// Failures are std::runtime_error: "OrgStatFile: invalid magic", "OrgStatFile: invalid data",
// "OrgStatFile: invalid header", "OrgStatFile: invalid header data", "read beyond EOF", the
// string and file-layer errors. A block with a wrong CRC is not an error: it holds no records.
// The file is opened without sharing while the object lives; one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/binary_file.h"
#include "statistics/byte_streams.h"

namespace Stat {

class OrgStatFile {
public:
    struct CountersRecord {
        uint32_t key = 0;
        uint32_t counter1 = 0;
        uint32_t counter2 = 0;
        uint32_t counter3 = 0;
    };

    class DataBlock {
    public:
        // A block at [offset, offset + size) of the file, unloaded.
        DataBlock(const std::wstring& wideKey, const std::string& narrowKey,
                  std::shared_ptr<unicore::Private::file_access_win32> file, uint32_t offset, uint32_t size);
        // A block held in memory (bytes with their CRC).
        DataBlock(const std::wstring& wideKey, const std::string& narrowKey, ByteVector bytes);

        void Load();
        uint32_t Size() const { return bytes_ ? static_cast<uint32_t>(bytes_->size()) : 0; }
        const uint8_t* Data() const { return bytes_ && !bytes_->empty() ? bytes_->data() : nullptr; }
        const std::wstring& WideKey() const { return wide_key_; }
        const std::string& NarrowKey() const { return narrow_key_; }
        // Records merged by key, counters of equal keys added (both loaded first).
        void Merge(DataBlock& other);
        // The records that a walk finds (none for a wrong CRC).
        std::vector<CountersRecord> Records();

        // Walks the records of block bytes; never throws.
        class RecordIterator {
        public:
            explicit RecordIterator(const ByteVector& bytes);
            bool Valid() const { return valid_; }
            const CountersRecord& Record() const { return record_; }
            void Next();

        private:
            const ByteVector& bytes_;
            bool valid_ = false;
            uint32_t position_ = 0;
            CountersRecord record_;
        };

    private:
        std::wstring wide_key_;
        std::string narrow_key_;
        std::unique_ptr<FileWindow> window_;
        std::unique_ptr<ByteVector> bytes_;
    };
    typedef std::shared_ptr<DataBlock> DataBlockPtr;

    // Opens (CreateFileW, read and write, no sharing, the disposition given). An empty file holds
    // no blocks. acceptWritten also reads the version-2 form this class writes (a merge result
    // left by an earlier run); otherwise only version 1 is accepted.
    OrgStatFile(const std::wstring& path, DWORD disposition, bool acceptWritten = false);

    DataBlockPtr FindBlock(const std::wstring& wideKey, const std::string& narrowKey) const;
    // All or nothing: every block of other is read before anything changes here. Blocks new to
    // this file are copied into it, not shared.
    void Merge(OrgStatFile& other);
    // Rewrites the whole file in the version-2 form and flushes it.
    void Write(const std::wstring& metadata);

    const std::vector<DataBlockPtr>& Blocks() const { return blocks_; }
    // The metadata of a version-2 file ("" otherwise).
    const std::wstring& Metadata() const { return metadata_; }

private:
    void CheckMagic();
    void ReadHeader();

    unicore::file_write_win32 file_;
    std::vector<DataBlockPtr> blocks_;
    bool accept_written_;
    bool version2_ = false;
    std::wstring metadata_;
};

}  // namespace Stat
