// The response reader on arbitrary received bytes, cut into receives of varying sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server_access/http/http_response.h"

namespace {

// Volatile, so the compiler has to keep the sum and the reads behind it.
volatile size_t g_sink;

class FuzzSource : public UpdATLEx::ResponseSource {
public:
    FuzzSource(const uint8_t* data, size_t size, uint8_t seed) : data_(data), size_(size), seed_(seed) {}

    bool Receive(char* buffer, DWORD size, DWORD& received) override {
        received = 0;
        if (pos_ >= size_) return (seed_ & 1) != 0;  // clean close or failure at the end
        // Gives 1 to 97 bytes, then cuts to the buffer and to what is left. With seed 3 the first
        // piece is 94 bytes and the second, at position 94, is 73.
        size_t piece = 1 + (seed_ * 31 + pos_ * 7) % 97;
        if (piece > size) piece = size;
        if (piece > size_ - pos_) piece = size_ - pos_;
        for (size_t i = 0; i < piece; ++i) buffer[i] = char(data_[pos_ + i]);
        pos_ += piece;
        received = DWORD(piece);
        return true;
    }
    bool Progress(DWORD bytes) override {
        total_ += bytes;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint8_t seed_;
    size_t pos_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // One byte steers the run: bit 0 the kind of end, bit 1 the head setting, bit 2 the block
    // size, and the whole value the piece sizes. Seed 6 means head, 512-byte blocks and a failing
    // end.
    uint8_t seed = data[0];
    FuzzSource source(data + 1, size - 1, seed);
    UpdATLEx::HttpResponse response;
    response.buffer.SetLimit(1 << 20);
    UpdATLEx::ReadSettings settings;
    settings.head = (seed & 2) != 0;
    settings.read_block_size = (seed & 4) ? 512 : 4096;
    int outcome = UpdATLEx::ReadResponse(response, source, settings);
    // Whatever was received, the parsed headers stay within their charge.
    if (response.header_store > UpdATLEx::kMaxHeaderStore) __builtin_trap();
    if (outcome == UpdATLEx::READ_COMPLETE) {
        // The body lies inside the buffer.
        if (response.BodyOffset() > response.buffer.size()) __builtin_trap();
        size_t sum = 0;
        // Touches each body byte, so that a sanitizer build notices a body range that leaves the
        // buffer's memory.
        for (size_t i = response.BodyOffset(); i < response.buffer.size(); ++i)
            sum += size_t(response.buffer.data()[i]);
        for (const auto& h : response.headers) sum += h.first.size() + h.second.size();
        g_sink = sum;
    }
    return 0;
}
