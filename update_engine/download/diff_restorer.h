#pragma once
// Rebuilding a new file from its source and a "$DF3$" difference (diff_parser.h). Every run goes
// through one buffer of kRestoreBuffer bytes, which also holds the newest output until it is
// written in one piece; no file is read into memory as a whole. Runs are bounded before anything
// of them is written: a source run past the source's end throws "read beyond EOF", a copy from the
// output at or past its current end throws unicore::exception "Diff file corrupted", and output
// beyond maxOutput bytes throws "Invalid diff file".
#include <cstdint>
#include <limits>
#include <string>

#include "common/binary_file.h"
#include "update_engine/download/diff_parser.h"

namespace DiffLib {

// Large enough that a run costs one read and the output one write per buffer, small enough to stay
// in the processor's cache.
const uint32_t kRestoreBuffer = 128 * 1024;

// What was written: its size and the lower-case hex SHA-256 of its bytes, hashed as they were
// written (the output is not read back for it).
struct WrittenFile {
    uint32_t size = 0;
    std::string sha256Hex;
};

// The lower-case hex text of a digest, as WrittenFile holds it.
std::string LowerHex(const uint8_t* bytes, size_t size);

// True when the whole new file was written to output (from position 0), false when the
// progress callback aborted. Write failures throw "can't write data". When the file is complete
// and written is given, it receives the output's size and hash.
bool RestoreNewFile(const unicore::file_read_win32& source, const unicore::file_read_win32& diff,
                    const unicore::file_write_win32& output, IProgressCallback* progress = nullptr,
                    uint32_t maxOutput = std::numeric_limits<uint32_t>::max(), WrittenFile* written = nullptr);

}  // namespace DiffLib
