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

bool HasLineBreak(const wchar_t* text) {
    for (; text && *text; ++text) {
        if (*text == L'\r' || *text == L'\n') return true;
    }
    return false;
}

bool HasLineBreak(const std::wstring& text) { return HasLineBreak(text.c_str()); }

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
    while (pos < headers->size()) {
        size_t end = headers->find(L"\r\n", pos);
        if (end == std::wstring::npos) end = headers->size();
        std::wstring line = headers->substr(pos, end - pos);
        pos = end + 2;
        if (!platform::AsciiStartsWithNoCase(line, L"connection:")) continue;
        std::wstring value = line.substr(11);
        size_t start = 0;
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

void SetZonePolicyQuery(ZonePolicyQuery query) { g_zonePolicyQuery.store(query); }
ZonePolicyQuery GetZonePolicyQuery() { return g_zonePolicyQuery.load(); }

// ---- ZEvtSyncSocket ----

ZEvtSyncSocket::ZEvtSyncSocket() = default;

ZEvtSyncSocket::~ZEvtSyncSocket() { Close(); }

bool ZEvtSyncSocket::OnSocketCreated(SOCKET) { return true; }
HANDLE ZEvtSyncSocket::GetStopEvent() { return nullptr; }
void ZEvtSyncSocket::OnSocketClosed() {}

bool ZEvtSyncSocket::Create(int family, int type, int protocol) {
    m_socket = WSASocketW(family, type, protocol, nullptr, 0, m_createFlags);
    if (m_socket == INVALID_SOCKET) {
        m_lastError = WSAGetLastError();
        return false;
    }
    m_hEventRead = WSACreateEvent();
    m_hEventWrite = WSACreateEvent();
    m_hEventConnect = WSACreateEvent();
    if (!m_hEventRead || !m_hEventWrite || !m_hEventConnect) {
        m_lastError = WSAGetLastError();
        Close();
        return false;
    }
    WSASetEvent(m_hEventRead);
    WSASetEvent(m_hEventWrite);
    if (WSAEventSelect(m_socket, m_hEventConnect, FD_CONNECT) != 0) {
        m_lastError = WSAGetLastError();
        Close();
        return false;
    }
    SetLastError(0);
    if (!OnSocketCreated(m_socket)) {
        m_lastError = int(GetLastError());
        Close();
        return false;
    }
    return true;
}

bool ZEvtSyncSocket::Connect(const struct sockaddr* address, int length) {
    if (m_socket == INVALID_SOCKET) {
        m_lastError = WSAENOTSOCK;
        return false;
    }
    if (connect(m_socket, address, length) == 0) {
        m_connected = true;
        WSASetEvent(m_hEventConnect);
        return true;
    }
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
        m_lastError = error;
        return false;
    }
    if (WSAWaitForMultipleEvents(1, &m_hEventConnect, TRUE, m_timeout, FALSE) != WSA_WAIT_EVENT_0) {
        return false;
    }
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(m_socket, m_hEventConnect, &events) != 0) {
        m_lastError = WSAGetLastError();
        return false;
    }
    if (!(events.lNetworkEvents & FD_CONNECT)) {
        m_lastError = WSAENOTCONN;
        return false;
    }
    if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
        m_lastError = events.iErrorCode[FD_CONNECT_BIT];
        return false;
    }
    m_connected = true;
    // The connect event stays signalled while connected: reads and writes wait for it.
    WSASetEvent(m_hEventConnect);
    return true;
}

bool ZEvtSyncSocket::Write(WSABUF* buffers, DWORD count, DWORD* sent) {
    if (sent) *sent = 0;
    if (m_socket == INVALID_SOCKET ||
        WSAWaitForMultipleEvents(1, &m_hEventConnect, TRUE, m_timeout, FALSE) != WSA_WAIT_EVENT_0) {
        m_lastError = WSAENOTCONN;
        return false;
    }
    if (WaitForSingleObject(m_hEventWrite, 0) != WAIT_OBJECT_0) {
        m_lastError = WSAEINPROGRESS;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_writeLock);
    WSAResetEvent(m_hEventWrite);
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = m_hEventWrite;
    DWORD bytes = 0;
    if (WSASend(m_socket, buffers, count, &bytes, 0, &overlapped, nullptr) != 0) {
        int error = WSAGetLastError();
        if (error != WSA_IO_PENDING) {
            m_lastError = error;
            WSASetEvent(m_hEventWrite);
            return false;
        }
    }
    if (WSAWaitForMultipleEvents(1, &m_hEventWrite, TRUE, m_timeout, FALSE) != WSA_WAIT_EVENT_0) {
        platform::CancelSocketIo(m_socket, &overlapped);
        m_lastError = kTimeoutError;
        WSASetEvent(m_hEventWrite);
        return false;
    }
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(m_socket, &overlapped, &bytes, FALSE, &flags)) {
        m_lastError = WSAGetLastError();
        return false;
    }
    if (sent) *sent = bytes;
    return true;
}

