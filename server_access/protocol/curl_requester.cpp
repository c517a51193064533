/*
 * Runs HTTP GET requests through libcurl, with proxy, progress and stop support, and turns their
 * outcome into exceptions. RequestUrl configures a requester, HttpGet creates the handle, and
 * Perform sets the options, runs the transfer and judges the result. The callbacks share holder
 * records with Perform: they abort a transfer by their return value and leave the reason in a
 * flag. To end a transfer that is blocked on the network, StopWaker shuts down the sockets which
 * SocketTracker registers as libcurl opens them. The waker's lock guards both the waker's state
 * and the socket sets of its trackers.
 */
#include "server_access/protocol/curl_requester.h"

#include <cryptopp/misc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/strings.h"
#include "platform/kernel/sync.h"
#include "platform/network/descriptor_sockets.h"
#include "platform/network/resolver.h"
#include "platform/network/resolver_stand_in.h"
#include "platform/network/sockets.h"
#include "platform/security/sspi.h"
#include "server_access/http/http_client.h"
#include "server_access/http/http_url.h"

namespace UpdateServerLib {
namespace Curl {

namespace Error {

Connection::Connection() : unicore::exception(WideToAnsi(L"ошибка связи")) {}
Connection::Connection(const std::string& text) : unicore::exception(text) {}
RefusedUrl::RefusedUrl(const std::string& reason) : Connection(reason) {}
Interruption::Interruption() : unicore::exception(WideToAnsi(L"соединение прервано")) {}
Timedout::Timedout() : unicore::exception(WideToAnsi(L"истек таймаут")) {}
HttpFailed::HttpFailed(int code) : unicore::exception("request failed"), status_(code) {}
HttpFailed::HttpFailed(const std::string& text, int code) : unicore::exception(text), status_(code) {}
NotFound::NotFound() : HttpFailed(WideToAnsi(L"страница не найдена (404)"), 404) {}
Unavailiable::Unavailiable() : HttpFailed(WideToAnsi(L"сервис временно недоступен"), 503) {}
// The status is 407 even where the answer was 401 or 305, or where no request was sent because
// NTLM is not supported.
Authentication::Authentication() : HttpFailed(WideToAnsi(L"ошибка авторизации"), 407) {}

}  // namespace Error

namespace {

constexpr long kGlobalInitFlags = 3;  // SSL and Win32 sockets
constexpr long kAuthBasic = 1;
constexpr long kAuthNtlm = 8;
constexpr CURLcode kOperationTimedOut = static_cast<CURLcode>(28);

std::mutex g_contextMutex;
std::shared_ptr<ContextHolder> g_context;

// -1: no override, 0 or 1: the pretended answer.
std::atomic<int> g_ntlmOverride{-1};

// libcurl resolves names by itself. While a stand-in resolver is installed (tests), the one name
// a transfer resolves (the proxy's, else the URL's host) is resolved through the platform calls
// and handed to libcurl, and any lookup libcurl would still start is refused; numeric hosts need
// none.
class StandInNames {
public:
    StandInNames() = default;
    StandInNames(const StandInNames&) = delete;
    StandInNames& operator=(const StandInNames&) = delete;
    // libcurl uses the CURLOPT_RESOLVE list during the transfer without copying it, so this object
    // has to outlive curl_easy_perform.
    ~StandInNames() { curl_slist_free_all(pinned_); }

    void Apply(CURL* handle, const std::string& url, const std::string& proxy, long proxyPort) {
        std::string host;
        long port = 0;
        if (Target(proxy.empty() ? url : proxy, !proxy.empty(), proxyPort, host, port)) Pin(handle, host, port);
        curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, &StandInNames::ResolverStart);
        curl_easy_setopt(handle, CURLOPT_RESOLVER_START_DATA, this);
    }

private:
    void Pin(CURL* handle, const std::string& host, long port) {
        // inet_pton takes no brackets, so "[::1]" is tested as "::1".
        const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        unsigned char address[sizeof(in6_addr)];
        numeric_ = inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1;
        if (!numeric_) {
            std::string addresses;
            PADDRINFOA found = nullptr;
            ADDRINFOA hints{};
            hints.ai_socktype = SOCK_STREAM;
            // The hints leave the family open, so both IPv4 and IPv6 addresses may come back.
            if (GetAddrInfoA(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
                for (PADDRINFOA a = found; a; a = a->ai_next) {
                    char text[INET6_ADDRSTRLEN] = {};
                    const void* raw =
                        a->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
                    if (!inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
                    addresses += (addresses.empty() ? "" : ",") +
                                 (a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text));
                }
                FreeAddrInfoA(found);
            }
            if (!addresses.empty()) {
                pinned_ = curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":" + addresses).c_str());
                curl_easy_setopt(handle, CURLOPT_RESOLVE, pinned_);
            }
        }
    }

