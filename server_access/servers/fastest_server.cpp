/*
 * Races probes against several update servers through one proxy and returns the first server that
 * answers. FindFastestServer may test the proxy with a single request; then a FastestServerFinder
 * turns the servers into tasks and starts one probe thread, which starts others in turn. The
 * threads draw tasks from the shared LookupPlan and report to the shared LookupContext, where a
 * winner, a stop or a failed thread start sets one done flag and wakes the probes still running.
 * Threads reach the plan and the context through plain pointers into the finder, so Run waits for
 * all of them before it returns.
 */
#include "server_access/servers/fastest_server.h"

#include <algorithm>
#include <random>

#include "common/log.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "platform/messages/timers.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/protocol/protocol_v3.h"
#include "server_access/servers/server_pause.h"

namespace UpdateServerLib {

namespace FastestServerLookup {

ThreadStarter DefaultThreadStarter() {
    return [](boost::thread_group& group, const std::function<void()>& fn) {
        // A probe needs little stack. Small stacks are quick to make, and the C library keeps
        // the stacks of ended threads for the next lookup's threads (it keeps about 40 MB).
        boost::thread::attributes attributes;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        attributes.set_stack_size(2 * 1024 * 1024);
#else
        attributes.set_stack_size(256 * 1024);
#endif
        std::unique_ptr<boost::thread> thread(new boost::thread(attributes, fn));
        group.add_thread(thread.get());
        thread.release();
    };
}

ProbeWindow ChooseProbeWindow(size_t probes, const platform::DescriptorUse& use, uint32_t bound) {
    // The comparison comes before the subtraction because the values are unsigned: with too few
    // descriptors left the result is 0, not a huge number, and the max below still allows one
    // probe.
    const size_t spare = use.limit > use.open + kReservedDescriptors ? use.limit - use.open - kReservedDescriptors : 0;
    const size_t fit = std::max<size_t>(1, std::min(kMaxProbeThreads, spare / kDescriptorsPerProbe));
    ProbeWindow window;
    window.bound = bound;
    window.timeLimit = bound;
    if (probes <= fit) {
        window.probes = std::max<size_t>(1, probes);
        return window;
    }
    // Rounds up: 10 probes with room for 4 make 3 rounds. With a bound of 30000 ms each probe then
    // gets 30000 / 2 / 3 = 5000 ms, if the minimum is no higher, so the first pass takes about
    // half the bound and the rest is left for retries. The bound caps the share even when the
    // minimum is larger.
    const size_t rounds = (probes + fit - 1) / fit;
    window.probes = fit;
    window.timeLimit =
        static_cast<uint32_t>(std::min<size_t>(bound, std::max<size_t>(kMinQueuedProbeTime, bound / 2 / rounds)));
    return window;
}

// ---- context ----

void LookupContext::Finish(const std::wstring& url, int32_t kind) {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the first success counts. A stop is not tested here, so a probe that succeeds just
    // after one still leaves its url, and the result can carry both a url and the interrupted
    // mark.
    if (!winner_.empty()) return;
    winner_ = url;
    kind_ = kind;
    SetDoneLocked();
}

bool LookupContext::IsDone() const {
    // Polled by every probe's progress callback: while the lookup runs, a read of the flag keeps
    // the probes from queueing on the lock. The flag is set under the lock, and the waker fired
    // there after it: once the flag is seen, the lock is passed too, so the fire is over.
    if (!done_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    return true;
}

void LookupContext::Interrupt() {
    std::lock_guard<std::mutex> hold(lock_);
    interrupted_ = true;
    SetDoneLocked();
}

void LookupContext::SetDoneLocked() {
    if (done_.load(std::memory_order_relaxed)) return;
    // The flag goes up before the waker fires, so a probe woken by it finds IsDone true. The early
    // return above keeps a later call from firing again.
    done_.store(true, std::memory_order_release);
    // The probes still running end now, not at their next progress call. Under the lock: a
    // probe that finds the lookup done finds the waker fired.
    waker_->Fire();
}

void LookupContext::SetAuthFailed() {
    std::lock_guard<std::mutex> hold(lock_);
    auth_failed_ = true;
}

void LookupContext::AddFailedServer(const std::wstring& url, int status) {
    std::lock_guard<std::mutex> hold(lock_);
    // Keeps server errors such as 503 and drops the likes of 404. A server can have two tasks, so
    // its url can be listed twice.
    if (status >= 500 && status <= 599) failed_servers_.push_back(url);
}

void LookupContext::RanOutOfTime() {
    std::lock_guard<std::mutex> hold(lock_);
    out_of_time_ = true;
}

LookupResult LookupContext::GetResult() const {
    std::lock_guard<std::mutex> hold(lock_);
    LookupResult result;
    result.url = winner_;
    result.kind = kind_;
    result.authFailed = winner_.empty() && auth_failed_;
    result.interrupted = interrupted_;
    result.failedServers = failed_servers_;
    result.outOfTime = out_of_time_;
    return result;
}

// Counts the thread before it exists, so WaitForThreads cannot see 0 while a start is under way.
// Each true must be matched by one ThreadEnded or ThreadNotStarted.
bool LookupContext::ThreadStarting() {
    std::lock_guard<std::mutex> hold(lock_);
    if (done_.load(std::memory_order_relaxed)) return false;
    ++running_threads_;
    return true;
}

// Takes back the count that ThreadStarting added, keeps the first failure for Run to rethrow, and
// ends the lookup for the threads already running.
void LookupContext::ThreadNotStarted(std::exception_ptr failure) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!start_failure_) start_failure_ = failure;
    SetDoneLocked();
    if (--running_threads_ == 0) threads_ended_.notify_all();
}

void LookupContext::ThreadEnded() {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the last one wakes the finder.
    if (--running_threads_ == 0) threads_ended_.notify_all();
}

void LookupContext::WaitForThreads() {
    std::unique_lock<std::mutex> hold(lock_);
    threads_ended_.wait(hold, [this] { return running_threads_ == 0; });
}

std::exception_ptr LookupContext::StartFailure() const {
    std::lock_guard<std::mutex> hold(lock_);
    return start_failure_;
}

// ---- probe threads ----

void LookupPlan::Arrange(const ProbeWindow& window) {
    threadCount = std::min(std::max<size_t>(1, window.probes), tasks.size());
    // Each thread begins with the task of its own index, so the shared queue starts behind those:
    // with 10 tasks and 4 threads, tasks 0 to 3 are taken and the counter starts at 4.
    nextTask = threadCount;
    timeLimit = window.timeLimit;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(window.bound);
}

void LookupPlan::StartThread(size_t index) {
    // The index is tested first because ThreadStarting already counts a thread; an index past the
    // last thread ends that branch of starts.
    if (index >= threadCount || !context->ThreadStarting()) return;
    try {
        starter(*threads, LookupThread(this, index));
    } catch (...) {
        context->ThreadNotStarted(std::current_exception());
    }
}

// Hands out untouched tasks first, then timed-out ones. A thread that finds neither ends even
// while other probes run; if one of those times out, its own thread comes back here for the retry.
bool LookupPlan::NextTry(ProbeTry& next) {
    if (context->IsDone()) return false;
    const size_t task = nextTask.fetch_add(1);
    bool found = task < tasks.size();
    if (found) {
        next = ProbeTry{task, timeLimit};
    } else {
        // Keeps the counter from running round on a long end game.
        nextTask = tasks.size();
        std::lock_guard<std::mutex> hold(retryLock);
        found = !retries.empty();
        if (found) {
            std::vector<ProbeTry>& pass = retries.begin()->second;
            next = pass.back();
            pass.pop_back();
            if (pass.empty()) retries.erase(retries.begin());
        }
    }
    // Asked only when something was left to try, so a lookup whose probes all failed outright is
    // not reported as out of time.
    if (found && LimitOf(next) == 0) {
        context->RanOutOfTime();
        return false;
    }
    return found;
}

void LookupPlan::TryAgain(const ProbeTry& ended) {
    // 5000 becomes 10000, and a share above half the range becomes UINT32_MAX instead of wrapping.
    // The doubling starts from the share, not from the limit the deadline may have cut.
    const uint32_t doubled = ended.share > UINT32_MAX / 2 ? UINT32_MAX : ended.share * 2;
    std::lock_guard<std::mutex> hold(retryLock);
    retries[doubled].push_back(ProbeTry{ended.task, doubled});
}

// The smaller of the try's share and the time to the deadline: 10000 with 3200 ms left gives 3200.
// Less than a whole millisecond rounds down to 0, which the callers take as out of time.
uint32_t LookupPlan::LimitOf(const ProbeTry& current) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<uint32_t>(std::min<long long>(current.share, left));
}

