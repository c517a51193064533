// The "$DF3$" difference parser on arbitrary bytes, with an in-memory output that checks every
// run it is handed stays inside the difference, the source and the output written so far.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/binary_file.h"
#include "update_engine/download/diff_parser.h"

namespace {

const std::string kSource = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";
const size_t kMaxOutput = 1 << 20;

class MemoryOutput : public DiffLib::IDiffParserResultCallback {
public:
    explicit MemoryOutput(const unicore::file_vector_shared& diff) : diff_(diff) {}

    void CopyFromSource(uint32_t offset, uint32_t length) override {
        if (offset > kSource.size() || length > kSource.size() - offset) throw std::runtime_error("source");
        Grow(length);
        out_.append(kSource, offset, length);
    }
    void CopyFromOutput(uint32_t offset, uint32_t length) override {
        if (offset >= out_.size()) throw std::runtime_error("output");
        Grow(length);
        for (uint32_t i = 0; i < length; ++i) out_.push_back(out_[offset + i]);
    }
    void CopyFromDiff(uint32_t offset, uint32_t length) override {
        // The parser promises literal runs inside the difference.
        if (offset > diff_.file_size() || length > diff_.file_size() - offset) std::abort();
        Grow(length);
        out_.append(reinterpret_cast<const char*>(diff_.data().data()) + offset, length);
    }

private:
    void Grow(uint32_t length) {
        if (out_.size() + length > kMaxOutput) throw std::runtime_error("too long");
    }

    const unicore::file_vector_shared& diff_;
    std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unicore::file_vector_shared diff(data, size);
    MemoryOutput output(diff);
    try {
        DiffLib::ParseDiff(diff, &output);
    } catch (const std::exception&) {}
    return 0;
}
