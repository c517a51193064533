/*
 * Finds the server that answers first by probing the whole list in parallel, one thread per probe.
 * FindFastestServer converts the proxy record, may try one server beforehand with ProxyAuthTester,
 * and hands over to Find, whose finder runs the threads. One LookupContext carries the winner, the
 * flags and the thread count between the probe threads, the stop watcher and Run. Run depends on
 * its order: take the lock, start the threads, open the gate once, wait for the count, join, and
 * only then read the result without the lock.
 */
#include "server_access/fastest_server.h"

#include <random>

#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "platform/messages/timers.h"
#include "server_access/protocol_v2.h"
#include "server_access/protocol_v3.h"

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
        // The pointer owns the thread object until the group has taken it; the release afterwards
        // prevents a second delete.
        std::unique_ptr<boost::thread> thread(new boost::thread(attributes, fn));
        group.add_thread(thread.get());
        thread.release();
    };
}

// ---- context ----

LookupContext::LookupContext(size_t serverCount)
    : gate_opened_(gate_.get_future().share()), server_count_(serverCount) {}

bool LookupContext::WaitForStart() {
    // The waiters leave together on one wake-up (no lock to take again one after another).
    return gate_opened_.get();
}

// May be called once per context, since a second set_value on the promise throws. Run calls it on
// either its failure path or its normal path.
void LookupContext::OpenStartGate(bool abandon) {
    gate_.set_value(!abandon);
}

void LookupContext::Finish(const std::wstring& url, int32_t kind) {
    std::lock_guard<std::mutex> hold(lock_);
    // The first success to get the lock wins and later ones are dropped. An earlier interruption
    // does not block it, so a result can hold both a winner and the interrupted flag.
    if (!winner_.empty()) return;
    winner_ = url;
    kind_ = kind;
    SetDoneLocked();
}

bool LookupContext::IsDone() {
    // Polled by every probe's progress callback: a read of the flag, which is only ever set
    // (under the lock), is enough and keeps the probes from queueing on the lock.
    return done_.load(std::memory_order_acquire);
}

// For callers without the lock. The mutex is not recursive, so code that already holds it has to
// use InterruptLocked.
void LookupContext::Interrupt() {
    std::lock_guard<std::mutex> hold(lock_);
    InterruptLocked();
}

void LookupContext::InterruptLocked() {
    SetDoneLocked();
    interrupted_ = true;
}

void LookupContext::SetDoneLocked() {
    // Only the change from false to true fires the waker; a winner after an interruption, or the
    // reverse, passes through here without effect.
    if (done_.load(std::memory_order_relaxed)) return;
    done_.store(true, std::memory_order_release);
    // The probes still running end now, not at their next progress call.
    waker_->Fire();
}

void LookupContext::SetAuthFailed() {
    std::lock_guard<std::mutex> hold(lock_);
    auth_failed_ = true;
}

void LookupContext::AddFailedServer(const std::wstring& url, int status) {
    std::lock_guard<std::mutex> hold(lock_);
    // A 503 is listed and a 404 is not. A server that answers 503 to both of its probes appears
    // twice.
    if (status >= 500 && status <= 599) failed_servers_.push_back(url);
}

LookupResult LookupContext::GetResult() const {
    LookupResult result;
    result.url = winner_;
    result.kind = kind_;
    // A refusal counts only without a winner: if one server refuses and another succeeds, this is
    // false.
    result.authFailed = winner_.empty() && auth_failed_;
    result.interrupted = interrupted_;
    result.failedServers = failed_servers_;
    return result;
}

void LookupContext::ThreadNotStartedLocked() {
    // Takes back the count of ThreadStartingLocked for a thread that never came to be; otherwise
    // WaitForThreads would wait for it forever.
    --running_threads_;
    threads_ended_.notify_all();
}

void LookupContext::ThreadEnded() {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the last one wakes the finder.
    if (--running_threads_ == 0) threads_ended_.notify_all();
}

