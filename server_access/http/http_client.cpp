/*
 * Carries out HTTP/1.1 requests over an event-based socket, directly or through a proxy, and can
 * settle redirects and authentication challenges before the caller gets its result. A request
 * builds its header text from the stored URL and options, connects when no connection is open,
 * sends, and reads the answer into response_. HandleStatus then works on that answer, which a
 * redirect or an authentication object replaces with the next one. Authentication objects repeat
 * the request on the same client, so requests nest: options are saved and restored around the
 * inner one, and the redirect count runs on. Failures close the connection, so that leftovers of
 * one answer cannot be read as the next.
 */
#include "server_access/http/http_client.h"

#include <atomic>
#include <cstdio>

#include "common/log.h"
#include "common/strings.h"
#include "platform/base/ascii.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_auth.h"

namespace UpdATLEx {
namespace {

const wchar_t kUserAgent[] = L"User-Agent: Microsoft-ATL-Native/8.00\r\n";

// The Internet Security Manager query of the authentication module, unless replaced.
std::atomic<ZonePolicyQuery> g_zonePolicyQuery{&ZonePolicyAllowsSilentLogon};

// A null text has no line break.
bool HasLineBreak(const wchar_t* text) {
    for (; text && *text; ++text) {
        if (*text == L'\r' || *text == L'\n') return true;
    }
    return false;
}

bool HasLineBreak(const std::wstring& text) { return HasLineBreak(text.c_str()); }

// The second loop stops at b, so a text of blanks alone gives an empty string.
std::wstring Trim(const std::wstring& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && (text[b] == L' ' || text[b] == L'\t' || text[b] == L'\r' || text[b] == L'\n')) ++b;
    while (e > b && (text[e - 1] == L' ' || text[e - 1] == L'\t' || text[e - 1] == L'\r' || text[e - 1] == L'\n')) {
        --e;
    }
    return text.substr(b, e - b);
}

// Whether a block of header lines asks for "Connection: close" (a token of any Connection line).
bool AsksToClose(const std::optional<std::wstring>& headers) {
    if (!headers) return false;
    size_t pos = 0;
    // After the last line pos may lie beyond the end, which ends the loop just as well.
    while (pos < headers->size()) {
        size_t end = headers->find(L"\r\n", pos);
        if (end == std::wstring::npos) end = headers->size();
        std::wstring line = headers->substr(pos, end - pos);
        pos = end + 2;
        if (!platform::AsciiStartsWithNoCase(line, L"connection:")) continue;
        // 11 is the length of "connection:".
        std::wstring value = line.substr(11);
        size_t start = 0;
        // A value "keep-alive, Close" is cut into "keep-alive" and " Close"; the second matches
        // once trimmed. At start == size the last token is empty, and the step after it ends the
        // loop.
        while (start <= value.size()) {
            size_t comma = value.find(L',', start);
            if (comma == std::wstring::npos) comma = value.size();
            if (platform::AsciiEqualNoCase(Trim(value.substr(start, comma - start)), L"close")) return true;
            start = comma + 1;
        }
    }
    return false;
}

// Stop-event and time-out waits end a read with these numbers.
constexpr int kStopError = WSAEINTR;
constexpr int kTimeoutError = WSAETIMEDOUT;

}  // namespace

std::wstring RemoveHeaderLines(const std::wstring& headers, const wchar_t* name) {
    std::wstring result;
    size_t pos = 0;
    // The colon belongs to the comparison and the match is at the start of the line, so removing
    // "Authorization" leaves "Proxy-Authorization" and longer names alone. Kept lines keep their
    // CR LF.
    std::wstring prefix = std::wstring(name) + L":";
    while (pos < headers.size()) {
        size_t end = headers.find(L"\r\n", pos);
        size_t next = end == std::wstring::npos ? headers.size() : end + 2;
        std::wstring line = headers.substr(pos, next - pos);
        if (!platform::AsciiStartsWithNoCase(line, prefix.c_str())) result += line;
        pos = next;
    }
    return result;
}

// The query is shared by the clients of the process, hence the atomic. A null query makes
// NegotiateAuthentication refuse wherever it would have asked.
void SetZonePolicyQuery(ZonePolicyQuery query) { g_zonePolicyQuery.store(query); }
ZonePolicyQuery GetZonePolicyQuery() { return g_zonePolicyQuery.load(); }

// ---- ZEvtSyncSocket ----

ZEvtSyncSocket::ZEvtSyncSocket() = default;

ZEvtSyncSocket::~ZEvtSyncSocket() { Close(); }

// Create calls this once the events are ready; an answer of false makes it close the socket again
// and fail.
bool ZEvtSyncSocket::OnSocketCreated(SOCKET) { return true; }
// Read asks for the event at each call; null means that no event can end the wait early.
HANDLE ZEvtSyncSocket::GetStopEvent() { return nullptr; }
void ZEvtSyncSocket::OnSocketClosed() {}

