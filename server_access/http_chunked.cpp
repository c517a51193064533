/*
 * Decodes an HTTP chunked body step by step: Feed walks the caller's buffer through a state
 * machine whose position is kept in members, so a size line, a chunk or a trailer may be split
 * between calls. Chunk data goes to the sink straight from the caller's buffer, while trailer
 * lines are first gathered in line_. A failure stays in the state, and later calls report it
 * again. The caller learns from consumed how far the input was used.
 */
#include "server_access/http_chunked.h"

namespace UpdATLEx {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::Feed(const char* data, size_t size, size_t& consumed) {
    consumed = 0;
    size_t i = 0;
    auto fail = [&]() {
        state_ = kStateError;
        consumed = i;
        return kError;
    };
    while (i < size) {
        switch (state_) {
        case kStateDone:
            consumed = i;
            return kDone;
        case kStateError:
            consumed = i;
            return kError;
        case kStateSize: {
            char c = data[i];
            if (c == '\r') {
                if (digits_ == 0) return fail();
                state_ = kStateSizeLf;
                ++i;
                break;
            }
            int d = HexDigit(c);
            // Only hex digits may stand before the CR, so a blank or a chunk extension also ends
            // in an error.
            if (d < 0 || digits_ >= kMaxSizeDigits) return fail();
            // 16 digits fit 64 bits; refuse sizes that would not leave room for counting.
            if (chunk_size_ > (UINT64_MAX >> 5)) return fail();
            // The check above keeps the old value below 2^59, so the result stays below 2^63. For
            // "1A" the size goes from 0 to 1 and then to 1 * 16 + 10 = 26.
            chunk_size_ = chunk_size_ * 16 + uint64_t(d);
            ++digits_;
            ++i;
            break;
        }
        case kStateSizeLf:
            if (data[i] != '\n') return fail();
            ++i;
            // A chunk of size zero is the last one and has no data; trailer lines follow it.
            if (chunk_size_ == 0) {
                state_ = kStateTrailer;
                line_length_ = 0;
            } else {
                if (body_length_ + chunk_size_ < body_length_) return fail();
                remaining_ = chunk_size_;
                state_ = kStateData;
            }
            break;
        case kStateData: {
            size_t available = size - i;
            // With 10 bytes remaining and 4 in the buffer, 4 are passed on and the state stays
            // here with 6 to go.
            size_t take = remaining_ < available ? size_t(remaining_) : available;
            if (!sink_.OnChunkData(data + i, take)) return fail();
            body_length_ += take;
            remaining_ -= take;
            i += take;
            if (remaining_ == 0) state_ = kStateDataCr;
            break;
        }
        case kStateDataCr:
            if (data[i] != '\r') return fail();
            state_ = kStateDataLf;
            ++i;
            break;
        case kStateDataLf:
            if (data[i] != '\n') return fail();
            ++i;
            // Size and digit count start afresh, or the next size line would be appended to the
            // old number.
            chunk_size_ = 0;
            digits_ = 0;
            state_ = kStateSize;
            break;
        case kStateTrailer: {
            char c = data[i++];
            if (c == '\r') {
                state_ = kStateTrailerLf;
            } else {
                if (line_length_ >= kMaxTrailerLine) return fail();
                line_[line_length_++] = c;
            }
            break;
        }
        case kStateTrailerLf:
            if (data[i] != '\n') return fail();
            ++i;
            // An empty line ends the body. Bytes behind it are left unconsumed for the caller.
            if (line_length_ == 0) {
                state_ = kStateDone;
                consumed = i;
                return kDone;
            }
            if (!sink_.OnTrailerLine(line_, line_length_)) return fail();
            line_length_ = 0;
            state_ = kStateTrailer;
            break;
        }
    }
    consumed = i;
    // Either state is met here only when size is 0, since the loop returns on both.
    if (state_ == kStateDone) return kDone;
    if (state_ == kStateError) return kError;
    return kNeedMore;
}

}  // namespace UpdATLEx
