#include "update_engine/download/package_unpacker.h"

#include <crypto++/sha.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/strings.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "update_engine/files/bounded_download.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"FileStorage";
// A packed block read at a time, and the output inflated from it in pieces this large: both stay
// in the processor's cache between the inflating, the hashing and the write.
constexpr size_t kInputBlock = 256 * 1024;
constexpr size_t kOutputBlock = 256 * 1024;
// Packed blocks read ahead of a background inflater at most.
constexpr size_t kBackgroundBlocks = 8;

platform::ScopedCrtFile OpenUnbuffered(const std::wstring& path, const wchar_t* mode, const wchar_t* what) {
    platform::ScopedCrtFile file(_wfopen(path.c_str(), mode));
    if (!file) throw unicore::exception(WideToAnsi(what + path));
    std::setvbuf(file.Get(), nullptr, _IONBF, 0);
    return file;
}

// One gzip member inflated into an open output, which is hashed as it is written. Bytes after
// the member are ignored. The member's CRC-32 is taken with the faster Crc32 instead of zlib's
// own: zlib checks the header (its CRC included), then stops computing and checks nothing more,
// and the trailer is compared here, with zlib's texts for a mismatch.
class MemberInflater {
public:
    MemberInflater(platform::ScopedCrtFile out, uint64_t maxOutput)
        : out_(std::move(out)), maxOutput_(maxOutput), output_(kOutputBlock) {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("Gunzip: can't initialise");
        inflateGetHeader(&z_, &header_);
    }
    ~MemberInflater() { inflateEnd(&z_); }
    MemberInflater(const MemberInflater&) = delete;
    MemberInflater& operator=(const MemberInflater&) = delete;

    void Inflate(const unsigned char* packed, size_t count) {
        if (ended_ || count == 0) return;
        z_.next_in = const_cast<unsigned char*>(packed);
        z_.avail_in = static_cast<uInt>(count);
        // A full output piece may leave more output pending: inflate until it does not fill one.
        do {
            const unsigned char* const from = z_.next_in;
            z_.next_out = output_.data();
            z_.avail_out = static_cast<uInt>(output_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_DATA_ERROR) Fail();
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw std::runtime_error("Gunzip: inflate failed");
            KeepTail(from, static_cast<size_t>(z_.next_in - from));
            if (!ownCheck_ && header_.done == 1) {
                inflateValidate(&z_, 0);
                ownCheck_ = true;
            }
            Write(output_.size() - z_.avail_out);
            if (rc == Z_STREAM_END) {
                CheckTrailer();
                ended_ = true;
            }
        } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
    }

    // Closes the output: its size and lower-case hex SHA-256. A member that has not ended throws
    // "Gunzip: unexpected end of data".
    DiffLib::WrittenFile Finish() {
        if (!ended_) throw std::runtime_error("Gunzip: unexpected end of data");
        // The close writes nothing back (unbuffered), but its failure still counts.
        if (std::fclose(out_.Release()) != 0) throw std::runtime_error("Gunzip: write error");
        DiffLib::WrittenFile written;
        written.size = static_cast<uint32_t>(produced_);
        uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
        hash_.Final(digest);
        written.sha256Hex = DiffLib::LowerHex(digest, sizeof digest);
        return written;
    }

private:
    [[noreturn]] void Fail() const {
        throw std::runtime_error(std::string("Gunzip: ") + (z_.msg ? z_.msg : "damaged data"));
    }

    void Write(size_t count) {
        if (count == 0) return;
        if (count > maxOutput_ - produced_) throw std::runtime_error("Gunzip: more data than described");
        crc_.Update(output_.data(), count);
        hash_.Update(output_.data(), count);
        if (std::fwrite(output_.data(), 1, count, out_.Get()) != count) throw std::runtime_error("Gunzip: write error");
        produced_ += count;
    }

    // The last bytes zlib took: at the member's end, its trailer (zlib takes no byte after it).
    void KeepTail(const unsigned char* taken, size_t count) {
        const size_t kept = std::min(count, sizeof tail_);
        std::memmove(tail_, tail_ + kept, sizeof tail_ - kept);
        std::memcpy(tail_ + sizeof tail_ - kept, taken + count - kept, kept);
    }

    // The trailer: the CRC-32 and the size modulo 2^32 of the output, both little-endian.
    void CheckTrailer() {
        if (!ownCheck_) return;  // zlib checked it
        auto word = [this](size_t at) {
            return uint32_t(tail_[at]) | uint32_t(tail_[at + 1]) << 8 | uint32_t(tail_[at + 2]) << 16 |
                   uint32_t(tail_[at + 3]) << 24;
        };
        if (word(0) != crc_.Final()) throw std::runtime_error("Gunzip: incorrect data check");
        if (word(4) != static_cast<uint32_t>(produced_)) throw std::runtime_error("Gunzip: incorrect length check");
    }

    platform::ScopedCrtFile out_;
    const uint64_t maxOutput_;
    std::vector<unsigned char> output_;
    z_stream z_{};
    gz_header header_{};
    bool ownCheck_ = false;  // zlib's check is off, the trailer is compared here
    unsigned char tail_[8] = {};
    Crc32 crc_;
    CryptoPP::SHA256 hash_;
    uint64_t produced_ = 0;
    bool ended_ = false;
};

// A MemberInflater on a thread of its own, fed with packed blocks from a fixed set of buffers:
// Take gives a free one to read into (waiting while all are queued), Hand queues it.
class BackgroundInflater {
public:
    BackgroundInflater(platform::ScopedCrtFile out, uint64_t maxOutput)
        : inflater_(std::move(out), maxOutput), blocks_(kBackgroundBlocks, std::vector<unsigned char>(kInputBlock)) {
        for (size_t i = 0; i < blocks_.size(); ++i) free_.push_back(i);
        thread_ = std::thread([this] { Run(); });
    }
    ~BackgroundInflater() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BackgroundInflater(const BackgroundInflater&) = delete;
    BackgroundInflater& operator=(const BackgroundInflater&) = delete;