// Each failure saves its error code before Close runs, since closing handles may change the
// thread's last error. Close copes with a half-built object, as it skips events that were not
// created.
bool ZEvtSyncSocket::Create(int family, int type, int protocol) {
    socket_ = WSASocketW(family, type, protocol, nullptr, 0, createFlags_);
    if (socket_ == INVALID_SOCKET) {
        lastError_ = WSAGetLastError();
        return false;
    }
    hEventRead_ = WSACreateEvent();
    hEventWrite_ = WSACreateEvent();
    hEventConnect_ = WSACreateEvent();
    if (!hEventRead_ || !hEventWrite_ || !hEventConnect_) {
        lastError_ = WSAGetLastError();
        Close();
        return false;
    }
    // A signalled write event means that no send is under way; without this the first Write would
    // be refused.
    WSASetEvent(hEventRead_);
    WSASetEvent(hEventWrite_);
    // This also makes the socket non-blocking, so Connect has to expect WSAEWOULDBLOCK and wait
    // for the event.
    if (WSAEventSelect(socket_, hEventConnect_, FD_CONNECT) != 0) {
        lastError_ = WSAGetLastError();
        Close();
        return false;
    }
    // Cleared so that a hook that refuses without setting an error does not leave an older code in
    // lastError_.
    SetLastError(0);
    if (!OnSocketCreated(socket_)) {
        lastError_ = int(GetLastError());
        Close();
        return false;
    }
    return true;
}

bool ZEvtSyncSocket::Connect(const struct sockaddr* address, int length) {
    if (socket_ == INVALID_SOCKET) {
        lastError_ = WSAENOTSOCK;
        return false;
    }
    // A non-blocking connect seldom succeeds at once; when it does, the event is set by hand
    // because Read and Write wait for it.
    if (connect(socket_, address, length) == 0) {
        connected_ = true;
        WSASetEvent(hEventConnect_);
        return true;
    }
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
        lastError_ = error;
        return false;
    }
    if (WSAWaitForMultipleEvents(1, &hEventConnect_, TRUE, timeout_, FALSE) != WSA_WAIT_EVENT_0) {
        return false;
    }
    WSANETWORKEVENTS events{};
    // The call takes the recorded events and resets the event object too, which is why the event
    // is set again at the end.
    if (WSAEnumNetworkEvents(socket_, hEventConnect_, &events) != 0) {
        lastError_ = WSAGetLastError();
        return false;
    }
    if (!(events.lNetworkEvents & FD_CONNECT)) {
        lastError_ = WSAENOTCONN;
        return false;
    }
    // FD_CONNECT is reported for a failed connect as well; the outcome is in this error code.
    if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
        lastError_ = events.iErrorCode[FD_CONNECT_BIT];
        return false;
    }
    connected_ = true;
    // The connect event stays signalled while connected: reads and writes wait for it.
    WSASetEvent(hEventConnect_);
    return true;
}

// Sends the buffers in one overlapped operation and waits for its end, so the caller may reuse the
// memory after a successful return. The count in sent can be below the sum of the buffers; SendAll
// and RequestParsedUrl compare it.
bool ZEvtSyncSocket::Write(WSABUF* buffers, DWORD count, DWORD* sent) {
    if (sent) *sent = 0;
    if (socket_ == INVALID_SOCKET ||
        WSAWaitForMultipleEvents(1, &hEventConnect_, TRUE, timeout_, FALSE) != WSA_WAIT_EVENT_0) {
        lastError_ = WSAENOTCONN;
        return false;
    }
    // A wait of 0 ms only tests the event: a send that meets another one still under way is
    // refused, not queued.
    if (WaitForSingleObject(hEventWrite_, 0) != WAIT_OBJECT_0) {
        lastError_ = WSAEINPROGRESS;
        return false;
    }
    std::lock_guard<std::mutex> lock(writeLock_);
    WSAResetEvent(hEventWrite_);
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = hEventWrite_;
    DWORD bytes = 0;
    if (WSASend(socket_, buffers, count, &bytes, 0, &overlapped, nullptr) != 0) {
        int error = WSAGetLastError();
        // WSA_IO_PENDING is the normal case: the send has started and its end signals the event.
        if (error != WSA_IO_PENDING) {
            lastError_ = error;
            // A send that never started signals nothing, so the event is put back by hand;
            // otherwise later writes would be refused as in progress.
            WSASetEvent(hEventWrite_);
            return false;
        }
    }
    if (WSAWaitForMultipleEvents(1, &hEventWrite_, TRUE, timeout_, FALSE) != WSA_WAIT_EVENT_0) {
        // The pending send refers to the overlapped structure on this stack frame and to the
        // caller's buffers, so it is cancelled before returning.
        platform::CancelSocketIo(socket_, &overlapped);
        lastError_ = kTimeoutError;
        WSASetEvent(hEventWrite_);
        return false;
    }
    DWORD flags = 0;
    // The event has been signalled, so the result is ready and no wait is asked for.
    if (!WSAGetOverlappedResult(socket_, &overlapped, &bytes, FALSE, &flags)) {
        lastError_ = WSAGetLastError();
        return false;
    }
    if (sent) *sent = bytes;
    return true;
}