    // The host and port libcurl resolves for a URL or a proxy (whose port, when the text has
    // none, is proxyPort, else 443 for an https proxy and 1080 for any other, as in libcurl).
    static bool Target(const std::string& text, bool isProxy, long proxyPort, std::string& host, long& port) {
        const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
            return false;
        char* part = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return false;
        host = part;
        curl_free(part);
        part = nullptr;
        // For a URL the flag makes libcurl supply the scheme's port. For a proxy a missing port
        // must show up as an error, so that the branches below can choose: "proxy.example" with
        // proxyPort 0 ends at 1080, while a port written in the text wins over proxyPort.
        if (curl_url_get(parsed.get(), CURLUPART_PORT, &part, isProxy ? 0 : CURLU_DEFAULT_PORT) == CURLUE_OK) {
            port = std::strtol(part, nullptr, 10);
            curl_free(part);
        } else if (proxyPort > 0) {
            port = proxyPort;
        } else {
            port = text.compare(0, 8, "https://") == 0 ? 443 : 1080;
        }
        return true;
    }

    // A non-zero result makes libcurl give up the lookup. A pinned name is found in libcurl's
    // cache and does not get this far.
    static int ResolverStart(void*, void*, void* self) { return static_cast<StandInNames*>(self)->numeric_ ? 0 : 1; }

    curl_slist* pinned_ = nullptr;
    bool numeric_ = false;
};

class EasyOptions : public OptionSink {
public:
    explicit EasyOptions(CURL* handle) : handle_(handle) {}
    // The results of the option calls are not examined.
    void SetString(CURLoption option, const std::string& value) override {
        // libcurl copies string options, so value need not live longer than this call.
        curl_easy_setopt(handle_, option, value.c_str());
    }
    void SetLong(CURLoption option, long value) override { curl_easy_setopt(handle_, option, value); }
    void SetPointer(CURLoption option, void* value) override { curl_easy_setopt(handle_, option, value); }
    void SetWriteFunction(curl_write_callback function) override {
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, function);
    }
    void SetProgressFunction(curl_xferinfo_callback function) override {
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, function);
    }
    void SetHeaderFunction(curl_write_callback function) override {
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, function);
    }
    void SetSocketFunctions(curl_opensocket_callback open, curl_closesocket_callback close) override {
        curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, open);
        curl_easy_setopt(handle_, CURLOPT_CLOSESOCKETFUNCTION, close);
    }

private:
    CURL* handle_;
};

// An empty predicate means that nobody can ask for a stop.
bool StopRequested(const CallbackHolder& holder) { return holder.stop && holder.stop(); }

}  // namespace

size_t DiscardData(const char*, size_t size) { return size; }

bool StopSignalByEvent::operator()() const {
    // The zero timeout only polls, so the callbacks are not held up; a null event never asks for a
    // stop.
    return event_ != nullptr && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
}

size_t MaxAnswerInMemory() { return UpdATLEx::kDefaultMaxResponseSize; }

size_t SaveDataToStream::Save(const char* data, size_t size) {
    // Comparing with the room left avoids the overflow that saved_ + size could have. With a limit
    // of 100 and 90 saved, a block of 20 exceeds the remaining 10: nothing of it is written, and
    // the 0 makes libcurl abort the transfer.
    if (size > limit_ - saved_) return 0;
    out_->write(data, static_cast<std::streamsize>(size));
    saved_ += size;
    return size;
}

ContextHolder::ContextHolder() { curl_global_init(kGlobalInitFlags); }
ContextHolder::~ContextHolder() { curl_global_cleanup(); }

std::shared_ptr<ContextHolder> GetContextHolder() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    // The holder is created on first use and kept by this global as well as by each requester, so
    // libcurl's global state is not torn down between requests.
    if (!g_context) g_context = std::make_shared<ContextHolder>();
    return g_context;
}

namespace {

// How many sockets the firing thread shuts down itself, and how many more each closing request.
constexpr size_t kFiredByTheWaker = 4;
constexpr size_t kRelayedByEachClose = 2;

}  // namespace

