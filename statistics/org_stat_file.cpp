/*
 * Opens an organisation-view file, splits it into blocks, merges in the blocks of another file and
 * writes the result back. The constructor checks the magic and the header, and notes only where
 * each block lies; the block bytes stay on disk until they are loaded. Merge matches blocks by
 * their pair of keys and changes memory only. The file itself changes in Write.
 */
#include "statistics/org_stat_file.h"

#include <cstring>
#include <stdexcept>

namespace Stat {

namespace {

const char kMagicRead[] = "#OS:O:v1#";
const char kMagicWritten[] = "#OS:O:v2#";
// The terminating null of the literals is not part of the magic.
const uint32_t kMagicSize = 9;
// 9 bytes of magic and two lengths of 4 bytes each.
const uint32_t kHeaderStart = 17;

HANDLE OpenFile(const std::wstring& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

OrgStatFile::OrgStatFile(const std::wstring& path, DWORD disposition, bool acceptWritten)
    : file_(OpenFile(path, disposition)), accept_written_(acceptWritten) {
    if (file_.file_size() == 0) return;
    CheckMagic();
    ReadHeader();
}

void OrgStatFile::CheckMagic() {
    char magic[kMagicSize];
    file_.read_exact(0, magic, kMagicSize);
    if (std::memcmp(magic, kMagicRead, kMagicSize) == 0) return;
    if (accept_written_ && std::memcmp(magic, kMagicWritten, kMagicSize) == 0) {
        // ReadHeader depends on this to know that a metadata string precedes the entries.
        version2_ = true;
        return;
    }
    throw std::runtime_error("OrgStatFile: invalid magic");
}

void OrgStatFile::ReadHeader() {
    const uint64_t size = file_.file_size();
    uint8_t lengths[8];
    file_.read_exact(kMagicSize, lengths, 8);
    const uint32_t h = LoadU32(lengths), d = LoadU32(lengths + 4);
    // A header shorter than its CRC would make h - 4 wrap below. The sum is taken in 64 bits so
    // that it cannot wrap: h = 20 and d = 100 need a file of at least 137 bytes.
    if (h < 4 || d > size || h > size || kHeaderStart + uint64_t(h) + d > size) {
        throw std::runtime_error("OrgStatFile: invalid data");
    }
    const ByteVector header = FileWindow(file_.access(), kHeaderStart, h).ReadAll();
    if (LoadU32(header.data()) != RangeCrc32(header, 4, h - 4)) throw std::runtime_error("OrgStatFile: invalid header");
    RangeReader reader(header, 4, h - 4);
    if (version2_) metadata_ = ReadCompactWideString(reader);
    uint32_t remaining = d, offset = kHeaderStart + h;
    std::vector<DataBlockPtr> blocks;
    while (reader.Position() < h - 4) {
        const std::wstring wideKey = ReadCompactWideString(reader);
        const std::string narrowKey = ReadNarrowString(reader);
        const uint32_t s = reader.ReadCompressed();
        // The upper limit keeps the block inside the data and remaining from wrapping. With d =
        // 30, sizes 10 and 20 leave 20, then 0; any other end than 0 is refused after the loop.
        if (s < 4 || s > remaining) throw std::runtime_error("OrgStatFile: invalid header data");
        blocks.push_back(std::make_shared<DataBlock>(wideKey, narrowKey, file_.access(), offset, s));
        remaining -= s;
        offset += s;
    }
    if (remaining != 0) throw std::runtime_error("OrgStatFile: invalid header data");
    blocks_ = std::move(blocks);
}

OrgStatFile::DataBlockPtr OrgStatFile::FindBlock(const std::wstring& wideKey, const std::string& narrowKey) const {
    for (const DataBlockPtr& block : blocks_) {
        if (block->WideKey() == wideKey && block->NarrowKey() == narrowKey) return block;
    }
    return DataBlockPtr();
}

void OrgStatFile::Merge(OrgStatFile& other) {
    // Everything that can fail to read is read first, so a failure changes nothing.
    for (const DataBlockPtr& block : other.blocks_) block->Load();
    for (const DataBlockPtr& block : blocks_) block->Load();
    for (const DataBlockPtr& block : other.blocks_) {
        if (DataBlockPtr own = FindBlock(block->WideKey(), block->NarrowKey())) {
            own->Merge(*block);
        } else {
            ByteVector bytes(block->Data(), block->Data() + block->Size());
            // FindBlock sees the new block at once, so a later block of other with the same keys
            // is merged into it.
            blocks_.push_back(std::make_shared<DataBlock>(block->WideKey(), block->NarrowKey(), std::move(bytes)));
        }
    }
}

void OrgStatFile::Write(const std::wstring& metadata) {
    // Must come before the first write, which overwrites the bytes an unloaded block would be read
    // from; such a block would also report size 0.
    for (const DataBlockPtr& block : blocks_) block->Load();
    ByteVector body;
    ByteWriter header(body);
    WriteCompactWideString(header, metadata);
    uint32_t d = 0;
    for (const DataBlockPtr& block : blocks_) {
        WriteCompactWideString(header, block->WideKey());
        WriteNarrowString(header, block->NarrowKey());
        header.WriteCompressed(block->Size());
        d += block->Size();
    }
    header.Cut();
    ByteVector start;
    ByteWriter lead(start);
    lead.Write(kMagicWritten, kMagicSize);
    // The stored length counts the CRC, which goes into start and not into body: a body of 50
    // bytes is stored as 54.
    lead.WriteU32(static_cast<uint32_t>(body.size()) + 4);
    lead.WriteU32(d);
    lead.WriteU32(RangeCrc32(body, 0, static_cast<uint32_t>(body.size())));
    FileWriter writer(file_);
    writer.Write(start);
    writer.Write(body);
    for (const DataBlockPtr& block : blocks_) writer.Write(block->Data(), block->Size());
    // Cuts off what is left of a longer earlier file.
    ResizeFile(file_, writer.Position());
    if (!FlushFileBuffers(file_.access()->handle())) throw std::runtime_error("can't write data");
    metadata_ = metadata;
    version2_ = true;
}

}  // namespace Stat
