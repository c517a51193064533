#pragma once
// The socket-level HTTP/1.1 client: one request at a time over a TCP socket driven by socket
// events, directly or through an HTTP proxy; the response is read into one buffer; redirects are
// followed and 401/407 answers are handed to registered authentication objects.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/dcheck.h"
#include "platform/network/sockets.h"
#include "platform/base/types.h"
#include "server_access/http/http_response.h"
#include "server_access/http/http_url.h"

namespace UpdATLEx {

class CUpdAtlExBaseAuthObject;
class IUpdATLExAuthInfo;

// Request flags.
constexpr DWORD kFlagFollowRedirects = 1;  // follow 301, 302 and 303
constexpr DWORD kFlagHandleStatus = 2;     // handle the status code (redirects, authentication)
constexpr DWORD kFlagChunkCallback = 4;    // the body comes from the chunk callback
constexpr DWORD kFlagSendBlocks = 8;       // the body is sent in blocks of the send block size
constexpr DWORD kDefaultRequestFlags = 11;
constexpr DWORD kDefaultTimeout = 10000;
constexpr DWORD kDefaultBlockSize = 4096;
constexpr int kMaxRedirects = 20;
// Upper bound of the response buffer (headers and a body held in memory) unless set otherwise.
constexpr size_t kDefaultMaxResponseSize = 64u * 1024u * 1024u;

// (bytes just sent or received, argument) -> false aborts the request. May throw; the exception
// passes through the request to its caller.
typedef bool (*ProgressCallback)(DWORD bytes, DWORD_PTR argument);
// Supplies the next body piece: true with *size > 0 for a piece, true with *size == 0 when there
// is no more data, false on failure.
typedef bool (*ChunkCallback)(const BYTE** data, DWORD* size, DWORD_PTR argument);

// The options of one request. The client keeps its own copy while the request runs.
struct RequestOptions {
    std::optional<std::wstring> extraHeaders;  // complete header lines, each ending in CR LF
    std::wstring method = L"GET";
    std::optional<std::wstring> contentType;
    DWORD bodyLength = 0;
    DWORD flags = kDefaultRequestFlags;
    DWORD timeout = kDefaultTimeout;  // ms, for connecting and for every send and receive
    DWORD sendBlockSize = kDefaultBlockSize;
    DWORD readBlockSize = kDefaultBlockSize;
    DWORD_PTR sendCallbackArg = 0;
    DWORD_PTR readCallbackArg = 0;
    DWORD_PTR chunkCallbackArg = 0;
    WORD port = 80;  // used when the URL names no port
    const BYTE* body = nullptr;
    ChunkCallback chunkCallback = nullptr;
    ProgressCallback sendProgress = nullptr;
    ProgressCallback readProgress = nullptr;
};

// Which challenges a registered authentication object may answer.
enum class AuthTarget {
    Any,     // 401 of any server and 407 of the proxy
    Proxy,   // only 407 of the proxy
    Server,  // only 401 of the server given at registration (host and port)
};

// A TCP socket with overlapped I/O completing on events; not copyable.
class ZEvtSyncSocket {
public:
    ZEvtSyncSocket();
    virtual ~ZEvtSyncSocket();
    ZEvtSyncSocket(const ZEvtSyncSocket&) = delete;
    ZEvtSyncSocket& operator=(const ZEvtSyncSocket&) = delete;

    // Right after the socket is created and bound to its events; false fails the creation.
    virtual bool OnSocketCreated(SOCKET s);
    // An event whose signalling ends any pending receive; none by default.
    virtual HANDLE GetStopEvent();
    // Right after the socket is closed.
    virtual void OnSocketClosed();

    // Creates the socket and its three events, selects FD_CONNECT on the connect event and
    // calls OnSocketCreated. False (last error set) on failure.
    bool Create(int family, int type, int protocol);
    // Connects without blocking, waiting up to the time-out for FD_CONNECT.
    bool Connect(const struct sockaddr* address, int length);
    // One overlapped send of all buffers, waiting up to the time-out; sent is the byte count.
    bool Write(WSABUF* buffers, DWORD count, DWORD* sent);
    // One receive into buffer (size in: capacity, out: bytes received, 0 when the peer closed):
    // what the socket holds, or the next data to come, waited for by the calling thread up to the
    // time-out together with the stop event (which wins over waiting data).
    bool Read(BYTE* buffer, DWORD* size);
    // Clears the connected flag, closes the socket and its events, calls OnSocketClosed.
    void Close();