// On entry *size is the room in buffer, on return the bytes received. With room given, success
// with 0 bytes means that the peer has closed its side; ClientResponseSource::Receive relies on
// that.
bool ZEvtSyncSocket::Read(BYTE* buffer, DWORD* size) {
    DWORD capacity = size ? *size : 0;
    if (size) *size = 0;
    if (socket_ == INVALID_SOCKET ||
        WSAWaitForMultipleEvents(1, &hEventConnect_, TRUE, timeout_, FALSE) != WSA_WAIT_EVENT_0) {
        lastError_ = WSAENOTCONN;
        return false;
    }
    std::lock_guard<std::mutex> lock(readLock_);
    // The receiving thread waits for the data itself (no hand-off through the sockets' I/O
    // thread per block); the stop event ends the wait at once and wins over waiting data.
    DWORD bytes = 0;
    int error =
        platform::ReceiveWaiting(socket_, reinterpret_cast<char*>(buffer), capacity, GetStopEvent(), timeout_, &bytes);
    if (error != 0) {
        lastError_ = error == WSAEINTR ? kStopError : error;
        return false;
    }
    if (size) *size = bytes;
    return true;
}

// May be called repeatedly: handles are cleared as they are closed, and OnSocketClosed runs only
// when there was a socket, after everything is released.
void ZEvtSyncSocket::Close() {
    bool had = socket_ != INVALID_SOCKET;
    if (had) {
        connected_ = false;
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    for (WSAEVENT* event : {&hEventRead_, &hEventWrite_, &hEventConnect_}) {
        if (*event) {
            WSACloseEvent(*event);
            *event = WSA_INVALID_EVENT;
        }
    }
    if (had) OnSocketClosed();
}

// ---- the client ----

template <class TSocket>
class ClientResponseSource : public ResponseSource {
public:
    explicit ClientResponseSource(CUpdAtlExHttpClientT<TSocket>& client) : client_(client) {}

    bool Receive(char* buffer, DWORD size, DWORD& received) override {
        received = size;
        // The conversion to the base selects the socket's own Read.
        TSocket& socket = client_;
        if (!socket.Read(reinterpret_cast<BYTE*>(buffer), &received)) {
            received = 0;
            return false;
        }
        // The answer may still be complete, so this is no error; it tells ApplyConnectionRule not
        // to send another request on this connection.
        if (received == 0) client_.peerClosed_ = true;
        return true;
    }
    // Bytes are reported to the caller's callback when there is one; its answer becomes the
    // result, and without a callback reading goes on.
    bool Progress(DWORD bytes) override {
        const RequestOptions* options = client_.GetRequestOptions();
        if (options && options->readProgress) return options->readProgress(bytes, options->readCallbackArg);
        return true;
    }
    void OnCookie(const std::wstring& value) override { client_.HandleCookie(value); }
    void CloseConnection() override { client_.CloseSocket(); }

private:
    CUpdAtlExHttpClientT<TSocket>& client_;
};

namespace {

// Keeps the options of an enclosing request across a request made inside it (authentication
// objects repeat the request on the same client) and forgets them when the outer one ends.
struct OptionsScope {
    OptionsScope(RequestOptions& options, bool& have) : options_(options), have_(have) {
        // Copied only when a request is already running; the outermost one has nothing to put
        // back.
        if (have_) saved_ = options_;
        saved_have_ = have_;
    }
    ~OptionsScope() {
        have_ = saved_have_;
        // After the outermost request this also drops the pointers to the caller's body and
        // callback arguments, which need not outlive the request.
        options_ = saved_have_ ? saved_ : RequestOptions();
    }
    RequestOptions& options_;
    bool& have_;
    RequestOptions saved_;
    bool saved_have_;
};

}  // namespace

template <class TSocket>
CUpdAtlExHttpClientT<TSocket>::CUpdAtlExHttpClientT() {
    response_.buffer.SetLimit(kDefaultMaxResponseSize);
}

template <class TSocket>
CUpdAtlExHttpClientT<TSocket>::~CUpdAtlExHttpClientT() {
    CloseSocket();
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::HandleCookie(const std::wstring&) {}

template <class TSocket>
const BYTE* CUpdAtlExHttpClientT<TSocket>::GetResponse() const {
    return reinterpret_cast<const BYTE*>(response_.buffer.data());
}

// The pointer leads into the response buffer, so the next request or a followed redirect ends its
// use.
template <class TSocket>
const BYTE* CUpdAtlExHttpClientT<TSocket>::GetBody() const {
    return GetResponse() + response_.BodyOffset();
}

template <class TSocket>
size_t CUpdAtlExHttpClientT<TSocket>::GetBodyBytesInBuffer() const {
    size_t offset = response_.BodyOffset();
    // The test keeps the unsigned subtraction from wrapping when the buffer ends before the body
    // starts.
    return response_.buffer.size() > offset ? response_.buffer.size() - offset : 0;
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::DiscardBodyBytes() {
    response_.buffer.Truncate(response_.BodyOffset());
}

// Taken under oneRequest_, so the proxy does not change while another thread's request is running.
template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::SetProxy(const std::wstring& host, WORD port) {
    platform::ExclusiveSection::Scope oneRequest(oneRequest_);
    proxyHost_ = host;
    proxyPort_ = port;
}

// Null outside a request, because OptionsScope clears haveOptions_ when the outermost one ends.
template <class TSocket>
const RequestOptions* CUpdAtlExHttpClientT<TSocket>::GetRequestOptions() const {
    return haveOptions_ ? &options_ : nullptr;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::GetHeaderValue(const std::wstring& name, std::wstring& value) const {
    const wchar_t* found = response_.Header(name);
    if (!found) return false;
    value = found;
    return true;
}

template <class TSocket>
const wchar_t* CUpdAtlExHttpClientT<TSocket>::FindHeaderValue(const std::wstring& name) const {
    return response_.Header(name);
}

// Registers the object under its scheme, replacing an earlier entry. The map keeps a plain pointer
// and never deletes it, so the caller must keep the object alive until it is removed or the client
// is gone. Target, host and port are what AuthAllowed later checks before the object may answer.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::AddAuthObject(const std::wstring& scheme, CUpdAtlExBaseAuthObject* object,
                                                  IUpdATLExAuthInfo* info, AuthTarget target, const std::wstring& host,
                                                  WORD port) {
    if (!object) return false;
    object->Init(this, info);
    AuthEntry entry;
    entry.object = object;
    entry.target = target;
    entry.host = host;
    entry.port = port;
    authObjects_[scheme] = entry;
    return true;
}

template <class TSocket>
CUpdAtlExBaseAuthObject* CUpdAtlExHttpClientT<TSocket>::FindAuthObject(const std::wstring& scheme) const {
    auto it = authObjects_.find(scheme);
    return it == authObjects_.end() ? nullptr : it->second.object;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::RemoveAuthObject(const std::wstring& scheme) {
    return authObjects_.erase(scheme) > 0;
}

// Also called from inside a running request, which already holds oneRequest_; the section
// therefore has to admit its own holder again.
template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::CloseSocket() {
    platform::ExclusiveSection::Scope oneRequest(oneRequest_);
    if (TSocket::HasSocket()) TSocket::Close();
}

// Opens a connection to the proxy or, without one, to the host of currentUrl_. An open connection
// is used as it is, without comparing hosts, which is why MoveToRedirectTarget closes it when the
// server changes.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::ConnectToServer() {
    platform::ExclusiveSection::Scope oneRequest(oneRequest_);
    if (TSocket::IsConnected()) return true;
    std::wstring host = UsesProxy() ? proxyHost_ : std::wstring(currentUrl_.GetHostName());
    WORD port = UsesProxy() ? proxyPort_ : currentUrl_.GetPortNumber();
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
        // An IPv6 literal; its zone, escaped in a URL ("%25eth0"), as the resolver takes it.
        host = host.substr(1, host.size() - 2);
        const size_t zone = host.find(L"%25");
        // Keeps the percent sign and drops the two digits after it: fe80::1%25eth0 becomes
        // fe80::1%eth0.
        if (zone != std::wstring::npos) host.erase(zone + 1, 2);
    }
    if (host.empty()) {
        this->lastError_ = WSAHOST_NOT_FOUND;
        return false;
    }
    ADDRINFOW hints{};
    // Both IPv4 and IPv6 are welcome; a new socket is then created with the family of the address
    // it connects to.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOW addresses = nullptr;
    int rc = GetAddrInfoW(host.c_str(), std::to_wstring(port).c_str(), &hints, &addresses);
    if (rc != 0 || !addresses) {
        this->lastError_ = rc ? rc : WSAHOST_NOT_FOUND;
        return false;
    }
    bool ok = true;
    if (!TSocket::HasSocket()) {
        ok = TSocket::Create(addresses->ai_family, addresses->ai_socktype, addresses->ai_protocol);
    }
    if (ok) ok = TSocket::Connect(addresses->ai_addr, int(addresses->ai_addrlen));
    FreeAddrInfoW(addresses);
    if (!ok) {
        // A socket whose connect failed is not used again.
        int error = this->lastError_;
        CloseSocket();
        this->lastError_ = error;
    }
    return ok;
}

// Writes the header section from method_, currentUrl_ and options_, which must be set before.
// False means that a part was refused, and the callers then send nothing. The body is not part of
// the text; only its length and type are announced here.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::BuildRequestText(std::wstring& text) const {
    const RequestOptions& o = options_;
    // No part of the request line or of a header value may end a line early (header injection);
    // user name and password go into the request line through a proxy.
    if (HasLineBreak(method_) || HasLineBreak(currentUrl_.GetUrlPath()) || HasLineBreak(currentUrl_.GetExtraInfo()) ||
        HasLineBreak(currentUrl_.GetHostName()) || HasLineBreak(currentUrl_.GetUserName()) ||
        HasLineBreak(currentUrl_.GetPassword()) || (o.contentType && HasLineBreak(*o.contentType))) {
        return false;
    }
    text.clear();
    // A server gets path and query in the request line, whereas a proxy needs the whole URL to
    // know where to go.
    if (!UsesProxy()) {
        text += method_;
        text += L' ';
        text += currentUrl_.GetUrlPath();
        text += currentUrl_.GetExtraInfo();
        text += L" HTTP/1.1\r\n";
        if (o.bodyLength > 0) text += L"Content-Length: " + std::to_wstring(o.bodyLength) + L"\r\n";
        if (o.contentType && !o.contentType->empty()) text += L"Content-Type: " + *o.contentType + L"\r\n";
        // The lines go in unchanged, so the block must end with CR LF; otherwise its last line
        // would run into the Host line.
        if (o.extraHeaders) text += *o.extraHeaders;
        text += L"Host: ";
        text += currentUrl_.GetHostName();
        text += L"\r\n";
        text += kUserAgent;
        // kUserAgent brings its own CR LF, so this one is the empty line that ends the header
        // section.
        text += L"\r\n";
        return true;
    }
    std::wstring url;
    if (!ComposeUrl(currentUrl_, url)) return false;
    text += method_;
    text += L' ';
    text += url;
    text += L" HTTP/1.1\r\n";
    text += L"Host: ";
    text += currentUrl_.GetHostName();
    // Port 80 is the default and is left out; port 8080 gives "Host: name:8080".
    if (currentUrl_.GetPortNumber() != 80) text += L":" + std::to_wstring(currentUrl_.GetPortNumber());
    text += L"\r\n";
    if (o.bodyLength > 0) text += L"Content-Length: " + std::to_wstring(o.bodyLength) + L"\r\n";
    if (o.contentType) text += L"Content-Type: " + *o.contentType + L"\r\n";
    // The scheme is set only while NegotiateAuthentication runs an object, so this line appears
    // only in requests which that object repeats.
    if (!currentAuthScheme_.empty()) {
        CUpdAtlExBaseAuthObject* object = FindAuthObject(currentAuthScheme_);
        if (object && !object->IsFailed() && object->NeedsKeepAlive()) {
            text += L"Proxy-Connection: Keep-Alive\r\n";
        }
    }
    if (o.extraHeaders) text += *o.extraHeaders;
    text += kUserAgent;
    text += L"\r\n";
    return true;
}

// A partial write counts as failure. The const_cast is needed because WSABUF has no const form;
// sending does not change the data.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::SendAll(const char* data, DWORD size) {
    WSABUF buffer{size, const_cast<CHAR*>(data)};
    DWORD sent = 0;
    return TSocket::Write(&buffer, 1, &sent) && sent == size;
}