    // A free block (kInputBlock bytes); throws what the inflater failed with.
    size_t Take() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return !free_.empty() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        const size_t block = free_.back();
        free_.pop_back();
        return block;
    }
    unsigned char* Data(size_t block) { return blocks_[block].data(); }
    // Queues count bytes of a taken block (0 gives it back).
    void Hand(size_t block, size_t count) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (count == 0) {
                free_.push_back(block);
                return;
            }
            queued_.push_back(std::make_pair(block, count));
        }
        changed_.notify_all();
    }
    // After every queued block is inflated: as MemberInflater::Finish.
    DiffLib::WrittenFile Finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return inflater_.Finish();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return !queued_.empty() || ending_ || quit_; });
            if (quit_ || queued_.empty()) return;
            const std::pair<size_t, size_t> next = queued_.front();
            queued_.pop_front();
            const bool failed = failure_ != nullptr;
            hold.unlock();
            std::exception_ptr failure;
            if (!failed) {
                try {
                    inflater_.Inflate(blocks_[next.first].data(), next.second);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            hold.lock();
            if (failure) failure_ = failure;
            free_.push_back(next.first);
            changed_.notify_all();
        }
    }

    MemberInflater inflater_;  // the thread's until it is joined
    std::vector<std::vector<unsigned char>> blocks_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<size_t> free_;                      // under lock_
    std::deque<std::pair<size_t, size_t>> queued_;  // block and byte count, under lock_
    std::exception_ptr failure_;                    // the inflater's, under lock_
    bool ending_ = false;                           // under lock_
    bool quit_ = false;                             // under lock_
    std::thread thread_;
};

}  // namespace

class PackageUnpacker::Impl {
public:
    Impl(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput, bool background)
        : in_(OpenUnbuffered(packed, L"rb", L"Не могу открыть файл для чтения: ")) {
        platform::ScopedCrtFile out(OpenUnbuffered(output, L"wb", L"Не могу открыть файл для записи: "));
        if (background) {
            background_.reset(new BackgroundInflater(std::move(out), maxOutput));
        } else {
            inflater_.reset(new MemberInflater(std::move(out), maxOutput));
            input_.resize(kInputBlock);
        }
    }

    uint64_t Advance() {
        for (;;) {
            const size_t block = background_ ? background_->Take() : 0;
            unsigned char* const into = background_ ? background_->Data(block) : input_.data();
            const size_t got = std::fread(into, 1, kInputBlock, in_.Get());
            read_ += got;
            if (background_) {
                background_->Hand(block, got);
            } else {
                inflater_->Inflate(into, got);
            }
            if (got == 0) break;
        }
        if (std::ferror(in_.Get())) throw std::runtime_error("Gunzip: read error");
        std::clearerr(in_.Get());  // the file may grow: the next read looks again
        return read_;
    }

    DiffLib::WrittenFile Finish() {
        Advance();
        in_.Reset();
        return background_ ? background_->Finish() : inflater_->Finish();
    }

private:
    platform::ScopedCrtFile in_;
    uint64_t read_ = 0;
    std::unique_ptr<MemberInflater> inflater_;
    std::vector<unsigned char> input_;  // the inflater's
    std::unique_ptr<BackgroundInflater> background_;
};

PackageUnpacker::PackageUnpacker(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput,
                                 bool background)
    : impl_(new Impl(packed, output, maxOutput, background)) {}
PackageUnpacker::~PackageUnpacker() = default;
uint64_t PackageUnpacker::Advance() { return impl_->Advance(); }
DiffLib::WrittenFile PackageUnpacker::Finish() { return impl_->Finish(); }

DiffLib::WrittenFile UnpackPackageFile(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput) {
    return PackageUnpacker(packed, output, maxOutput).Finish();
}

UnpackingListener::UnpackingListener(const std::wstring& partial, const std::wstring& output, uint64_t maxOutput,
                                     AtlHttpClient::IDataRecvListener* outer)
    : partial_(partial), output_(output), maxOutput_(maxOutput), outer_(outer) {}

UnpackingListener::~UnpackingListener() { Stop(); }

void UnpackingListener::Stop() {
    stopped_ = true;
    unpacker_.reset();
    DeleteFileW(output_.c_str());
}

void UnpackingListener::CatchUp() {
    if (stopped_) return;
    // The transfer creates the partial file with its first block, before that block is handed on.
    if (!unpacker_ && GetFileAttributesW(partial_.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    const bool caught = OrvoCommon::Attempt<std::exception>(kCategory, L"unpack while receiving", [&] {
        if (unpacker_ && unpacker_->Advance() == SizeOfFile(partial_)) return;
        // First, or the transfer started its file afresh: from its start.
        unpacker_.reset();
        unpacker_.reset(new PackageUnpacker(partial_, output_, maxOutput_, true));
        if (unpacker_->Advance() != SizeOfFile(partial_)) throw unicore::exception("the partial file changed");
    });
    if (!caught) Stop();
}

bool UnpackingListener::OnDataReceived(unsigned bytes) {
    CatchUp();
    return outer_ ? outer_->OnDataReceived(bytes) : true;
}

bool UnpackingListener::Finish(DiffLib::WrittenFile& written) {
    CatchUp();
    if (!unpacker_) return false;
    const bool done = OrvoCommon::Attempt<std::exception>(kCategory, L"finish unpacking while receiving",
                                                          [&] { written = unpacker_->Finish(); });
    unpacker_.reset();
    if (!done) Stop();
    return done;
}

}  // namespace UpdateUtil