bool ZEvtSyncSocket::Read(BYTE* buffer, DWORD* size) {
    DWORD capacity = size ? *size : 0;
    if (size) *size = 0;
    if (m_socket == INVALID_SOCKET ||
        WSAWaitForMultipleEvents(1, &m_hEventConnect, TRUE, m_timeout, FALSE) != WSA_WAIT_EVENT_0) {
        m_lastError = WSAENOTCONN;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_readLock);
    // The receiving thread waits for the data itself (no hand-off through the sockets' I/O
    // thread per block); the stop event ends the wait at once and wins over waiting data.
    DWORD bytes = 0;
    int error = platform::ReceiveWaiting(m_socket, reinterpret_cast<char*>(buffer), capacity, GetStopEvent(), m_timeout,
                                         &bytes);
    if (error != 0) {
        m_lastError = error == WSAEINTR ? kStopError : error;
        return false;
    }
    if (size) *size = bytes;
    return true;
}

void ZEvtSyncSocket::Close() {
    bool had = m_socket != INVALID_SOCKET;
    if (had) {
        m_connected = false;
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
    for (WSAEVENT* event : {&m_hEventRead, &m_hEventWrite, &m_hEventConnect}) {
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
        TSocket& socket = client_;
        if (!socket.Read(reinterpret_cast<BYTE*>(buffer), &received)) {
            received = 0;
            return false;
        }
        if (received == 0) client_.m_peerClosed = true;
        return true;
    }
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
        if (have_) saved_ = options_;
        saved_have_ = have_;
    }
    ~OptionsScope() {
        have_ = saved_have_;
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
    m_response.buffer.SetLimit(kDefaultMaxResponseSize);
}

template <class TSocket>
CUpdAtlExHttpClientT<TSocket>::~CUpdAtlExHttpClientT() {
    CloseSocket();
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::HandleCookie(const std::wstring&) {}

template <class TSocket>
const BYTE* CUpdAtlExHttpClientT<TSocket>::GetResponse() const {
    return reinterpret_cast<const BYTE*>(m_response.buffer.data());
}

template <class TSocket>
const BYTE* CUpdAtlExHttpClientT<TSocket>::GetBody() const {
    return GetResponse() + m_response.BodyOffset();
}

template <class TSocket>
size_t CUpdAtlExHttpClientT<TSocket>::GetBodyBytesInBuffer() const {
    size_t offset = m_response.BodyOffset();
    return m_response.buffer.size() > offset ? m_response.buffer.size() - offset : 0;
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::DiscardBodyBytes() {
    m_response.buffer.Truncate(m_response.BodyOffset());
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::SetProxy(const std::wstring& host, WORD port) {
    platform::ExclusiveSection::Scope oneRequest(m_oneRequest);
    m_proxyHost = host;
    m_proxyPort = port;
}

template <class TSocket>
const RequestOptions* CUpdAtlExHttpClientT<TSocket>::GetRequestOptions() const {
    return m_haveOptions ? &m_options : nullptr;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::GetHeaderValue(const std::wstring& name, std::wstring& value) const {
    const wchar_t* found = m_response.Header(name);
    if (!found) return false;
    value = found;
    return true;
}

template <class TSocket>
const wchar_t* CUpdAtlExHttpClientT<TSocket>::FindHeaderValue(const std::wstring& name) const {
    return m_response.Header(name);
}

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
    m_authObjects[scheme] = entry;
    return true;
}

template <class TSocket>
CUpdAtlExBaseAuthObject* CUpdAtlExHttpClientT<TSocket>::FindAuthObject(const std::wstring& scheme) const {
    auto it = m_authObjects.find(scheme);
    return it == m_authObjects.end() ? nullptr : it->second.object;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::RemoveAuthObject(const std::wstring& scheme) {
    return m_authObjects.erase(scheme) > 0;
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::CloseSocket() {
    platform::ExclusiveSection::Scope oneRequest(m_oneRequest);
    if (TSocket::HasSocket()) TSocket::Close();
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::ConnectToServer() {
    platform::ExclusiveSection::Scope oneRequest(m_oneRequest);
    if (TSocket::IsConnected()) return true;
    std::wstring host = UsesProxy() ? m_proxyHost : std::wstring(m_currentUrl.GetHostName());
    WORD port = UsesProxy() ? m_proxyPort : m_currentUrl.GetPortNumber();
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        this->m_lastError = WSAHOST_NOT_FOUND;
        return false;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOW addresses = nullptr;
    int rc = GetAddrInfoW(host.c_str(), std::to_wstring(port).c_str(), &hints, &addresses);
    if (rc != 0 || !addresses) {
        this->m_lastError = rc ? rc : WSAHOST_NOT_FOUND;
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
        int error = this->m_lastError;
        CloseSocket();
        this->m_lastError = error;
    }
    return ok;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::BuildRequestText(std::wstring& text) const {
    const RequestOptions& o = m_options;
    // No part of the request line or of a header value may end a line early (header injection);
    // user name and password go into the request line through a proxy.
    if (HasLineBreak(m_method) || HasLineBreak(m_currentUrl.GetUrlPath()) ||
        HasLineBreak(m_currentUrl.GetExtraInfo()) || HasLineBreak(m_currentUrl.GetHostName()) ||
        HasLineBreak(m_currentUrl.GetUserName()) || HasLineBreak(m_currentUrl.GetPassword()) ||
        (o.contentType && HasLineBreak(*o.contentType))) {
        return false;
    }
    text.clear();
    if (!UsesProxy()) {
        text += m_method;
        text += L' ';
        text += m_currentUrl.GetUrlPath();
        text += m_currentUrl.GetExtraInfo();
        text += L" HTTP/1.1\r\n";
        if (o.bodyLength > 0) text += L"Content-Length: " + std::to_wstring(o.bodyLength) + L"\r\n";
        if (o.contentType && !o.contentType->empty()) text += L"Content-Type: " + *o.contentType + L"\r\n";
        if (o.extraHeaders) text += *o.extraHeaders;
        text += L"Host: ";
        text += m_currentUrl.GetHostName();
        text += L"\r\n";
        text += kUserAgent;
        text += L"\r\n";
        return true;
    }
    std::wstring url;
    if (!ComposeUrl(m_currentUrl, url)) return false;
    text += m_method;
    text += L' ';
    text += url;
    text += L" HTTP/1.1\r\n";
    text += L"Host: ";
    text += m_currentUrl.GetHostName();
    if (m_currentUrl.GetPortNumber() != 80) text += L":" + std::to_wstring(m_currentUrl.GetPortNumber());
    text += L"\r\n";
    if (o.bodyLength > 0) text += L"Content-Length: " + std::to_wstring(o.bodyLength) + L"\r\n";
    if (o.contentType) text += L"Content-Type: " + *o.contentType + L"\r\n";
    if (!m_currentAuthScheme.empty()) {
        CUpdAtlExBaseAuthObject* object = FindAuthObject(m_currentAuthScheme);
        if (object && !object->IsFailed() && object->NeedsKeepAlive()) {
            text += L"Proxy-Connection: Keep-Alive\r\n";
        }
    }
    if (o.extraHeaders) text += *o.extraHeaders;
    text += kUserAgent;
    text += L"\r\n";
    return true;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::SendAll(const char* data, DWORD size) {
    WSABUF buffer{size, const_cast<CHAR*>(data)};
    DWORD sent = 0;
    return TSocket::Write(&buffer, 1, &sent) && sent == size;
}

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
        if (o.sendBlockSize == 0) return true;
        DWORD done = 0;
        while (done < o.bodyLength) {
            DWORD block = o.bodyLength - done < o.sendBlockSize ? o.bodyLength - done : o.sendBlockSize;
            if (!SendAll(reinterpret_cast<const char*>(o.body) + done, block)) return false;
            done += block;
            total += block;
            if (!progress(block)) return false;
        }
        return true;
    }
    if (o.body) {
        WSABUF buffers[2] = {{textSize, const_cast<CHAR*>(text.data())},
                             {o.bodyLength, reinterpret_cast<CHAR*>(const_cast<BYTE*>(o.body))}};
        DWORD sent = 0;
        if (!TSocket::Write(buffers, 2, &sent)) return false;
        total = sent;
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
    settings.head = platform::AsciiEqualNoCase(m_method, L"HEAD");
    settings.read_block_size = m_haveOptions ? m_options.readBlockSize : kDefaultBlockSize;
    return UpdATLEx::ReadResponse(m_response, source, settings);
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::RequestUrl(const std::wstring& url, const RequestOptions* options) {
    if (url.empty()) return false;
    std::wstring canonical;
    if (!CanonicalizeUrl(url, canonical)) return false;
    UrlRecord record;
    UrlError why = UrlError::kNone;
    if (!ParseUrl(canonical, record, nullptr, 0, &why)) {
        OrvoLog::Log<2>(L"HttpClient") << L"URL refused: " << UrlErrorText(why);
        return false;
    }
    return RequestParsedUrl(record, options);
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::RequestParsedUrl(const UrlRecord& url, const RequestOptions* options) {
    platform::ExclusiveSection::Scope oneRequest(m_oneRequest);
    OptionsScope scope(m_options, m_haveOptions);
    struct DepthScope {
        explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
        ~DepthScope() { --depth_; }
        int& depth_;
    } depth(m_requestDepth);
    m_response.Reset();
    m_currentUrl.Clear();
    m_method.clear();
    // An authentication object repeating the request continues its redirect count.
    if (m_requestDepth == 1) {
        m_redirectLimitReached = false;
        m_redirectCount = 0;
    }

    try {
        m_options = options ? *options : RequestOptions();
        m_method = m_options.method;
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_haveOptions = true;
    TSocket::SetSocketTimeout(m_options.timeout);

    if (url.GetScheme() != SCHEME_HTTP) return false;
    m_currentUrl = url;
    if (m_currentUrl.GetUrlPathLength() == 0) m_currentUrl.SetUrlPath(L"/");
    if (m_currentUrl.GetHostNameLength() == 0) return false;
    if (m_currentUrl.GetPortNumber() == 0) m_currentUrl.SetPortNumber(m_options.port);

    std::wstring text;
    if (!BuildRequestText(text)) return false;
    if (!ConnectToServer()) return false;

    std::string ansi = WideToAnsi(text);
    m_askedClose = AsksToClose(m_options.extraHeaders);
    m_peerClosed = false;
    DWORD total = 0;
    bool sent = SendRequest(ansi, m_options, total);
    if (!sent || uint64_t(total) != uint64_t(ansi.size()) + m_options.bodyLength) {
        CloseSocket();
        return false;
    }
    if (ReadResponse() != READ_COMPLETE) {
        CloseSocket();
        return false;
    }
    if (!(m_options.flags & kFlagHandleStatus)) return true;
    if (!HandleStatus(m_options.flags)) {
        CloseSocket();
        return false;
    }
    return true;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::HandleStatus(DWORD flags) {
    // A loop, not a recursion: an authentication answer or a redirect leaves its response in the
    // client, and the next round handles that. Every round sends a request and is bounded by the
    // redirect limit or by an object that fails (a refused answer marks it failed).
    bool redirected = false;
    for (;;) {
        const int status = m_response.status;
        if ((status >= 200 && status <= 206) || status == 304 || status == 305) return true;
        if (status >= 301 && status <= 303) {
            if (!(flags & kFlagFollowRedirects)) return redirected;
            bool followed = false;
            if (!FollowRedirect(&followed)) return false;
            if (!followed) return true;
            redirected = true;
            continue;
        }
        if (status == 401 || status == 407) {
            // A refusal after a redirect is the caller's to judge; a repeat that got no
            // complete answer is a failure.
            if (!NegotiateAuthentication(status == 407)) return redirected && m_response.outcome == READ_COMPLETE;
            // After an answer redirects are followed whatever the request's flags said.
            flags = 0xFFFFFFFFu;
            continue;
        }
        return redirected;
    }
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::ApplyConnectionRule() {
    const wchar_t* connection = m_response.Header(L"Connection");
    // A request that asked to close, or a peer that closed, leaves a socket that must not carry
    // another request, whatever the answer said.
    const bool closing =
        m_askedClose || m_peerClosed || (connection && platform::AsciiEqualNoCase(connection, L"close"));
    if (closing) {
        CloseSocket();
        ConnectToServer();
    }
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::KeepRequestHeader(const wchar_t* name, const std::wstring& line) {
    if (!m_haveOptions) return;
    m_options.extraHeaders = RemoveHeaderLines(m_options.extraHeaders.value_or(std::wstring()), name) + line;
}

template <class TSocket>
void CUpdAtlExHttpClientT<TSocket>::PrepareRepeatRequest() {
    ApplyConnectionRule();
    m_response.headers.clear();
    m_response.buffer.Clear();
    m_response.header_offset = m_response.header_length = 0;
    m_response.body_length = 0;
    m_response.status = -1;
    m_response.challenges.clear();
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::FollowRedirect(bool* followed) {
    if (followed) *followed = false;
    if (++m_redirectCount > kMaxRedirects) {
        m_redirectLimitReached = true;
        return false;
    }
    std::wstring location;
    if (!GetHeaderValue(L"Location", location)) return true;
    if (followed) *followed = true;
    RequestOptions options = m_haveOptions ? m_options : RequestOptions();
    ApplyConnectionRule();
    m_response.headers.clear();
    m_response.buffer.Clear();

    // Resolve the location against the current URL.
    location = Trim(location);
    std::wstring target;
    if (platform::AsciiStartsWithNoCase(location, L"http://")) {
        target = location;
    } else if (location.compare(0, 2, L"//") == 0) {
        target = L"http:" + location;
    } else if (location.find(L"://") != std::wstring::npos && location.find(L"://") < location.find_first_of(L"/?#")) {
        return false;  // another scheme: not spoken here
    } else {
        UrlRecord base = m_currentUrl;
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
            path = (slash == std::wstring::npos ? std::wstring(L"/") : current.substr(0, slash + 1)) + relative;
        }
        if (!base.SetUrlPath(path) || !base.SetExtraInfo(extra)) return false;
        if (!ComposeUrl(base, target)) return false;
    }
    std::wstring canonical;
    if (!CanonicalizeUrl(target, canonical)) return false;
    UrlRecord next;
    UrlError why = UrlError::kNone;
    if (!ParseUrl(canonical, next, nullptr, 0, &why)) {
        OrvoLog::Log<2>(L"HttpClient") << L"Redirect target refused: " << UrlErrorText(why);
        return false;
    }
    if (next.GetScheme() != SCHEME_HTTP) return false;
    if (next.GetHostNameLength() == 0) return false;
    if (next.GetUrlPathLength() == 0) next.SetUrlPath(L"/");
    if (next.GetPortNumber() == 0) next.SetPortNumber(80);

    std::wstring oldHost = m_currentUrl.GetHostName();
    WORD oldPort = m_currentUrl.GetPortNumber();
    m_currentUrl = next;
    bool otherServer = oldHost != m_currentUrl.GetHostName() || oldPort != m_currentUrl.GetPortNumber();
    if (otherServer) CloseSocket();

    // The redirected request sends no body; credentials of the old server do not follow.
    options.body = nullptr;
    options.bodyLength = 0;
    options.contentType.reset();
    options.flags &= ~kFlagChunkCallback;
    if (options.extraHeaders) {
        if (otherServer) *options.extraHeaders = RemoveHeaderLines(*options.extraHeaders, L"Authorization");
        if (!UsesProxy()) {
            *options.extraHeaders = RemoveHeaderLines(*options.extraHeaders, L"Proxy-Authorization");
        }
    }
    m_options = options;
    m_haveOptions = true;

    if (!ConnectToServer()) return false;
    std::wstring text;
    if (!BuildRequestText(text)) return false;
    std::string ansi = WideToAnsi(text);
    m_askedClose = AsksToClose(options.extraHeaders);
    m_peerClosed = false;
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

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::AuthAllowed(const AuthEntry& entry, bool proxy) const {
    switch (entry.target) {
    case AuthTarget::Any: return true;
    case AuthTarget::Proxy: return proxy && UsesProxy();
    case AuthTarget::Server:
        return !proxy && platform::AsciiEqualNoCase(m_currentUrl.GetHostName(), entry.host.c_str()) &&
               entry.port == m_currentUrl.GetPortNumber();
    }
    return false;
}

template <class TSocket>
bool CUpdAtlExHttpClientT<TSocket>::NegotiateAuthentication(bool proxy) {
    m_currentAuthScheme.clear();
    if (!m_authConfigured) {
        ZonePolicyQuery query = GetZonePolicyQuery();
        std::wstring url;
        if (!query || !ComposeUrl(m_currentUrl, url) || !query(url)) return false;
    }
    const std::vector<std::wstring> challenges = m_response.challenges;
    for (const std::wstring& challenge : challenges) {
        std::wstring scheme = challenge.substr(0, challenge.find(L' '));
        auto it = m_authObjects.find(scheme);
        if (it == m_authObjects.end() || !it->second.object || it->second.object->IsFailed() ||
            !AuthAllowed(it->second, proxy)) {
            continue;
        }
        m_currentAuthScheme = scheme;
        bool answered = it->second.object->Authenticate(challenge, proxy);
        m_currentAuthScheme.clear();
        if (answered) return true;
    }
    return false;
}

template class CUpdAtlExHttpClientT<ZEvtSyncSocket>;

}  // namespace UpdATLEx