// Sends header text and body in one of three ways: pieces from a callback, a body in blocks, or
// everything in one write. A callback takes precedence over a body. In total it reports the bytes
// sent, header text included, which RequestParsedUrl checks against the announced length.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::SendRequest(const std::string& text, const RequestOptions& o, DWORD& total) {
    total = 0;
    auto progress = [&o](DWORD bytes) { return o.sendProgress ? o.sendProgress(bytes, o.sendCallbackArg) : true; };
    DWORD textSize = DWORD(text.size());
    if (o.flags & kFlagChunkCallback) {
        if (!o.chunkCallback) return false;
        if (!SendAll(text.data(), textSize)) return false;
        total += textSize;
        if (!progress(textSize)) return false;
        for (;;) {
            const BYTE* piece = nullptr;
            DWORD size = 0;
            if (!o.chunkCallback(&piece, &size, o.chunkCallbackArg)) return false;
            // An empty or null piece is the callback's sign that the body is finished.
            if (size == 0 || !piece) break;
            if (!SendAll(reinterpret_cast<const char*>(piece), size)) return false;
            total += size;
            if (!progress(size)) return false;
        }
        return true;
    }
    if (o.body && (o.flags & kFlagSendBlocks)) {
        if (!SendAll(text.data(), textSize)) return false;
        total += textSize;
        if (!progress(textSize)) return false;
        // A block size of 0 would never advance the loop. The body stays unsent, so the total
        // falls short and RequestParsedUrl fails a request that has one.
        if (o.sendBlockSize == 0) return true;
        DWORD done = 0;
        while (done < o.bodyLength) {
            // The last block takes what is left: a body of 2500 bytes in blocks of 1024 goes out
            // as 1024, 1024 and 452.
            DWORD block = o.bodyLength - done < o.sendBlockSize ? o.bodyLength - done : o.sendBlockSize;
            if (!SendAll(reinterpret_cast<const char*>(o.body) + done, block)) return false;
            done += block;
            total += block;
            if (!progress(block)) return false;
        }
        return true;
    }
    if (o.body) {
        // Header text and body share one write, which spares a separate send for a short header.
        WSABUF buffers[2] = {{textSize, const_cast<CHAR*>(text.data())},
                             {o.bodyLength, reinterpret_cast<CHAR*>(const_cast<BYTE*>(o.body))}};
        DWORD sent = 0;
        if (!TSocket::Write(buffers, 2, &sent)) return false;
        total = sent;
        // The answer is ignored here, as there is nothing left to stop.
        progress(sent);
        return true;
    }
    if (!SendAll(text.data(), textSize)) return false;
    total = textSize;
    progress(textSize);
    return true;
}

