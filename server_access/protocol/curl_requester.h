#pragma once
// The libcurl requester of the server probes: one GET per request object, with a URL, proxy
// fields and a time-out, the answer fed to a write sink, a stop predicate polled from libcurl's
// callbacks (a stop aborts the transfer at once) and the outcome turned into one of the
// Curl::Error exceptions. Only a complete answer with status 200 or 206 is a success. A
// Curl::WakeableStop predicate also lets another thread end a silent transfer at once.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "platform/base/types.h"

namespace UpdateServerLib {

// The proxy record of the libcurl requester (no system-proxy choice: the caller resolves it).
struct ProxyParams {
    std::wstring host;      // empty: no proxy
    uint32_t port = 0;      // 0: libcurl's default
    std::wstring login;     // Basic login
    std::wstring password;  // Basic password
    bool authenticate = false;
    bool ntlm = false;  // with authenticate: NTLM with the current logon instead of Basic
                        // (the platform's logon settings; none: an empty user)
};

namespace Curl {

namespace Error {

class Connection : public unicore::exception {  // "ошибка связи"
public:
    Connection();

protected:
    explicit Connection(const std::string& text);
};

// A URL or proxy address refused before anything is sent, as one carrying a user name or
// password (credentials are never taken from a URL): a connection failure to the callers, whose
// text gives the reason.
class RefusedUrl : public Connection {
public:
    explicit RefusedUrl(const std::string& reason);
};

class Interruption : public unicore::exception {  // "соединение прервано"
public:
    Interruption();
};

class Timedout : public unicore::exception {  // "истек таймаут"
public:
    Timedout();
};

// An answer with a status other than 200 and 206: "request failed" and the status.
class HttpFailed : public unicore::exception {
public:
    explicit HttpFailed(int status);
    int GetStatus() const { return status_; }

protected:
    HttpFailed(const std::string& text, int status);

private:
    int status_;
};

class NotFound : public HttpFailed {  // "страница не найдена (404)", 404
public:
    NotFound();
};

class Unavailiable : public HttpFailed {  // "сервис временно недоступен", 503
public:
    Unavailiable();
};

class Authentication : public HttpFailed {  // "ошибка авторизации", always 407
public:
    Authentication();
};

}  // namespace Error

typedef std::function<bool()> StopPredicate;
// (total to download, downloaded, total to upload, uploaded)
typedef std::function<void(double, double, double, double)> ProgressFunction;
// Receives the answer body; answers the count consumed (less than given aborts the transfer).
typedef std::function<size_t(const char* data, size_t size)> WriteSink;

// Keeps nothing, consumes everything.
size_t DiscardData(const char* data, size_t size);

// True once the event is signalled (tested with a 0 ms wait); never true without an event.
class StopSignalByEvent {
public:
    explicit StopSignalByEvent(HANDLE stopEvent) : event_(stopEvent) {}
    bool operator()() const;

private:
    HANDLE event_;
};

// The most a transfer into memory may bring: the in-memory cap of the own client
// (UpdATLEx::kDefaultMaxResponseSize), so that no server can exhaust memory through a probe.
size_t MaxAnswerInMemory();

// A write sink over a byte stream owned by the caller. It keeps at most limit bytes: a block past
// it is refused (0 consumed), which aborts the transfer with Error::Connection.
class SaveDataToStream {
public:
    explicit SaveDataToStream(std::ostream& stream, size_t limit = MaxAnswerInMemory())
        : out_(&stream), limit_(limit) {}
    size_t Save(const char* data, size_t size);
    size_t operator()(const char* data, size_t size) { return Save(data, size); }

private:
    std::ostream* out_;
    size_t limit_;
    size_t saved_ = 0;
};

// libcurl's global initialisation (flags 3) for as long as an instance lives.
class ContextHolder {
public:
    ContextHolder();
    ~ContextHolder();
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
};

// The process's one context, created on first use; lives until the end of the process.
std::shared_ptr<ContextHolder> GetContextHolder();

class SocketTracker;

// Wakes the requests that share it at once. libcurl notices a stop predicate only in its
// callbacks, and while a server is silent it calls them about once a second; a waker fired by
// the thread that made the predicate true shuts down the sockets of those requests (and refuses
// new ones), so that their wait ends now. Thread-safe. A socket is tracked from libcurl's open
// callback until its close callback; firing takes duplicates of the tracked descriptors under
// the lock and shuts the sockets down through them, so a descriptor that libcurl closes (and the
// system reuses) meanwhile is never touched, and no socket is shut down or closed under the lock.
// The firing thread shuts down a few sockets itself; every request that then closes a socket
// shuts down two more, so that many woken requests spread the work instead of queueing behind
// one thread.
class StopWaker {
public:
    StopWaker() = default;
    ~StopWaker();  // closes the duplicates that nobody took
    StopWaker(const StopWaker&) = delete;
    StopWaker& operator=(const StopWaker&) = delete;

