/*
 * Wraps protocol calls in closures and runs them through the executor, which calls a closure with
 * a server descriptor for each attempt; only the one-shot size query goes around it. Arguments
 * travel by value, results through a reference to a local of the calling method, so Execute must
 * be done with the closure before it returns. The stop event goes both into the protocol call and
 * to Execute, whose decorators test it so that a stopped request is not repeated.
 */
#include "server_access/servers/server_request_sets.h"

#include "common/strings.h"
#include "server_access/protocol/protocol_v3.h"

namespace UpdateUtil {

namespace {

void UploadThrough(ServerRequestExecutor* executor, const StatUploadFunction& upload, HANDLE stopEvent,
                   bool oldUpload) {
    // Tested before Execute: an empty std::function would throw when called, and with nothing to
    // upload a missing current server is no failure either.
    if (!upload) return;
    executor->Execute([upload, stopEvent, oldUpload](
                          const AtlHttpClient::up_server_descr& server) { upload(server, stopEvent, oldUpload); },
                      stopEvent);
}

}  // namespace

// ---- version 3 ----

std::vector<std::string> ServerConnectionV3::GetInfoList(HANDLE stopEvent) {
    std::vector<std::string> result;
    const UpdateServerLib::V3::InfoListFilter filter(0, 5, 0, std::wstring());
    executor_->Execute(
        [&result, filter, stopEvent](const AtlHttpClient::up_server_descr& server) {
            // Assigned, not appended: a failed attempt throws before the assignment, so if
            // attempts 1 and 2 fail and attempt 3 returns 40 names, the result is those 40.
            result = UpdateServerLib::GetInfoList(server, filter, stopEvent);
        },
        stopEvent);
    return result;
}

// A repeated attempt gets the same target path and the same listener, so the listener may be
// called for more than one attempt. It is held as a bare pointer and must outlive the call.
void ServerConnectionV3::Download(const UpdateServerLib::V3::PackageDownloadInfo& info, const std::wstring& targetPath,
                                  HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener) {
    // A lambda cannot capture a member by value by its name alone; the local copy keeps the
    // closure independent of this object.
    const bool flag = flag_;
    executor_->Execute(
        [info, targetPath, stopEvent, listener, flag](const AtlHttpClient::up_server_descr& server) {
            UpdateServerLib::DownloadPackage(server, info, targetPath, stopEvent, listener, flag);
        },
        stopEvent);
}

uint32_t ServerConnectionV3::GetRealPackageSize(const UpdateServerLib::V3::PackageDownloadInfo& info,
                                                HANDLE stopEvent) {
    uint32_t size = 0;
    const bool flag = flag_;
    executor_->Execute(
        [&size, info, stopEvent, flag](const AtlHttpClient::up_server_descr& server) {
            size = UpdateServerLib::GetRealPackageSize(server, info, stopEvent, flag);
        },
        stopEvent);
    return size;
}

// A failure reaches the caller at once and leaves the server current and not excluded.
uint32_t ServerConnectionV3::GetRealPackageSizeOnce(const UpdateServerLib::V3::PackageDownloadInfo& info,
                                                    HANDLE stopEvent) {
    return UpdateServerLib::GetRealPackageSize(executor_->GetCurrentServer(), info, stopEvent, flag_);
}

void ServerConnectionV3::UploadStat(HANDLE stopEvent) { UploadThrough(executor_, stat_upload_, stopEvent, true); }

// ---- version 2 ----

std::vector<std::string> ServerConnectionV2::GetInfoList(HANDLE stopEvent) {
    std::vector<std::string> result;
    executor_->Execute(
        [&result, stopEvent](const AtlHttpClient::up_server_descr& server) {
            result = UpdateServerLib::V2::GetInfoList(server, stopEvent);
        },
        stopEvent);
    return result;
}

// Each attempt passes the whole list of names again, not just those a failed attempt left out. The
// verifier is not copied and must live until the call returns.
std::vector<UpdateServerLib::V3::PackageInfo> ServerConnectionV2::GetFilteredInfoList(
    const std::vector<std::string>& names, const SignUtility::CSignVerifier* verifier, const std::wstring& infoFolder,
    HANDLE stopEvent) {
    std::vector<UpdateServerLib::V3::PackageInfo> result;
    executor_->Execute(
        [&result, names, verifier, infoFolder, stopEvent](const AtlHttpClient::up_server_descr& server) {
            result = UpdateServerLib::V2::GetFilteredInfoList(server, names, verifier, infoFolder, stopEvent);
        },
        stopEvent);
    return result;
}

size_t ServerConnectionV2::SaveFilteredInfoList(const std::vector<std::string>& names,
                                                const SignUtility::CSignVerifier* verifier,
                                                const std::wstring& infoFolder, HANDLE stopEvent) {
    size_t accepted = 0;
    executor_->Execute(
        [&accepted, names, verifier, infoFolder, stopEvent](const AtlHttpClient::up_server_descr& server) {
            // Replaced by a successful attempt, not summed, so files accepted in an attempt that
            // then failed are not counted twice.
            accepted = UpdateServerLib::V2::SaveFilteredInfoList(server, names, verifier, infoFolder, stopEvent);
        },
        stopEvent);
    return accepted;
}

std::shared_ptr<std::vector<UpdateServerLib::delta_packet_descr>> ServerConnectionV2::QueryDeltaList(
    const std::vector<UpdateServerLib::packet_to_query_descr>& queries, HANDLE stopEvent) {
    std::vector<UpdateServerLib::delta_packet_descr> result;
    executor_->Execute(
        [&result, queries, stopEvent](const AtlHttpClient::up_server_descr& server) {
            result = UpdateServerLib::V2::QueryDeltaList(server, queries, stopEvent);
        },
        stopEvent);
    // The pointer returned is never null: an empty answer gives an empty vector, a failure an
    // exception.
    return std::make_shared<std::vector<UpdateServerLib::delta_packet_descr>>(result);
}

std::shared_ptr<std::vector<UpdateServerLib::prepare_packet_descr>> ServerConnectionV2::Prepare(
    const std::vector<UpdateServerLib::packet_to_prepare_descr>& requests, HANDLE stopEvent) {
    std::vector<UpdateServerLib::prepare_packet_descr> result;
    executor_->Execute(
        [&result, requests, stopEvent](const AtlHttpClient::up_server_descr& server) {
            result = UpdateServerLib::V2::Prepare(server, requests, stopEvent);
        },
        stopEvent);
    return std::make_shared<std::vector<UpdateServerLib::prepare_packet_descr>>(result);
}

void ServerConnectionV2::Download(const std::string& fileName, const std::wstring& targetPath, HANDLE stopEvent,
                                  AtlHttpClient::IDataRecvListener* listener) {
    executor_->Execute(
        [fileName, targetPath, stopEvent, listener](const AtlHttpClient::up_server_descr& server) {
            UpdateServerLib::V2::DownloadFile(server, fileName, targetPath, stopEvent, listener);
        },
        stopEvent);
}

void ServerConnectionV2::UploadStat(HANDLE stopEvent) { UploadThrough(executor_, stat_upload_, stopEvent, false); }

// ---- dispatch ----

void DownloadOperation::operator()(ServerConnectionV2& set) const {
    // Only the name made from the record goes to version 2, converted because its download takes a
    // narrow string.
    set.Download(WideToAnsi(UpdateServerLib::MakePackageFileName(info)), targetPath, stopEvent, listener);
}

// The type of the set selects the overload at compile time, so one operation object serves both
// versions.
void DownloadOperation::operator()(ServerConnectionV3& set) const {
    set.Download(info, targetPath, stopEvent, listener);
}

}  // namespace UpdateUtil
