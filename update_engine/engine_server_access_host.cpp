/*
 * Answers the server-access layer's queries from the engine's settings and texts; the class keeps
 * no state, so each call asks the settings helpers again.
 */
#include "update_engine/engine_server_access_host.h"

#include "update_engine/settings/old_client_options.h"
#include "update_engine/settings/registry_helper.h"

namespace UpdateUtil {

std::vector<std::wstring> EngineServerAccessHost::GetConfiguredServers() {
    const ServerListPtr servers = RegistryHelper::UpdateServers(false);
    // A null list becomes an empty vector, so callers need no null check.
    return servers ? *servers : std::vector<std::wstring>();
}

bool EngineServerAccessHost::ReadOldClientProxy(OldClientProxyOptions& options) {
    // On false the caller's options stay untouched, as the fields are assigned only further down.
    if (!OpenOldOptionsKey()) return false;
    OldUpdateClientOptions old;
    old.Read();
    options.proxy_address = old.proxy_address;
    options.proxy_port = old.proxy_port;
    options.proxy_login = old.proxy_login;
    options.proxy_password = old.proxy_password;
    return true;
}

std::wstring EngineServerAccessHost::GetNeedAuthText() { return UpdateUtilStrings::Instance().GetNeedAuth(); }

}  // namespace UpdateUtil
