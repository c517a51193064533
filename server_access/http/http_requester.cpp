/*
 * Runs single HTTP requests, directly or through a proxy, and ends each in a body held in memory
 * or an exception. Every operation rebuilds the client and its authentication objects in
 * ConfigureClient, fills the options, attaches a listener, if given, while RequestUrl runs, then
 * judges the result and publishes the body last. During the transfer a static bridge leads from
 * the client back to the request and its listener. A new socket may be bound to a port leased from
 * one process-wide pool, which can block until another client returns a port.
 */
#include "server_access/http/http_requester.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/strings.h"
#include "platform/registry/registry.h"
#include "server_access/http/http_url.h"

namespace AtlHttpClient {
namespace {

// Read once per request, in ConfigureClient, so a change reaches the next request and not one
// already running.
std::atomic<size_t> g_maxInMemory{UpdATLEx::kDefaultMaxResponseSize};

// Allocated and never deleted, so the mutex stays usable while the process's static objects are
// being destroyed.
std::mutex& PoolMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
// Set once under PoolMutex and never deleted, so the raw pool pointers held by leases stay valid
// until the process ends.
LocalPortPool* g_pool = nullptr;

void StopPoolAtExit() {
    if (g_pool) g_pool->Stop();
}

// An open-ended range: offset 1000 gives "Range: bytes=1000-" and CR LF. The line end lets further
// header lines be appended directly.
std::wstring RangeHeader(DWORD offset) { return L"Range: bytes=" + std::to_wstring(offset) + L"-\r\n"; }

}  // namespace

// ---- header flags ----

std::wstring RequestHeaderFlags::ExtraHeaders() const {
    std::wstring headers;
    if (no_cache) headers += L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    if (close) {
        headers += L"Connection: close\r\n";
    } else if (keep_alive) {
        headers += L"Connection: keep-alive\r\n";
    }
    return headers;
}

// ---- local port pool ----

LocalPortPool::LocalPortPool(WORD minPort, WORD maxPort) {
    if (minPort == 0 && maxPort == 0) {
        disabled_ = true;
        return;
    }
    // The counter is wider than WORD on purpose: with maxPort 65535 a 16-bit counter would wrap to
    // 0 and the loop would never end.
    for (uint32_t p = minPort; p <= maxPort; ++p) free_.push_back(WORD(p));
}

LocalPortPool& LocalPortPool::Instance(WORD minPort, WORD maxPort) {
    std::lock_guard<std::mutex> lock(PoolMutex());
    // The range is checked only when the pool is created. A throw leaves g_pool null, so a later
    // call with a valid range can still create it.
    if (!g_pool) {
        if (minPort > maxPort) {
            throw unicore::exception(WideToAnsi(L"Минимальный порт больше максимального"));
        }
        // Lives until the process ends; at exit every waiter is released.
        g_pool = new LocalPortPool(minPort, maxPort);
        std::atexit(StopPoolAtExit);
    }
    return *g_pool;
}

WORD LocalPortPool::Acquire() {
    // Needs no lock: disabled_ is written only in the constructor.
    if (disabled_) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return stopping_ || !free_.empty(); });
    // Tested before the queue is touched, because Stop can end the wait while free_ is empty, and
    // front() on an empty deque is undefined.
    if (stopping_) return 0;
    // Ports leave at the front and return at the back, so the one just given back is reused last.
    // With 5000 to 5002, leasing and releasing 5000 leaves 5001, 5002, 5000.
    WORD port = free_.front();
    free_.pop_front();
    return port;
}

void LocalPortPool::Release(WORD port) {
    // Port 0 is what Acquire returns when no port was taken; queued, it would later be handed out
    // as if it were a real one.
    if (disabled_ || port == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(port);
    }
    // Notified after the lock is dropped, so the woken thread need not wait for it. One port can
    // serve one waiter, hence notify_one.
    available_.notify_one();
}

void LocalPortPool::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // All waiters must wake here, since each of them leaves with port 0 instead of competing for
    // one port.
    available_.notify_all();
}