template <class TSocket>
int CUpdAtlExHttpClientT<TSocket>::ReadResponse() {
    ClientResponseSource<TSocket> source(*this);
    ReadSettings settings;
    // An answer to HEAD may state a length but carries no body, so the reader must be told not to
    // wait for one.
    settings.head = platform::AsciiEqualNoCase(method_, L"HEAD");
    settings.read_block_size = haveOptions_ ? options_.readBlockSize : kDefaultBlockSize;
    // Qualified to reach the free function; the plain name would find this method.
    return UpdATLEx::ReadResponse(response_, source, settings);
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::RequestUrl(const std::wstring& url, const RequestOptions* options) {
    if (url.empty()) return false;
    UrlRecord record;
    UrlError why = UrlError::kNone;
    if (!ParseRequestUrl(url, record, &why)) {
        // User name and password may be part of the URL, so it is masked for the log.
        OrvoLog::Log<2>(L"HttpClient") << L"URL refused: " << MaskUserInfo(url) << L": " << UrlErrorText(why);
        return false;
    }
    return RequestParsedUrl(record, options);
}

// Runs one request from URL to answer. The section is held throughout, and a repeat by an
// authentication object enters here again on the same thread. Once something has been sent, any
// failure closes the connection, because unread bytes would spoil the next answer.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::RequestParsedUrl(const UrlRecord& url, const RequestOptions* options) {
    platform::ExclusiveSection::Scope oneRequest(oneRequest_);
    OptionsScope scope(options_, haveOptions_);
    struct DepthScope {
        explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
        ~DepthScope() { --depth_; }
        int& depth_;
    } depth(requestDepth_);
    response_.Reset();
    // Emptied before url is copied, so url must not refer to currentUrl_ itself.
    currentUrl_.Clear();
    method_.clear();
    // An authentication object repeating the request continues its redirect count.
    if (requestDepth_ == 1) {
        redirectLimitReached_ = false;
        redirectCount_ = 0;
    }

    try {
        // The copy can run out of memory; OptionsScope then restores what was there before.
        options_ = options ? *options : RequestOptions();
        method_ = options_.method;
    } catch (const std::bad_alloc&) {
        return false;
    }
    haveOptions_ = true;
    TSocket::SetSocketTimeout(options_.timeout);

    if (url.GetScheme() != SCHEME_HTTP) return false;
    currentUrl_ = url;
    if (currentUrl_.GetUrlPathLength() == 0) currentUrl_.SetUrlPath(L"/");
    if (currentUrl_.GetHostNameLength() == 0) return false;
    // A port in the URL wins over the one in the options.
    if (currentUrl_.GetPortNumber() == 0) currentUrl_.SetPortNumber(options_.port);

    std::wstring text;
    // Built before connecting, so a refused text opens no connection.
    if (!BuildRequestText(text)) return false;
    if (!ConnectToServer()) return false;

    std::string ansi = WideToAnsi(text);
    // Both marks describe the coming exchange and are set before it; ApplyConnectionRule reads
    // them afterwards.
    askedClose_ = AsksToClose(options_.extraHeaders);
    peerClosed_ = false;
    DWORD total = 0;
    bool sent = SendRequest(ansi, options_, total);
    // Text of 200 bytes and a bodyLength of 1000 must make 1200. A chunk callback therefore has to
    // deliver exactly bodyLength bytes, or the request fails. The length is that of the converted
    // text, not of the wide one.
    if (!sent || uint64_t(total) != uint64_t(ansi.size()) + options_.bodyLength) {
        CloseSocket();
        return false;
    }
    if (ReadResponse() != READ_COMPLETE) {
        CloseSocket();
        return false;
    }
    // Without this flag the caller gets the answer whatever its status, redirects and challenges
    // included.
    if (!(options_.flags & kFlagHandleStatus)) return true;
    if (!HandleStatus(options_.flags)) {
        CloseSocket();
        return false;
    }
    return true;
}

