#pragma once
// The server steps of a catalog synchronisation, whichever protocol the selected server speaks.
// The engine's implementation runs them through the server connection and its request policy;
// every operation may throw what the selection or the request throws.
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "server_access/http/download_listeners.h"
#include "server_access/protocol/package_name.h"
#include "server_access/servers/server_settings.h"  // ProtocolKind

namespace UpdateUtil {

class ISyncServer {
public:
    // Selects the server when none is current (or the current one is stale) and returns the
    // protocol kind it speaks, ProtocolV2 or ProtocolV3; throws unicore::exception
    // "Протокол не инициализирован" when none is set afterwards.
    virtual int SelectProtocol(HANDLE stopEvent) = 0;
    // The full names of the server's info list (version 3: the answer's UTF-8 bytes; version 2:
    // ANSI).
    virtual std::vector<std::string> GetInfoList(HANDLE stopEvent) = 0;
    // Version 2: the newest descriptions of the named packages, saved into folder (ending in a
    // backslash) as full name + ".info".
    virtual void GetFilteredInfoList(const std::vector<std::string>& packageNames, const std::wstring& folder,
                                     HANDLE stopEvent) = 0;
    // Version 3: the package file into targetPath; listener (may be null) sees every block and
    // may stop the transfer.
    virtual void Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                          HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener) = 0;
    virtual void ClearExcludedServers() = 0;

protected:
    ~ISyncServer() = default;
};

}  // namespace UpdateUtil
