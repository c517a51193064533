/*
 * Feeds scripted bytes to ReadResponse and to ChunkedDecoder and checks outcomes, headers, body,
 * buffer growth and limits. In the HttpResponse tests a ScriptSource plays the connection:
 * ReadResponse pulls pieces through Receive, reports them to Progress, and leaves headers and body
 * in the HttpResponse that Body and Header then look into. Where a piece ends is where a receive
 * ends, so the cuts in the script choose which token is torn apart. The HttpChunked tests call
 * Feed directly and let a sink gather the decoded data and trailer lines.
 */
#include "server_access/http/http_response.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_access/http/http_chunked.h"

namespace {

using namespace UpdATLEx;

// Pieces handed out one per receive; after them every receive ends as 'tail' says.
class ScriptSource : public ResponseSource {
public:
    // Both tails deliver 0 bytes. kClose returns true, which is a clean close by the peer; kFail
    // returns false, which is a broken receive. Tests that must prove nothing more is read use
    // kFail, so that one receive too many shows as an error.
    enum Tail { kClose, kFail };
    ScriptSource(std::deque<std::string> pieces, Tail tail = kClose) : pieces_(std::move(pieces)), tail_(tail) {}

    bool Receive(char* buffer, DWORD size, DWORD& received) override {
        ++receives;
        if (pieces_.empty()) {
            received = 0;
            return tail_ == kClose;
        }
        // Pieces are not merged: a receive gets bytes of the front piece alone, even if the caller
        // has room for more. A piece longer than size stays in front with its rest, so 10000 bytes
        // read in blocks of 4096 take three receives: 4096, 4096 and 1808.
        std::string& front = pieces_.front();
        size_t n = front.size() < size ? front.size() : size;
        front.copy(buffer, n);
        front.erase(0, n);
        if (front.empty()) pieces_.pop_front();
        received = DWORD(n);
        return true;
    }
    bool Progress(DWORD bytes) override {
        // The counters move even when the call is about to refuse, so an aborting call is counted
        // too.
        progress_total += bytes;
        ++progress_calls;
        return progress_ok;
    }
    void OnCookie(const std::wstring& value) override { cookies.push_back(value); }
    void CloseConnection() override { closed = true; }

