#include "update_engine/download/package_unpacker.h"

#include <crypto++/sha.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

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

platform::ScopedCrtFile OpenUnbuffered(const std::wstring& path, const wchar_t* mode, const wchar_t* what) {
    platform::ScopedCrtFile file(_wfopen(path.c_str(), mode));
    if (!file) throw unicore::exception(WideToAnsi(what + path));
    std::setvbuf(file.Get(), nullptr, _IONBF, 0);
    return file;
}

}  // namespace

class PackageUnpacker::Impl {
public:
    Impl(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput)
        : in_(OpenUnbuffered(packed, L"rb", L"Не могу открыть файл для чтения: ")),
          out_(OpenUnbuffered(output, L"wb", L"Не могу открыть файл для записи: ")),
          maxOutput_(maxOutput),
          input_(kInputBlock),
          output_(kOutputBlock) {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("Gunzip: can't initialise");
    }
    ~Impl() { inflateEnd(&z_); }

    uint64_t Advance() {
        for (;;) {
            const size_t got = std::fread(input_.data(), 1, input_.size(), in_.Get());
            if (got == 0) break;
            read_ += got;
            if (!ended_) Inflate(got);
        }
        if (std::ferror(in_.Get())) throw std::runtime_error("Gunzip: read error");
        std::clearerr(in_.Get());  // the file may grow: the next read looks again
        return read_;
    }

    DiffLib::WrittenFile Finish() {
        Advance();
        if (!ended_) throw std::runtime_error("Gunzip: unexpected end of data");
        in_.Reset();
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
    void Inflate(size_t count) {
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(count);
        // A full output piece may leave more output pending: inflate until it does not fill one.
        do {
            z_.next_out = output_.data();
            z_.avail_out = static_cast<uInt>(output_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_DATA_ERROR)
                throw std::runtime_error(std::string("Gunzip: ") + (z_.msg ? z_.msg : "damaged data"));
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw std::runtime_error("Gunzip: inflate failed");
            Write(output_.size() - z_.avail_out);
            if (rc == Z_STREAM_END) ended_ = true;
        } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
    }

    void Write(size_t count) {
        if (count == 0) return;
        if (count > maxOutput_ - produced_) throw std::runtime_error("Gunzip: more data than described");
        hash_.Update(output_.data(), count);
        if (std::fwrite(output_.data(), 1, count, out_.Get()) != count) throw std::runtime_error("Gunzip: write error");
        produced_ += count;
    }

    platform::ScopedCrtFile in_;
    platform::ScopedCrtFile out_;
    const uint64_t maxOutput_;
    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    z_stream z_{};
    CryptoPP::SHA256 hash_;
    uint64_t read_ = 0;
    uint64_t produced_ = 0;
    bool ended_ = false;
};

PackageUnpacker::PackageUnpacker(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput)
    : impl_(new Impl(packed, output, maxOutput)) {}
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
        unpacker_.reset(new PackageUnpacker(partial_, output_, maxOutput_));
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