void LookupThread::operator()() const {
    boost::this_thread::disable_interruption noInterruption;
    LookupContext* context = plan_->context;
    // Reports the end on every way out. It is set up before the StartThread calls, so the threads
    // started here are counted before this one's count is dropped, and the total cannot reach 0
    // early.
    struct EndNotice {
        LookupContext* context;
        ~EndNotice() { context->ThreadEnded(); }
    } endNotice{context};

    // The next threads first, so that they come up while this probe runs.
    plan_->StartThread(2 * index_ + 1);
    // Thread 0 starts 1 and 2, thread 1 starts 3 and 4, and so on, so no single thread has to make
    // them all.
    plan_->StartThread(2 * index_ + 2);
    ProbeTry current{index_, plan_->timeLimit};
    for (bool more = index_ < plan_->tasks.size() && !context->IsDone(); more; more = plan_->NextTry(current)) {
        const ProbeTask& task = plan_->tasks[current.task];
        const uint32_t limit = plan_->LimitOf(current);
        if (limit == 0) {
            context->RanOutOfTime();
            break;
        }
        const auto begun = std::chrono::steady_clock::now();
        try {
            (*task.probe)(task.url, plan_->proxy,
                          Curl::WakeableStop([context] { return context->IsDone(); }, context->Waker(), limit));
            context->Finish(task.url, task.kind);
        } catch (const Curl::Error::Timedout&) {
            // Out of its share (or of the time left): again while time remains. A time-out long
            // before the limit is a failure like any other, not a share that was too short.
            const auto took = std::chrono::steady_clock::now() - begun;
            // With a limit of 5000 ms a time-out after 3750 ms or later is tried again, one after
            // 1000 ms is not. At the deadline the retry is queued as well, and NextTry then finds
            // no time left and records that.
            if (!context->IsDone() && took >= std::chrono::milliseconds(limit) * 3 / 4) plan_->TryAgain(current);
        } catch (const Curl::Error::Authentication&) {
            context->SetAuthFailed();
        } catch (const Curl::Error::HttpFailed& failure) {
            context->AddFailedServer(task.url, failure.GetStatus());
        } catch (...) {
            // Interruption, connection failures (no socket either), bad answers: nothing to
            // record.
        }
    }
}

