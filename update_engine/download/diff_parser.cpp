/*
 * Decodes a difference into a sequence of copy calls without building any output itself. Parse
 * checks the magic, reads the length of the command section, and walks that section through a
 * buffered window while a second cursor tracks the literal bytes behind it. Both public overloads
 * share this one template, so a difference on disk and one in memory follow the same rules.
 * Callbacks run as commands are decoded, so some may already have run when a later command throws.
 */
#include "update_engine/download/diff_parser.h"

#include <cstring>
#include <stdexcept>

#include "common/compressed_int.h"
#include "common/exceptions.h"

namespace DiffLib {

namespace {

// Listed as single characters to avoid a terminating zero: sizeof must be 5, as it is also used as
// the offset of what follows.
const char kMagic[5] = {'$', 'D', 'F', '3', '$'};
const uint32_t kWindowBuffer = 4096;

// Sequential reads inside [start, start + length) of a file, through a small buffer.
template <class File>
class FileWindowReader {
public:
    FileWindowReader(const File& file, uint32_t start, uint32_t length)
        : file_(file), start_(start), length_(length), position_(0) {}

    bool AtEnd() const { return position_ >= length_; }
    uint32_t Position() const { return position_; }

    void Read(uint8_t* out, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) out[i] = Next();
    }

    // The first byte tells the length of the whole encoding. Lengths above 5 are refused before
    // the rest is read, as they would overrun the local array.
    uint32_t ReadCompressed() {
        uint8_t bytes[5];
        bytes[0] = Next();
        const uint32_t size = unicore::compressed_integral_length(bytes[0]);
        if (size > 5) throw std::overflow_error("integer overflow");
        Read(bytes + 1, size - 1);
        return unicore::decode_compressed_integral(bytes, size);
    }

private:
    uint8_t Next() {
        if (position_ >= length_) throw std::runtime_error("read beyond EOF");
        // The buffer starts with size 0, so the first call always fills it.
        if (position_ < bufferStart_ || position_ >= bufferStart_ + bufferSize_) Fill();
        return buffer_[position_++ - bufferStart_];
    }

    void Fill() {
        // Clipping to the window keeps a command from running on into the literal bytes.
        const uint32_t want = std::min(kWindowBuffer, length_ - position_);
        bufferStart_ = position_;
        bufferSize_ = file_.read(start_ + position_, buffer_, want);
        if (bufferSize_ == 0) throw std::runtime_error("read beyond EOF");
    }

    const File& file_;
    const uint32_t start_;
    const uint32_t length_;
    uint32_t position_;
    uint32_t bufferStart_ = 0;
    uint32_t bufferSize_ = 0;
    uint8_t buffer_[kWindowBuffer];
};

[[noreturn]] void Invalid() { throw unicore::exception("Invalid diff file"); }

template <class File>
bool Parse(const File& diff, IDiffParserResultCallback* callback, IProgressCallback* progress) {
    if (!callback) throw unicore::exception("invalid result callback");
    const uint32_t size = diff.file_size();
    char magic[sizeof(kMagic)];
    if (diff.read(0, magic, sizeof(magic)) != sizeof(magic) || std::memcmp(magic, kMagic, sizeof(magic)) != 0) {
        throw unicore::exception("Invalid diff file format");
    }
    FileWindowReader<File> head(diff, sizeof(kMagic), size - static_cast<uint32_t>(sizeof(kMagic)));
    const uint32_t commandLength = head.ReadCompressed();
    const uint32_t commandStart = static_cast<uint32_t>(sizeof(kMagic)) + head.Position();
    // The bytes up to commandStart have been read, so the subtraction cannot wrap. With a one-byte
    // length, commandStart is 6, and a 100-byte file allows at most 94 bytes of commands.
    if (commandLength > size - commandStart) Invalid();
    FileWindowReader<File> commands(diff, commandStart, commandLength);
    uint32_t data = commandStart + commandLength;
    while (!commands.AtEnd()) {
        if (progress) {
            // Half the divisor is added to round to nearest: position 2 of 3 gives (200 + 1) / 3 =
            // 67. The divisor is not zero, since an empty command section never enters the loop.
            const uint64_t percent = (uint64_t(commands.Position()) * 100 + commandLength / 2) / commandLength;
            if (!progress->OnProgress(static_cast<uint32_t>(percent))) return false;
        }
        uint8_t word[2];
        commands.Read(word, 2);
        // Bytes 05 C0 give 0xC005, a 5-byte copy from the output; 03 80 give 0x8003, 3 literal
        // bytes.
        const uint32_t w = word[0] | (uint32_t(word[1]) << 8);
        if ((w & kSourceFlag) == 0) {
            const uint32_t offset = commands.ReadCompressed();
            callback->CopyFromSource(offset, w & kMaxSourceRun);
        } else if (w & kOutputFlag) {
            const uint32_t offset = commands.ReadCompressed();
            callback->CopyFromOutput(offset, w & kMaxOutputRun);
        } else {
            const uint32_t length = w & kMaxOutputRun;
            if (length > size - data) Invalid();
            callback->CopyFromDiff(data, length);
            data += length;
        }
    }
    // The literal runs must use up the data section exactly; leftover bytes make the difference
    // invalid.
    if (data != size) Invalid();
    return true;
}

}  // namespace

bool ParseDiff(const unicore::file_read_win32& diff, IDiffParserResultCallback* callback, IProgressCallback* progress) {
    return Parse(diff, callback, progress);
}

bool ParseDiff(const unicore::file_vector_shared& diff, IDiffParserResultCallback* callback,
               IProgressCallback* progress) {
    return Parse(diff, callback, progress);
}

}  // namespace DiffLib