// Blocks in Acquire while the pool has no free port, so constructing a lease can take as long as
// another holder keeps its own.
LocalPortLease::LocalPortLease(LocalPortPool& pool) : pool_(&pool), port_(pool.Acquire()), held_(true) {}

LocalPortLease::~LocalPortLease() { Release(); }

void LocalPortLease::Release() {
    // Makes a second call harmless, such as the destructor after an explicit Release. Without it
    // the port would enter the queue twice and two leases could hold it at once.
    if (held_) {
        held_ = false;
        pool_->Release(port_);
    }
}

// ---- client ----

CUpdHttpClient::~CUpdHttpClient() {
    // The socket is closed before the port goes back, so no other client is given a port that this
    // socket still occupies.
    CloseSocket();
    lease_.reset();
}

// Only stores the values; they take effect when the next socket is created.
void CUpdHttpClient::SetLocalBinding(const std::string& address, WORD minPort, WORD maxPort) {
    localAddress_ = address;
    minPort_ = minPort;
    maxPort_ = maxPort;
}

bool CUpdHttpClient::OnSocketCreated(SOCKET s) {
    if (s == INVALID_SOCKET) return false;
    // With neither a port range nor an address the socket stays unbound and the system picks both
    // on connecting.
    if (minPort_ == 0 && localAddress_.empty()) return true;
    std::unique_ptr<LocalPortLease> lease;
    if (minPort_ > 0) lease.reset(new LocalPortLease(LocalPortPool::Instance(minPort_, maxPort_)));
    lease_ = std::move(lease);  // the earlier lease goes back after the new one was taken
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose. That happens when only an address is set, and also when the
    // pool is disabled or stopped and the lease holds 0.
    address.sin_port = htons(lease_ ? lease_->port() : 0);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!localAddress_.empty() && inet_pton(AF_INET, localAddress_.c_str(), &address.sin_addr) != 1) {
        lease_.reset();
        // inet_pton returns 0 for malformed text without setting an error code, so one is set
        // here, after the lease is released so that the release cannot overwrite it.
        SetLastError(WSAEINVAL);
        return false;
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), int(sizeof(address))) != 0) {
        lease_.reset();
        return false;
    }
    return true;
}

void CUpdHttpClient::OnSocketClosed() { lease_.reset(); }

// ---- request ----

CUpdHttpRequest::CUpdHttpRequest() = default;

CUpdHttpRequest::~CUpdHttpRequest() {
    if (ntlm_) ntlm_->FreeCredentials();
    // The client goes before the authentication objects, because ConfigureClient gave it raw
    // pointers to them.
    client_.reset();
    basic_.reset();
    ntlm_.reset();
}

void CUpdHttpRequest::SetMaxInMemoryResponse(size_t bytes) { g_maxInMemory.store(bytes); }
size_t CUpdHttpRequest::GetMaxInMemoryResponse() { return g_maxInMemory.load(); }