// ---- stop watcher ----

void StopEventToInterrupt(HANDLE stopEvent, HANDLE quitEvent, const std::function<void()>& onStop) {
    // Only the stop event, at index 0, leads to onStop; the quit event or a failed wait just ends
    // the thread.
    const HANDLE events[2] = {stopEvent, quitEvent};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) onStop();
}

StopEventPropagator::StopEventPropagator(HANDLE stopEvent, const std::function<void()>& onStop,
                                         const ThreadStarter& starter) {
    if (!stopEvent) return;
    quit_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!quit_) throw boost::thread_resource_error();
    const HANDLE quit = quit_.Get();
    try {
        starter(thread_, [stopEvent, quit, onStop] { StopEventToInterrupt(stopEvent, quit, onStop); });
    } catch (...) {
        quit_.Reset();
        throw;
    }
}

StopEventPropagator::~StopEventPropagator() { Stop(); }

void StopEventPropagator::Stop() {
    if (!quit_) return;
    // The thread waits on a raw copy of this handle, so it is woken and joined before the handle
    // is closed.
    SetEvent(quit_.Get());
    thread_.join_all();
    quit_.Reset();
}

// ---- finder ----

FastestServerFinder::FastestServerFinder(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                                         const std::vector<std::wstring>& servers, const ProxyParams& proxy,
                                         HANDLE stopEvent, const ThreadStarter& starter,
                                         const boost::optional<ProbeWindow>& window, uint32_t bound)
    : info_list_probe_(infoListProbe),
      ping_probe_(pingProbe),
      servers_(servers),
      stop_event_(stopEvent),
      window_(window),
      bound_(bound) {
    plan_.context = &context_;
    plan_.proxy = proxy;
    plan_.starter = starter ? starter : DefaultThreadStarter();
    plan_.threads = &threads_;
    for (const std::wstring& server : servers_) {
        if (info_list_probe_) plan_.tasks.push_back(ProbeTask{&*info_list_probe_, server, 1});
        // With both probes, servers A and B give the order A list, A ping, B list, B ping, so when
        // threads are few the earlier servers are probed first.
        plan_.tasks.push_back(ProbeTask{&ping_probe_, server, 2});
    }
}

void FastestServerFinder::OnStop() {
    std::lock_guard<std::mutex> hold(running_lock_);
    // The watcher lives a little longer than the probes; a stop in that gap must not mark a
    // finished lookup as interrupted.
    if (running_) context_.Interrupt();
}