    bool IsConnected() const { return connected_; }
    bool HasSocket() const { return socket_ != INVALID_SOCKET; }
    SOCKET GetSocket() const { return socket_; }
    DWORD GetSocketTimeout() const { return timeout_; }
    void SetSocketTimeout(DWORD timeout) { timeout_ = timeout; }
    // The WinSock error number of the last failure (0 for a time-out without error number).
    int GetLastSocketError() const { return lastError_; }

protected:
    SOCKET socket_ = INVALID_SOCKET;
    DWORD createFlags_ = WSA_FLAG_OVERLAPPED;
    WSAEVENT hEventRead_ = WSA_INVALID_EVENT;
    WSAEVENT hEventWrite_ = WSA_INVALID_EVENT;
    WSAEVENT hEventConnect_ = WSA_INVALID_EVENT;
    std::mutex readLock_;
    std::mutex writeLock_;
    bool connected_ = false;
    int lastError_ = 0;
    DWORD timeout_ = kDefaultTimeout;
};

// The client, over a socket class whose three virtual operations a derived class may override.
template <class TSocket>
class CUpdAtlExHttpClientT : private TSocket {
public:
    CUpdAtlExHttpClientT();
    virtual ~CUpdAtlExHttpClientT();

    // Answers the 401 (proxy false) or 407 (proxy true) of the last response: walks the challenge
    // list in arrival order and lets the first registered object (not failed, allowed for the
    // challenge's target) answer it. Clients without configured authentication first ask the
    // zone policy (SetZonePolicyQuery).
    virtual bool NegotiateAuthentication(bool proxy);
    // Set-Cookie values; cookies are neither stored nor sent.
    virtual void HandleCookie(const std::wstring& value);

    // Canonicalises and parses the URL, then RequestParsedUrl. False for an empty URL, one whose
    // canonical form does not fit kMaxCanonicalUrlLength, or one that does not parse.
    bool RequestUrl(const std::wstring& url, const RequestOptions* options = nullptr);
    // The whole request. True when a response was read and, with kFlagHandleStatus, its status
    // was handled with success. Options none: the client's defaults.
    bool RequestParsedUrl(const UrlRecord& url, const RequestOptions* options = nullptr);

    // Calls object->Init(this, info) and stores the object under the scheme name (letter case
    // ignored), replacing an earlier one. The object stays owned by the caller. False only for a
    // missing object. Server-target objects answer only 401 of host:port.
    bool AddAuthObject(const std::wstring& scheme, CUpdAtlExBaseAuthObject* object, IUpdATLExAuthInfo* info = nullptr,
                       AuthTarget target = AuthTarget::Any, const std::wstring& host = std::wstring(), WORD port = 0);
    // The object registered under a scheme name (letter case ignored), or null.
    CUpdAtlExBaseAuthObject* FindAuthObject(const std::wstring& scheme) const;
    bool RemoveAuthObject(const std::wstring& scheme);

    // Response header lookup, letter case of the name ignored.
    bool GetHeaderValue(const std::wstring& name, std::wstring& value) const;
    const wchar_t* FindHeaderValue(const std::wstring& name) const;
    const HeaderMap& GetResponseHeaders() const { return response_.headers; }
    // The www-authenticate and proxy-authenticate values of the last response, in arrival order.
    const std::vector<std::wstring>& GetChallenges() const { return response_.challenges; }

    // Status code of the last response, -1 before one is parsed.
    int GetStatus() const { return response_.status; }
    // Outcome of the last response reading (ReadOutcome; READ_NOTHING before any).
    int GetReadOutcome() const { return response_.outcome; }
    // The raw bytes of the last response and the positions in them.
    const BYTE* GetResponse() const;
    size_t GetResponseLength() const { return response_.buffer.size(); }
    size_t GetHeaderOffset() const { return response_.header_offset; }
    size_t GetHeaderLength() const { return response_.header_length; }
    size_t GetBodyOffset() const { return response_.BodyOffset(); }
    // The body bytes now in the buffer and the number of body bytes read in all.
    const BYTE* GetBody() const;
    size_t GetBodyBytesInBuffer() const;
    uint64_t GetBodyLength() const { return response_.body_length; }
    // Cuts the response buffer back to the end of the header block (streamed bodies).
    void DiscardBodyBytes();
    // Upper bound of the response buffer; a response that needs more fails.
    void SetMaxResponseSize(size_t bytes) { response_.buffer.SetLimit(bytes); }
    size_t GetMaxResponseSize() const { return response_.buffer.Limit(); }

    // Proxy host (empty: none) and port.
    void SetProxy(const std::wstring& host, WORD port);
    const std::wstring& GetProxyHost() const { return proxyHost_; }
    WORD GetProxyPort() const { return proxyPort_; }
    bool UsesProxy() const { return !proxyHost_.empty(); }

    // The current URL and method, and the current URL composed (false when it does not fit).
    const UrlRecord& GetCurrentUrl() const { return currentUrl_; }
    bool GetCurrentUrlText(std::wstring& url) const { return ComposeUrl(currentUrl_, url); }
    const std::wstring& GetMethod() const { return method_; }
    // The options of the running request, none outside a request.
    const RequestOptions* GetRequestOptions() const;