void CUpdHttpRequest::ConfigureClient(const up_proxy_descr& proxy, const std::string& localAddress, WORD minPort,
                                      WORD maxPort, HANDLE stopEvent, IDataRecvListener* listener) {
    (void)listener;
    // Rearms the single OnStart call for this request. The body pointer is cleared as well, since
    // it points into the buffer of the client about to be replaced.
    firstData_ = true;
    body_ = nullptr;
    bodyLength_ = 0;
    client_.reset(new CUpdHttpClient());
    basic_.reset(new CLoginPasswBasicAuth());
    ntlm_.reset(new UpdATLEx::CNTLMAuthObject());
    const size_t limit = g_maxInMemory.load();
    // The division tests for overflow before multiplying. With a 32-bit size_t, a limit of
    // 0x80000000 and a factor of 2, SIZE_MAX / 2 is 0x7FFFFFFF, so the limit becomes SIZE_MAX
    // instead of wrapping to 0.
    client_->SetMaxResponseSize(limit <= SIZE_MAX / answerLimitTimes_ ? limit * answerLimitTimes_ : SIZE_MAX);
    client_->SetLocalBinding(localAddress, minPort, maxPort);
    client_->SetStopEvent(stopEvent);
    // Credentials come from the proxy parameters only: nothing is sent through such a proxy (the
    // client is made first, so that a caller may still ask it for its status).
    const std::wstring proxyAddress = proxy.port ? proxy.host + L":" + std::to_wstring(proxy.port) : proxy.host;
    if (UpdATLEx::RefuseUserInfo(L"HttpClient", L"Proxy address", proxyAddress)) {
        throw local_failure_exception(NoResponseText(), std::string("Proxy address refused: ") +
                                                            UpdATLEx::UrlErrorText(UpdATLEx::UrlError::kUserInfo));
    }

    // A system proxy arrives resolved for the server (its host and port, or none for a direct
    // connection), so the requests use the proxy the search found, not the raw setting.
    if (!proxy.host.empty() && proxy.port != 0) client_->SetProxy(proxy.host, WORD(proxy.port));

    // Without authentication both objects exist but the client is given neither; otherwise it gets
    // exactly one.
    if (!proxy.authenticate) return;
    client_->SetAuthConfigured(true);
    // The credentials belong to the proxy: they answer its 407 challenges and nothing else.
    if (proxy.ntlm) {
        ntlm_->SetProxyOnly(true);
        client_->AddAuthObject(L"NTLM", ntlm_.get(), nullptr, UpdATLEx::AuthTarget::Proxy);
    } else {
        basic_->SetLogin(proxy.login);
        basic_->SetPassword(proxy.password);
        basic_->SetProxyOnly(true);
        client_->AddAuthObject(L"basic", basic_.get(), basic_.get(), UpdATLEx::AuthTarget::Proxy);
    }
}

UpdATLEx::RequestOptions CUpdHttpRequest::CommonOptions() const {
    UpdATLEx::RequestOptions options;
    options.flags = UpdATLEx::kDefaultRequestFlags;
    options.timeout = kRequesterTimeout;
    options.sendBlockSize = kRequesterBlockSize;
    options.readBlockSize = kRequesterReadBlockSize;
    options.port = 80;
    return options;
}

// A static callback, so the request arrives as the integer that InstallListener made from its
// pointer. Returning false aborts the transfer. The response reader reports header blocks too, so
// a call does not prove that body bytes have arrived.
bool CUpdHttpRequest::ReadProgressBridge(DWORD bytes, DWORD_PTR argument) {
    auto* request = reinterpret_cast<CUpdHttpRequest*>(argument);
    if (!request || !request->listener_) return true;
    // An internal listener gets the request itself and can take data out of its buffer; a plain
    // one learns only the byte count.
    if (auto* internal = dynamic_cast<IDataRecvListenerInternal*>(request->listener_)) {
        if (request->firstData_) {
            internal->OnStart();
            request->firstData_ = false;
        }
        return internal->OnData(*request, bytes);
    }
    return request->listener_->OnDataReceived(bytes);
}

void CUpdHttpRequest::FlushListener(IDataRecvListener* listener, CUpdHttpRequest& request) {
    // A null or plain listener makes the cast null, and nothing happens.
    if (auto* internal = dynamic_cast<IDataRecvListenerInternal*>(listener)) internal->OnData(request, 0);
}

void CUpdHttpRequest::KeepReceivedBody(IDataRecvListener* listener, CUpdHttpRequest& request) noexcept {
    // An exception leaving a noexcept function would end the process, so the flush runs inside
    // Attempt.
    OrvoCommon::Attempt<OrvoCommon::AnyException>(L"HttpRequester", L"keeping the body received before a failure",
                                                  [&] { FlushListener(listener, request); });
}

void CUpdHttpRequest::SetBody() {
    // Valid only until the next ConfigureClient or the destruction of the request. The length
    // counts what is still in the buffer, not blocks a streaming listener has already cut away.
    body_ = client_->GetBody();
    bodyLength_ = client_->GetBodyBytesInBuffer();
}

