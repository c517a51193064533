#pragma once
// The engine's server operations in its own terms, one request set per protocol version: each
// operation binds one protocol function with copies of its arguments, leaving the server open,
// and runs it through the request executor (repeat, re-authorisation, error reports, exclusion).
// Results are written into a local of the operation, so a failed request leaves them empty.
// The sets are small value objects without mutable state.
//
// The statistics upload belongs to the statistics library, which lies above server access: the
// engine injects it as a function (empty: the upload does nothing).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sign_verifier.h"
#include "platform/base/types.h"
#include "server_access/http/download_listeners.h"
#include "server_access/http/http_requester.h"
#include "server_access/protocol/package_info.h"
#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/servers/server_request_policy.h"

namespace UpdateUtil {

// Uploads the statistics to the server; oldUpload true posts to "/stat" (version 3), false
// through "/upload/ustat?<file>" (version 2). Never throws.
typedef std::function<void(const AtlHttpClient::up_server_descr& server, HANDLE stopEvent, bool oldUpload)>
    StatUploadFunction;

// Version 3 (kind 2).
class ServerConnectionV3 {
public:
    ServerConnectionV3(ServerRequestExecutor* executor, StatUploadFunction statUpload = StatUploadFunction())
        : executor_(executor), stat_upload_(std::move(statUpload)) {}

    // "/infolist?platform=win32": every category, stable packages.
    std::vector<std::string> GetInfoList(HANDLE stopEvent);
    void Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                  HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener);
    uint32_t GetRealPackageSize(const UpdateServerLib::V3::PackageDownloadInfo& info, HANDLE stopEvent);
    // At once with the current server, without the policy: no repeat, no renewal, no report.
    uint32_t GetRealPackageSizeOnce(const UpdateServerLib::V3::PackageDownloadInfo& info, HANDLE stopEvent);
    void UploadStat(HANDLE stopEvent);

private:
    ServerRequestExecutor* executor_;
    bool flag_ = false;  // handed on to the size and download functions, which ignore it
    StatUploadFunction stat_upload_;
};

// Version 2 (kind 1).
class ServerConnectionV2 {
public:
    ServerConnectionV2(ServerRequestExecutor* executor, IServerAccessHost* host,
                       StatUploadFunction statUpload = StatUploadFunction())
        : executor_(executor), host_(host), stat_upload_(std::move(statUpload)) {}

    std::vector<std::string> GetInfoList(HANDLE stopEvent);
    std::vector<UpdateServerLib::V3::PackageInfo> GetFilteredInfoList(const std::vector<std::string>& names,
                                                                      const SignUtility::CSignVerifier* verifier,
                                                                      const std::wstring& infoFolder, HANDLE stopEvent);
    // The same request for a caller that needs only the saved files: the descriptions are not
    // kept. Returns the number accepted.
    size_t SaveFilteredInfoList(const std::vector<std::string>& names, const SignUtility::CSignVerifier* verifier,
                                const std::wstring& infoFolder, HANDLE stopEvent);
    std::shared_ptr<std::vector<UpdateServerLib::delta_packet_descr>> QueryDeltaList(
        const std::vector<UpdateServerLib::packet_to_query_descr>& queries, HANDLE stopEvent);
    std::shared_ptr<std::vector<UpdateServerLib::prepare_packet_descr>> Prepare(
        const std::vector<UpdateServerLib::packet_to_prepare_descr>& requests, HANDLE stopEvent);
    void Download(const std::string& fileName, const std::wstring& targetPath, HANDLE stopEvent,
                  AtlHttpClient::IDataRecvListener* listener);
    void UploadStat(HANDLE stopEvent);

private:
    ServerRequestExecutor* executor_;
    IServerAccessHost* host_;  // kept for the engine's version-2 operations; unused here
    StatUploadFunction stat_upload_;
};

// Dispatch over the protocol of the server connection.

// A package file: on version 2 by the file name of the record (ANSI), on version 3 by the record.
struct DownloadOperation {
    typedef void result_type;
    UpdateServerLib::V3::PackageDownloadInfo info;
    std::wstring targetPath;
    HANDLE stopEvent;
    AtlHttpClient::IDataRecvListener* listener;

    void operator()(ServerConnectionV2& set) const;
    void operator()(ServerConnectionV3& set) const;
};

// The statistics upload of whichever set is current.
struct UploadStatOperation {
    typedef void result_type;
    HANDLE stopEvent;

    void operator()(ServerConnectionV2& set) const { set.UploadStat(stopEvent); }
    void operator()(ServerConnectionV3& set) const { set.UploadStat(stopEvent); }
};

}  // namespace UpdateUtil