StopWaker::~StopWaker() {
    // Duplicates that no Relay call took are only closed here, so that their descriptors do not
    // leak.
    for (int duplicate : pending_) platform::CloseDescriptorSocket(duplicate);
}

void StopWaker::Fire() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The flag and the walk over the sockets share one lock with OpenSocket and CloseSocket. A
        // socket is therefore either registered in time to be found here or refused when it is
        // opened.
        fired_ = true;
        for (SocketTracker* tracker : trackers_) {
            for (curl_socket_t socket : tracker->sockets_) {
                // A duplicate refers to the same connection but has its own descriptor, so it
                // stays valid when the request closes its socket and the number is used again.
                const int duplicate = platform::DuplicateDescriptorSocket(socket);
                // Without a duplicate the socket is shut down here, under the lock.
                if (duplicate >= 0) {
                    pending_.push_back(duplicate);
                } else {
                    platform::ShutdownDescriptorSocket(socket);
                }
            }
        }
    }
    // The remaining work spreads over the woken requests: of 10 sockets the firing thread shuts
    // down 4, and three closing requests take 2 each of the other 6.
    Relay(kFiredByTheWaker);
}

void StopWaker::Relay(size_t count) {
    std::vector<int> taken;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Taking an entry out under the lock gives it to one thread only. The socket calls follow
        // after the lock is released, so they do not hold up other requests.
        while (taken.size() < count && !pending_.empty()) {
            taken.push_back(pending_.back());
            pending_.pop_back();
        }
    }
    for (int duplicate : taken) {
        // The shutdown acts on the connection shared with the original socket and wakes the
        // request; closing the duplicate alone would not do that.
        platform::ShutdownDescriptorSocket(duplicate);
        platform::CloseDescriptorSocket(duplicate);
    }
}

bool StopWaker::Fired() const {
    std::lock_guard<std::mutex> hold(lock_);
    return fired_;
}

SocketTracker::SocketTracker(const std::shared_ptr<StopWaker>& waker) : waker_(waker) {
    // Fire walks trackers_ from another thread, so joining and leaving the set need the lock. The
    // waker must not be null.
    std::lock_guard<std::mutex> hold(waker_->lock_);
    waker_->trackers_.insert(this);
}

SocketTracker::~SocketTracker() {
    std::lock_guard<std::mutex> hold(waker_->lock_);
    // Once this is done a firing can no longer reach the tracker, whose members are destroyed
    // after this body.
    waker_->trackers_.erase(this);
}

bool SocketTracker::Woken() const { return waker_->Fired(); }

size_t SocketTracker::OpenCount() const {
    std::lock_guard<std::mutex> hold(waker_->lock_);
    return sockets_.size();
}