void CUpdHttpRequest::ThrowServerDescriptorError() const {
    int status = client_->GetStatus();
    // Completeness is tested before the status: a 404 whose body broke off gives
    // request_failed_exception, not not_found_exception.
    if (client_->GetReadOutcome() != UpdATLEx::READ_COMPLETE)
        throw request_failed_exception(NoResponseText(), status, client_->GetLastSocketError());
    if (status == 407) throw auth_error_exception();
    if (status == 404) throw not_found_exception();
    throw request_failed_exception(UnexpectedStatusText(), status, 0);
}

namespace {

// Forgets the listener of a request on every way out.
struct ListenerScope {
    explicit ListenerScope(IDataRecvListener*& slot) : slot_(slot) {}
    ~ListenerScope() { slot_ = nullptr; }
    // A reference, so the destructor clears the request's own member and no later callback can
    // reach a listener that is gone.
    IDataRecvListener*& slot_;
};

}  // namespace

void CUpdHttpRequest::InstallListener(IDataRecvListener* listener, UpdATLEx::RequestOptions& options) {
    listener_ = listener;
    if (!listener) return;
    options.readProgress = &CUpdHttpRequest::ReadProgressBridge;
    options.readCallbackArg = reinterpret_cast<DWORD_PTR>(this);
}

void CUpdHttpRequest::RequestFromServer(const up_server_descr& server, const std::wstring& path, HANDLE stopEvent,
                                        const wchar_t* method, IDataRecvListener* listener, DWORD resumeOffset) {
    ConfigureClient(server.proxy, server.local_address, server.min_local_port, server.max_local_port, stopEvent,
                    nullptr);
    serverUrl_ = server.server_url;
    RequestHeaderFlags flags;
    flags.SetClose(true);
    standardHeaders_ = flags.ExtraHeaders();
    resumeOffset_ = resumeOffset;

    UpdATLEx::RequestOptions options = CommonOptions();
    options.method = method;
    // Offset 4096 gives the Range line followed by "Connection: close"; offset 0 sends no Range at
    // all.
    options.extraHeaders = resumeOffset > 0 ? RangeHeader(resumeOffset) + standardHeaders_ : standardHeaders_;
    {
        ListenerScope scope(listener_);
        InstallListener(listener, options);
        try {
            // URL and path are joined as they are, so one of them must bring the slash between
            // them.
            client_->RequestUrl(serverUrl_ + path, &options);
        } catch (const local_failure_exception& e) {
            // The same text, but it stays known as a local failure.
            throw local_failure_exception(NoResponseText(), e.what());
        } catch (...) {
            // A listener's (or any other) error inside the request ends in the descriptor error.
            ThrowServerDescriptorError();
        }
    }
    // The answer of RequestUrl is not consulted: a complete response with the right status is.
    int status = client_->GetStatus();
    // 206 counts only when a range was asked for. A 200 is accepted on a resume too; its body then
    // starts at byte 0, not at the offset.
    bool ok =
        client_->GetReadOutcome() == UpdATLEx::READ_COMPLETE && (status == 200 || (resumeOffset > 0 && status == 206));
    if (!ok) ThrowServerDescriptorError();
    SetBody();
}

void CUpdHttpRequest::GetFromServer(const up_server_descr& server, const std::wstring& path, HANDLE stopEvent,
                                    IDataRecvListener* listener, DWORD resumeOffset) {
    RequestFromServer(server, path, stopEvent, L"GET", listener, resumeOffset);
}

void CUpdHttpRequest::HeadOnServer(const up_server_descr& server, const std::wstring& path, HANDLE stopEvent) {
    // Offset 0 means that 206 is refused here. The useful result is in the headers, which
    // GetContentLength reads.
    RequestFromServer(server, path, stopEvent, L"HEAD", nullptr, 0);
}

