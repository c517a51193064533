/*
 * Turns the host's callback-based proxy lookup into a blocking call and remembers the last
 * accepted answer. GetProxy puts a question and sleeps on the shared State until OnAnswer fills it
 * from the answering thread; RenewAuthData and CurrentProxyParams then work from the kept options.
 * The lookup itself runs with the mutex free, since OnAnswer needs it and may come before the
 * lookup returns. UpdateAuthInfo follows the same pattern for credentials, and SaveProxyParams
 * maps parameters back to stored settings.
 */
#include "server_access/proxy/proxy_keeper.h"

#include "common/fallback.h"
#include "common/postponed_exec.h"
#include "common/strings.h"
#include "server_access/proxy/proxy_settings.h"

namespace UpdateUtil {

using OrvoUtil::ConnectionOptions;

struct ProxyKeeper::State {
    boost::mutex mutex;
    boost::condition_variable changed;
    ConnectionOptions::ProxyOptionsPtr current;
    uint64_t serial = 0;   // of the last question asked
    uint64_t awaited = 0;  // of the outstanding question; 0 none
    bool answered = false;

    // Zero is refused separately because awaited is also 0 when nothing is outstanding, so the two
    // would compare equal. With question 3 outstanding, a late answer to question 2 fails the
    // comparison and leaves current as it was.
    void OnAnswer(const ConnectionOptions::ProxyOptionsPtr& options, uint64_t question) {
        boost::lock_guard<boost::mutex> hold(mutex);
        if (question == 0 || question != awaited) return;
        current = options;
        answered = true;
        // The asker waiting for answered and the threads waiting for their turn share this
        // variable. Waking just one could pick a thread whose condition is still false and leave
        // the asker asleep.
        changed.notify_all();
    }
};

namespace {

// Ends the outstanding question however GetProxy leaves (the lock is held again by then).
class QuestionScope {
public:
    explicit QuestionScope(ProxyKeeper::State& state) : state_(state) {}
    ~QuestionScope() {
        state_.awaited = 0;
        state_.changed.notify_all();
    }

private:
    ProxyKeeper::State& state_;
};

bool StartsWithHttp(const std::wstring& url) { return ToLower(url.substr(0, 7)) == L"http://"; }

}  // namespace

ProxyKeeper::ProxyKeeper(IServerAccessHost* host) : host_(host), state_(std::make_shared<State>()) {}

AtlHttpClient::up_proxy_descr ProxyKeeper::GetProxy(const std::wstring& serverUrl) {
    State& s = *state_;
    boost::unique_lock<boost::mutex> lock(s.mutex);
    while (s.awaited != 0) s.changed.wait(lock);
    const uint64_t question = ++s.serial;
    s.awaited = question;
    s.answered = false;
    // Declared after lock, so it is destroyed first and clears awaited while the mutex is still
    // held, on a normal return as well as on an exception or interruption.
    QuestionScope scope(s);

    const ProxyRequestFunction request = host_->GetProxyRequestFunction();
    if (!request) {
        s.current.reset();
        return AtlHttpClient::up_proxy_descr();
    }
    const std::weak_ptr<State> weak = state_;
    lock.unlock();
    try {
        request(GetProxyRequestHost(serverUrl), L"HTTP", [weak, question](const ConnectionOptions::ProxyOptionsPtr& o) {
            if (auto alive = weak.lock()) alive->OnAnswer(o, question);
        });
    } catch (...) {
        // QuestionScope changes the shared state during unwinding and needs the lock back first.
        lock.lock();
        throw;
    }
    lock.lock();
    while (!s.answered) s.changed.wait(lock);
    return MakeProxyParams(s.current);
}

bool ProxyKeeper::RenewAuthData() {
    ConnectionOptions::ProxyOptionsPtr current;
    {
        boost::lock_guard<boost::mutex> hold(state_->mutex);
        current = state_->current;
    }
    if (!current) return false;
    // Run blocks until the host has answered, so it gets a copied pointer and the state mutex
    // stays free. The object must be owned by a shared_ptr, because Run calls weak_from_this.
    return std::make_shared<UpdateAuthInfo>(host_)->Run(current);
}

AtlHttpClient::up_proxy_descr ProxyKeeper::CurrentProxyParams() {
    ConnectionOptions::ProxyOptionsPtr current;
    {
        boost::lock_guard<boost::mutex> hold(state_->mutex);
        current = state_->current;
    }
    return MakeProxyParams(current);
}

AtlHttpClient::up_proxy_descr ProxyKeeper::MakeProxyParams(const ConnectionOptions::ProxyOptionsPtr& options) {
    AtlHttpClient::up_proxy_descr params;
    if (!options || !options->use_proxy) return params;
    params.host = options->host;
    params.port = options->port;
    if (options->auth_kind == 1) {
        params.authenticate = true;
        params.ntlm = true;
    } else if (options->auth_kind == 2) {
        if (auto auth = options->GetAuthData(false, std::wstring())) {
            params.login = auth->login;
            params.password = auth->password;
        }
        params.authenticate = true;
    }
    return params;
}

std::wstring ProxyKeeper::GetProxyRequestHost(const std::wstring& serverUrl) {
    if (!StartsWithHttp(serverUrl)) return std::wstring();
    const size_t end = serverUrl.find(L'/', 7);
    return serverUrl.substr(7, end == std::wstring::npos ? std::wstring::npos : end - 7);
}

// ---- renewal ----

bool UpdateAuthInfo::Run(const ConnectionOptions::ProxyOptionsPtr& options) {
    if (!options || options->auth_kind != 2) return false;
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Both flags are cleared before the post; clearing them afterwards could wipe out an answer
    // that has already come in, and the wait below would not end.
    renewed_ = false;
    answered_ = false;
    lock.unlock();
    const std::weak_ptr<UpdateAuthInfo> weak = weak_from_this();
    // Posted without the lock, so that a host that runs the call at once does not deadlock; the
    // answered flag keeps an early answer.
    host_->PostToMainThread([weak, options] {
        // Gone when its thread was interrupted: then the user is not asked.
        OrvoCommon::SharedFromWeakPtr(weak)->OnProxyOptions(options);
    });
    lock.lock();
    while (!answered_) answered_cv_.wait(lock);
    return renewed_;
}

void UpdateAuthInfo::OnProxyOptions(const ConnectionOptions::ProxyOptionsPtr& options) {
    std::shared_ptr<ConnectionOptions::ProxyOptions::AuthData> auth;
    // The host's call: nothing may leave it, or the waiting worker would never be answered. A
    // question that could not be asked renews nothing.
    OrvoCommon::Attempt<OrvoCommon::AnyException>(L"ProxyKeeper", L"ask for new proxy credentials",
                                                  [&] { auth = options->GetAuthData(true, host_->GetNeedAuthText()); });
    boost::lock_guard<boost::mutex> hold(mutex_);
    renewed_ = auth != nullptr;
    answered_ = true;
    answered_cv_.notify_all();
}

// ---- saving ----

void SaveProxyParams(const AtlHttpClient::up_proxy_descr& params) {
    const uint32_t mode = params.use_system_proxy ? 1 : 2;
    // NTLM is tested first because MakeProxyParams sets authenticate along with ntlm for kind 1;
    // the other order would store such parameters as kind 2.
    const uint32_t kind = params.ntlm ? 1 : (params.authenticate ? 2 : 0);
    bool allowAny = false;
    if (auto stored = OrvoUtil::GetProxySettings()) allowAny = stored->allow_any_client;
    OrvoUtil::SetProxySettings(ConnectionOptions::ProxySettings(mode, params.host, params.port, kind, params.login,
                                                                params.password, allowAny));
}

}  // namespace UpdateUtil
