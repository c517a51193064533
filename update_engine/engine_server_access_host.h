#pragma once
// The engine's side of the server-access host: the configured servers of the update settings,
// the previous update client's proxy options and the engine's prompt for new proxy
// credentials. The engine root derives from it and adds the rest of IServerAccessHost (its
// postponed-call executor, the host's proxy lookup and the failure reports through its
// callbacks wrapper: ReportConnectError and ReportAuthError of update_util_strings.h).
#include <string>
#include <vector>

#include "server_access/proxy/server_access_host.h"
#include "update_engine/settings/update_util_strings.h"

namespace UpdateUtil {

class EngineServerAccessHost : public IServerAccessHost {
public:
    // RegistryHelper::UpdateServers(false).
    std::vector<std::wstring> GetConfiguredServers() override;
    // False without the previous client's options key.
    bool ReadOldClientProxy(OldClientProxyOptions& options) override;
    // NEED_AUTH of the engine texts.
    std::wstring GetNeedAuthText() override;
};

}  // namespace UpdateUtil