// Decides what the answer means for the caller. 200 to 206, 304 and 305 succeed; other final
// statuses succeed only after a followed redirect. A 404 to the first request thus gives false,
// while a 404 at the end of a redirect gives true and is left for the caller to read.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::HandleStatus(DWORD flags) {
    // A loop, not a recursion: an authentication answer or a redirect leaves its response in the
    // client, and the next round handles that. Every round sends a request and is bounded by the
    // redirect limit or by an object that fails (a refused answer marks it failed).
    bool redirected = false;
    for (;;) {
        // Read again in each round, since the steps below replace the response.
        const int status = response_.status;
        if ((status >= 200 && status <= 206) || status == 304 || status == 305) return true;
        if (status >= 301 && status <= 303) {
            if (!(flags & kFlagFollowRedirects)) return redirected;
            bool followed = false;
            if (!FollowRedirect(&followed)) return false;
            // A redirect status without a Location leads nowhere and stands as the result.
            if (!followed) return true;
            redirected = true;
            continue;
        }
        if (status == 401 || status == 407) {
            // A refusal after a redirect is the caller's to judge; a repeat that got no
            // complete answer is a failure.
            if (!NegotiateAuthentication(status == 407)) return redirected && response_.outcome == READ_COMPLETE;
            // After an answer redirects are followed whatever the request's flags said.
            flags = 0xFFFFFFFFu;
            continue;
        }
        return redirected;
    }
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::ApplyConnectionRule() {
    const wchar_t* connection = response_.Header(L"Connection");
    // A request that asked to close, or a peer that closed, leaves a socket that must not carry
    // another request, whatever the answer said.
    const bool closing = askedClose_ || peerClosed_ || (connection && platform::AsciiEqualNoCase(connection, L"close"));
    if (closing) {
        CloseSocket();
        // The result is not looked at: if this fails, no connection is open and the next
        // ConnectToServer tries again.
        ConnectToServer();
    }
}

