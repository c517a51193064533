// The chunked decoder on arbitrary bytes fed in pieces; the decoded body must not depend on how
// the input is cut.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server_access/http/http_chunked.h"

namespace {

class Sink : public UpdATLEx::ChunkedSink {
public:
    bool OnChunkData(const char* data, size_t size) override {
        // Refuses data once the body would pass 4 MiB, which bounds the memory of one run.
        if (body.size() + size > (1u << 22)) return false;
        body.append(data, size);
        return true;
    }
    bool OnTrailerLine(const char* line, size_t size) override {
        trailers.append(line, size);
        // The separator keeps the line boundaries comparable: "ab", "c" and "a", "bc" would
        // otherwise look the same.
        trailers += '\n';
        return true;
    }
    std::string body;
    std::string trailers;
};

// Feeds at most step bytes per call and moves on by what the decoder consumed, until it reports
// something other than kNeedMore or the input ends. It traps if more is consumed than was offered
// or the reported length differs from the sink's.
UpdATLEx::ChunkedDecoder::Result Decode(const uint8_t* data, size_t size, size_t step, Sink& sink, size_t& used) {
    UpdATLEx::ChunkedDecoder decoder(sink);
    UpdATLEx::ChunkedDecoder::Result result = UpdATLEx::ChunkedDecoder::kNeedMore;
    used = 0;
    while (used < size && result == UpdATLEx::ChunkedDecoder::kNeedMore) {
        size_t n = step < size - used ? step : size - used;
        size_t consumed = 0;
        result = decoder.Feed(reinterpret_cast<const char*>(data) + used, n, consumed);
        if (consumed > n) __builtin_trap();
        used += consumed;
    }
    if (decoder.BodyLength() != sink.body.size()) __builtin_trap();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Gives pieces of 1 to 64 bytes: a first byte of 200 gives 9. The first run uses size as its
    // step, which covers the rest in one call.
    size_t step = 1 + data[0] % 64;
    Sink whole, pieces;
    size_t usedWhole = 0, usedPieces = 0;
    auto a = Decode(data + 1, size - 1, size, whole, usedWhole);
    auto b = Decode(data + 1, size - 1, step, pieces, usedPieces);
    if (a != b) __builtin_trap();
    if (a == UpdATLEx::ChunkedDecoder::kDone) {
        if (whole.body != pieces.body || whole.trailers != pieces.trailers || usedWhole != usedPieces) {
            __builtin_trap();
        }
    }
    return 0;
}
