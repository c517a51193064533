#include "server_access/http/http_response.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "platform/base/ascii.h"
#include "server_access/http/http_chunked.h"

namespace UpdATLEx {
namespace {

constexpr DWORD kHeaderReceiveSize = 2048;
constexpr DWORD kDefaultBodyReceiveSize = 2048;
constexpr size_t kMaxNameOrValue = 1024;
constexpr int kMaxZeroReceives = 5;
constexpr int kMaxZeroReceivesUnknownLength = 6;

// A receive buffer for the body: small ones on the stack, larger ones on the heap.
class BlockBuffer {
public:
    explicit BlockBuffer(DWORD size) : size_(size) {
        if (size > sizeof(stack_)) heap_.reset(new char[size]);
    }
    char* data() { return heap_ ? heap_.get() : stack_; }
    DWORD size() const { return size_; }

private:
    char stack_[512];
    std::unique_ptr<char[]> heap_;
    DWORD size_;
};

// Receives one block; 1 data, 0 closed, -1 failed.
int ReceiveBlock(ResponseSource& source, char* buffer, DWORD size, DWORD& received) {
    received = 0;
    if (!source.Receive(buffer, size, received)) return -1;
    return received > 0 ? 1 : 0;
}

class ChunkSink : public ChunkedSink {
public:
    ChunkSink(HttpResponse& response, ResponseSource& source, bool trailers)
        : response_(response), source_(source), trailers_(trailers) {}

    // Decoded data is reported to the read-progress callback before it is appended, as for bodies
    // of known length: a download listener can then stream a chunked body into its file (and a
    // listener or the stop check can abort it) instead of the whole body waiting in memory for
    // the in-memory cap.
    bool OnChunkData(const char* data, size_t size) override {
        while (size > 0) {
            DWORD piece = size > 0x40000000u ? 0x40000000u : DWORD(size);
            if (!source_.Progress(piece)) return false;
            if (!response_.buffer.Append(data, piece)) return false;
            data += piece;
            size -= piece;
        }
        return true;
    }

    // Trailer lines count against their own limit and, beside the decoded body, against the
    // buffer's limit, whether they are kept (a "Trailer" header) or not.
    bool OnTrailerLine(const char* line, size_t size) override {
        trailer_bytes_ += size + 2;
        const size_t limit = response_.buffer.Limit();
        const size_t room = limit > response_.buffer.size() ? limit - response_.buffer.size() : 0;
        if (trailer_bytes_ > kMaxTrailerBytes || trailer_bytes_ > room) return false;
        if (!trailers_) return true;
        std::string text(line, size);
        text += "\r\n";
        return ParseHeaderLines(text.data(), text.data() + text.size(), response_, &source_);
    }

private:
    HttpResponse& response_;
    ResponseSource& source_;
    bool trailers_;
    size_t trailer_bytes_ = 0;
};

// Takes a header block (status line through the empty line) from the received bytes into the
// response buffer. A header line that ParseHeaderLines is sure to skip (no colon in its first
// 1024 bytes, or a value that reached 1024 bytes) is left out of the buffer from then on, its end
// of line included, so that a long line costs only its count against kMaxHeaderBlockReceived.
// Lines end as ParseHeaderLines ends them (CR LF not followed by a blank); the status line is
// never left out. Bytes behind the block go to the buffer unchanged.
class HeaderBlockReader {
public:
    explicit HeaderBlockReader(ResponseBuffer& buffer) : buffer_(buffer), start_(buffer.size()) { NewLine(true); }

    // False when the buffer refuses the bytes (its limit).
    bool Feed(const char* data, size_t size) {
        size_t i = 0;
        while (i < size && !done_) {
            ++received_;
            Step(data[i++]);
        }
        if (!buffer_.Append(kept_.data(), kept_.size())) return false;
        kept_.clear();
        if (done_) block_end_ = buffer_.size();
        return buffer_.Append(data + i, size - i);
    }
    bool Done() const { return done_; }
    size_t BlockEnd() const { return block_end_; }
    // Bytes of the block in the buffer, and bytes of the block received (left-out ones included).
    size_t Stored() const { return Out() - start_; }
    size_t Received() const { return received_; }

private:
    enum State { kText, kCr, kCrLf, kCrLfCr };
    static constexpr size_t kNone = SIZE_MAX;

