/*
 * Decodes a chunked body as a state machine that takes one byte per round, or a whole run of body
 * data, so a block may end at any point of the coding. Feed keeps its place in the object between
 * calls and passes body data straight to the sink, while trailer lines are gathered in a fixed
 * buffer first. A chunk of size 0 leads to the trailer, whose empty line ends the body. Both final
 * states stay final and nothing resets them, so a decoder serves one body.
 */
#include "server_access/http/http_chunked.h"

#include "platform/base/ascii.h"
#include "platform/base/dcheck.h"

namespace UpdATLEx {

const char* ChunkErrorText(ChunkError error) {
    switch (error) {
    case ChunkError::kNone: return "no error";
    case ChunkError::kEmptySize: return "chunk size without digits";
    case ChunkError::kIllegalHex: return "illegal hexadecimal digit in chunk size";
    case ChunkError::kSizeTooLong: return "too long hexadecimal number in chunk size";
    case ChunkError::kSizeTooLarge: return "chunk size or body length too large";
    case ChunkError::kMissingSizeLf: return "chunk size line not ended by CR LF";
    case ChunkError::kMissingDataCrLf: return "chunk data not followed by CR LF";
    case ChunkError::kTrailerTooLong: return "too long trailer line";
    case ChunkError::kMissingTrailerLf: return "trailer line not ended by CR LF";
    case ChunkError::kAborted: return "aborted by the receiver";
    }
    return "unknown chunk error";
}

ChunkedDecoder::Result ChunkedDecoder::Feed(const char* data, size_t size, size_t& consumed) {
    consumed = 0;
    size_t i = 0;
    // Makes the error final. It reads i at the moment of failure, so bytes already stepped over
    // count as consumed.
    auto fail = [&](ChunkError why) {
        ORVO_DCHECK(why != ChunkError::kNone);
        state_ = kStateError;
        error_ = why;
        consumed = i;
        return kError;
    };
    while (i < size) {
        switch (state_) {
        case kStateDone: consumed = i; return kDone;
        case kStateError: consumed = i; return kError;
        case kStateSize: {
            char c = data[i];
            if (c == '\r') {
                // Without this test a line with no digits would pass for size 0 and end the body.
                if (digits_ == 0) return fail(ChunkError::kEmptySize);
                state_ = kStateSizeLf;
                ++i;
                break;
            }
            int d = platform::AsciiHexValue(c);
            if (d < 0) return fail(ChunkError::kIllegalHex);
            // Leading zeros count as digits too.
            if (digits_ >= kMaxSizeDigits) return fail(ChunkError::kSizeTooLong);
            // 16 digits fit 64 bits; refuse sizes that would not leave room for counting.
            if (chunk_size_ > (UINT64_MAX >> 5)) return fail(ChunkError::kSizeTooLarge);
            // "1a" gives 1, then 1 * 16 + 10 = 26. The test above keeps the result below 2^63.
            chunk_size_ = chunk_size_ * 16 + uint64_t(d);
            ++digits_;
            ++i;
            break;
        }
        case kStateSizeLf:
            ORVO_DCHECK(digits_ > 0);
            if (data[i] != '\n') return fail(ChunkError::kMissingSizeLf);
            ++i;
            if (chunk_size_ == 0) {
                state_ = kStateTrailer;
                line_length_ = 0;
            } else {
                // An unsigned sum smaller than one of its operands has wrapped around.
                if (body_length_ + chunk_size_ < body_length_) return fail(ChunkError::kSizeTooLarge);
                remaining_ = chunk_size_;
                state_ = kStateData;
            }
            break;
        case kStateData: {
            ORVO_DCHECK(remaining_ > 0);
            size_t available = size - i;
            // Compared in 64 bits before the cast, so a large remainder is not cut where size_t
            // has 32.
            size_t take = remaining_ < available ? size_t(remaining_) : available;
            if (!sink_.OnChunkData(data + i, take)) return fail(ChunkError::kAborted);
            // Counted after the sink has accepted the data, so BodyLength leaves out a refused
            // piece.
            body_length_ += take;
            remaining_ -= take;
            i += take;
            if (remaining_ == 0) state_ = kStateDataCr;
            break;
        }
        case kStateDataCr:
            ORVO_DCHECK(remaining_ == 0);
            if (data[i] != '\r') return fail(ChunkError::kMissingDataCrLf);
            state_ = kStateDataLf;
            ++i;
            break;
        case kStateDataLf:
            if (data[i] != '\n') return fail(ChunkError::kMissingDataCrLf);
            ++i;
            // Otherwise the next size line would continue this number.
            chunk_size_ = 0;
            digits_ = 0;
            state_ = kStateSize;
            break;
        case kStateTrailer: {
            char c = data[i++];
            if (c == '\r') {
                state_ = kStateTrailerLf;
            } else {
                // A line of exactly 8192 characters passes; one more fails.
                if (line_length_ >= kMaxTrailerLine) return fail(ChunkError::kTrailerTooLong);
                line_[line_length_++] = c;
            }
            break;
        }
        case kStateTrailerLf:
            ORVO_DCHECK(line_length_ <= kMaxTrailerLine);
            if (data[i] != '\n') return fail(ChunkError::kMissingTrailerLf);
            ++i;
            // The empty line ends the body; later bytes stay with the caller.
            if (line_length_ == 0) {
                state_ = kStateDone;
                consumed = i;
                return kDone;
            }
            if (!sink_.OnTrailerLine(line_, line_length_)) return fail(ChunkError::kAborted);
            line_length_ = 0;
            state_ = kStateTrailer;
            break;
        }
    }
    consumed = i;
    // An empty block skips the loop, so a final state is reported here.
    if (state_ == kStateDone) return kDone;
    if (state_ == kStateError) return kError;
    return kNeedMore;
}

}  // namespace UpdATLEx
