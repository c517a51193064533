#pragma once
// The fastest-server lookup: every server is probed at once with the version-2 probe (GET
// "/infolist", kind 1) and the version-3 probe (GET "/ping", kind 2) over the libcurl
// requester; the first probe to succeed names the winner and its protocol kind, and the others
// end through their stop predicate. Probe failures become flags (authentication refused) and
// list entries (5xx answers); a stop event interrupts the lookup. When a proxy with
// authentication is given for two or more servers, one random server is first asked through it
// (3000 ms) to find out whether the proxy lets requests through at all.
//
// Probes start as soon as their threads run: the caller makes the first probe thread, and every
// probe thread first makes the next ones (thread i makes 2i+1 and 2i+2, probes in server-list
// order, "/infolist" before "/ping" of a server), so the threads come up in parallel and none
// waits for the others. Once a winner is recorded or the lookup is interrupted, no further thread
// is made, a probe not yet begun does not begin, and the context fires its waker, which shuts
// down the sockets of the probes still running (their stop predicate is a Curl::WakeableStop),
// so that they end at once instead of at libcurl's next idle progress call. The caller waits on
// a count of running probe threads guarded by the context lock (no wake-up can be lost), joins
// every thread and returns. A failure to start a thread ends the lookup the same way; once every
// thread has ended, the thread library's error propagates.
//
// The lookup has one bound for the whole of it, kLookupBound after its probes begin: no try of a
// probe begins past it and none runs past it, whatever the list's length. A lookup that reaches
// it without a winner ends as one where nothing answered, with an ERROR record that the servers
// did not answer in time.
//
// The probes in flight are bounded by the descriptors the process may still open and by a number
// of threads (ChooseProbeWindow). When every probe fits, all run at once as above, each until the
// bound. Otherwise the window's threads are made the same way and each, its probe ended, runs the
// next probe not yet begun; the first try of every probe is limited to its share of half the
// bound. A probe that runs out of its share (a silent server, or a busy machine) is tried again
// with twice its share, never past the bound: in passes, so that every probe has had as many
// tries as any other before one has one more, each pass going through the list the other way
// round (the servers the first pass reached last are tried again first). So the window keeps
// moving past servers that accept and stay silent, and a server that answers is found wherever
// it stands while time remains. A probe that cannot get its descriptors fails like any other.
#include <boost/optional.hpp>
#include <boost/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"
#include "platform/network/descriptor_sockets.h"
#include "server_access/http/http_requester.h"
#include "server_access/protocol/curl_requester.h"

namespace UpdateServerLib {

struct FastestServerResult {
    std::wstring url;                         // the winner; empty when no server answered
    AtlHttpClient::up_proxy_descr proxy;      // the given parameters; all empty when the pre-test ended it
    int32_t kind = 1;                         // 1 "/infolist", 2 "/ping"; meaningful with a winner
    bool authFailed = false;                  // a proxy or server refused authentication (false with a winner)
    bool interrupted = false;                 // stopped through the stop event
    std::vector<std::wstring> failedServers;  // one entry per probe answered with 500 to 599
};

namespace FastestServerLookup {

// A probe: returns when the server answered with success, throws a Curl::Error otherwise.
typedef std::function<void(const std::wstring& url, const ProxyParams& proxy, const Curl::StopPredicate& stop)> Probe;

// Starts fn on a new thread of group (the default: group.create_thread). Tests inject failures.
typedef std::function<void(boost::thread_group& group, const std::function<void()>& fn)> ThreadStarter;
ThreadStarter DefaultThreadStarter();

// The bound of a whole lookup, in milliseconds after its probes begin.
constexpr uint32_t kLookupBound = 30000;

// How many probes of a lookup run at once and how long each may take.
struct ProbeWindow {
    size_t probes = 1;                  // probes (threads) at once
    uint32_t timeLimit = kLookupBound;  // milliseconds the first try of a probe may take (its share)
    uint32_t bound = kLookupBound;      // milliseconds after the start past which no try begins or runs
};

// Descriptors one probe may hold: its socket, libcurl's wake-up pair, the waker's duplicate.
constexpr size_t kDescriptorsPerProbe = 4;
// Descriptors left to the rest of the process.
constexpr size_t kReservedDescriptors = 32;
// The most probe threads at once: each holds a stack and a libcurl handle.
constexpr size_t kMaxProbeThreads = 256;
// A list whose probes do not all fit: the first try of each probe has its share of half the
// bound, over the rounds of the window the list needs, and never less than this.
constexpr uint32_t kMinQueuedProbeTime = 100;

// The window of a lookup of the given number of probes, with the descriptors of the process.
ProbeWindow ChooseProbeWindow(size_t probes, const platform::DescriptorUse& use, uint32_t bound = kLookupBound);

struct LookupResult {
    std::wstring url;
    int32_t kind = 1;
    bool authFailed = false;
    bool interrupted = false;
    std::vector<std::wstring> failedServers;
    bool outOfTime = false;  // the bound ended a try, or left one untried
};

// Shared by the threads of one lookup. Everything takes the context lock, but IsDone only once
// the lookup is done (before, it reads a flag that is only ever set under the lock).
class LookupContext {
public:
    LookupContext() = default;
    LookupContext(const LookupContext&) = delete;
    LookupContext& operator=(const LookupContext&) = delete;

