#include "update_engine/download/diff_restorer.h"

#include <crypto++/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/exceptions.h"

namespace DiffLib {

std::string LowerHex(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

namespace {

// The output as it is produced: the newest bytes wait in the buffer and go to the file (and into
// the hash, when one is kept) in one write when it is full. Positions below `flushed_` are in the
// file, those from `flushed_` to `flushed_ + pending_` in the buffer.
class Restorer : public IDiffParserResultCallback {
public:
    Restorer(const unicore::file_read_win32& source, const unicore::file_read_win32& diff,
             const unicore::file_write_win32& output, uint32_t maxOutput, bool hashOutput)
        : source_(source),
          diff_(diff),
          output_(output),
          sourceSize_(source.file_size()),
          maxOutput_(maxOutput),
          buffer_(new uint8_t[kRestoreBuffer]) {
        if (hashOutput) hash_.reset(new CryptoPP::SHA256());
    }

    void CopyFromSource(uint32_t offset, uint32_t length) override {
        if (offset > sourceSize_ || length > sourceSize_ - offset) throw std::runtime_error("read beyond EOF");
        CopyFileRange(source_, offset, length);
    }

    void CopyFromDiff(uint32_t offset, uint32_t length) override { CopyFileRange(diff_, offset, length); }

    void CopyFromOutput(uint32_t offset, uint32_t length) override { CopyOutputRange(offset, length); }

    // Each new byte equals the one `distance` bytes before it, so a run that overlaps itself
    // repeats the last `distance` bytes. Any multiple of the distance back gives the same byte,
    // which lets a short pattern be copied in growing pieces from the buffer.
    void CopyOutputRange(uint32_t offset, uint32_t length) {
        if (offset >= Position()) throw unicore::exception("Diff file corrupted");
        Reserve(length);
        const uint32_t distance = Position() - offset;
        while (length > 0) {
            if (pending_ == kRestoreBuffer) Flush();
            const uint32_t room = std::min(length, kRestoreBuffer - pending_);
            const uint32_t from = Position() - distance;
            uint32_t piece;
            if (from >= flushed_) {
                const uint32_t behind = Position() - std::max(offset, flushed_);
                const uint32_t back = behind - behind % distance;
                piece = std::min(room, back);
                std::memcpy(&buffer_[pending_], &buffer_[pending_ - back], piece);
            } else {
                piece = std::min(room, flushed_ - from);
                output_.read_exact(from, &buffer_[pending_], piece);
            }
            pending_ += piece;
            length -= piece;
        }
    }

    // Writes what is still buffered; the output's size and hash, when asked for.
    void Finish(WrittenFile* written) {
        Flush();
        if (!written) return;
        written->size = flushed_;
        if (hash_) {
            uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
            hash_->Final(digest);
            written->sha256Hex = LowerHex(digest, sizeof digest);
        }
    }

private:
    uint32_t Position() const { return flushed_ + pending_; }

    void Reserve(uint32_t length) {
        if (length > maxOutput_ - Position()) throw unicore::exception("Invalid diff file");
    }

    void CopyFileRange(const unicore::file_read_win32& file, uint32_t offset, uint32_t length) {
        Reserve(length);
        while (length > 0) {
            if (pending_ == kRestoreBuffer) Flush();
            const uint32_t piece = std::min(length, kRestoreBuffer - pending_);
            file.read_exact(offset, &buffer_[pending_], piece);
            pending_ += piece;
            offset += piece;
            length -= piece;
        }
    }

    void Flush() {
        if (pending_ == 0) return;
        if (output_.write(flushed_, buffer_.get(), pending_) != pending_) throw std::runtime_error("can't write data");
        if (hash_) hash_->Update(buffer_.get(), pending_);
        flushed_ += pending_;
        pending_ = 0;
    }

    const unicore::file_read_win32& source_;
    const unicore::file_read_win32& diff_;
    const unicore::file_write_win32& output_;
    const uint32_t sourceSize_;
    const uint32_t maxOutput_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::unique_ptr<CryptoPP::SHA256> hash_;
    uint32_t flushed_ = 0;
    uint32_t pending_ = 0;
};

}  // namespace

bool RestoreNewFile(const unicore::file_read_win32& source, const unicore::file_read_win32& diff,
                    const unicore::file_write_win32& output, IProgressCallback* progress, uint32_t maxOutput,
                    WrittenFile* written) {
    Restorer restorer(source, diff, output, maxOutput, written != nullptr);
    bool complete = false;
    try {
        complete = ParseDiff(diff, &restorer, progress);
    } catch (...) {
        // What was produced before the failure still reaches the file, as without the buffer.
        try {
            restorer.Finish(nullptr);
        } catch (const std::exception&) {}
        throw;
    }
    restorer.Finish(complete ? written : nullptr);
    return complete;
}

}  // namespace DiffLib