void CUpdHttpRequest::GetUrl(const std::wstring& url, const up_proxy_descr& proxy, const std::string& localAddress,
                             WORD minPort, WORD maxPort, HANDLE stopEvent, IDataRecvListener* listener,
                             DWORD resumeOffset) {
    ConfigureClient(proxy, localAddress, minPort, maxPort, stopEvent, listener);
    resumeOffset_ = resumeOffset;
    UpdATLEx::RequestOptions options = CommonOptions();
    options.method = L"GET";
    if (resumeOffset > 0) options.extraHeaders = RangeHeader(resumeOffset);
    bool ok;
    {
        ListenerScope scope(listener_);
        InstallListener(listener, options);
        ok = client_->RequestUrl(url, &options);
    }
    int status = client_->GetStatus();
    // Tested before ok, unlike in ThrowServerDescriptorError, so a proxy's refusal is reported as
    // an authentication error even when reading the answer failed.
    if (status == 407) throw auth_error_exception();
    if (!ok) throw request_failed_exception(NoResponseText(), status, client_->GetLastSocketError());
    if (status != 200 && status != 206) throw request_failed_exception(UnexpectedStatusText(), status, 0);
    SetBody();
}

void CUpdHttpRequest::PostData(const std::wstring& url, const up_proxy_descr& proxy, const std::string& localAddress,
                               WORD minPort, WORD maxPort, const void* body, DWORD size, HANDLE stopEvent,
                               IDataRecvListener* listener) {
    ConfigureClient(proxy, localAddress, minPort, maxPort, stopEvent, listener);
    // Clears the offset of an earlier GET made with the same object.
    resumeOffset_ = 0;
    UpdATLEx::RequestOptions options = CommonOptions();
    options.method = L"POST";
    options.contentType = L"text/plain";
    // The bytes are not copied here, so the caller must keep them alive until the call returns.
    options.body = static_cast<const BYTE*>(body);
    options.bodyLength = body ? size : 0;
    bool ok;
    {
        ListenerScope scope(listener_);
        InstallListener(listener, options);
        ok = client_->RequestUrl(url, &options);
    }
    int status = client_->GetStatus();
    if (status == 407) throw auth_error_exception();
    if (!ok) throw request_failed_exception(NoResponseText(), status, client_->GetLastSocketError());
    if (status != 200) throw request_failed_exception(UnexpectedStatusText(), status, 0);
    SetBody();
}

void CUpdHttpRequest::PostText(const std::wstring& url, const up_proxy_descr& proxy, const std::string& localAddress,
                               WORD minPort, WORD maxPort, const std::string& body, HANDLE stopEvent,
                               IDataRecvListener* listener) {
    // The length is passed separately, so zero bytes inside the text are sent as well.
    PostData(url, proxy, localAddress, minPort, maxPort, body.data(), DWORD(body.size()), stopEvent, listener);
}

bool CUpdHttpRequest::GetContentLength(uint64_t& size) const {
    size = 0;
    if (!client_ || client_->GetReadOutcome() != UpdATLEx::READ_COMPLETE) return false;
    // After a 206 this is the length of the part sent: a resource of 10000 bytes resumed at 4000
    // gives 6000.
    const wchar_t* length = client_->FindHeaderValue(L"Content-Length");
    if (!length) return false;
    uint64_t value = 0;
    // Repeated headers arrive joined by commas and must agree: "100,100" gives 100, "100,200"
    // fails.
    if (!UpdATLEx::ParseContentLength(length, value)) return false;
    const wchar_t* encoding = client_->FindHeaderValue(L"Transfer-Encoding");
    if (encoding && std::wstring(encoding) != L"identity") return false;
    size = value;
    return true;
}

bool CUpdHttpRequest::GetContentLength(DWORD& size) const {
    uint64_t value = 0;
    bool ok = GetContentLength(value);
    // A size of 5368709120 becomes 0xFFFFFFFF and the result is still true, so that value means
    // "this much or more".
    size = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(value);
    return ok;
}

}  // namespace AtlHttpClient