void LookupContext::WaitForThreads(std::unique_lock<std::mutex>& held) {
    // The wait gives up the lock while it sleeps, which is what lets Finish, ThreadEnded and
    // OnStop get in. With a count of 0 it returns at once.
    threads_ended_.wait(held, [this] { return running_threads_ == 0; });
}

// ---- one probe thread ----

void LookupThread::operator()() const {
    boost::this_thread::disable_interruption noInterruption;
    // The destructor reports the end on every way out, early returns included, so the count cannot
    // stay above zero.
    struct EndNotice {
        LookupContext* context;
        ~EndNotice() { context->ThreadEnded(); }
    } endNotice{context_};

    if (!context_->WaitForStart()) return;
    // Catches a stop that came before the gate opened: the gate then says go, but done is already
    // set and no request is made.
    if (context_->IsDone()) return;
    LookupContext* context = context_;
    try {
        probe_(url_, proxy_, Curl::WakeableStop([context] { return context->IsDone(); }, context->Waker()));
        context_->Finish(url_, kind_);
    } catch (const Curl::Error::Authentication&) {
        context_->SetAuthFailed();
    } catch (const Curl::Error::HttpFailed& failure) {
        context_->AddFailedServer(url_, failure.GetStatus());
    } catch (...) {
        // Interruption, connection failures, bad answers: nothing to record.
    }
}

// ---- stop watcher ----

void StopEventToInterrupt(HANDLE stopEvent, HANDLE quitEvent, const std::function<void()>& onStop) {
    // The stop event stands first because the lowest index is reported when both are signalled, so
    // a stop that coincides with quitting still runs the callback.
    const HANDLE events[2] = {stopEvent, quitEvent};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) onStop();
}

StopEventPropagator::StopEventPropagator(HANDLE stopEvent, const std::function<void()>& onStop,
                                         const ThreadStarter& starter) {
    if (!stopEvent) return;
    // Manual reset and initially unsignalled: once Stop sets it, it stays set, even if the watcher
    // has not begun to wait.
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
    // Makes a second call harmless: Run stops the watcher itself and the destructor calls this
    // again. The handle is closed only after the join because the watcher waits on its raw value.
    if (!quit_) return;
    SetEvent(quit_.Get());
    thread_.join_all();
    quit_.Reset();
}

// ---- finder ----

FastestServerFinder::FastestServerFinder(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                                         const std::vector<std::wstring>& servers, const ProxyParams& proxy,
                                         HANDLE stopEvent, const ThreadStarter& starter)
    : info_list_probe_(infoListProbe),
      ping_probe_(pingProbe),
      servers_(servers),
      proxy_(proxy),
      stop_event_(stopEvent),
      starter_(starter ? starter : DefaultThreadStarter()),
      context_(servers.size()) {}

void FastestServerFinder::OnStop() {
    std::lock_guard<std::mutex> hold(context_.Lock());
    // Runs on the watcher's thread. Once Run has cleared running_, a late stop event no longer
    // marks the finished lookup as interrupted.
    if (running_) context_.InterruptLocked();
}

// Needs the context lock held by the caller. Three servers give six threads with an info-list
// probe and three without. If the third start fails, the count goes back to 2 and Run waits for
// those two.
void FastestServerFinder::StartLookupThreads() {
    auto start = [this](const Probe& probe, const std::wstring& server, int32_t kind) {
        context_.ThreadStartingLocked();
        try {
            starter_(threads_, LookupThread(&context_, probe, proxy_, server, kind));
        } catch (...) {
            context_.ThreadNotStartedLocked();
            throw;
        }
    };
    for (const std::wstring& server : servers_) {
        if (info_list_probe_) start(*info_list_probe_, server, 1);
        start(ping_probe_, server, 2);
    }
}