    // Call after the stop predicate of the requests has become true.
    void Fire();
    bool Fired() const;

private:
    friend class SocketTracker;
    // Shuts down (and closes) up to count of the duplicates still waiting.
    void Relay(size_t count);

    mutable std::mutex lock_;
    bool fired_ = false;
    std::set<SocketTracker*> trackers_;
    std::vector<int> pending_;  // duplicates of the descriptors still to shut down
};

// A stop predicate that a StopWaker can wake: the requester finds it inside its StopPredicate
// (std::function::target) and lets the waker track its sockets. Any other predicate is polled only.
// A time limit (milliseconds; 0: none) bounds the request as its time-out does: the shorter of
// the two applies, and running past it fails with Error::Timedout.
class WakeableStop {
public:
    WakeableStop(const StopPredicate& predicate, const std::shared_ptr<StopWaker>& waker, uint32_t timeLimit = 0)
        : predicate_(predicate), waker_(waker), time_limit_(timeLimit) {}
    bool operator()() const { return predicate_ && predicate_(); }
    const std::shared_ptr<StopWaker>& Waker() const { return waker_; }
    uint32_t TimeLimit() const { return time_limit_; }

private:
    StopPredicate predicate_;
    std::shared_ptr<StopWaker> waker_;
    uint32_t time_limit_;
};

// The sockets of one request, opened and closed through libcurl's socket callbacks; attached to a
// waker for its lifetime. It must outlive the easy handle that uses it.
class SocketTracker {
public:
    explicit SocketTracker(const std::shared_ptr<StopWaker>& waker);
    ~SocketTracker();
    SocketTracker(const SocketTracker&) = delete;
    SocketTracker& operator=(const SocketTracker&) = delete;

    // Whether the waker has fired (the request was woken or refused a socket).
    bool Woken() const;
    size_t OpenCount() const;

    // CURLOPT_OPENSOCKETFUNCTION and CURLOPT_CLOSESOCKETFUNCTION; the data is the tracker.
    static curl_socket_t OpenSocket(void* tracker, curlsocktype purpose, struct curl_sockaddr* address);
    static int CloseSocket(void* tracker, curl_socket_t socket);

private:
    friend class StopWaker;
    std::shared_ptr<StopWaker> waker_;
    std::set<curl_socket_t> sockets_;  // guarded by the waker's lock
};

// The authentication answers (401, 407) one transfer takes: libcurl answers a proxy's every new
// challenge, and reconnects after a refusal whose body it will not read, without an end of its
// own. An NTLM handshake needs one; at the last of these the transfer ends, refused. The body of
// a refusal that libcurl hands on (the final answer) is not read either: the transfer ends
// refused at its first byte.
constexpr int kMaxAuthenticationAnswers = 4;

// What libcurl hands back to a callback.
struct CallbackHolder {
    StopPredicate stop;
    WriteSink write;
    ProgressFunction progress;
    bool stopped = false;
    long answerStatus = 0;          // of the last status line (HeaderCallback)
    int authenticationAnswers = 0;  // 401 and 407 status lines so far
    bool authenticationEnded = false;
};

size_t WriteCallback(char* data, size_t size, size_t count, void* holder);
// Notes the status of each answer and counts the authentication answers; at
// kMaxAuthenticationAnswers it aborts the transfer (answers a count different from the line's)
// and marks the holder.
size_t HeaderCallback(char* data, size_t size, size_t count, void* holder);
int ProgressCallback(void* holder, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                     curl_off_t uploaded);

// Where the requester's options go: libcurl itself, or a recorder in tests.
class OptionSink {
public:
    virtual ~OptionSink() = default;
    virtual void SetString(CURLoption option, const std::string& value) = 0;
    virtual void SetLong(CURLoption option, long value) = 0;
    virtual void SetPointer(CURLoption option, void* value) = 0;
    virtual void SetWriteFunction(curl_write_callback function) = 0;
    virtual void SetProgressFunction(curl_xferinfo_callback function) = 0;
    virtual void SetHeaderFunction(curl_write_callback function) = 0;
    virtual void SetSocketFunctions(curl_opensocket_callback open, curl_closesocket_callback close) = 0;
};

// Whether this libcurl build offers NTLM (checked once, at run time).
bool SupportsNtlm();

// One GET; built, configured, performed once.
class HttpRequester {
public:
    HttpRequester(const StopPredicate& stop, const std::wstring& url);
    HttpRequester(const HttpRequester&) = delete;
    HttpRequester& operator=(const HttpRequester&) = delete;