    // The scheme name of the authentication object now at work (empty outside one).
    const std::wstring& GetCurrentAuthScheme() const { return currentAuthScheme_; }
    void SetCurrentAuthScheme(const std::wstring& scheme) { currentAuthScheme_ = scheme; }
    // Set by the requester layer when it registers an object; skips the zone policy query.
    void SetAuthConfigured(bool configured) { authConfigured_ = configured; }
    bool IsAuthConfigured() const { return authConfigured_; }

    // Status handling, in a loop over the answers that redirects and authentication bring:
    // 200-206, 304, 305 true; 301-303 follow with kFlagFollowRedirects; 401/407
    // NegotiateAuthentication; anything else false. Once a redirect was followed the caller
    // judges the final status (true), unless the chain passed kMaxRedirects or a redirected
    // request failed. The redirects of one request are counted together, those after an
    // authentication answer included.
    bool HandleStatus(DWORD flags);
    // Sends the request again to the Location of the 3xx answer and reads the response: false
    // when the redirect limit is passed, the location cannot be used or the request fails.
    // *followed is false for an answer without Location (it stays the result).
    bool FollowRedirect(bool* followed);
    // The steps of a followed redirect: the current URL becomes next (true when that is another
    // server, whose connection is then closed); the redirected request drops its body, its
    // Authorization for another server and its Proxy-Authorization without a proxy; it is sent
    // with options (the client's options by then) and its response read whole.
    bool MoveToRedirectTarget(const UrlRecord& next);
    void StripForRedirect(RequestOptions& options, bool otherServer) const;
    bool SendRedirectedRequest(const RequestOptions& options);
    // Keeps an authorisation line for the rest of the request (later redirects and repeats send
    // it in place of an earlier line of the same name); dropped on a redirect by the redirect
    // rules (Authorization to another server, Proxy-Authorization to a direct connection).
    void KeepRequestHeader(const wchar_t* name, const std::wstring& line);
    // Before an authentication object repeats the request on this client: the Connection rule
    // on the last response, then an empty response side (status -1, no headers or challenges).
    void PrepareRepeatRequest();
    // Connects to the proxy when one is set, else to the current URL's host and port; nothing
    // when connected already.
    bool ConnectToServer();
    // Closes the socket when one exists.
    void CloseSocket();
    bool IsConnected() const { return TSocket::IsConnected(); }
    int GetLastSocketError() const { return TSocket::GetLastSocketError(); }
    DWORD GetSocketTimeout() const { return TSocket::GetSocketTimeout(); }

protected:
    struct AuthEntry {
        CUpdAtlExBaseAuthObject* object = nullptr;
        AuthTarget target = AuthTarget::Any;
        std::wstring host;
        WORD port = 0;
    };

    bool BuildRequestText(std::wstring& text) const;
    bool SendRequest(const std::string& text, const RequestOptions& options, DWORD& total);
    bool SendAll(const char* data, DWORD size);
    int ReadResponse();
    void ApplyConnectionRule();
    bool AuthAllowed(const AuthEntry& entry, bool proxy) const;

    HttpResponse response_;
    std::map<std::wstring, AuthEntry, platform::AsciiLessNoCase> authObjects_;
    UrlRecord currentUrl_;
    std::wstring method_;
    std::wstring proxyHost_;
    WORD proxyPort_ = 0;
    RequestOptions options_;
    bool haveOptions_ = false;
    std::wstring currentAuthScheme_;
    bool authConfigured_ = false;
    bool redirectLimitReached_ = false;
    int redirectCount_ = 0;    // redirects followed in the current request
    int requestDepth_ = 0;     // 1 in the caller's request, 2 in an authentication repeat
    bool askedClose_ = false;  // the last request sent asked for "Connection: close"
    bool peerClosed_ = false;  // the peer closed the connection while the response was read
    // One request at a time (the authentication handshake nests requests on the same thread);
    // also held by SetProxy, ConnectToServer and CloseSocket, which a request uses.
    platform::ExclusiveSection oneRequest_;

    template <class>
    friend class ClientResponseSource;
};

typedef CUpdAtlExHttpClientT<ZEvtSyncSocket> CUpdAtlExHttpClient;
extern template class CUpdAtlExHttpClientT<ZEvtSyncSocket>;

// A block of CR LF terminated header lines without the lines of the given name (letter case
// ignored).
std::wstring RemoveHeaderLines(const std::wstring& headers, const wchar_t* name);

// The zone policy question of NegotiateAuthentication for clients without configured
// authentication: may logon credentials be used silently for the URL? By default the Internet
// Security Manager is asked (ZonePolicyAllowsSilentLogon of http_auth.h); null refuses.
typedef bool (*ZonePolicyQuery)(const std::wstring& url);
void SetZonePolicyQuery(ZonePolicyQuery query);
ZonePolicyQuery GetZonePolicyQuery();

}  // namespace UpdATLEx