// Stores a complete line, name and CR LF included, in the running request's options. An earlier
// line of that name goes first, so repeats do not pile up. FollowRedirect starts from these
// options, so the line travels along unless StripForRedirect removes it.
template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::KeepRequestHeader(const wchar_t* name, const std::wstring& line) {
    if (!haveOptions_) return;
    options_.extraHeaders = RemoveHeaderLines(options_.extraHeaders.value_or(std::wstring()), name) + line;
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::PrepareRepeatRequest() {
    // Goes first, because it reads the Connection header that is cleared next.
    ApplyConnectionRule();
    response_.headers.clear();
    response_.buffer.Clear();
    response_.header_offset = response_.header_length = 0;
    response_.body_length = 0;
    // -1 stands for no answer yet, so the old status cannot be taken for a new one.
    response_.status = -1;
    response_.challenges.clear();
}

namespace {

// The Location of a 3xx answer as an absolute URL text: an http:// or scheme-relative location
// as it is, a path or query against base. False for another scheme or a path that does not fit.
bool ResolveRedirectLocation(const std::wstring& location, UrlRecord base, std::wstring& target) {
    if (platform::AsciiStartsWithNoCase(location, L"http://")) {
        target = location;
        return true;
    }
    if (location.compare(0, 2, L"//") == 0) {
        target = L"http:" + location;
        return true;
    }
    if (location.find(L"://") != std::wstring::npos && location.find(L"://") < location.find_first_of(L"/?#")) {
        return false;  // another scheme: not spoken here
    }
    std::wstring path;
    std::wstring extra = base.GetExtraInfo();
    std::wstring relative = location;
    size_t q = relative.find_first_of(L"?#");
    if (q != std::wstring::npos) {
        extra = relative.substr(q);
        relative = relative.substr(0, q);
    }
    if (!relative.empty() && relative[0] == L'/') {
        path = relative;
    } else {
        std::wstring current = base.GetUrlPath();
        size_t slash = current.rfind(L'/');
        // A relative path replaces what follows the last slash: "c.html" against "/a/b.html" gives
        // "/a/c.html".
        path = (slash == std::wstring::npos ? std::wstring(L"/") : current.substr(0, slash + 1)) + relative;
    }
    // base is a copy, so the caller's URL stays as it was even when a part is refused.
    if (!base.SetUrlPath(path) || !base.SetExtraInfo(extra)) return false;
    return ComposeUrl(base, target);
}

// The canonical form of a redirect target, parsed: an http URL with a host, its path "/" and
// port 80 when it names none. False (a refusal logged when it does not parse) otherwise.
bool ParseRedirectTarget(const std::wstring& target, UrlRecord& next) {
    UrlError why = UrlError::kNone;
    if (!ParseRequestUrl(target, next, &why)) {
        OrvoLog::Log<2>(L"HttpClient") << L"Redirect target refused: " << MaskUserInfo(target) << L": "
                                       << UrlErrorText(why);
        return false;
    }
    if (next.GetScheme() != SCHEME_HTTP) return false;
    if (next.GetHostNameLength() == 0) return false;
    if (next.GetUrlPathLength() == 0) next.SetUrlPath(L"/");
    // Written out so that MoveToRedirectTarget can compare ports directly.
    if (next.GetPortNumber() == 0) next.SetPortNumber(80);
    return true;
}

}  // namespace

// Replaces the current answer with that of the redirect target. False is a failure; true with
// *followed false means there was no Location and the old answer still stands.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::FollowRedirect(bool* followed) {
    if (followed) *followed = false;
    // The count includes redirects met in repeats by authentication objects, so an exchange that
    // alternates between redirects and challenges ends as well.
    if (++redirectCount_ > kMaxRedirects) {
        redirectLimitReached_ = true;
        return false;
    }
    std::wstring location;
    // The value is copied out, since the headers are cleared below.
    if (!GetHeaderValue(L"Location", location)) return true;
    if (followed) *followed = true;
    RequestOptions options = haveOptions_ ? options_ : RequestOptions();
    // Must run before the headers are cleared and while currentUrl_ still names the old server,
    // which it may reconnect to.
    ApplyConnectionRule();
    response_.headers.clear();
    response_.buffer.Clear();

    std::wstring target;
    if (!ResolveRedirectLocation(Trim(location), currentUrl_, target)) return false;
    UrlRecord next;
    if (!ParseRedirectTarget(target, next)) return false;
    // The move comes first because the headers to strip depend on whether the server changed.
    const bool otherServer = MoveToRedirectTarget(next);
    StripForRedirect(options, otherServer);
    options_ = options;
    haveOptions_ = true;
    return SendRedirectedRequest(options);
}