    void Finish(const std::wstring& url, int32_t kind);
    bool IsDone() const;
    void Interrupt();
    void SetAuthFailed();
    void AddFailedServer(const std::wstring& url, int status);
    // The bound ended a try or left one untried.
    void RanOutOfTime();
    // Called only after all lookup threads are joined.
    LookupResult GetResult() const;

    // Accounting of the lookup threads. ThreadStarting answers false (and counts nothing) once
    // the lookup is done: no thread is to be made any more.
    bool ThreadStarting();
    // A thread could not be made: it is not counted any more, the lookup ends, and the first such
    // failure is kept for the caller.
    void ThreadNotStarted(std::exception_ptr failure);
    void ThreadEnded();
    // Blocks until no lookup thread runs any more.
    void WaitForThreads();
    // The first failure to start a thread; none when every start succeeded.
    std::exception_ptr StartFailure() const;
    // Fired whenever done becomes true; the probes' stop predicates carry it.
    const std::shared_ptr<Curl::StopWaker>& Waker() const { return waker_; }

private:
    // Sets done and fires the waker, with the lock held.
    void SetDoneLocked();

    mutable std::mutex lock_;
    std::wstring winner_;
    int32_t kind_ = 1;
    bool auth_failed_ = false;
    std::atomic<bool> done_{false};  // set under the lock, read without it
    bool interrupted_ = false;
    bool out_of_time_ = false;
    std::vector<std::wstring> failed_servers_;
    std::shared_ptr<Curl::StopWaker> waker_ = std::make_shared<Curl::StopWaker>();

    size_t running_threads_ = 0;
    std::condition_variable threads_ended_;
    std::exception_ptr start_failure_;
};

// One probe of the lookup: the probe, the server and the kind its success gives.
struct ProbeTask {
    const Probe* probe;
    std::wstring url;
    int32_t kind;
};

// One try of a probe: its task and the time it may take (before the bound cuts it).
struct ProbeTry {
    size_t task;
    uint32_t share;
};

// What the threads of one lookup share to run and make each other: the context, the probes in
// their start order, the proxy record, the thread starter, the group the threads join and the
// window. Thread i (of the window's) runs task i first, then the tasks after the window's in turn,
// then the tries again of the probes that ran out of their share.
struct LookupPlan {
    LookupContext* context = nullptr;
    std::vector<ProbeTask> tasks;
    ProxyParams proxy;
    ThreadStarter starter;
    boost::thread_group* threads = nullptr;
    size_t threadCount = 0;                          // at most the window's probes and the tasks
    uint32_t timeLimit = 0;                          // of the first try of each probe
    std::chrono::steady_clock::time_point deadline;  // no try begins or runs past it
    std::atomic<size_t> nextTask{0};                 // the next task no thread has taken
    std::mutex retryLock;
    // The tries again by share (the pass), each pass's in the order its probes ran out: taken
    // from the lowest share and from the back. Guarded by retryLock.
    std::map<uint32_t, std::vector<ProbeTry>> retries;

