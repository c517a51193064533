#pragma once
// The synchronisation's server steps on the engine's server connection: each step selects the
// server when needed and runs through the request policy of the selected protocol.
#include "common/sign_verifier.h"
#include "server_access/servers/server_connection.h"
#include "update_engine/catalog/sync_server.h"

namespace UpdateUtil {

class SyncServerConnection final : public ISyncServer {
public:
    SyncServerConnection(ServerConnection& connection, const SignUtility::CSignVerifier& verifier)
        : connection(connection), verifier(verifier) {}

    int SelectProtocol(HANDLE stopEvent) override;
    std::vector<std::string> GetInfoList(HANDLE stopEvent) override;
    // On a version-3 server: unicore::exception "Запрос поддерживается только протоколом версии 2".
    void GetFilteredInfoList(const std::vector<std::string>& packageNames, const std::wstring& folder,
                             HANDLE stopEvent) override;
    void Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                  HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener) override;
    void ClearExcludedServers() override { connection.ClearExcludedServers(); }

private:
    ServerConnection& connection;
    const SignUtility::CSignVerifier& verifier;
};

}  // namespace UpdateUtil