curl_socket_t SocketTracker::OpenSocket(void* trackerPointer, curlsocktype, struct curl_sockaddr* address) {
    SocketTracker& tracker = *static_cast<SocketTracker*>(trackerPointer);
    const int socket = platform::OpenDescriptorSocket(address->family, address->socktype, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    {
        // Checking the flag and registering the socket must be one step; a firing in between would
        // miss the socket and leave its transfer blocked.
        std::lock_guard<std::mutex> hold(tracker.waker_->lock_);
        // A request woken before it connects gets no socket: its connection fails at once.
        if (!tracker.waker_->fired_) {
            tracker.sockets_.insert(socket);
            return socket;
        }
    }
    platform::CloseDescriptorSocket(socket);
    return CURL_SOCKET_BAD;
}

int SocketTracker::CloseSocket(void* trackerPointer, curl_socket_t socket) {
    SocketTracker& tracker = *static_cast<SocketTracker*>(trackerPointer);
    bool fired;
    {
        // Untracked first: from here on a firing never touches the descriptor.
        std::lock_guard<std::mutex> hold(tracker.waker_->lock_);
        tracker.sockets_.erase(socket);
        fired = tracker.waker_->fired_;
    }
    // Relay takes the same lock, which is not recursive, so it can be called only after the block
    // above has ended.
    if (fired) tracker.waker_->Relay(kRelayedByEachClose);
    return platform::CloseDescriptorSocket(socket);
}

size_t WriteCallback(char* data, size_t size, size_t count, void* holderPointer) {
    CallbackHolder& holder = *static_cast<CallbackHolder*>(holderPointer);
    const size_t bytes = size * count;
    if (StopRequested(holder)) {
        holder.stopped = true;
        return bytes == 0 ? 1 : 0;  // anything but the block's size aborts the transfer
    }
    // The body of a refused login is not handed to the sink, so an error page does not end up in
    // the caller's data. The stop check comes first and wins when both apply.
    if (holder.answerStatus == 401 || holder.answerStatus == 407) {
        holder.authenticationEnded = true;
        return bytes == 0 ? 1 : 0;
    }
    // Without a write function the block counts as taken. A function that returns another number
    // than the block's size aborts the transfer.
    return holder.write ? holder.write(data, bytes) : bytes;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* holderPointer) {
    CallbackHolder& holder = *static_cast<CallbackHolder*>(holderPointer);
    const size_t bytes = size * count;
    // A status line: "HTTP/<version> <code> ...".
    const std::string line(data, bytes < 64 ? bytes : 64);
    const size_t blank = line.find(' ');
    // In "HTTP/1.1 407 Denied" the blank is at index 8 and the three characters behind it give
    // "407". A later status line replaces answerStatus, so WriteCallback judges a body by the
    // latest answer.
    if (line.compare(0, 5, "HTTP/") == 0 && blank != std::string::npos) {
        const std::string code = line.substr(blank + 1, 3);
        holder.answerStatus = std::atol(code.c_str());
        // One counter serves both codes, and other answers do not reset it. Reaching the limit
        // ends a login that would otherwise go round again.
        if ((code == "401" || code == "407") && ++holder.authenticationAnswers >= kMaxAuthenticationAnswers) {
            holder.authenticationEnded = true;
            return bytes == 0 ? 1 : 0;
        }
    }
    return bytes;
}

int ProgressCallback(void* holderPointer, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                     curl_off_t uploaded) {
    CallbackHolder& holder = *static_cast<CallbackHolder*>(holderPointer);
    // libcurl also calls this while no data arrives, so a stop is noticed on a stalled transfer,
    // where WriteCallback would not run.
    if (StopRequested(holder)) {
        holder.stopped = true;
        return 1;
    }
    if (holder.progress) {
        holder.progress(static_cast<double>(downloadTotal), static_cast<double>(downloaded),
                        static_cast<double>(uploadTotal), static_cast<double>(uploaded));
    }
    return 0;
}

bool SupportsNtlm() {
    const int override = g_ntlmOverride.load();
    // An override of 0 or 1 decides without asking the library; with -1 the library is asked once
    // and its answer is kept for the life of the process.
    if (override >= 0) return override == 1;
    static const bool supported = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && (info->features & CURL_VERSION_NTLM) != 0;
    }();
    return supported;
}

void OverrideNtlmSupportForTesting(bool supported) { g_ntlmOverride = supported ? 1 : 0; }
void ResetNtlmSupportOverrideForTesting() { g_ntlmOverride = -1; }

// The defaults ignore progress and discard the body, so a request works without any setter being
// called. Holding the context keeps libcurl initialised for as long as the requester lives.
HttpRequester::HttpRequester(const StopPredicate& stop, const std::wstring& requestUrl)
    : stopPredicate_(stop),
      progressFunction_([](double, double, double, double) {}),
      writeSink_(&DiscardData),
      url_(requestUrl),
      context_(GetContextHolder()) {}

void HttpRequester::SetProxy(const ProxyParams& proxy) {
    proxyHost_ = proxy.host;
    proxyPort_ = proxy.port;
    proxyLogin_ = proxy.login;
    proxyPassword_ = proxy.password;
    authenticate_ = proxy.authenticate;
    ntlm_ = proxy.ntlm;
}

std::shared_ptr<StopWaker> HttpRequester::GetStopWaker() const {
    // target gives null when the predicate holds some other callable. Such a request has no waker,
    // and a stop is then noticed only when a callback runs.
    const WakeableStop* wakeable = stopPredicate_.target<WakeableStop>();
    return wakeable ? wakeable->Waker() : std::shared_ptr<StopWaker>();
}

uint32_t HttpRequester::EffectiveTimeout() const {
    const WakeableStop* wakeable = stopPredicate_.target<WakeableStop>();
    const uint32_t limit = wakeable ? wakeable->TimeLimit() : 0;
    // Zero means no limit on either side, so it must not win as the smaller number. A limit of
    // 5000 with a timeout of 30000 or 0 gives 5000; a limit of 0 leaves the timeout as it is.
    if (limit == 0) return timeout_;
    return timeout_ == 0 || limit < timeout_ ? limit : timeout_;
}

