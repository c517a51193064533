/*
 * Rebuilds a file by letting the diff parser call back for each run to copy, from the source, the
 * diff or the output written so far. The runs are appended strictly in order, and the writer's
 * position serves both as the next write offset and as the current output size.
 */
#include "update_engine/diff_restorer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/exceptions.h"

namespace DiffLib {

namespace {

const uint32_t kCopyBuffer = 2048;

class FileSequentialWriter {
public:
    explicit FileSequentialWriter(const unicore::file_write_win32& file) : file(file) {}

    void Write(const uint8_t* data, uint32_t size) {
        if (file.write(position, data, size) != size) throw std::runtime_error("can't write data");
        position += size;
    }

    const unicore::file_write_win32& file;
    uint32_t position = 0;
};

class Restorer : public IDiffParserResultCallback {
public:
    Restorer(const unicore::file_read_win32& source, const unicore::file_read_win32& diff,
             const unicore::file_write_win32& output, uint32_t maxOutput)
        : source(source), diff(diff), sourceSize(source.file_size()), writer(output), maxOutput(maxOutput) {}

    void CopyFromSource(uint32_t offset, uint32_t length) override {
        // Compared by subtraction because offset + length could wrap. With a source of 100 bytes,
        // offset 90 and length 20, 20 exceeds the 10 left and the run is refused.
        if (offset > sourceSize || length > sourceSize - offset) throw std::runtime_error("read beyond EOF");
        CopyFileRange(source, offset, length);
    }

    void CopyFromDiff(uint32_t offset, uint32_t length) override { CopyFileRange(diff, offset, length); }

    void CopyFromOutput(uint32_t offset, uint32_t length) override {
        const uint32_t p = writer.position;
        // Also refuses any copy while the output is empty, and keeps distance at 1 or more for the
        // modulo below.
        if (offset >= p) throw unicore::exception("Diff file corrupted");
        Reserve(length);
        const uint32_t distance = p - offset;
        const uint32_t chunk = std::min(length, kCopyBuffer);
        // Each piece then reads only bytes already written, even if the whole run is longer than
        // distance.
        if (distance >= chunk) {
            CopyFileRange(writer.file, offset, length);
            return;
        }
        // The run overlaps itself: it repeats the last `distance` bytes.
        writer.file.read_exact(offset, buffer, distance);
        // A whole number of repeats, so every piece starts at the pattern's beginning. Distance 3
        // and length 5000 give chunk 2048 and pattern 2046, written as 2046, 2046 and 908 bytes.
        const uint32_t pattern = chunk - chunk % distance;
        for (uint32_t filled = distance; filled < pattern; ++filled) buffer[filled] = buffer[filled - distance];
        for (uint32_t left = length; left > 0;) {
            const uint32_t piece = std::min(left, pattern);
            writer.Write(buffer, piece);
            left -= piece;
        }
    }

private:
    void Reserve(uint32_t length) {
        // The subtraction cannot wrap: every write is reserved first, so position stays within
        // maxOutput.
        if (length > maxOutput - writer.position) throw unicore::exception("Invalid diff file");
    }

    template <class File>
    void CopyFileRange(const File& file, uint32_t offset, uint32_t length) {
        Reserve(length);
        while (length > 0) {
            const uint32_t piece = std::min(length, kCopyBuffer);
            file.read_exact(offset, buffer, piece);
            writer.Write(buffer, piece);
            offset += piece;
            length -= piece;
        }
    }

    const unicore::file_read_win32& source;
    const unicore::file_read_win32& diff;
    const uint32_t sourceSize;
    FileSequentialWriter writer;
    const uint32_t maxOutput;
    uint8_t buffer[kCopyBuffer];
};

}  // namespace

bool RestoreNewFile(const unicore::file_read_win32& source, const unicore::file_read_win32& diff,
                    const unicore::file_write_win32& output, IProgressCallback* progress, uint32_t maxOutput) {
    Restorer restorer(source, diff, output, maxOutput);
    return ParseDiff(diff, &restorer, progress);
}

}  // namespace DiffLib