    void SetProxy(const ProxyParams& proxy);
    void SetWriteSink(const WriteSink& sink) { writeSink_ = sink; }
    void SetProgressFunction(const ProgressFunction& function) { progressFunction_ = function; }
    void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

    // Sets the options on the handle, performs and maps the outcome; throws a Curl::Error. A URL
    // or a proxy host carrying user information is refused (Error::RefusedUrl, logged) before
    // any option is set.
    void Perform(CURL* handle);
    // The options of Perform, in their order, into a sink. With a tracker (a WakeableStop
    // predicate) the socket callbacks follow, so that the waker can end the transfer at once.
    void ApplyOptions(OptionSink& sink, CallbackHolder& writeHolder, CallbackHolder& progressHolder,
                      SocketTracker* tracker = nullptr) const;
    // The waker of a WakeableStop predicate; none for any other predicate.
    std::shared_ptr<StopWaker> GetStopWaker() const;

    const std::wstring& GetUrl() const { return url_; }
    uint32_t GetTimeout() const { return timeout_; }
    // The time-out that applies: the shorter of the given one and a WakeableStop's time limit
    // (0: none).
    uint32_t EffectiveTimeout() const;

private:
    StopPredicate stopPredicate_;
    ProgressFunction progressFunction_;
    WriteSink writeSink_;
    std::wstring url_;
    uint32_t timeout_ = 0;
    std::wstring proxyHost_;
    uint32_t proxyPort_ = 0;
    std::wstring proxyLogin_;
    std::wstring proxyPassword_;
    bool authenticate_ = false;
    bool ntlm_ = false;
    std::shared_ptr<ContextHolder> context_;
    // Outlives the easy handle of HttpGet (the requester does).
    std::unique_ptr<SocketTracker> tracker_;
};

// Makes an easy handle, sets GET, performs, releases the handle on every way out.
void HttpGet(HttpRequester& requester);

// Maps an answer status: 200 and 206 return; 401, 305, 407 Authentication; 404 NotFound; 503
// Unavailiable; anything else HttpFailed with the status.
void ThrowOnHttpCode(long status);

// The time-out of both probes of the fastest-server lookup ("/ping" and "/infolist"): none of
// their own. The lookup bounds every try through its stop predicate (a WakeableStop with a time
// limit); a probe also ends by its answer, its failure or the lookup's stop (the first winner or
// the stop event).
constexpr uint32_t kProbeTimeout = 0;

// A GET of url through the requester (time-out 0: none).
void RequestUrl(const std::wstring& url, const ProxyParams& proxy, const WriteSink& sink,
                const ProgressFunction& progress, const StopPredicate& stop, uint32_t timeout);
// RequestUrl with DiscardData and no progress function.
void ProbeUrl(const std::wstring& url, const ProxyParams& proxy, const StopPredicate& stop, uint32_t timeout);

// Test hook: pretend the libcurl build has (true) or lacks (false) NTLM; reset with Reset...
void OverrideNtlmSupportForTesting(bool supported);
void ResetNtlmSupportOverrideForTesting();

}  // namespace Curl
}  // namespace UpdateServerLib
