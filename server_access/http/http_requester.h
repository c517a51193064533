#pragma once
// The HTTP requester layer: one request object per request (GET into memory or into a file with
// resume, HEAD for sizes, POST), the server and proxy descriptors every request carries, the
// client with its socket hooks (local port binding, stop event) and the local port pool.
//
// Every operation runs with flags 11 (follow redirects, handle the status, send in blocks), a
// time-out of 60000 ms, 4096-byte send blocks and receives of up to 256 KB (whatever the socket
// holds: a download reaches its listener and its file in a few large blocks), and ends in success or one of the errors of
// http_errors.h.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "server_access/http/download_listeners.h"
#include "server_access/http/http_auth.h"
#include "server_access/http/http_client.h"
#include "server_access/http/http_errors.h"

namespace AtlHttpClient {

// The proxy parameters of a request.
struct up_proxy_descr {
    std::wstring host;              // empty: no proxy
    DWORD port = 0;                 // used only when not 0
    bool use_system_proxy = false;  // host and port are the system proxy resolved for the server
    bool authenticate = false;      // register an authentication object for this request
    bool ntlm = false;              // with authenticate: NTLM with the current logon, else Basic
    std::wstring login;             // Basic login
    std::wstring password;          // Basic password (plain text in memory only)
};

// One update server as every request sees it.
struct up_server_descr {
    up_server_descr() = default;
    up_server_descr(const std::wstring& url, const up_proxy_descr& proxyParams) : server_url(url), proxy(proxyParams) {}

    std::wstring server_url;  // scheme, host, optional port and base path
    up_proxy_descr proxy;
    std::string local_address;  // dotted IPv4 address to bind to; empty: any
    WORD min_local_port = 0;    // both 0: no port binding
    WORD max_local_port = 0;
};

// Header flags of the server-descriptor requests; setting close clears keep-alive.
struct RequestHeaderFlags {
    bool no_cache = false;
    bool close = false;
    bool keep_alive = false;

    void SetClose(bool value) {
        close = value;
        if (value) keep_alive = false;
    }
    // "Cache-Control: no-cache\r\nPragma: no-cache\r\n" with no-cache, then "Connection: close\r\n"
    // or "Connection: keep-alive\r\n".
    std::wstring ExtraHeaders() const;
};

// One port of the pool, given back when released or destroyed.
class LocalPortPool;
class LocalPortLease {
public:
    explicit LocalPortLease(LocalPortPool& pool);
    ~LocalPortLease();
    LocalPortLease(const LocalPortLease&) = delete;
    LocalPortLease& operator=(const LocalPortLease&) = delete;

    WORD port() const { return port_; }
    void Release();

private:
    LocalPortPool* pool_;
    WORD port_;
    bool held_;
};

// The process's pool of local ports, created on first use from the first caller's range (later
// ranges are ignored). A range of 0 to 0 disables it (every lease gets port 0 at once). A lease
// waits, without time-out, until a port is free.
class LocalPortPool {
public:
    // Throws unicore::exception "Минимальный порт больше максимального" when min > max.
    static LocalPortPool& Instance(WORD minPort, WORD maxPort);

    WORD Acquire();
    void Release(WORD port);
    bool Disabled() const { return disabled_; }
    // Ends every wait (port 0) and makes further leases get port 0; used at process exit.
    void Stop();

private:
    LocalPortPool(WORD minPort, WORD maxPort);

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<WORD> free_;
    bool disabled_ = false;
    bool stopping_ = false;
};

// The client of the requester layer: binds new sockets to the local address and a leased port and
// ends pending receives on the stop event.
class CUpdHttpClient : public UpdATLEx::CUpdAtlExHttpClient {
public:
    CUpdHttpClient() = default;
    ~CUpdHttpClient() override;

    void SetLocalBinding(const std::string& address, WORD minPort, WORD maxPort);
    void SetStopEvent(HANDLE stopEvent) { stopEvent_ = stopEvent; }
    // The port of the current lease, 0 without one.
    WORD LeasedPort() const { return lease_ ? lease_->port() : 0; }

    bool OnSocketCreated(SOCKET s) override;
    HANDLE GetStopEvent() override { return stopEvent_; }
    void OnSocketClosed() override;

private:
    std::unique_ptr<LocalPortLease> lease_;
    std::string localAddress_;
    WORD minPort_ = 0;
    WORD maxPort_ = 0;
    HANDLE stopEvent_ = nullptr;
};

constexpr DWORD kRequesterTimeout = 60000;
constexpr DWORD kRequesterBlockSize = 4096;
// The body receive size: large enough that a download costs few system calls per megabyte, small
// enough that the response buffer of a streamed download stays well under a megabyte.
constexpr DWORD kRequesterReadBlockSize = 256 * 1024;

// One request. On success the object holds the response until it is destroyed; on failure the
// operation throws auth_error_exception, not_found_exception or unicore::exception.
class CUpdHttpRequest {
public:
    CUpdHttpRequest();
    ~CUpdHttpRequest();
    CUpdHttpRequest(const CUpdHttpRequest&) = delete;
    CUpdHttpRequest& operator=(const CUpdHttpRequest&) = delete;