    size_t Out() const { return buffer_.size() + kept_.size(); }
    void NewLine(bool status) {
        status_ = status;
        line_start_ = Out();
        length_ = 0;
        colon_ = value_ = kNone;
        leaving_out_ = false;
    }
    void Keep(char c) {
        if (!leaving_out_) kept_ += c;
    }
    void LeaveOut() {
        leaving_out_ = true;
        if (line_start_ >= buffer_.size()) {
            kept_.resize(line_start_ - buffer_.size());
        } else {
            buffer_.Truncate(line_start_);
            kept_.clear();
        }
    }
    // One byte of the line's text (continuations joined without their CR LF).
    void Count(char c) {
        if (status_ || leaving_out_) return;
        const size_t at = length_++;
        if (colon_ == kNone) {
            if (c == ':') {
                colon_ = at;
            } else if (length_ >= kMaxNameOrValue) {
                LeaveOut();
            }
            return;
        }
        if (value_ == kNone) {
            if (platform::IsBlank(c)) return;
            value_ = at;
        }
        if (length_ - value_ >= kMaxNameOrValue) LeaveOut();
    }
    void Step(char c) {
        switch (state_) {
        case kText:
            Keep(c);
            if (c == '\r') {
                state_ = kCr;
            } else {
                Count(c);
            }
            return;
        case kCr:
            Keep(c);
            if (c == '\n') {
                state_ = kCrLf;
                return;
            }
            Count('\r');
            if (c != '\r') {
                Count(c);
                state_ = kText;
            }
            return;
        case kCrLf:
            if (c == '\r') {
                state_ = kCrLfCr;  // the end of the block, or a line that begins with CR
            } else if (!status_ && platform::IsBlank(c)) {
                Keep(c);
                Count(c);
                state_ = kText;
            } else {
                NewLine(false);
                Keep(c);
                Count(c);
                state_ = kText;
            }
            return;
        case kCrLfCr:
            if (c == '\n') {
                kept_ += "\r\n";
                done_ = true;
                return;
            }
            NewLine(false);
            Keep('\r');
            state_ = kCr;
            Step(c);
            return;
        }
    }

