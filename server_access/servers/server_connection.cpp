/*
 * Ties the choice of a server to the request set of its protocol. Each operation first has
 * SelectProtocol ask the settings for a server, switch the set to the kind they answer and return
 * a copy to run on. Where both locks are needed, select_lock_ is taken before protocol_lock_.
 * Excluding or resetting a server goes straight to the settings and leaves the set alone.
 */
#include "server_access/servers/server_connection.h"

#include "common/strings.h"

namespace UpdateUtil {

// executor_ takes the address of settings_, so settings_ has to stay declared before it.
ServerConnection::ServerConnection(IServerAccessHost* host, const ServerConnectionOptions& options)
    : host_(host),
      stat_upload_(options.statUpload),
      settings_(host, options.settings),
      executor_(host, &settings_, options.requestPause) {}

int ServerConnection::GetProtocolKind() {
    std::lock_guard<std::mutex> hold(protocol_lock_);
    return KindLocked();
}

// The caller holds protocol_lock_, which is not recursive and so must not be taken again here.
int ServerConnection::KindLocked() const {
    if (!protocol_) return ProtocolNone;
    return protocol_->which() == 0 ? ProtocolV2 : ProtocolV3;
}

void ServerConnection::SetProtocol(int kind) {
    std::lock_guard<std::mutex> hold(protocol_lock_);
    if (kind == KindLocked()) return;
    if (kind == ProtocolV2) protocol_ = Protocol(ServerConnectionV2(&executor_, host_, stat_upload_));
    if (kind == ProtocolV3) protocol_ = Protocol(ServerConnectionV3(&executor_, stat_upload_));
}

ServerConnection::Protocol ServerConnection::SelectProtocol(HANDLE stopEvent) {
    // The kind handed to the selection and the set made from its answer belong together: a
    // thread that waited for another's search must not put back the kind it read before.
    std::lock_guard<std::mutex> selecting(select_lock_);
    // GetProtocolKind releases protocol_lock_ before the selection begins, so a long search does
    // not block readers of the kind.
    const int kind = settings_.SelectServer(stopEvent, GetProtocolKind());
    SetProtocol(kind);
    std::lock_guard<std::mutex> hold(protocol_lock_);
    // Reached when no set existed and the answered kind is neither version; an earlier set would
    // have been kept.
    if (!protocol_) throw unicore::exception(WideToAnsi(L"Протокол не инициализирован"));
    return *protocol_;
}

void ServerConnection::Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                                HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener) {
    GetProtocol(DownloadOperation{info, targetPath, stopEvent, listener}, stopEvent);
}

void ServerConnection::UploadStat(HANDLE stopEvent) { GetProtocol(UploadStatOperation{stopEvent}, stopEvent); }

void ServerConnection::ExcludeCurrentServer() { settings_.ResetCurrentServer(true); }
void ServerConnection::ResetCurrentServer() { settings_.ResetCurrentServer(false); }
void ServerConnection::ClearExcludedServers() { settings_.ClearExcludedServers(); }

}  // namespace UpdateUtil