    // Sizes the window and sets the deadline from now.
    void Arrange(const ProbeWindow& window);
    // Makes the thread of task index unless the lookup is done; a failure is recorded in the
    // context (the lookup ends), never thrown.
    void StartThread(size_t index);
    // The try a thread runs once its last one ended: a first try while any is left, then a try
    // again. False when none is left or the lookup is done; false with a try left past the
    // deadline records that the lookup ran out of time.
    bool NextTry(ProbeTry& next);
    // The try ran out of its share: the probe is tried again with twice the share.
    void TryAgain(const ProbeTry& ended);
    // The time limit of a try begun now: its share, cut to the time left before the deadline;
    // 0 when none is left.
    uint32_t LimitOf(const ProbeTry& current) const;
};

// The body of one probe thread: makes the threads of the tasks after its own (2i+1 and 2i+2),
// then runs its probe unless the lookup is done, then the next tries (NextTry).
class LookupThread {
public:
    LookupThread(LookupPlan* plan, size_t index) : plan_(plan), index_(index) {}
    void operator()() const;

private:
    LookupPlan* plan_;
    size_t index_;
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
                        const ThreadStarter& starter, const boost::optional<ProbeWindow>& window, uint32_t bound);
    LookupResult Run();

private:
    void OnStop();

    boost::optional<Probe> info_list_probe_;
    Probe ping_probe_;
    std::vector<std::wstring> servers_;
    HANDLE stop_event_;
    boost::optional<ProbeWindow> window_;  // none: ChooseProbeWindow at the start, with bound_
    uint32_t bound_;
    boost::thread_group threads_;
    LookupContext context_;
    LookupPlan plan_;
    std::mutex running_lock_;  // guards running_ against the stop watcher
    bool running_ = false;
};

// window: none chooses it (with bound) from the descriptors of the process when the lookup starts.
// A lookup that ran out of time without a winner leaves an ERROR record.
LookupResult Find(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                  const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                  const ThreadStarter& starter = ThreadStarter(),
                  const boost::optional<ProbeWindow>& window = boost::none, uint32_t bound = kLookupBound);

}  // namespace FastestServerLookup

// The libcurl proxy record of request parameters (host and port as given; no system-proxy flag).
ProxyParams MakeCurlProxyParams(const AtlHttpClient::up_proxy_descr& proxy);

// The pre-test: with a proxy host and authentication, GET one random server's "/ping" through
// the proxy with the time-out. Answers whether the lookup goes on; an authentication refusal
// sets authFailed and answers false, a time-out answers false, anything else true.
bool ProxyAuthTester(const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                     bool& authFailed, uint32_t timeout = 3000);

// Knobs for tests: the pre-test's time-out, the thread starter, the window and the probes.
struct FastestServerOptions {
    uint32_t preTestTimeout = 3000;
    FastestServerLookup::ThreadStarter starter;
    boost::optional<FastestServerLookup::ProbeWindow> window;   // default: ChooseProbeWindow
    uint32_t bound = FastestServerLookup::kLookupBound;         // of ChooseProbeWindow's window
    boost::optional<FastestServerLookup::Probe> infoListProbe;  // default: Curl::GetInfoList
    boost::optional<FastestServerLookup::Probe> pingProbe;      // default: Curl::Ping
};

FastestServerResult FindFastestServer(const std::vector<std::wstring>& servers,
                                      const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent);
FastestServerResult FindFastestServer(const std::vector<std::wstring>& servers,
                                      const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent,
                                      const FastestServerOptions& options);

}  // namespace UpdateServerLib