    // GET of server URL + path; with a resume offset above 0 a "Range: bytes=N-" header is sent and
    // 206 is accepted besides 200. Exceptions inside the request end in the server-descriptor
    // error (404: not_found_exception, 407: auth_error_exception).
    void GetFromServer(const up_server_descr& server, const std::wstring& path, HANDLE stopEvent,
                       IDataRecvListener* listener = nullptr, DWORD resumeOffset = 0);
    // HEAD of server URL + path; success needs status 200.
    void HeadOnServer(const up_server_descr& server, const std::wstring& path, HANDLE stopEvent);
    // GET of a whole URL; 407 gives auth_error_exception, every other failure (404 included)
    // "Невозможно запросить URL" or "Ошибка при запросе". Exceptions of listeners pass unchanged.
    void GetUrl(const std::wstring& url, const up_proxy_descr& proxy, const std::string& localAddress, WORD minPort,
                WORD maxPort, HANDLE stopEvent, IDataRecvListener* listener = nullptr, DWORD resumeOffset = 0);
    // POST of a narrow text (without terminator) / of bytes, content type "text/plain"; success
    // needs status 200. A listener sees the answer's blocks as GetUrl's does (a
    // BodyStreamListener takes the body as it arrives); its exceptions pass unchanged.
    void PostText(const std::wstring& url, const up_proxy_descr& proxy, const std::string& localAddress, WORD minPort,
                  WORD maxPort, const std::string& body, HANDLE stopEvent, IDataRecvListener* listener = nullptr);
    void PostData(const std::wstring& url, const up_proxy_descr& proxy, const std::string& localAddress, WORD minPort,
                  WORD maxPort, const void* body, DWORD size, HANDLE stopEvent, IDataRecvListener* listener = nullptr);

    // The size of the resource from the response headers: false (size 0) without a complete
    // response, without a valid Content-Length, or with a Transfer-Encoding other than
    // "identity". The 32-bit form clamps.
    bool GetContentLength(uint64_t& size) const;
    bool GetContentLength(DWORD& size) const;

    // The body of a successful request (inside the client's response buffer).
    const BYTE* GetBody() const { return body_; }
    size_t GetBodyLength() const { return bodyLength_; }

    // Calls OnData(request, 0) on an internal listener: writes the last block of a download.
    static void FlushListener(IDataRecvListener* listener, CUpdHttpRequest& request);
    // The same after a failed request: what arrived before the failure still reaches the file,
    // so a resume starts after it. A failure of the listener itself is only logged here.
    static void KeepReceivedBody(IDataRecvListener* listener, CUpdHttpRequest& request) noexcept;

    // The common first step of every operation.
    void ConfigureClient(const up_proxy_descr& proxy, const std::string& localAddress, WORD minPort, WORD maxPort,
                         HANDLE stopEvent, IDataRecvListener* listener);

    CUpdHttpClient& Client() { return *client_; }
    const CUpdHttpClient& Client() const { return *client_; }
    // The resume offset of the running or last GET (0 for none).
    DWORD GetResumeOffset() const { return resumeOffset_; }
    // In-memory bodies (no file listener) larger than this fail the request.
    static void SetMaxInMemoryResponse(size_t bytes);
    static size_t GetMaxInMemoryResponse();
    // This request's in-memory bodies may be that many times the common limit (a request whose
    // answer is large by nature); set before the request.
    void AllowLargerAnswer(size_t times) { answerLimitTimes_ = times; }

private:
    static bool ReadProgressBridge(DWORD bytes, DWORD_PTR argument);
    // Makes the listener the request's listener, with the bridge as read-progress callback.
    void InstallListener(IDataRecvListener* listener, UpdATLEx::RequestOptions& options);
    // GET or HEAD of server URL + path with the standard extra headers (and a Range header).
    void RequestFromServer(const up_server_descr& server, const std::wstring& path, HANDLE stopEvent,
                           const wchar_t* method, IDataRecvListener* listener, DWORD resumeOffset);
    UpdATLEx::RequestOptions CommonOptions() const;
    [[noreturn]] void ThrowServerDescriptorError() const;
    void SetBody();

    bool firstData_ = false;
    size_t bodyLength_ = 0;
    size_t answerLimitTimes_ = 1;
    const BYTE* body_ = nullptr;
    std::unique_ptr<CUpdHttpClient> client_;
    IDataRecvListener* listener_ = nullptr;
    std::unique_ptr<CLoginPasswBasicAuth> basic_;
    std::unique_ptr<UpdATLEx::CNTLMAuthObject> ntlm_;
    std::wstring serverUrl_;
    std::wstring standardHeaders_;
    DWORD resumeOffset_ = 0;
};

}  // namespace AtlHttpClient
