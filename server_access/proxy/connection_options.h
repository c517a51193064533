#pragma once
// The connection options service: answers the engine's question which proxy to use for a server
// and with which credentials. The host (the tray application) makes one ConnectionOptions with
// its context and binds RequestProxyOptions with a client identity into the engine's
// proxy-request function. Answers come from the stored proxy settings (proxy_settings.h) or,
// when those say "system proxy", from the system proxy settings (system_proxy.h) computed on a
// short-lived detached thread. Every answer reaches the callback on the host's thread through
// the host's postponed-call executor, never synchronously, in posting order.
//
// A profile without stored settings answers as "no proxy" (the stored defaults). Stop() drops
// every answer that has not reached its callback yet; so does a stopped executor. Copies of a
// ConnectionOptions share the context and the stopped state.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/postponed_exec.h"

namespace OrvoUtil {

class ConnectionOptions {
public:
    // Who asks; implemented by the host.
    class IClientIdentity {
    public:
        virtual ~IClientIdentity() = default;
        // false: may the client have the stored credentials without the user being asked?
        // true: may it have them at all?
        virtual bool CheckClient(bool askUser) = 0;
    };

    // The host side.
    class IExtContext {
    public:
        virtual ~IExtContext() = default;
        // The executor that runs answers on the host's thread.
        virtual std::shared_ptr<OrvoCommon::PostponedExec> GetPostponedExec() = 0;
        // Asks the user, in the host's way, for proxy credentials; true promises that the stored
        // settings now hold the login and password to use.
        virtual bool RequestAuthData(const std::shared_ptr<IClientIdentity>& client, const std::wstring& prompt) = 0;
    };

    // An answer; immutable once made.
    class ProxyOptions {
    public:
        struct AuthData {
            std::wstring login;
            std::wstring password;
        };

        ProxyOptions(bool useProxy, const std::wstring& host, uint32_t port, uint32_t authKind,
                     const std::shared_ptr<IExtContext>& context, const std::shared_ptr<IClientIdentity>& client,
                     const ConnectionOptions* owner);

        // The stored login and password, or null when the client may not have them or the host
        // declined to ask the user (ask: the user may be asked when needed).
        std::shared_ptr<AuthData> GetAuthData(bool ask, const std::wstring& prompt) const;

        const bool use_proxy;
        const std::wstring host;   // empty when not used
        const uint32_t port;       // 80 when not used
        const uint32_t auth_kind;  // 0 none, 1 NTLM with the current logon, 2 login and password
        const std::shared_ptr<IExtContext> context;
        const std::shared_ptr<IClientIdentity> client;
        // The service that answered; for identification only, never dereferenced.
        const ConnectionOptions* const owner;
    };
    typedef std::shared_ptr<ProxyOptions> ProxyOptionsPtr;
    // Receives the answer on the host's thread; null means "unknown" (the system proxy has no
    // entry for the scheme).
    typedef std::function<void(const ProxyOptionsPtr&)> Callback;

    // Stored settings (proxy_settings.h) and the system proxy (system_proxy.h).
    struct ProxySettings;
    struct IEProxyServerEntry;
    struct IEProxySettings;
    struct IEProxyAnswer;
    class WildcardToRegex;

    // Set by Stop; shared by the copies of a service and its requests.
    struct StopFlag;

    // One request's way back to the host; copied into the lookup thread and the reporters.
    class ProxyOptionsRequestResultDispatcher {
    public:
        ProxyOptionsRequestResultDispatcher(const ConnectionOptions& owner, uint32_t storedAuthKind,
                                            const std::shared_ptr<IClientIdentity>& client, const Callback& callback);

        void ReportNoProxy() const;
        void ReportUseProxy(const std::wstring& host, uint32_t port) const;
        void ReportUnknown() const;

        struct ReporterNoProxy;
        struct ReporterUseProxy;
        struct ReporterUnknown;

    private:
        void Post(const std::function<void()>& reporter) const;

        const ConnectionOptions* owner;
        std::shared_ptr<IExtContext> context;
        uint32_t stored_auth_kind;
        std::shared_ptr<IClientIdentity> client;
        std::shared_ptr<OrvoCommon::PostponedExec> exec;
        Callback callback;
        std::shared_ptr<const StopFlag> stop;
    };

    explicit ConnectionOptions(const std::shared_ptr<IExtContext>& context);

    // Starts a request and returns at once; the callback runs later on the host's thread.
    // Throws what reading the stored settings throws (not for a profile without them).
    void RequestProxyOptions(const std::shared_ptr<IClientIdentity>& client, const std::wstring& host,
                             const std::wstring& scheme, const Callback& callback) const;
    // Every answer not yet delivered is dropped from now on (also for copies of this object).
    void Stop();

    // The body of the lookup thread of a system-proxy request.
    static void ProxyRequestThread(ProxyOptionsRequestResultDispatcher dispatcher, std::wstring host,
                                   std::wstring scheme);

    // --- Stored proxy settings (proxy_settings.cpp) ---
    // True when HKCU "Software\Quillbrae\Orvo\Common\Connection" can be opened for reading.
    static bool HasStoredConnectionSettings();
    // "no" (0 and unknown numbers), "ie" (1), "custom" (2).
    static std::wstring ProxyModeText(uint32_t mode);
    // "no" (0 and unknown numbers), "ntlm" (1), "custom" (2).
    static std::wstring ProxyAuthKindText(uint32_t kind);
    // The 14-character ANSI passphrase of the stored password: the platform setting
    // "proxy_password_passphrase" when set, otherwise the build's own.
    static std::string MakePasswordPassphrase();

    // --- System proxy settings (system_proxy.cpp) ---
    // Which proxy the system would use for host (resolved with scheme as service name).
    static IEProxyAnswer GetIEProxyForUrl(const std::wstring& host, const std::wstring& scheme);
    // HKCU "...\Internet Settings": false when disabled, empty or unreadable.
    static bool ReadIEProxySettings(IEProxySettings& settings);
    // Every piece before a separator (empty ones too), and the last one when not empty.
    static std::vector<std::wstring> SplitProxyServerList(const std::wstring& text, wchar_t separator);
    // "[scheme=]host[:port]"; port 80 when missing or not a number.
    static IEProxyServerEntry ParseProxyServerEntry(const std::wstring& text);
    // The address (network byte order) is in 127/8, 192.168/16, 10/8, 172.16/12 or 169.254/16.
    static bool IsLocalIPv4Address(uint32_t address);

private:
    std::shared_ptr<IExtContext> context;
    std::shared_ptr<StopFlag> stop;
};

}  // namespace OrvoUtil