    ResponseBuffer& buffer_;
    const size_t start_;
    std::string kept_;  // bytes of this Feed not yet in the buffer
    State state_ = kText;
    bool status_ = true;
    size_t line_start_ = 0;  // where the current line begins in the buffer (kept_ following it)
    size_t length_ = 0;
    size_t colon_ = kNone;
    size_t value_ = kNone;
    bool leaving_out_ = false;
    bool done_ = false;
    size_t block_end_ = 0;
    size_t received_ = 0;
};

// Received in blocks of the body's receive size, as bodies of known length are; the decoder's
// limits hold whatever a block holds.
int ReadChunkedBody(HttpResponse& response, ResponseSource& source, DWORD blockSize) {
    size_t bodyOffset = response.BodyOffset();
    std::vector<char> leftover(response.buffer.data() + bodyOffset, response.buffer.data() + response.buffer.size());
    response.buffer.Truncate(bodyOffset);
    bool trailers = response.Header(L"Trailer") != nullptr;
    ChunkSink sink(response, source, trailers);
    ChunkedDecoder decoder(sink);

    size_t consumed = 0;
    ChunkedDecoder::Result result = ChunkedDecoder::kNeedMore;
    if (!leftover.empty()) result = decoder.Feed(leftover.data(), leftover.size(), consumed);
    leftover.clear();
    leftover.shrink_to_fit();
    BlockBuffer block(blockSize);
    while (result == ChunkedDecoder::kNeedMore) {
        DWORD received = 0;
        if (ReceiveBlock(source, block.data(), block.size(), received) <= 0) {
            return READ_CHUNKS_FAILED;
        }
        result = decoder.Feed(block.data(), received, consumed);
    }
    if (result != ChunkedDecoder::kDone) {
        OrvoLog::Log<2>(L"HttpResponse") << L"Chunked body refused: " << ChunkErrorText(decoder.Error());
        return READ_CHUNKS_FAILED;
    }
    response.body_length = decoder.BodyLength();
    return READ_COMPLETE;
}

// Receives up to want bytes of the body, reports them to the progress callback and appends them:
// 1 appended, 0 a receive of 0 bytes, -1 a failed receive, a refused block or a full buffer.
int ReceiveBodyBlock(HttpResponse& response, ResponseSource& source, BlockBuffer& block, DWORD want, DWORD& received) {
    // Never more than the buffer can take behind the header block: a streamed body (its listener
    // cuts the buffer back to the header block after each block) then stays within
    // any limit that holds the header block. A body kept in memory fails at the limit as before.
    const size_t limit = response.buffer.Limit();
    const size_t room = limit - std::min(limit, response.BodyOffset());
    if (room > 0 && room < want) want = DWORD(room);
    int r = ReceiveBlock(source, block.data(), want, received);
    if (r <= 0) return r;
    // Appended first: a listener writes the block at once, so nothing received waits in the
    // buffer for a next receive that a stalled or cut connection never brings.
    if (!response.buffer.Append(block.data(), received)) return -1;
    if (!source.Progress(received)) return -1;
    return 1;
}

int ReadKnownLength(HttpResponse& response, ResponseSource& source, uint64_t length, DWORD blockSize) {
    size_t bodyOffset = response.BodyOffset();
    if (length <= SIZE_MAX - bodyOffset) response.buffer.ExpectSize(bodyOffset + size_t(length));
    uint64_t have = response.buffer.size() - bodyOffset;
    if (have > length) {
        response.buffer.Truncate(bodyOffset + size_t(length));
        have = length;
    }
    if (have > 0 && !source.Progress(DWORD(have))) return READ_BODY_FAILED;
    uint64_t got = have;
    BlockBuffer block(blockSize);
    int zeros = 0;
    while (got < length) {
        DWORD want = block.size();
        if (length - got < want) want = DWORD(length - got);
        DWORD received = 0;
        int r = ReceiveBodyBlock(response, source, block, want, received);
        if (r < 0) return READ_BODY_FAILED;
        if (r == 0) {
            if (++zeros >= kMaxZeroReceives) return READ_BODY_FAILED;
            continue;
        }
        zeros = 0;
        got += received;
        response.body_length = got;
    }
    response.body_length = got;
    return READ_COMPLETE;
}

// A body without length ends only when the peer closes the connection; a failed receive (an
// error, the time-out, the stop event) leaves it incomplete.
int ReadUntilClose(HttpResponse& response, ResponseSource& source, DWORD blockSize) {
    uint64_t got = response.buffer.size() - response.BodyOffset();
    if (got > 0 && !source.Progress(DWORD(got))) return READ_BODY_FAILED;
    BlockBuffer block(blockSize);
    int zeros = 0;
    for (;;) {
        DWORD received = 0;
        int r = ReceiveBodyBlock(response, source, block, block.size(), received);
        if (r < 0) return READ_BODY_FAILED;
        if (r == 0) {
            if (++zeros >= kMaxZeroReceivesUnknownLength) break;
            continue;
        }
        zeros = 0;
        got += received;
        response.body_length = got;
    }
    response.body_length = got;
    return READ_COMPLETE;
}

int ReadResponseBody(HttpResponse& response, ResponseSource& source, const ReadSettings& settings) {
    DWORD blockSize = settings.read_block_size ? settings.read_block_size : kDefaultBodyReceiveSize;
    response.body_length = 0;
    if (settings.head) {
        response.buffer.Truncate(response.BodyOffset());
        return READ_COMPLETE;
    }
    const wchar_t* te = response.Header(L"Transfer-Encoding");
    if (te && platform::AsciiEqualNoCase(te, L"chunked")) return ReadChunkedBody(response, source, blockSize);
    // No body by definition (1xx are handled before, HEAD above).
    if (response.status == 204 || response.status == 304) {
        response.buffer.Truncate(response.BodyOffset());
        return READ_COMPLETE;
    }
    const wchar_t* cl = response.Header(L"Content-Length");
    if (!cl) return ReadUntilClose(response, source, blockSize);
    uint64_t length = 0;
    if (!ParseContentLength(cl, length)) return READ_BODY_FAILED;
    return ReadKnownLength(response, source, length, blockSize);
}

}  // namespace

bool ResponseBuffer::Append(const char* bytes, size_t count) {
    if (count == 0) return true;
    if (count > limit_ || size_ > limit_ - count) return false;
    size_t needed = size_ + count;
    if (needed > capacity_) {
        size_t capacity = capacity_;
        if (needed <= expected_ && expected_ / 4 <= needed && expected_ <= limit_) {
            capacity = expected_;
        } else {
            while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        }
        if (capacity > limit_) capacity = limit_ > needed ? limit_ : needed;
        std::unique_ptr<char[]> grown(new char[capacity]);
        std::memcpy(grown.get(), data(), size_);
        heap_ = std::move(grown);
        capacity_ = capacity;
    }
    std::memcpy(data() + size_, bytes, count);
    size_ = needed;
    return true;
}

void ResponseBuffer::Truncate(size_t count) {
    if (count < size_) size_ = count;
}

void ResponseBuffer::Clear() {
    heap_.reset();
    capacity_ = kInlineSize;
    size_ = 0;
    expected_ = 0;
}

void HttpResponse::Reset() {
    headers.clear();
    challenges.clear();
    header_store = 0;
    buffer.Clear();
    status = -1;
    body_length = 0;
    header_offset = header_length = 0;
    outcome = READ_NOTHING;
}

const wchar_t* HttpResponse::Header(const std::wstring& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : it->second.c_str();
}

bool AddHeader(HttpResponse& response, const std::wstring& name, const std::wstring& value, ResponseSource* source) {
    const bool challenge = platform::AsciiEqualNoCase(name, L"www-authenticate") ||
                           platform::AsciiEqualNoCase(name, L"proxy-authenticate");
    auto it = response.headers.find(name);
    size_t cost = it != response.headers.end() ? (value.size() + 1) * sizeof(wchar_t)
                                               : kHeaderEntryCost + (name.size() + value.size()) * sizeof(wchar_t);
    if (challenge) cost += kHeaderEntryCost + value.size() * sizeof(wchar_t);
    if (cost > kMaxHeaderStore - response.header_store) return false;
    response.header_store += cost;
    if (challenge) response.challenges.push_back(value);
    if (it != response.headers.end()) {
        it->second += L",";
        it->second += value;
    } else {
        response.headers.emplace(name, value);
    }
    if (source && platform::AsciiEqualNoCase(name, L"set-cookie")) source->OnCookie(value);
    return true;
}

bool ParseHeaderLines(const char* begin, const char* end, HttpResponse& response, ResponseSource* source) {
    const char* p = begin;
    while (p < end) {
        // Collect one logical line; CR LF followed by a blank continues it.
        std::string line;
        const char* q = p;
        bool ended = false;
        while (q < end) {
            if (q[0] == '\r' && q + 1 < end && q[1] == '\n') {
                bool blankEnd = q + 3 < end && q[2] == '\r' && q[3] == '\n';
                if (!blankEnd && q + 2 < end && platform::IsBlank(q[2])) {
                    q += 2;  // continuation: keep the blank
                    continue;
                }
                q += 2;
                ended = true;
                break;
            }
            line += *q++;
        }
        p = q;
        (void)ended;
        if (line.empty()) {
            // The empty line ends the header block.
            if (ended) break;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && platform::IsBlank(line[valueStart])) ++valueStart;
        if (colon >= kMaxNameOrValue || line.size() - valueStart >= kMaxNameOrValue) continue;
        if (!AddHeader(response, AnsiToWide(line.substr(0, colon)), AnsiToWide(line.substr(valueStart)), source)) {
            return false;
        }
    }
    return true;
}

bool ParseContentLength(const std::wstring& value, uint64_t& length) {
    bool have = false;
    uint64_t result = 0;
    size_t i = 0;
    while (i <= value.size()) {
        size_t comma = value.find(L',', i);
        if (comma == std::wstring::npos) comma = value.size();
        size_t b = i;
        size_t e = comma;
        while (b < e && (value[b] == L' ' || value[b] == L'\t')) ++b;
        while (e > b && (value[e - 1] == L' ' || value[e - 1] == L'\t')) --e;
        if (b == e) return false;
        uint64_t v = 0;
        for (size_t k = b; k < e; ++k) {
            wchar_t c = value[k];
            if (c < L'0' || c > L'9') return false;
            if (v > (uint64_t(INT64_MAX) - uint64_t(c - L'0')) / 10) return false;
            v = v * 10 + uint64_t(c - L'0');
        }
        if (have && v != result) return false;
        result = v;
        have = true;
        i = comma + 1;
    }
    if (!have) return false;
    length = result;
    return true;
}

int ReadResponse(HttpResponse& response, ResponseSource& source, const ReadSettings& settings) {
    response.Reset();
    size_t parse = 0;
    char block[kHeaderReceiveSize];
    for (;;) {
        // Start of a response.
        response.headers.clear();
        response.challenges.clear();
        response.header_store = 0;
        response.status = -1;
        response.header_offset = response.header_length = 0;
        response.body_length = 0;

        // Bytes that came behind the previous response (after a 100) are read like received ones.
        const std::string early(response.buffer.data() + parse, response.buffer.size() - parse);
        response.buffer.Truncate(parse);
        HeaderBlockReader reader(response.buffer);
        if (!reader.Feed(early.data(), early.size())) return response.outcome = READ_HEADERS_FAILED;
        int zeros = 0;
        while (!reader.Done()) {
            // A header block that does not end within its limits is refused.
            if (reader.Stored() > kMaxHeaderBlock || reader.Received() > kMaxHeaderBlockReceived) {
                return response.outcome = READ_HEADERS_FAILED;
            }
            DWORD received = 0;
            int r = ReceiveBlock(source, block, sizeof(block), received);
            if (r < 0) return response.outcome = READ_HEADERS_FAILED;
            if (r == 0) {
                if (++zeros >= kMaxZeroReceives) return response.outcome = READ_HEADERS_FAILED;
                continue;
            }
            zeros = 0;
            if (!source.Progress(received)) return response.outcome = READ_HEADERS_FAILED;
            if (!reader.Feed(block, received)) return response.outcome = READ_HEADERS_FAILED;
        }
        const char* base = response.buffer.data();
        size_t blockEnd = reader.BlockEnd();
        response.header_offset = parse;
        response.header_length = blockEnd - parse;
        parse = blockEnd;

        // Status line: protocol word, white space, decimal status code.
        const char* p = base + response.header_offset;
        const char* headerEnd = base + blockEnd;
        const char* lineEnd = p;
        while (lineEnd + 1 < headerEnd && !(lineEnd[0] == '\r' && lineEnd[1] == '\n')) ++lineEnd;
        while (p < lineEnd && !platform::IsBlank(*p)) ++p;
        while (p < lineEnd && platform::IsBlank(*p)) ++p;
        if (p >= lineEnd || *p < '0' || *p > '9') return response.outcome = READ_NO_STATUS;
        int status = 0;
        int digits = 0;
        while (p < lineEnd && *p >= '0' && *p <= '9') {
            if (++digits > 9) return response.outcome = READ_NO_STATUS;
            status = status * 10 + (*p++ - '0');
        }
        response.status = status;
        if (status == 100) continue;

        if (response.header_length > kMaxHeaderBlock) return response.outcome = READ_HEADERS_FAILED;
        if (!ParseHeaderLines(lineEnd + 2, headerEnd, response, &source)) {
            return response.outcome = READ_BAD_HEADERS;
        }
        break;
    }

    int outcome = ReadResponseBody(response, source, settings);
    if (outcome == READ_CHUNKS_FAILED) return response.outcome = outcome;
    const wchar_t* connection = response.Header(L"Connection");
    if (connection && platform::AsciiEqualNoCase(connection, L"close")) source.CloseConnection();
    return response.outcome = outcome;
}

}  // namespace UpdATLEx