// Makes next the current URL and tells whether host or port differ. The old connection leads to
// the former server and is closed in that case.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::MoveToRedirectTarget(const UrlRecord& next) {
    std::wstring oldHost = currentUrl_.GetHostName();
    WORD oldPort = currentUrl_.GetPortNumber();
    currentUrl_ = next;
    bool otherServer = oldHost != currentUrl_.GetHostName() || oldPort != currentUrl_.GetPortNumber();
    if (otherServer) CloseSocket();
    return otherServer;
}

// Reduces the options to a request without body. The length must become 0, or BuildRequestText
// would announce a body that SendRedirectedRequest never sends.
template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::StripForRedirect(RequestOptions& options, bool otherServer) const {
    options.body = nullptr;
    options.bodyLength = 0;
    options.contentType.reset();
    options.flags &= ~kFlagChunkCallback;
    if (options.extraHeaders) {
        // Credentials meant for the former server do not go to another one.
        if (otherServer) *options.extraHeaders = RemoveHeaderLines(*options.extraHeaders, L"Authorization");
        if (!UsesProxy()) {
            *options.extraHeaders = RemoveHeaderLines(*options.extraHeaders, L"Proxy-Authorization");
        }
    }
}

// Sends header text only and reads the answer into the response that HandleStatus examines next.
// The connection may have been closed by the move, hence the connect.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::SendRedirectedRequest(const RequestOptions& options) {
    if (!ConnectToServer()) return false;
    std::wstring text;
    if (!BuildRequestText(text)) return false;
    std::string ansi = WideToAnsi(text);
    askedClose_ = AsksToClose(options.extraHeaders);
    peerClosed_ = false;
    if (!SendAll(ansi.data(), DWORD(ansi.size()))) {
        CloseSocket();
        return false;
    }
    // An incomplete answer to the redirected request is a failure, not a result.
    if (ReadResponse() != READ_COMPLETE) {
        CloseSocket();
        return false;
    }
    return true;
}

// Tells whether an object may answer this challenge. A server entry must match host and port of
// the current URL, so credentials registered for one server are not used after a redirect to
// another. A proxy entry needs a 407 and a proxy in use, so a server that sends 407 by itself gets
// nothing.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::AuthAllowed(const AuthEntry& entry, bool proxy) const {
    switch (entry.target) {
    case AuthTarget::Any: return true;
    case AuthTarget::Proxy: return proxy && UsesProxy();
    case AuthTarget::Server:
        return !proxy && platform::AsciiEqualNoCase(currentUrl_.GetHostName(), entry.host.c_str()) &&
               entry.port == currentUrl_.GetPortNumber();
    }
    return false;
}

// Lets the registered objects try the challenges in the order received until one answers. True
// means that an object repeated the request, and its answer is now in the response.
template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::NegotiateAuthentication(bool proxy) {
    currentAuthScheme_.clear();
    // Unless authentication was configured, the zone policy decides; no query, or a URL that
    // cannot be composed, counts as a refusal.
    if (!authConfigured_) {
        ZonePolicyQuery query = GetZonePolicyQuery();
        std::wstring url;
        if (!query || !ComposeUrl(currentUrl_, url) || !query(url)) return false;
    }
    // A copy, because a repeated request resets the response and its challenges while this loop is
    // running.
    const std::vector<std::wstring> challenges = response_.challenges;
    for (const std::wstring& challenge : challenges) {
        // The text up to the first space: "Basic realm=..." gives "Basic", and a bare "NTLM" is
        // taken whole.
        std::wstring scheme = challenge.substr(0, challenge.find(L' '));
        auto it = authObjects_.find(scheme);
        // Skipping failed objects is what ends the rounds of HandleStatus when credentials keep
        // being refused.
        if (it == authObjects_.end() || !it->second.object || it->second.object->IsFailed() ||
            !AuthAllowed(it->second, proxy)) {
            continue;
        }
        // Set just around the call, for BuildRequestText to find the object that is answering.
        currentAuthScheme_ = scheme;
        bool answered = it->second.object->Authenticate(challenge, proxy);
        currentAuthScheme_.clear();
        if (answered) return true;
    }
    return false;
}

// The template's methods are defined in this source file, so a client over another socket type
// needs its own instantiation here to link.
template class CUpdAtlExHttpClientT<ZEvtSyncSocket>;

}  // namespace UpdATLEx
