/*
 * Feeds a server search with sets of proxy parameters, using the outcome of each lookup to choose
 * the next set. FastestServerProbe::Run starts with the keeper's parameters, then asks
 * ConnectionAlternatives, which passes the question to the one strategy picked at construction.
 * The automatic strategy keeps two cursors, one over proxy sources and one over authentication
 * modes; a refused authentication moves the mode, any other failure moves the source. The cursors
 * live on between calls, so an object serves a single search.
 */
#include "server_access/servers/connection_alternatives.h"

#include <utility>

#include "common/strings.h"
#include "server_access/proxy/connection_options.h"
#include "server_access/proxy/system_proxy.h"

namespace UpdateUtil {

namespace {

// Overwrites all four fields, so no login, password or NTLM flag of the source or of an earlier
// mode survives. The constant true lets a mode return this call as its own "applied" answer.
bool SetAuthentication(AtlHttpClient::up_proxy_descr& params, bool authenticate, bool ntlm, const std::wstring& login,
                       const std::wstring& password) {
    params.authenticate = authenticate;
    params.ntlm = ntlm;
    params.login = login;
    params.password = password;
    return true;
}

}  // namespace

// ---- modes ----

bool NoProxyAuth::Apply(AtlHttpClient::up_proxy_descr& params) const {
    return SetAuthentication(params, false, false, std::wstring(), std::wstring());
}

bool NtlmProxyAuth::Apply(AtlHttpClient::up_proxy_descr& params) const {
    return SetAuthentication(params, true, true, std::wstring(), std::wstring());
}

bool CredentialsProxyAuth::Apply(AtlHttpClient::up_proxy_descr& params) const {
    std::wstring login;
    std::wstring password;
    // An empty function is tested first because calling it would throw std::bad_function_call.
    if (!credentials || !credentials(params, login, password)) return false;
    return SetAuthentication(params, true, false, login, password);
}

ProxyAuthModes::ProxyAuthModes(const CredentialsProxyAuth::Credentials& credentials)
    : modes_{NoProxyAuth(), NtlmProxyAuth(), CredentialsProxyAuth{credentials}} {}

bool ProxyAuthModes::ApplyNext(AtlHttpClient::up_proxy_descr& params) {
    while (position_ < modes_.size()) {
        // The position moves on before the mode runs, so a mode that declines is not asked again
        // until Reset. When the credentials mode declines at position 2, the position becomes 3
        // and the loop ends with false.
        if (boost::apply_visitor([&params](const auto& mode) { return mode.Apply(params); }, modes_[position_++])) {
            return true;
        }
    }
    return false;
}

// ---- sources ----

bool SystemProxySource::Resolve() {
    if (resolved_) return true;
    typedef OrvoUtil::ConnectionOptions::IEProxyAnswer Answer;
    const Answer answer = OrvoUtil::ConnectionOptions::GetIEProxyForUrl(server_url_, L"HTTP");
    if (answer.kind != Answer::NoProxy && answer.kind != Answer::UseProxy) return false;
    params_ = AtlHttpClient::up_proxy_descr();
    if (answer.kind == Answer::UseProxy) {
        params_.host = answer.host;
        params_.port = answer.port;
    }
    params_.use_system_proxy = true;
    resolved_ = true;
    return true;
}

bool SystemProxySource::GetProxy(AtlHttpClient::up_proxy_descr& params) {
    if (!Resolve()) return false;
    params = params_;
    return true;
}

bool OldClientAuth::Resolve() {
    if (resolved_) return true;
    OldClientProxyOptions options;
    if (!host_->ReadOldClientProxy(options)) return false;
    params_ = AtlHttpClient::up_proxy_descr();
    params_.host = options.proxy_address.value_or(std::wstring());
    params_.port = options.proxy_port.value_or(0);
    params_.login = options.proxy_login.value_or(std::wstring());
    if (!params_.login.empty()) params_.password = options.proxy_password.value_or(std::wstring());
    resolved_ = true;
    return true;
}

bool OldClientAuth::GetProxy(AtlHttpClient::up_proxy_descr& params) {
    if (!Resolve()) return false;
    params = params_;
    return true;
}

bool OldClientAuth::operator()(const AtlHttpClient::up_proxy_descr& params, std::wstring& login,
                               std::wstring& password) {
    if (!Resolve()) return false;
    // An old client without a proxy has an empty host and lends its login to nobody, not even to a
    // set whose host is empty too. "PROXY" with port 8080 matches "proxy" with 8080 but not with
    // 3128.
    if (params_.host.empty() || ToLower(params.host) != ToLower(params_.host) || params.port != params_.port)
        return false;
    login = params_.login;
    password = params_.password;
    return true;
}

// ---- alternatives ----

ProxyParamsChoice StoredSettingsAlternative::Next(bool authFailed) {
    // The order matters: RenewAuthData runs only when the other tests leave room for a renewal,
    // and a failed renewal is not counted.
    if (!authFailed || ntlm_ || renewals_ >= kMaxAuthRenewals || !keeper_->RenewAuthData()) return boost::none;
    ++renewals_;
    const AtlHttpClient::up_proxy_descr params = keeper_->GetProxy(server_url_);
    ntlm_ = params.ntlm;
    return params;
}

// The credentials function owns an OldClientAuth separate from the one in sources_, so each reads
// and caches the options for itself. The lambda is mutable because that caching changes its copy.
AutomaticAlternatives::AutomaticAlternatives(IServerAccessHost* host, const std::wstring& serverUrl)
    : modes_([credentials = OldClientAuth(host)](const AtlHttpClient::up_proxy_descr& params, std::wstring& login,
                                                 std::wstring& password) mutable {
          return credentials(params, login, password);
      }) {
    sources_.emplace_back(SystemProxySource(serverUrl));
    sources_.emplace_back(OldClientAuth(host));
}

ProxyParamsChoice AutomaticAlternatives::Next(bool authFailed) {
    for (;;) {
        // The first call is fresh and takes source 0 with the first mode. A later call with true
        // stays on the source and goes on to NTLM; one with false goes to source 1 and starts the
        // modes over.
        if (!fresh_ && (!authFailed || modes_.IsExhausted())) {
            ++position_;
            modes_.Reset();
        }
        fresh_ = false;
        if (position_ >= sources_.size()) return boost::none;
        AtlHttpClient::up_proxy_descr params;
        if (boost::apply_visitor([&params](auto& source) { return source.GetProxy(params); }, sources_[position_])) {
            if (modes_.ApplyNext(params)) return params;
            authFailed = true;  // every mode used: move on
        } else {
            authFailed = false;  // source unavailable: move on
        }
    }
}

ConnectionAlternatives::ConnectionAlternatives(ProxyKeeper* keeper, IServerAccessHost* host,
                                               const std::wstring& serverUrl, bool ntlm)
    : alternative_(OrvoUtil::ConnectionOptions::HasStoredConnectionSettings()
                       ? boost::variant<StoredSettingsAlternative, AutomaticAlternatives>(
                             StoredSettingsAlternative(keeper, serverUrl, ntlm))
                       : boost::variant<StoredSettingsAlternative, AutomaticAlternatives>(
                             AutomaticAlternatives(host, serverUrl))) {}

ProxyParamsChoice ConnectionAlternatives::Next(bool authFailed) {
    current_ =
        boost::apply_visitor([authFailed](auto& alternative) { return alternative.Next(authFailed); }, alternative_);
    return current_;
}

// which() counts the variant's types from 0, so 1 means AutomaticAlternatives; changing the order
// of the types would change what gets saved.
void ConnectionAlternatives::Commit() {
    // Only what the automatic sequence found: after a renewal the stored settings already hold
    // the user's choice (saving the resolved parameters would turn a system-proxy choice into a
    // fixed proxy).
    if (current_ && alternative_.which() == 1) SaveProxyParams(*current_);
}

// ---- the search ----

FastestServerProbe::FastestServerProbe(ProxyKeeper* keeper, IServerAccessHost* host, Lookup lookup)
    : keeper_(keeper), host_(host), lookup_(std::move(lookup)) {
    if (!lookup_) {
        // FindFastestServer is overloaded, so its bare name would not tell std::function which
        // overload to take; the lambda settles it.
        lookup_ = [](const std::vector<std::wstring>& servers, const AtlHttpClient::up_proxy_descr& proxy,
                     HANDLE stopEvent) { return UpdateServerLib::FindFastestServer(servers, proxy, stopEvent); };
    }
}

UpdateServerLib::FastestServerResult FastestServerProbe::Run(const std::vector<std::wstring>& servers,
                                                             HANDLE stopEvent) {
    AtlHttpClient::up_proxy_descr params = keeper_->GetProxy(servers.front());
    ConnectionAlternatives alternatives(keeper_, host_, servers.front(), params.ntlm);
    for (;;) {
        UpdateServerLib::FastestServerResult result = lookup_(servers, params, stopEvent);
        if (!result.url.empty()) {
            alternatives.Commit();
            return result;
        }
        // Tested before Next, so that a stopped search neither spends a renewal nor tries another
        // proxy.
        if (result.interrupted) return result;
        const ProxyParamsChoice next = alternatives.Next(result.authFailed);
        if (!next) return result;
        params = *next;
    }
}

}  // namespace UpdateUtil
