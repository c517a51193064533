/*
 * Carries out the synchronisation steps by passing small function objects to the server
 * connection, which applies them to the protocol set in use. Each object's overloads, or its
 * template, decide what a step does for version 2 and version 3, so the methods below contain no
 * protocol check of their own.
 */
#include "update_engine/catalog/sync_server_connection.h"

#include "common/strings.h"

namespace UpdateUtil {

namespace {

struct KindOperation {
    typedef int result_type;
    int operator()(ServerConnectionV2&) const { return ProtocolV2; }
    int operator()(ServerConnectionV3&) const { return ProtocolV3; }
};

struct InfoListOperation {
    typedef std::vector<std::string> result_type;
    HANDLE stopEvent;
    // One template serves both versions, as both sets offer the same GetInfoList call.
    template <class Set>
    result_type operator()(Set& set) const {
        return set.GetInfoList(stopEvent);
    }
};

struct FilteredInfoListOperation {
    typedef void result_type;
    // References to the caller's arguments: the object is a temporary that lives only for the
    // GetProtocol call.
    const std::vector<std::string>& packageNames;
    const SignUtility::CSignVerifier& verifier;
    const std::wstring& folder;
    HANDLE stopEvent;
    void operator()(ServerConnectionV2& set) const {
        // Only the saved files are used: the descriptions are not kept.
        set.SaveFilteredInfoList(packageNames, &verifier, folder, stopEvent);
    }
    void operator()(ServerConnectionV3&) const {
        throw unicore::exception(WideToAnsi(L"Запрос поддерживается только протоколом версии 2"));
    }
};

}  // namespace

int SyncServerConnection::SelectProtocol(HANDLE stopEvent) {
    return connection.GetProtocol(KindOperation(), stopEvent);
}

std::vector<std::string> SyncServerConnection::GetInfoList(HANDLE stopEvent) {
    // The stop event is passed twice: inside the operation for its request, and to GetProtocol
    // itself.
    return connection.GetProtocol(InfoListOperation{stopEvent}, stopEvent);
}

void SyncServerConnection::GetFilteredInfoList(const std::vector<std::string>& packageNames, const std::wstring& folder,
                                               HANDLE stopEvent) {
    connection.GetProtocol(FilteredInfoListOperation{packageNames, verifier, folder, stopEvent}, stopEvent);
}

void SyncServerConnection::Download(const UpdateServerLib::V3::PackageDownloadInfo& info,
                                    const std::wstring& targetPath, HANDLE stopEvent,
                                    AtlHttpClient::IDataRecvListener* listener) {
    // Goes straight to the connection, without an operation object.
    connection.Download(info, targetPath, stopEvent, listener);
}

}  // namespace UpdateUtil
