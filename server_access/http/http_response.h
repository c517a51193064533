#pragma once
// The response side of the HTTP client: the case-insensitive header map, the response buffer,
// header-line parsing and the reader of one response (status line, headers, body of known or
// unknown length, chunked body) from a source of received bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/types.h"

namespace UpdATLEx {

// Header names compare with ASCII letter case ignored.
typedef std::map<std::wstring, std::wstring, platform::AsciiLessNoCase> HeaderMap;

// Limits of what a response may make the reader hold besides its body. The header block (status
// line through the empty line) and the trailer lines of a chunked body each have a limit of their
// own, and both count against the response buffer's limit too (the header block lies in the
// buffer; the trailers must fit beside the decoded body). A header line that is skipped for its
// length is not kept, but its bytes count against kMaxHeaderBlockReceived, the bound on a whole
// header block as received. The parsed store (header map and challenge list) is charged
// kHeaderEntryCost per entry plus its characters, so that many short lines cannot make it far
// larger than what was received. Past any limit the response fails.
constexpr size_t kMaxHeaderBlock = 64u * 1024u;
constexpr size_t kMaxHeaderBlockReceived = 1024u * 1024u;
constexpr size_t kMaxTrailerBytes = 64u * 1024u;
constexpr size_t kMaxHeaderStore = 512u * 1024u;
constexpr size_t kHeaderEntryCost = 128u;

// Outcomes of reading a response.
enum ReadOutcome : int {
    READ_COMPLETE = 0,
    READ_NO_STATUS = 2,
    READ_BAD_HEADERS = 3,
    READ_HEADERS_FAILED = 4,
    READ_BODY_FAILED = 5,
    READ_CHUNKS_FAILED = 6,
    READ_NOTHING = 7,
};

// Bytes of the last response: the first 4096 inside the object, more on the heap, never more than
// the limit (an append past it fails).
class ResponseBuffer {
public:
    static constexpr size_t kInlineSize = 4096;

    ResponseBuffer() = default;
    ResponseBuffer(const ResponseBuffer&) = delete;
    ResponseBuffer& operator=(const ResponseBuffer&) = delete;

    const char* data() const { return heap_ ? heap_.get() : inline_; }
    char* data() { return heap_ ? heap_.get() : inline_; }
    size_t size() const { return size_; }
    bool Append(const char* bytes, size_t count);
    // Shortens the data to count bytes (no effect when count >= size()).
    void Truncate(size_t count);
    // Empties the buffer and gives heap memory back (and forgets the expected size).
    void Clear();
    void SetLimit(size_t limit) { limit_ = limit; }
    size_t Limit() const { return limit_; }
    // The size the data is announced to reach (headers and a body of known length). Once the
    // data that arrived is a quarter of it or more, the next growth takes it at once (when it is
    // within the limit): the buffer then never holds more than the announced size, where
    // doubling would hold up to twice a body's size while it arrives. Until then the buffer
    // grows by doubling as the data arrives, so a length the data never reaches takes at most
    // four times what came, and a streamed body (cut back after every block) nothing more.
    void ExpectSize(size_t bytes) { expected_ = bytes; }
    size_t Capacity() const { return capacity_; }

private:
    char inline_[kInlineSize];
    std::unique_ptr<char[]> heap_;
    size_t size_ = 0;
    size_t capacity_ = kInlineSize;
    size_t limit_ = SIZE_MAX;
    size_t expected_ = 0;
};

// Where the reader gets its bytes and reports progress.
class ResponseSource {
public:
    virtual ~ResponseSource() = default;
    // Receives up to size bytes; false when the receive failed (error, time-out, stop event).
    // received 0 means the peer closed the connection.
    virtual bool Receive(char* buffer, DWORD size, DWORD& received) = 0;
    // The read-progress callback: bytes just received; false aborts. May throw.
    virtual bool Progress(DWORD bytes) = 0;
    // A "Set-Cookie" header value.
    virtual void OnCookie(const std::wstring& value) { (void)value; }
    // The response said "Connection: close".
    virtual void CloseConnection() {}
};

struct HttpResponse {
    HeaderMap headers;
    std::vector<std::wstring> challenges;  // www-authenticate and proxy-authenticate values
    ResponseBuffer buffer;
    int status = -1;
    uint64_t body_length = 0;
    size_t header_offset = 0;  // header block (status line through CR LF CR LF)
    size_t header_length = 0;
    size_t header_store = 0;  // what headers and challenges are charged (kMaxHeaderStore)
    int outcome = READ_NOTHING;

    void Reset();  // headers, challenges, buffer, status; outcome back to READ_NOTHING
    size_t BodyOffset() const { return header_offset + header_length; }
    const wchar_t* Header(const std::wstring& name) const;
};

struct ReadSettings {
    bool head = false;          // a HEAD request: no body
    DWORD read_block_size = 0;  // receive size of the body, chunked or not (0: 2048)
};

// Adds one header to the map (joining a repeated name with a comma) and the challenge list;
// false (nothing added) when the store would pass kMaxHeaderStore.
bool AddHeader(HttpResponse& response, const std::wstring& name, const std::wstring& value, ResponseSource* source);

// Parses the header lines of [begin, end) (the text after the status line up to and including the
// empty line): continuation lines are joined, lines without a colon or with a name or value of 1024
// bytes or more are skipped; names and values are converted from the ANSI code page. False when
// the header store is full.
bool ParseHeaderLines(const char* begin, const char* end, HttpResponse& response, ResponseSource* source);

// Parses a Content-Length value: decimal digits with white space around them; a comma list of
// identical values is accepted. False for anything else or a value beyond 2^63.
bool ParseContentLength(const std::wstring& value, uint64_t& length);

// Reads one response (after a 100 Continue, the next one) into response and returns the outcome,
// also stored in response.outcome.
int ReadResponse(HttpResponse& response, ResponseSource& source, const ReadSettings& settings);

}  // namespace UpdATLEx