// The sink receives the addresses of both holders and of the tracker, so the caller must keep them
// alive while libcurl can still run the callbacks.
void HttpRequester::ApplyOptions(OptionSink& sink, CallbackHolder& writeHolder, CallbackHolder& progressHolder,
                                 SocketTracker* socketTracker) const {
    sink.SetString(CURLOPT_URL, WideToAnsi(url_));
    const uint32_t timeout = EffectiveTimeout();
    if (timeout > 0) sink.SetLong(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    if (!proxyHost_.empty()) {
        sink.SetString(CURLOPT_PROXY, WideToAnsi(proxyHost_));
        // The given proxy is used for every host, whatever no_proxy says.
        sink.SetString(CURLOPT_NOPROXY, std::string());
        // With port 0 the option is left out, and the port comes from the proxy address or from
        // libcurl's default.
        if (proxyPort_ > 0) sink.SetLong(CURLOPT_PROXYPORT, static_cast<long>(proxyPort_));
        if (authenticate_) {
            if (ntlm_) {
                // The current logon: the platform's logon settings as "domain\user" and password
                // when they exist; otherwise an empty user, as libcurl has no logon of its own.
                std::wstring domain, user, password;
                if (platform::CurrentLogonCredentials(domain, user, password)) {
                    sink.SetString(CURLOPT_PROXYUSERNAME, WideToAnsi(domain.empty() ? user : domain + L"\\" + user));
                    std::string secret = WideToAnsi(password);
                    sink.SetString(CURLOPT_PROXYPASSWORD, secret);
                    // The option already has its copy, so the local texts are wiped at once. The
                    // emptiness checks are there because an empty string has no characters to
                    // wipe.
                    if (!secret.empty()) CryptoPP::SecureWipeBuffer(&secret[0], secret.size());
                    if (!password.empty()) CryptoPP::SecureWipeBuffer(&password[0], password.size());
                } else {
                    sink.SetString(CURLOPT_PROXYUSERPWD, ":");
                }
                sink.SetLong(CURLOPT_PROXYAUTH, kAuthNtlm);
            } else {
                sink.SetLong(CURLOPT_PROXYAUTH, kAuthBasic);
                // User and password go in as separate options because the combined one splits at
                // the first colon, which would break a login containing a colon.
                sink.SetString(CURLOPT_PROXYUSERNAME, WideToAnsi(proxyLogin_));
                sink.SetString(CURLOPT_PROXYPASSWORD, WideToAnsi(proxyPassword_));
            }
        }
    } else {
        // No proxy, not even one from the proxy environment variables.
        sink.SetString(CURLOPT_PROXY, std::string());
    }
    writeHolder.stop = stopPredicate_;
    writeHolder.write = writeSink_;
    sink.SetWriteFunction(&WriteCallback);
    sink.SetPointer(CURLOPT_WRITEDATA, &writeHolder);
    progressHolder.stop = stopPredicate_;
    progressHolder.progress = progressFunction_;
    sink.SetProgressFunction(&ProgressCallback);
    sink.SetPointer(CURLOPT_XFERINFODATA, &progressHolder);
    // libcurl calls the progress function only when this option is 0; without it, stops on a
    // silent connection would go unnoticed.
    sink.SetLong(CURLOPT_NOPROGRESS, 0L);
    // Bounds the authentication rounds (kMaxAuthenticationAnswers).
    sink.SetHeaderFunction(&HeaderCallback);
    // The header callback shares the write callback's holder, because the status it records there
    // decides whether WriteCallback passes the body on.
    sink.SetPointer(CURLOPT_HEADERDATA, &writeHolder);
    if (socketTracker) {
        sink.SetSocketFunctions(&SocketTracker::OpenSocket, &SocketTracker::CloseSocket);
        sink.SetPointer(CURLOPT_OPENSOCKETDATA, socketTracker);
        sink.SetPointer(CURLOPT_CLOSESOCKETDATA, socketTracker);
    }
}

void HttpRequester::Perform(CURL* handle) {
    // libcurl would send the user information of either as Basic credentials; the own client
    // takes none from a URL either.
    const char* refusal =
        UpdATLEx::RefuseUserInfo(L"CurlRequester", L"URL", url_) ? "URL refused: "
        : UpdATLEx::RefuseUserInfo(L"CurlRequester", L"Proxy address",
                                   proxyPort_ ? proxyHost_ + L":" + std::to_wstring(proxyPort_) : proxyHost_)
            ? "Proxy address refused: "
            : nullptr;
    // This comes before any option is set, so a refused address causes no network traffic. The
    // proxy address is examined only when the URL has passed.
    if (refusal) throw Error::RefusedUrl(refusal + std::string(UpdATLEx::UrlErrorText(UpdATLEx::UrlError::kUserInfo)));
    // A build without NTLM cannot answer the proxy's challenge: the proxy would refuse.
    if (!proxyHost_.empty() && authenticate_ && ntlm_ && !SupportsNtlm()) throw Error::Authentication();

    CallbackHolder writeHolder;
    CallbackHolder progressHolder;
    // The tracker is a member, not a local, because libcurl may keep the connection open after the
    // transfer and close it through CloseSocket when HttpGet frees the handle.
    if (const std::shared_ptr<StopWaker> waker = GetStopWaker()) tracker_.reset(new SocketTracker(waker));
    EasyOptions options(handle);
    ApplyOptions(options, writeHolder, progressHolder, tracker_.get());
    // Declared outside the condition so that its list and the pointer given to libcurl stay valid
    // during the transfer.
    StandInNames standInNames;
    if (platform::ResolverStandInInstalled()) {
        standInNames.Apply(handle, WideToAnsi(url_), WideToAnsi(proxyHost_), static_cast<long>(proxyPort_));
    }

    CURLcode result;
    {
        // The inner block limits the hold on the signal to the transfer itself.
        const platform::BrokenPipeSignalBlock noBrokenPipe;
        result = curl_easy_perform(handle);
    }
    // The flags are examined before the result code, since an abort by a callback shows up there
    // only as a general libcurl error. Both holders count, as either callback may have seen the
    // stop.
    if (writeHolder.stopped || progressHolder.stopped) throw Error::Interruption();
    // Woken: the transfer ended on its shut-down sockets; the stop wins as in the callbacks.
    if (tracker_ && tracker_->Woken() && StopRequested(writeHolder)) throw Error::Interruption();

    // This also precedes the status check, so a login cut off by a callback is reported as an
    // authentication failure and not as a broken connection.
    if (writeHolder.authenticationEnded) throw Error::Authentication();

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Without a status there was no answer, and only the libcurl result can tell why. With one,
    // the HTTP code goes first: a 404 whose body broke off is still reported as not found, while a
    // 200 that broke off passes ThrowOnHttpCode and fails in the lines after it.
    if (status == 0 && result != CURLE_OK) {
        if (result == kOperationTimedOut) throw Error::Timedout();
        throw Error::Connection();
    }
    ThrowOnHttpCode(status);
    if (result == kOperationTimedOut) throw Error::Timedout();
    if (result != CURLE_OK) throw Error::Connection();
}

void HttpGet(HttpRequester& requester) {
    // The owner frees the handle on every way out, including the exceptions Perform throws.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw Error::Connection();
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    // libcurl's own SIGPIPE handling swaps the process's handler on every call: racy between
    // concurrent requests (one may restore the default while another writes) and costly. The
    // signal is held back from this thread instead (Perform).
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    requester.Perform(handle.get());
}

void ThrowOnHttpCode(long status) {
    switch (status) {
    // Only these two codes count as success. Another 2xx code such as 204, or a redirect such as
    // 302, ends in HttpFailed with its number.
    case 200:
    case 206: return;
    case 401:
    case 305:
    case 407: throw Error::Authentication();
    case 404: throw Error::NotFound();
    case 503: throw Error::Unavailiable();
    default: throw Error::HttpFailed(static_cast<int>(status));
    }
}

void RequestUrl(const std::wstring& url, const ProxyParams& proxy, const WriteSink& sink,
                const ProgressFunction& progress, const StopPredicate& stop, uint32_t timeout) {
    HttpRequester requester(stop, url);
    requester.SetProxy(proxy);
    // An empty function is not passed on, so the constructor's defaults stay in place.
    if (sink) requester.SetWriteSink(sink);
    if (progress) requester.SetProgressFunction(progress);
    requester.SetTimeout(timeout);
    HttpGet(requester);
}

void ProbeUrl(const std::wstring& url, const ProxyParams& proxy, const StopPredicate& stop, uint32_t timeout) {
    // The body is still transferred in full and dropped. A plain return means the URL answered
    // with success; any other outcome arrives as an exception.
    RequestUrl(url, proxy, &DiscardData, ProgressFunction(), stop, timeout);
}

}  // namespace Curl
}  // namespace UpdateServerLib