LookupResult FastestServerFinder::Run() {
    boost::this_thread::disable_interruption noInterruption;
    // Held until WaitForThreads sleeps, so a stop event during start-up makes OnStop wait instead
    // of changing the state halfway.
    std::unique_lock<std::mutex> held(context_.Lock());
    running_ = true;
    // A stop event set before the lookup interrupts it before any probe runs.
    if (stop_event_ && WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0) context_.InterruptLocked();

    std::unique_ptr<StopEventPropagator> watcher;
    try {
        watcher.reset(new StopEventPropagator(stop_event_, [this] { OnStop(); }, starter_));
        StartLookupThreads();
    } catch (...) {
        // Stop what was started: the threads leave at the gate; wait for them, then report.
        context_.SetDoneLocked();
        context_.OpenStartGate(true);
        context_.WaitForThreads(held);
        running_ = false;
        // The lock has to go before the watcher is joined: it may be blocked on it in OnStop, and
        // joining it then would never end.
        held.unlock();
        threads_.join_all();
        if (watcher) watcher->Stop();
        throw;
    }
    context_.OpenStartGate(false);
    context_.WaitForThreads(held);
    held.unlock();
    // A count of zero only says that each thread has given its end notice; the join makes sure
    // that none still touches the context when the finder is destroyed.
    threads_.join_all();
    held.lock();
    running_ = false;
    held.unlock();
    // After this no other thread can write to the context, which GetResult relies on as it takes
    // no lock.
    watcher->Stop();
    return context_.GetResult();
}

LookupResult Find(const boost::optional<Probe>& infoListProbe, const Probe& pingProbe,
                  const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                  const ThreadStarter& starter) {
    if (servers.empty()) return LookupResult();
    FastestServerFinder finder(infoListProbe, pingProbe, servers, proxy, stopEvent, starter);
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

bool ProxyAuthTester(const std::vector<std::wstring>& servers, const ProxyParams& proxy, HANDLE stopEvent,
                     bool& authFailed, uint32_t timeout) {
    // With no server, no proxy host or no authentication there is nothing to test, and no request
    // is made.
    if (servers.empty() || proxy.host.empty() || !proxy.authenticate) return true;
    // A generator of its own: the process-wide one is left alone.
    std::minstd_rand generator(GetTickCount());
    // Both bounds are inclusive, so three servers give 0 to 2; the check above keeps the
    // subtraction from wrapping on an empty list.
    std::uniform_int_distribution<size_t> pick(0, servers.size() - 1);
    const std::wstring& server = servers[pick(generator)];
    try {
        Curl::ProbeUrl(server + L"/ping", proxy, Curl::StopSignalByEvent(stopEvent), timeout);
        return true;
    } catch (const Curl::Error::Authentication&) {
        // Written only on a refusal, so the caller has to set it to false beforehand. A time-out
        // returns false and leaves it alone.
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
    // Lets a pending boost interruption end the call before any work; Run later switches
    // interruption off for its whole length.
    boost::this_thread::interruption_point();
    const ProxyParams params = MakeCurlProxyParams(proxy);

    FastestServerResult result;
    if (servers.size() >= 2) {
        bool authFailed = false;
        if (!ProxyAuthTester(servers, params, stopEvent, authFailed, options.preTestTimeout)) {
            // A failed pre-test returns an empty url without starting a probe thread; authFailed
            // tells a refusal from a time-out.
            result.kind = 1;
            result.authFailed = authFailed;
            return result;
        }
    }

    const FastestServerLookup::Probe infoListProbe =
        options.infoListProbe ? *options.infoListProbe
                              : FastestServerLookup::Probe([](const std::wstring& url, const ProxyParams& p,
                                                              const Curl::StopPredicate& stop) {
                                    Curl::GetInfoList(url, p, stop);
                                });
    const FastestServerLookup::Probe pingProbe =
        options.pingProbe ? *options.pingProbe : FastestServerLookup::Probe(&Curl::Ping);

    const FastestServerLookup::LookupResult found =
        FastestServerLookup::Find(infoListProbe, pingProbe, servers, params, stopEvent, options.starter);
    result.url = found.url;
    result.proxy = proxy;
    result.kind = found.kind;
    result.authFailed = found.authFailed;
    result.interrupted = found.interrupted;
    result.failedServers = found.failedServers;
    return result;
}

}  // namespace UpdateServerLib
