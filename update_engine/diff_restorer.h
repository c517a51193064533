#pragma once
// Rebuilding a new file from its source and a "$DF3$" difference (diff_parser.h). Every run goes
// through one 2048-byte buffer; no file is read into memory as a whole. Runs are bounded before
// anything of them is written: a source run past the source's end throws "read beyond EOF", a
// copy from the output at or past its current end throws unicore::exception "Diff file
// corrupted", and output beyond maxOutput bytes throws "Invalid diff file".
#include <cstdint>
#include <limits>

#include "common/binary_file.h"
#include "update_engine/diff_parser.h"

namespace DiffLib {

// True when the whole new file was written to output (from position 0), false when the
// progress callback aborted. Write failures throw "can't write data".
bool RestoreNewFile(const unicore::file_read_win32& source, const unicore::file_read_win32& diff,
                    const unicore::file_write_win32& output, IProgressCallback* progress = nullptr,
                    uint32_t maxOutput = std::numeric_limits<uint32_t>::max());

}  // namespace DiffLib
