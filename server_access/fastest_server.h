#pragma once
// The fastest-server lookup: every server is probed at once with the version-2 probe (GET
// "/infolist", kind 1) and the version-3 probe (GET "/ping", kind 2) over the libcurl
// requester; the first probe to succeed names the winner and its protocol kind, and the others
// end through their stop predicate. Probe failures become flags (authentication refused) and
// list entries (5xx answers); a stop event interrupts the lookup. When a proxy with
// authentication is given for two or more servers, one random server is first asked through it
// (3000 ms) to find out whether the proxy lets requests through at all.
//
// The lookup ends when its threads end: the caller waits on a count of running probe threads
// guarded by the context lock (no wake-up can be lost), the probe threads start together once
// all of them exist, and a failure to start a thread stops the threads already started, waits
// for them and then propagates the thread library's error. The caller still joins every probe,
// but a probe does not linger: once a winner is recorded or the lookup is interrupted, the
// context fires its waker, which shuts down the sockets of the probes still running (their stop
// predicate is a Curl::WakeableStop), so that they end at once instead of at libcurl's next idle
// progress call.
#include <boost/optional.hpp>
#include <boost/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"
#include "server_access/curl_requester.h"
#include "server_access/http_requester.h"

namespace UpdateServerLib {

struct FastestServerResult {
    std::wstring url;                     // the winner; empty when no server answered
    AtlHttpClient::up_proxy_descr proxy;  // the given parameters; all empty when the pre-test ended it
    int32_t kind = 1;                     // 1 "/infolist", 2 "/ping"; meaningful with a winner
    bool authFailed = false;              // a proxy or server refused authentication (false with a winner)
    bool interrupted = false;             // stopped through the stop event
    std::vector<std::wstring> failedServers;  // one entry per probe answered with 500 to 599
};

namespace FastestServerLookup {

// A probe: returns when the server answered with success, throws a Curl::Error otherwise.
typedef std::function<void(const std::wstring& url, const ProxyParams& proxy, const Curl::StopPredicate& stop)>
    Probe;

// Starts fn on a new thread of group (the default: group.create_thread). Tests inject failures.
typedef std::function<void(boost::thread_group& group, const std::function<void()>& fn)> ThreadStarter;
ThreadStarter DefaultThreadStarter();

struct LookupResult {
    std::wstring url;
    int32_t kind = 1;
    bool authFailed = false;
    bool interrupted = false;
    std::vector<std::wstring> failedServers;
};

// Shared by the threads of one lookup. Everything but WaitForStart, IsDone (a read of a flag that
// is only ever set under the lock) and GetResult takes the context lock; the ...Locked forms are
// for a caller that holds it.
class LookupContext {
public:
    explicit LookupContext(size_t serverCount);

    // Blocks until the finder opens the start gate; false when the lookup was abandoned.
    bool WaitForStart();
    void OpenStartGate(bool abandon);

    void Finish(const std::wstring& url, int32_t kind);
    bool IsDone();
    void Interrupt();
    void InterruptLocked();
    void SetAuthFailed();
    void AddFailedServer(const std::wstring& url, int status);
    // Called only after all lookup threads are joined.
    LookupResult GetResult() const;

    std::mutex& Lock() { return lock_; }
    // Accounting of the lookup threads, with the lock held by the caller (finder) or taken
    // (a thread that ends).
    void ThreadStartingLocked() { ++running_threads_; }
    void ThreadNotStartedLocked();
    void ThreadEnded();
    void WaitForThreads(std::unique_lock<std::mutex>& held);
    void SetDoneLocked();
    size_t ServerCount() const { return server_count_; }
    // Fired whenever done becomes true; the probes' stop predicates carry it.
    const std::shared_ptr<Curl::StopWaker>& Waker() const { return waker_; }

private:
    std::mutex lock_;
    // The start gate (the lookup threads wait here until all of them exist).
    std::promise<bool> gate_;  // true: go, false: the lookup was abandoned
    std::shared_future<bool> gate_opened_;
    size_t server_count_;

    std::wstring winner_;
    int32_t kind_ = 1;
    bool auth_failed_ = false;
    std::atomic<bool> done_{false};  // set under the lock, read without it
    bool interrupted_ = false;
    std::vector<std::wstring> failed_servers_;
    std::shared_ptr<Curl::StopWaker> waker_ = std::make_shared<Curl::StopWaker>();

    size_t running_threads_ = 0;
    std::condition_variable threads_ended_;
};

// The body of one probe thread.
class LookupThread {
public:
    LookupThread(LookupContext* context, const Probe& probe, const ProxyParams& proxy, const std::wstring& url,
                 int32_t kind)
        : context_(context), probe_(probe), proxy_(proxy), url_(url), kind_(kind) {}
    void operator()() const;

private:
    LookupContext* context_;
    Probe probe_;
    ProxyParams proxy_;
    std::wstring url_;
    int32_t kind_;
};

// Waits for the stop event or the quit event; runs the callback when the stop event comes first.
void StopEventToInterrupt(HANDLE stopEvent, HANDLE quitEvent, const std::function<void()>& onStop);

// Owns the stop-event watcher (no event and no thread without a stop event).
class StopEventPropagator {
public:
    StopEventPropagator(HANDLE stopEvent, const std::function<void()>& onStop, const ThreadStarter& starter);
    ~StopEventPropagator();
    StopEventPropagator(const StopEventPropagator&) = delete;
    StopEventPropagator& operator=(const StopEventPropagator&) = delete;
    // Signals the quit event, joins the watcher, closes the quit event.
    void Stop();

private:
    platform::ScopedHandle quit_;
    boost::thread_group thread_;
};

class FastestServerFinder {
public:
    FastestServerFinder(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                        const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                        const ThreadStarter& starter);
    LookupResult Run();

private:
    void StartLookupThreads();
    void OnStop();

    boost::optional<Probe> info_list_probe_;
    Probe ping_probe_;
    std::vector<std::wstring> servers_;
    ProxyParams proxy_;
    HANDLE stop_event_;
    ThreadStarter starter_;
    boost::thread_group threads_;
    LookupContext context_;
    bool running_ = false;
};

LookupResult Find(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                  const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                  const ThreadStarter& starter = ThreadStarter());

}  // namespace FastestServerLookup

// The libcurl proxy record of request parameters (host and port as given; no system-proxy flag).
ProxyParams MakeCurlProxyParams(const AtlHttpClient::up_proxy_descr& proxy);

// The pre-test: with a proxy host and authentication, GET one random server's "/ping" through
// the proxy with the time-out. Answers whether the lookup goes on; an authentication refusal
// sets authFailed and answers false, a time-out answers false, anything else true.
bool ProxyAuthTester(const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                     bool& authFailed, uint32_t timeout = 3000);

// Knobs for tests: the pre-test's time-out, the thread starter and the probes.
struct FastestServerOptions {
    uint32_t preTestTimeout = 3000;
    FastestServerLookup::ThreadStarter starter;
    boost::optional<FastestServerLookup::Probe> infoListProbe;  // default: Curl::GetInfoList
    boost::optional<FastestServerLookup::Probe> pingProbe;      // default: Curl::Ping
};

FastestServerResult FindFastestServer(const std::vector<std::wstring>& servers,
                                      const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent);
FastestServerResult FindFastestServer(const std::vector<std::wstring>& servers,
                                      const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent,
                                      const FastestServerOptions& options);

}  // namespace UpdateServerLib