LookupResult FastestServerFinder::Run() {
    // An interruption thrown from the wait or the join below would unwind the finder while its
    // threads still use it.
    boost::this_thread::disable_interruption noInterruption;
    {
        std::lock_guard<std::mutex> hold(running_lock_);
        running_ = true;
    }
    const ProbeWindow window =
        window_ ? *window_ : ChooseProbeWindow(plan_.tasks.size(), platform::CurrentDescriptorUse(), bound_);
    plan_.Arrange(window);
    // A stop event set before the lookup interrupts it before any probe runs.
    if (UpdateUtil::IsStopRequested(stop_event_)) context_.Interrupt();

    std::unique_ptr<StopEventPropagator> watcher;
    std::exception_ptr failure;
    try {
        watcher.reset(new StopEventPropagator(
            stop_event_, [this] { OnStop(); }, plan_.starter));
    } catch (...) {
        failure = std::current_exception();
    }
    // The first probe thread makes the others.
    if (!failure) plan_.StartThread(0);
    // Running threads still add others to the group, so it is complete only when the count is 0.
    // Joining earlier could miss a thread or block one inside add_thread.
    context_.WaitForThreads();
    threads_.join_all();
    {
        std::lock_guard<std::mutex> hold(running_lock_);
        running_ = false;
    }
    if (watcher) watcher->Stop();
    // A failed thread start is thrown even when a probe had already won. A watcher failure takes
    // precedence and means that no probe was started.
    if (!failure) failure = context_.StartFailure();
    if (failure) std::rethrow_exception(failure);
    const LookupResult result = context_.GetResult();
    if (result.url.empty() && result.outOfTime && !result.interrupted) {
        OrvoLog::Log<2>(L"FastestServerLookup") << L"The servers did not answer in time: no answer from "
                                                << servers_.size() << L" servers within " << window.bound << L" ms";
    }
    return result;
}

LookupResult Find(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                  const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                  const ThreadStarter& starter, const boost::optional<ProbeWindow>& window, uint32_t bound) {
    if (servers.empty()) return LookupResult();
    FastestServerFinder finder(infoListProbe, pingProbe, servers, proxy, stopEvent, starter, window, bound);
    return finder.Run();
}

}  // namespace FastestServerLookup

ProxyParams MakeCurlProxyParams(const AtlHttpClient::up_proxy_descr& proxy) {
    ProxyParams params;
    params.host = proxy.host;
    params.port = proxy.port;
    params.login = proxy.login;
    params.password = proxy.password;
    params.authenticate = proxy.authenticate;
    params.ntlm = proxy.ntlm;
    return params;
}

// True means that the full lookup is worth doing, not that the proxy works. Only a refused
// authentication or a time-out gives false; another error may lie with the one server picked, so
// the others still get their chance.
bool ProxyAuthTester(const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                     bool& authFailed, uint32_t timeout) {
    if (servers.empty() || proxy.host.empty() || !proxy.authenticate) return true;
    // A generator of its own: the process-wide one is left alone.
    std::minstd_rand generator(GetTickCount());
    std::uniform_int_distribution<size_t> pick(0, servers.size() - 1);
    const std::wstring& server = servers[pick(generator)];
    try {
        Curl::ProbeUrl(server + L"/ping", proxy, Curl::StopSignalByEvent(stopEvent), timeout);
        return true;
    } catch (const Curl::Error::Authentication&) {
        authFailed = true;
        return false;
    } catch (const Curl::Error::Timedout&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

FastestServerResult FindFastestServer(const std::vector<std::wstring>& servers,
                                      const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent) {
    return FindFastestServer(servers, proxy, stopEvent, FastestServerOptions());
}

FastestServerResult FindFastestServer(const std::vector<std::wstring>& servers,
                                      const AtlHttpClient::up_proxy_descr& proxy, HANDLE stopEvent,
                                      const FastestServerOptions& options) {
    boost::this_thread::interruption_point();
    const ProxyParams params = MakeCurlProxyParams(proxy);

    FastestServerResult result;
    if (servers.size() >= 2) {
        bool authFailed = false;
        if (!ProxyAuthTester(servers, params, stopEvent, authFailed, options.preTestTimeout)) {
            result.kind = 1;
            result.authFailed = authFailed;
            return result;
        }
    }

    const FastestServerLookup::Probe infoListProbe =
        options.infoListProbe
            ? *options.infoListProbe
            : FastestServerLookup::Probe([](const std::wstring& url, const ProxyParams& p,
                                            const Curl::StopPredicate& stop) { Curl::GetInfoList(url, p, stop); });
    const FastestServerLookup::Probe pingProbe =
        options.pingProbe ? *options.pingProbe : FastestServerLookup::Probe(&Curl::Ping);

    const FastestServerLookup::LookupResult found = FastestServerLookup::Find(
        infoListProbe, pingProbe, servers, params, stopEvent, options.starter, options.window, options.bound);
    result.url = found.url;
    // The proxy is handed back even when no server was found. The out-of-time mark is not passed
    // on; Run only uses it for its log record.
    result.proxy = proxy;
    result.kind = found.kind;
    result.authFailed = found.authFailed;
    result.interrupted = found.interrupted;
    result.failedServers = found.failedServers;
    return result;
}

}  // namespace UpdateServerLib