    uint64_t progress_total = 0;
    int progress_calls = 0;
    int receives = 0;
    // Answer of Progress; set it to false before the read to have the first report abort it.
    bool progress_ok = true;
    bool closed = false;
    std::vector<std::wstring> cookies;

private:
    std::deque<std::string> pieces_;
    Tail tail_;
};

// Takes everything behind the headers by length, not up to a NUL. It therefore also shows bytes
// left in the buffer that do not belong to the body.
std::string Body(const HttpResponse& r) {
    return std::string(r.buffer.data() + r.BodyOffset(), r.buffer.size() - r.BodyOffset());
}

int Read(HttpResponse& r, ScriptSource& s, bool head = false) {
    ReadSettings settings;
    settings.head = head;
    // A small block makes bodies of a few thousand bytes span several receives, so the tests pass
    // through the reading loop and not just its first round.
    settings.read_block_size = 4096;
    return ReadResponse(r, s, settings);
}

TEST(HttpResponse, KnownLengthInPieces) {
    // The first cut falls inside the name Content-Length, and the second piece carries the end of
    // the headers together with five body bytes. Those five count towards the length: 5 + 2 + 3 =
    // 10.
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-", "Length: 10\r\nX-A: 1\r\n\r\n01234", "56", "789"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r), "0123456789");
    EXPECT_EQ(r.body_length, 10u);
    EXPECT_STREQ(r.Header(L"x-a"), L"1");
    EXPECT_EQ(r.header_offset, 0u);
}

TEST(HttpResponse, ExtraBytesAfterContentLengthAreNotBody) {
    // Six bytes follow the headers but three are announced; the rest must not reach the buffer's
    // body part.
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_EQ(Body(r), "abc");
}

TEST(HttpResponse, ContinueThenFinalResponseInSameData) {
    // The interim response and the final one come in one receive, so the reader has to go on
    // parsing data it already holds. Headers of the 100 are dropped, and header_offset moves past
    // its block, whereas it stays 0 when there was no interim response.
    ScriptSource s(
        {"HTTP/1.1 100 Continue\r\nX-First: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Second: 2\r\n\r\nok"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header(L"X-First"), nullptr);
    EXPECT_STREQ(r.Header(L"X-Second"), L"2");
    EXPECT_EQ(Body(r), "ok");
    EXPECT_GT(r.header_offset, 0u);
}

TEST(HttpResponse, HeaderJoiningChallengesAndCookies) {
    // 1100 characters are over the value limit of 1023, so X-Long has to vanish while the lines
    // after it are still parsed.
    std::string longValue(1100, 'v');
    ScriptSource s(
        {"HTTP/1.1 401 No\r\nX-Dup: a\r\nx-dup: b\r\nWWW-Authenticate: NTLM\r\n"
         "www-authenticate: Basic realm=\"r\"\r\nProxy-Authenticate: Basic\r\n"
         "X-Long: " +
         longValue +
         "\r\nNoColonLine\r\nX-Cont: one\r\n two\r\n"
         "Set-Cookie: c=1\r\nContent-Length: 0\r\n\r\n"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_EQ(r.status, 401);
    // Repeated names join with a bare comma, whatever their case, and the lookup ignores case too.
    EXPECT_STREQ(r.Header(L"X-DUP"), L"a,b");
    EXPECT_STREQ(r.Header(L"WWW-Authenticate"), L"NTLM,Basic realm=\"r\"");
    // Challenges are also kept one by one, from both authenticate headers and in order of arrival.
    // The joined header text cannot replace this list, because a comma may also stand inside a
    // single challenge.
    ASSERT_EQ(r.challenges.size(), 3u);
    EXPECT_EQ(r.challenges[0], L"NTLM");
    EXPECT_EQ(r.challenges[1], L"Basic realm=\"r\"");
    EXPECT_EQ(r.challenges[2], L"Basic");
    EXPECT_EQ(r.Header(L"X-Long"), nullptr);
    EXPECT_EQ(r.Header(L"NoColonLine"), nullptr);
    // A line starting with a blank continues the one before it; the line break and the blank
    // become one space.
    EXPECT_STREQ(r.Header(L"X-Cont"), L"one two");
    ASSERT_EQ(s.cookies.size(), 1u);
    EXPECT_EQ(s.cookies[0], L"c=1");
}

TEST(HttpResponse, AnsiHeaderValuesBecomeWide) {
    // The three bytes are Cyrillic letters in Windows-1251, where each lies 0x350 below its
    // Unicode value: 0xCF becomes 0x041F. The expectation holds only when the conversion uses that
    // code page.
    ScriptSource s({"HTTP/1.1 200 OK\r\nX-Ru: \xCF\xF0\xE8\r\nContent-Length: 0\r\n\r\n"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_STREQ(r.Header(L"X-Ru"), L"\x041F\x0440\x0438");
}

TEST(HttpResponse, HeadReadsNoBody) {
    // With kFail any attempt to fetch the 1000 announced bytes would fail. The announced length
    // stays readable as a header although body_length is 0.
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, ScriptSource::kFail);
    HttpResponse r;
    ASSERT_EQ(Read(r, s, true), READ_COMPLETE);
    EXPECT_EQ(r.body_length, 0u);
    EXPECT_STREQ(r.Header(L"Content-Length"), L"1000");
}

TEST(HttpResponse, NoStatusCode) {
    ScriptSource s({"HTTP/1.1 OK\r\n\r\n"});
    HttpResponse r;
    EXPECT_EQ(Read(r, s), READ_NO_STATUS);
    // Ten digits where a status code belongs are refused like no digits at all, not cut to the
    // first three.
    ScriptSource s2({"HTTP/1.1 1234567890\r\n\r\n"});
    EXPECT_EQ(Read(r, s2), READ_NO_STATUS);
}

TEST(HttpResponse, HeaderBlockNeverEnds) {
    // The lines are complete but the empty line that ends the block is absent. The clean close
    // shows up as receives of 0 bytes, which are repeated a few times before the read gives up.
    ScriptSource s({"HTTP/1.1 200 OK\r\nX: y\r\n"});
    HttpResponse r;
    EXPECT_EQ(Read(r, s), READ_HEADERS_FAILED);
    ScriptSource f({"HTTP/1.1 200 OK\r\n"}, ScriptSource::kFail);
    EXPECT_EQ(Read(r, f), READ_HEADERS_FAILED);
}

TEST(HttpResponse, BodyEndsEarly) {
    // A clean close after 4 of 10 bytes is still a failure, since a known length decides and not
    // the close.
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"});
    HttpResponse r;
    EXPECT_EQ(Read(r, s), READ_BODY_FAILED);
}

TEST(HttpResponse, UnknownLengthEndsOnlyOnCleanClose) {
    // Without Content-Length or chunked coding the close is the only mark of the end, so the
    // difference between kClose and kFail decides whether the same bytes are a whole answer.
    ScriptSource closed({"HTTP/1.1 200 OK\r\n\r\nabc", "def"}, ScriptSource::kClose);
    HttpResponse r;
    ASSERT_EQ(Read(r, closed), READ_COMPLETE);
    EXPECT_EQ(Body(r), "abcdef");

    // A failed receive (time-out, stop event, reset) in the middle is not a complete answer.
    ScriptSource failed({"HTTP/1.1 200 OK\r\n\r\nabc", "def"}, ScriptSource::kFail);
    EXPECT_EQ(Read(r, failed), READ_BODY_FAILED);
}

TEST(HttpResponse, NoContentHasNoBody) {
    // A 204 without a length must not be read until close; the kFail tail would turn that attempt
    // into a failure.
    ScriptSource s({"HTTP/1.1 204 No Content\r\n\r\n"}, ScriptSource::kFail);
    HttpResponse r;
    EXPECT_EQ(Read(r, s), READ_COMPLETE);
}

TEST(HttpResponse, ContentLengthValues) {
    // The largest accepted value is 2^63 - 1, and one more is refused. Signs, hex, trailing
    // letters and empty text are refused, while blanks around the number are allowed. "10,10" is
    // what two equal Content-Length headers look like once joined, and it counts as 10; two
    // different values contradict each other and fail. The value column matters for accepted rows
    // only.
    struct {
        const wchar_t* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {L"0", true, 0},
        {L" 42 ", true, 42},
        {L"9223372036854775807", true, 9223372036854775807ull},
        {L"9223372036854775808", false, 0},
        {L"99999999999999999999999", false, 0},
        {L"-1", false, 0},
        {L"+1", false, 0},
        {L"12abc", false, 0},
        {L"", false, 0},
        {L"10,10", true, 10},
        {L"10, 11", false, 0},
        {L"0x10", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(ParseContentLength(c.text, v), c.ok) << std::string(c.text, c.text + wcslen(c.text));
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(HttpResponse, InvalidContentLengthFailsTheBody) {
    // The peer closes cleanly after "abc", so treating the unusable length as unknown would yield
    // a complete answer. The expected failure shows that a bad length is not the same as an absent
    // one.
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc"});
    HttpResponse r;
    EXPECT_EQ(Read(r, s), READ_BODY_FAILED);
}

TEST(HttpResponse, InMemoryBodyIsCapped) {
    std::string body(10000, 'x');
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n", body});
    HttpResponse r;
    // The cap is below the 10000 bytes of body and is tried on each way of reading: known length,
    // until close, and chunked (0x2710 is 10000). The chunked one reports its own outcome. The
    // limit belongs to the buffer and survives further reads into the same response, so it has to
    // be lifted before the last read can succeed.
    r.buffer.SetLimit(8192);
    EXPECT_EQ(Read(r, s), READ_BODY_FAILED);
    ScriptSource u({"HTTP/1.1 200 OK\r\n\r\n", body});
    EXPECT_EQ(Read(r, u), READ_BODY_FAILED);
    ScriptSource c({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n", body, "\r\n0\r\n\r\n"});
    EXPECT_EQ(Read(r, c), READ_CHUNKS_FAILED);
    r.buffer.SetLimit(SIZE_MAX);
    ScriptSource ok({"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n", body});
    EXPECT_EQ(Read(r, ok), READ_COMPLETE);
}

// The capacities the buffer takes while blocks of 256 kB arrive, after a header of 100 bytes, up
// to total bytes (and, with streamed, cut back to the header after every block).
std::vector<size_t> Growths(size_t expected, size_t total, size_t limit = SIZE_MAX, bool streamed = false) {
    ResponseBuffer buffer;
    buffer.SetLimit(limit);
    buffer.ExpectSize(expected);
    const std::string header(100, 'h'), block(256 * 1024, 'b');
    std::vector<size_t> capacities;
    EXPECT_TRUE(buffer.Append(header.data(), header.size()));
    for (size_t got = header.size(); got < total;) {
        const size_t n = std::min(block.size(), total - got);
        // A refused block ends the run, so the last entry is then the largest capacity the limit
        // allowed.
        if (!buffer.Append(block.data(), n)) break;
        got += n;
        // Records a capacity only when it differs from the previous one, so the result is the list
        // of growth steps and not one entry per block.
        if (capacities.empty() || capacities.back() != buffer.Capacity()) capacities.push_back(buffer.Capacity());
        // Cutting back to 100 bytes means each block needs 262244 bytes in all. That is just over
        // 256 KiB, so the buffer takes 512 KiB once and can stay there.
        if (streamed) buffer.Truncate(header.size());
    }
    return capacities;
}

TEST(HttpResponse, ABodyOfKnownLengthTakesItsSizeOnceAQuarterOfItHasArrived) {
    const size_t kMiB = 1024 * 1024;
    // The expected size covers the whole buffer, headers included, hence the extra 100 bytes.
    const size_t body = 100 + 40 * kMiB;
    // Doubling up to a quarter of the announced size, then the announced size itself: never
    // more than the body, where doubling alone ends at 64 MB.
    const std::vector<size_t> announced = Growths(body, body);
    // A quarter of the size is a little over 10 MiB. The step to 16 MiB is due at 8 MiB, too early
    // for the jump; when 16 MiB are full the quarter has arrived, so the next step is the
    // announced size instead of 32 MiB.
    EXPECT_EQ(body, announced.back());
    EXPECT_EQ(16 * kMiB, announced[announced.size() - 2]);
    EXPECT_EQ(64 * kMiB, Growths(0, body).back());
    // A length the data never reaches: doubling until a quarter of it has come, so never more
    // than four times what came.
    EXPECT_EQ(16 * kMiB, Growths(body, 9 * kMiB).back());
    // 17 MiB do not fit into 16 MiB and are more than a quarter, so the growth that follows goes
    // straight to the announced size, although the data stops there.
    EXPECT_EQ(body, Growths(body, 17 * kMiB).back());
    // Beyond the limit the announced size is never taken.
    EXPECT_EQ(32 * kMiB, Growths(body, body, 32 * kMiB).back());
    // A streamed body keeps only its block.
    EXPECT_EQ((std::vector<size_t>{512 * 1024}), Growths(body, body, SIZE_MAX, true));
    // Read from a source, the buffer ends at headers and body.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n";
    // Sending the head as its own piece puts no body bytes into the header receive, so the body is
    // read wholly by the body loop. The exact final capacity shows that the reader announces
    // headers plus Content-Length to the buffer.
    ScriptSource s({head, std::string(3000000, 'x')});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_EQ(head.size() + 3000000, r.buffer.Capacity());
    EXPECT_EQ(std::string(3000000, 'x'), Body(r));
}

TEST(HttpResponse, ProgressReportsEveryBlockAndCanAbort) {
    ScriptSource s({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    // Header receive (whole first piece), the body bytes that came with it, then two blocks.
    EXPECT_EQ(s.progress_calls, 4);
    ScriptSource a({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"});
    // The refusal meets the first report, made while the headers are being received, so the
    // outcome names the headers and not the body.
    a.progress_ok = false;
    EXPECT_EQ(Read(r, a), READ_HEADERS_FAILED);
}

TEST(HttpResponse, ConnectionCloseIsReported) {
    // The capital C checks that the value is recognised regardless of that spelling.
    ScriptSource s({"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_TRUE(s.closed);
}

TEST(HttpResponse, ChunkedWithTrailers) {
    // The cut falls inside the first chunk's data. The trailer was announced, so it can be looked
    // up afterwards like an ordinary header, and body_length counts the 5 + 6 decoded bytes
    // without the framing.
    ScriptSource s({"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nTrailer: X-Sum\r\n\r\n5\r\nhel",
                    "lo\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n"});
    HttpResponse r;
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    EXPECT_EQ(Body(r), "hello world");
    EXPECT_EQ(r.body_length, 11u);
    EXPECT_STREQ(r.Header(L"X-Sum"), L"42");
}

TEST(HttpResponse, ChunkedFailures) {
    // In turn: a chunk extension, other bytes where the CR LF after the data belongs, a close in
    // the middle of a chunk, a size that is too large, an empty size line and a size that is not
    // hexadecimal. The decoder's reasons differ, but the caller sees one outcome.
    const char* bad[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const char* text : bad) {
        ScriptSource s({text});
        HttpResponse r;
        EXPECT_EQ(Read(r, s), READ_CHUNKS_FAILED) << text;
    }
}

TEST(HttpResponse, LargeChunkedBodyIsReceivedInReadBlocksAndArrivesIntact) {
    // Chunks smaller and larger than a receive, their size lines and CR LFs falling across
    // receive boundaries; the peer sends faster than the client reads.
    class Recording : public ScriptSource {
    public:
        using ScriptSource::ScriptSource;
        std::vector<DWORD> asked;
        bool Receive(char* buffer, DWORD size, DWORD& received) override {
            // Notes the size asked for, not the size delivered, which may be smaller at the end of
            // a piece.
            asked.push_back(size);
            return ScriptSource::Receive(buffer, size, received);
        }
    };
    std::string body, wire;
    // The sizes lie on, just below and above the 65536 byte read block, mixed with tiny ones, so
    // size lines drift across the block boundaries.
    for (size_t size : {1u, 4095u, 65536u, 70001u, 3u, 131072u, 12345u, 65535u}) {
        std::string chunk(size, '\0');
        // Letters follow the position in the whole body, with a period of 23. That shares no
        // factor with the power-of-two block sizes, so a block that is lost, doubled or shifted
        // changes the text.
        for (size_t i = 0; i < size; ++i) chunk[i] = char('a' + (body.size() + i) % 23);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        wire += line + chunk + "\r\n";
        body += chunk;
    }
    wire += "0\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::deque<std::string> pieces = {head};
    // Pieces of 100000 bytes are not a multiple of the read block: each full piece gives one
    // receive of 65536 bytes and one of 34464.
    for (size_t at = 0; at < wire.size(); at += 100000) pieces.push_back(wire.substr(at, 100000));
    Recording s(pieces);
    HttpResponse r;
    ReadSettings settings;
    settings.read_block_size = 64 * 1024;
    ASSERT_EQ(ReadResponse(r, s, settings), READ_COMPLETE);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(Body(r) == body);
    EXPECT_EQ(r.body_length, body.size());
    // The header receive, then every receive of the body asks for a whole read block.
    ASSERT_GT(s.asked.size(), 1u);
    for (size_t i = 1; i < s.asked.size(); ++i) EXPECT_EQ(s.asked[i], settings.read_block_size) << i;
    // Allows an average of 32 KiB per receive, half a read block, because the tail of a piece
    // comes up short. Here the wire is 348653 bytes: at most 12 receives, where the script needs
    // about 8.
    EXPECT_LE(s.asked.size(), 2 + wire.size() / (32 * 1024));
}

TEST(HttpResponse, NameAndValueLimitsAre1023Bytes) {
    // Name and value have separate limits, not a shared one: 1023 for both at once is still kept,
    // while 1024 in either drops the line.
    const struct {
        size_t name;
        size_t value;
        bool kept;
    } cases[] = {
        {1023, 5, true}, {1024, 5, false}, {5, 1023, true}, {5, 1024, false}, {1023, 1023, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        std::string name(c.name, 'n');
        std::string value(c.value, 'v');
        // Two blanks follow the colon, so a kept value of 1023 also shows that leading blanks do
        // not count. X-After must be found in each case, as dropping a line must not disturb the
        // next.
        ScriptSource s({"HTTP/1.1 200 OK\r\n" + name + ":  " + value + "\r\nX-After: 1\r\nContent-Length: 0\r\n\r\n"});
        HttpResponse r;
        ASSERT_EQ(Read(r, s), READ_COMPLETE);
        const wchar_t* found = r.Header(std::wstring(name.begin(), name.end()));
        EXPECT_EQ(found != nullptr, c.kept);
        if (found) {
            EXPECT_EQ(std::wstring(found), std::wstring(value.begin(), value.end()));
        }
        EXPECT_STREQ(r.Header(L"X-After"), L"1");
    }
}

// Distinct short header lines: each costs a map entry, far more than its few bytes.
std::string ShortHeaderLines(size_t bytes) {
    std::string lines;
    // Overshoots the requested size by less than one line. The case that asks for 100 bytes below
    // the block limit relies on this: the status line and the closing lines add 38 bytes and still
    // fit.
    for (size_t i = 0; lines.size() < bytes; ++i) lines += "h" + std::to_string(i) + ":v\r\n";
    return lines;
}

TEST(HttpResponse, HeaderBlockAndStoreAreLimited) {
    const struct {
        const char* name;
        std::string headers;
        int outcome;
    } cases[] = {
        {"ordinary block", ShortHeaderLines(2000), READ_COMPLETE},
        {"long lines up to the block limit", std::string(), READ_COMPLETE},  // filled below
        {"block past its limit", ShortHeaderLines(kMaxHeaderBlock + 10), READ_HEADERS_FAILED},
        {"a megabyte of lines", ShortHeaderLines(1u << 20), READ_HEADERS_FAILED},
        // Within the block limit, but the entries would cost many times the bytes received.
        {"many tiny entries", ShortHeaderLines(kMaxHeaderBlock - 100), READ_BAD_HEADERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string headers = c.headers;
        // An empty string marks the case whose lines are built here.
        if (headers.empty()) {
            // 60 lines of 1000 bytes: near the block limit, a modest store.
            for (int i = 0; i < 60; ++i)
                headers += "Long-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
        }
        ScriptSource s({"HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\nok"});
        HttpResponse r;
        EXPECT_EQ(Read(r, s), c.outcome);
        // Holds for refused blocks as well: the store is checked while entries are added, not
        // after the block is done.
        EXPECT_LE(r.header_store, kMaxHeaderStore);
        if (c.outcome == READ_COMPLETE) {
            EXPECT_EQ(Body(r), "ok");
        } else {
            // Nothing beyond the limit was received.
            EXPECT_LE(r.buffer.size(), kMaxHeaderBlock + 4096);
        }
    }
}

TEST(HttpResponse, AnOverlongHeaderLineIsSkippedWithoutBeingKept) {
    // Every case wraps one overlong line in these same short ones, so the result must be the same
    // however the long one is shaped or cut.
    const std::string status = "HTTP/1.1 200 OK\r\nX-Before: b\r\n";
    const std::string after = "X-After: a\r\nContent-Length: 2\r\n\r\nok";
    const std::string value(70000, 'v');
    // The continued case starts with a short, valid X-Long and exceeds the limit through its
    // folded lines, so the part already read must go too. With the line end in pieces, the reader
    // has to see the first byte after the LF before it knows whether the skipped line goes on.
    // Cutting the last 4 characters off the closing lines removes the empty line and the body,
    // which puts the long line last. A lone CR does not end a line.
    const struct {
        const char* name;
        std::deque<std::string> pieces;
    } cases[] = {
        {"a long value", {status + "X-Long: " + value + "\r\n" + after}},
        {"a long line without a colon", {status + value + "\r\n" + after}},
        {"a long name", {status + value + ": v\r\n" + after}},
        {"continued", {status + "X-Long: v\r\n " + value + "\r\n\t" + value + "\r\n" + after}},
        {"its end of line in pieces", {status + "X-Long: " + value + "\r", "\n", " more\r", "\n" + after}},
        {"the last line of the block",
         {status + after.substr(0, after.size() - 4) + "X-Long: " + value + "\r\n\r\nok"}},
        {"behind a 100", {"HTTP/1.1 100 Continue\r\n\r\n" + status + "X-Long: " + value + "\r\n" + after}},
        {"a CR inside", {status + "X-Long: " + value + "\r" + value + "\r\n" + after}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptSource s(c.pieces);
        HttpResponse r;
        ASSERT_EQ(Read(r, s), READ_COMPLETE);
        EXPECT_EQ(r.status, 200);
        EXPECT_STREQ(r.Header(L"X-Before"), L"b");
        EXPECT_STREQ(r.Header(L"X-After"), L"a");
        EXPECT_EQ(r.Header(L"X-Long"), nullptr);
        // X-Before, X-After and Content-Length; the status line is not an entry.
        EXPECT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(Body(r), "ok");
        // Never held: the block in the buffer is the short lines only.
        EXPECT_LT(r.header_length, 200u);
        EXPECT_LE(r.buffer.Capacity(), 4u * ResponseBuffer::kInlineSize);
    }
}

TEST(HttpResponse, SkippedHeaderLinesCountAgainstTheBlockAsReceived) {
    // Each line is 70010 bytes on the wire, slightly more than the divisor. One line less than the
    // rounded-down quotient leaves room for that excess and the short lines; two more is past the
    // bound for certain. The bound is on bytes received, since skipped lines leave no trace in the
    // buffer.
    const struct {
        const char* name;
        size_t lines;
        int outcome;
    } cases[] = {
        {"skipped lines within the bound", kMaxHeaderBlockReceived / 70000 - 1, READ_COMPLETE},
        {"skipped lines past the bound", kMaxHeaderBlockReceived / 70000 + 2, READ_HEADERS_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string headers;
        for (size_t i = 0; i < c.lines; ++i) headers += "X-Long: " + std::string(70000, 'v') + "\r\n";
        ScriptSource s({"HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\nok"});
        HttpResponse r;
        EXPECT_EQ(Read(r, s), c.outcome);
        EXPECT_LE(r.buffer.Capacity(), 4u * ResponseBuffer::kInlineSize);
    }
    // A line that never ends is read up to the bound and no further.
    ScriptSource endless({"HTTP/1.1 200 OK\r\nX-Long: " + std::string(4 * kMaxHeaderBlockReceived, 'v')});
    HttpResponse r;
    EXPECT_EQ(Read(r, endless), READ_HEADERS_FAILED);
    // Counts each receive as 2048 bytes and grants two of them as slack. The cast keeps the
    // product out of int range.
    EXPECT_LE(uint64_t(endless.receives) * 2048, kMaxHeaderBlockReceived + 2 * 2048);
}

TEST(HttpResponse, TrailerLinesAreLimited) {
    // Ends with the zero chunk's size line, so whatever is appended is read as trailer lines.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n2\r\nok\r\n0\r\n";
    std::string joined;  // one name repeated: every line joins onto one value
    while (joined.size() < 4 * kMaxTrailerBytes) joined += "X-T: 0123456789\r\n";
    std::string unannounced;  // no Trailer header: lines are skipped but still counted
    while (unannounced.size() < 4 * kMaxTrailerBytes) unannounced += "X-U: 0123456789\r\n";
    const struct {
        const char* name;
        std::string response;
        size_t buffer_limit;
        int outcome;
    } cases[] = {
        {"a few trailers", head + "X-T: 1\r\nX-T: 2\r\n\r\n", SIZE_MAX, READ_COMPLETE},
        {"joined without end", head + joined + "\r\n", SIZE_MAX, READ_CHUNKS_FAILED},
        {"not announced",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + unannounced + "\r\n", SIZE_MAX,
         READ_CHUNKS_FAILED},
        // Within the trailer limit, past the in-memory cap beside the body.
        {"past the buffer limit", std::string("X-T: ") + std::string(2000, 'y') + "\r\n\r\n", 1500, READ_CHUNKS_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The head in a receive of its own: what follows reaches the chunk decoder.
        const bool tail = c.response.compare(0, 5, "HTTP/") != 0;
        // Only the last row lacks a status line of its own, so it alone is sent as two pieces
        // behind the shared head.
        ScriptSource s(tail ? std::deque<std::string>{head, c.response} : std::deque<std::string>{c.response});
        HttpResponse r;
        r.buffer.SetLimit(c.buffer_limit);
        EXPECT_EQ(Read(r, s), c.outcome);
        const wchar_t* value = r.Header(L"X-T");
        // Checked for failures too: a joined value may not have grown past the limit before the
        // read was refused. An absent header counts as length 0.
        EXPECT_LE(value ? std::wcslen(value) : 0, kMaxTrailerBytes);
        if (c.outcome == READ_COMPLETE) {
            EXPECT_STREQ(value, L"1,2");
        }
    }
}

TEST(HttpResponse, ZeroByteReceivesWhileReadingHeaders) {
    // A receive of 0 bytes is repeated; the fifth in a row fails the header block.
    class Zeros : public ScriptSource {
    public:
        // The base gets no pieces because Receive is replaced completely and its queue is not
        // consulted.
        Zeros(int zeros) : ScriptSource({}), zeros_(zeros) {}
        bool Receive(char* buffer, DWORD size, DWORD& received) override {
            if (zeros_-- > 0) {
                received = 0;
                return true;
            }
            // The whole response goes out at once, so size must be at least its 38 bytes. Later
            // calls would send it again; the length of 0 is what stops the reader from asking.
            std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            text.copy(buffer, size);
            received = DWORD(text.size());
            return true;
        }

    private:
        int zeros_;
    };
    Zeros four(4);
    HttpResponse r;
    EXPECT_EQ(Read(r, four), READ_COMPLETE);
    Zeros five(5);
    EXPECT_EQ(Read(r, five), READ_HEADERS_FAILED);
}

TEST(HttpResponse, ChunkedDataIsReportedBeforeItIsAppended) {
    // Each decoded piece reaches the progress callback while the previous pieces are in the
    // buffer, so a download listener can write them out and empty the buffer.
    class Draining : public ScriptSource {
    public:
        using ScriptSource::ScriptSource;
        // Must be set before the read starts; while it is null, nothing is drained.
        HttpResponse* response = nullptr;
        std::string written;
        bool Progress(DWORD bytes) override {
            // Reports made before the 200 is parsed leave the buffer alone, so header bytes are
            // not taken for body.
            if (response && response->status == 200) {
                size_t offset = response->BodyOffset();
                written.append(response->buffer.data() + offset, response->buffer.size() - offset);
                // Cuts back to the end of the headers, not to zero, as the offsets into the header
                // part must stay valid.
                response->buffer.Truncate(offset);
            }
            return ScriptSource::Progress(bytes);
        }
    };
    Draining s(
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n", "6\r\n world\r\n", "0\r\n\r\n"});
    HttpResponse r;
    s.response = &r;
    r.buffer.SetLimit(200);
    ASSERT_EQ(Read(r, s), READ_COMPLETE);
    // What was appended after the last report is still in the buffer, so the body is both parts
    // together. body_length counts all decoded bytes, including those already drained.
    EXPECT_EQ(s.written + Body(r), "hello world");
    EXPECT_EQ(r.body_length, 11u);
}

// Accepts everything. Data is appended because one chunk may arrive in several calls, whereas each
// trailer call is one whole line without its CR LF.
class CollectSink : public ChunkedSink {
public:
    bool OnChunkData(const char* d, size_t n) override {
        body.append(d, n);
        return true;
    }
    bool OnTrailerLine(const char* l, size_t n) override {
        trailers.emplace_back(l, n);
        return true;
    }
    std::string body;
    std::vector<std::string> trailers;
};

TEST(HttpChunked, ByteByByteEqualsWhole) {
    // The sizes 4, 9 and 0e (14) add up to the 27 bytes expected below; the last also tries a
    // leading zero and a lower-case digit. NEXT stands for data that follows on the connection.
    std::string input = "4\r\nWiki\r\n9\r\npedia in \r\n0e\r\nchunks and so.\r\n0\r\nA: b\r\nC: d\r\n\r\nNEXT";
    for (size_t step : {size_t(1), size_t(2), size_t(7), input.size()}) {
        CollectSink sink;
        ChunkedDecoder d(sink);
        size_t pos = 0;
        ChunkedDecoder::Result res = ChunkedDecoder::kNeedMore;
        while (pos < input.size() && res == ChunkedDecoder::kNeedMore) {
            size_t n = std::min(step, input.size() - pos);
            size_t used = 0;
            res = d.Feed(input.data() + pos, n, used);
            // Advances by what the decoder consumed, not by what it was given. It stops right
            // behind the final empty line, so NEXT is left for the caller at each step size.
            pos += used;
        }
        ASSERT_EQ(res, ChunkedDecoder::kDone) << step;
        EXPECT_EQ(sink.body, "Wikipedia in chunks and so.");
        EXPECT_EQ(input.substr(pos), "NEXT");
        ASSERT_EQ(sink.trailers.size(), 2u);
        EXPECT_EQ(sink.trailers[1], "C: d");
        EXPECT_EQ(d.BodyLength(), 27u);
    }
}

TEST(HttpChunked, SizeLimits) {
    CollectSink sink;
    ChunkedDecoder d(sink);
    size_t used = 0;
    std::string big = "7FFFFFFFFFFFFFFF\r\n";  // accepted as a size, data then needed
    EXPECT_EQ(d.Feed(big.data(), big.size(), used), ChunkedDecoder::kNeedMore);
    ChunkedDecoder d2(sink);
    // Sixteen digits are an acceptable length, but the value is above 2^63 - 1, so the reason is
    // the value and not the number of digits.
    std::string huge = "FFFFFFFFFFFFFFFF\r\n";
    EXPECT_EQ(d2.Feed(huge.data(), huge.size(), used), ChunkedDecoder::kError);
    EXPECT_EQ(d2.Error(), ChunkError::kSizeTooLarge);
    ChunkedDecoder d3(sink);
    // The line has no end yet; its length alone must be enough to refuse it, or the decoder would
    // go on collecting.
    std::string longTrailer = "0\r\n" + std::string(9000, 'x');
    EXPECT_EQ(d3.Feed(longTrailer.data(), longTrailer.size(), used), ChunkedDecoder::kError);
    EXPECT_EQ(d3.Error(), ChunkError::kTrailerTooLong);
}

// A sink that refuses data.
class RefusingSink : public CollectSink {
public:
    bool OnChunkData(const char*, size_t) override { return false; }
};

TEST(HttpChunked, RefusalsSayWhy) {
    // The consumed count is the index of the offending byte, which itself is not consumed. In
    // "4\r\nWikiX" the size line takes 3 bytes and the data 4, so the X stands at 7. The 17-digit
    // size is refused at 16 although its value is just 1, because leading zeros count as digits.
    struct Case {
        std::string input;
        ChunkError error;
        size_t consumed;  // where the decoder stopped
    } cases[] = {
        {"\r\n", ChunkError::kEmptySize, 0},
        {"4;ext=1\r\n", ChunkError::kIllegalHex, 1},
        {"4 \r\n", ChunkError::kIllegalHex, 1},
        {"00000000000000001\r\n", ChunkError::kSizeTooLong, 16},
        {"4\rX", ChunkError::kMissingSizeLf, 2},
        {"4\r\nWikiX\r\n", ChunkError::kMissingDataCrLf, 7},
        {"4\r\nWiki\rX", ChunkError::kMissingDataCrLf, 8},
        {"0\r\nA: b\rX", ChunkError::kMissingTrailerLf, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        CollectSink sink;
        ChunkedDecoder d(sink);
        EXPECT_EQ(d.Error(), ChunkError::kNone);
        size_t used = 0;
        EXPECT_EQ(d.Feed(c.input.data(), c.input.size(), used), ChunkedDecoder::kError);
        EXPECT_EQ(d.Error(), c.error) << ChunkErrorText(d.Error());
        EXPECT_EQ(used, c.consumed);
        // The refusal sticks, with its reason.
        EXPECT_EQ(d.Feed("0\r\n\r\n", 5, used), ChunkedDecoder::kError);
        EXPECT_EQ(d.Error(), c.error);
    }
    // A sink that returns false ends the decoding with kAborted, which tells a refusal by the
    // receiver apart from malformed input.
    RefusingSink refusing;
    ChunkedDecoder d(refusing);
    size_t used = 0;
    EXPECT_EQ(d.Feed("4\r\nWiki\r\n", 11, used), ChunkedDecoder::kError);
    EXPECT_EQ(d.Error(), ChunkError::kAborted);
    EXPECT_STREQ(ChunkErrorText(ChunkError::kIllegalHex), "illegal hexadecimal digit in chunk size");
}

}  // namespace
