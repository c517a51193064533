#pragma once
// Incremental decoder of the HTTP/1.1 chunked transfer coding: chunk-size lines of hexadecimal
// digits directly followed by CR LF (no chunk extensions), data, CR LF, ..., a last chunk of size 0
// and the trailer section up to its empty line. A refused input leaves its reason in Error().
#include <cstddef>
#include <cstdint>

namespace UpdATLEx {

class ChunkedSink {
public:
    virtual ~ChunkedSink() = default;
    // Decoded body bytes; false aborts the decoding.
    virtual bool OnChunkData(const char* data, size_t size) = 0;
    // One trailer line without its CR LF; false aborts the decoding.
    virtual bool OnTrailerLine(const char* line, size_t size) = 0;
};

// Why the decoder refused its input.
enum class ChunkError {
    kNone,
    kEmptySize,         // a chunk-size line without digits
    kIllegalHex,        // a character other than a hexadecimal digit in the chunk size
    kSizeTooLong,       // more than kMaxSizeDigits digits
    kSizeTooLarge,      // a size, or a body length, beyond what can be counted
    kMissingSizeLf,     // CR not followed by LF after the chunk size
    kMissingDataCrLf,   // chunk data not followed by CR LF
    kTrailerTooLong,    // a trailer line longer than kMaxTrailerLine
    kMissingTrailerLf,  // CR not followed by LF in the trailer section
    kAborted,           // the sink answered false
};

// The reason as a short English text for the log, e.g. "illegal hexadecimal digit in chunk size".
const char* ChunkErrorText(ChunkError error);

class ChunkedDecoder {
public:
    enum Result { kNeedMore, kDone, kError };

    // Longest chunk-size line (digits) and trailer line accepted.
    static constexpr size_t kMaxSizeDigits = 16;
    static constexpr size_t kMaxTrailerLine = 8192;

    explicit ChunkedDecoder(ChunkedSink& sink) : sink_(sink) {}

    // Consumes bytes; consumed tells how many were used (all of them unless the result is kDone,
    // which leaves the bytes after the trailer section unconsumed). Once kDone or kError is
    // returned, further calls return the same result.
    Result Feed(const char* data, size_t size, size_t& consumed);

    uint64_t BodyLength() const { return body_length_; }
    // Why kError was returned; kNone before.
    ChunkError Error() const { return error_; }
    bool Finished() const { return state_ == kStateDone; }

private:
    enum State {
        kStateSize,
        kStateSizeLf,
        kStateData,
        kStateDataCr,
        kStateDataLf,
        kStateTrailer,
        kStateTrailerLf,
        kStateDone,
        kStateError,
    };

    ChunkedSink& sink_;
    State state_ = kStateSize;
    ChunkError error_ = ChunkError::kNone;
    uint64_t chunk_size_ = 0;
    uint64_t remaining_ = 0;
    size_t digits_ = 0;
    uint64_t body_length_ = 0;
    char line_[kMaxTrailerLine];
    size_t line_length_ = 0;
};

}  // namespace UpdATLEx
