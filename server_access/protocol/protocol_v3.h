#pragma once
// Update-server protocol version 3: plain HTTP requests below the server URL, answered with XML
// or with the package files. Requests go through the requester layer (its errors pass through
// unchanged); the probe /ping goes through the libcurl requester.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "server_access/http/download_listeners.h"
#include "server_access/http/http_requester.h"
#include "server_access/protocol/curl_requester.h"
#include "server_access/protocol/package_name.h"

namespace UpdateServerLib {

namespace V3 {

// The filter of an info-list request.
struct InfoListFilter {
    uint32_t platform = 0;  // PackagePlatform
    uint32_t kind = 5;      // PackageKind; 5 asks for every category
    uint32_t variant = 0;   // 0 none, 1 "unstable", 2 "all"
    std::wstring package;   // one package name, or empty for all

    InfoListFilter() = default;
    InfoListFilter(uint32_t platformNumber, uint32_t kindNumber, uint32_t variantNumber, const std::wstring& name)
        : platform(platformNumber), kind(kindNumber), variant(variantNumber), package(name) {}
};

// "/download/", made once.
const std::wstring& DownloadPath();

// "/infolist?platform=" ... with the filter's keys; throws unicore::exception
// "Недопустимый тип пакета в вызове UpdateServerLib::GetInfoList" for a variant above 2.
std::wstring MakeInfoListPath(const InfoListFilter& filter);

}  // namespace V3

// The full names of an info-list answer (root element packages, one package element per
// package with its full name in full_name). Names that fail CheckPackageFullName are left out,
// each with one ERROR record of its reason (ListedNameFilter).
// Throws unicore::exception "Ошибка при разборе server info: " + reason.
std::vector<std::string> ParseServerInfoXml(const std::string& text);

// GET of the info list; throws "Пустой ответ на запрос /infolist" for an empty body.
std::vector<std::string> GetInfoList(const AtlHttpClient::up_server_descr& server, const V3::InfoListFilter& filter,
                                     HANDLE stopEvent);

// HEAD of the package file: its Content-Length, 0 when absent. The flag has no effect.
uint32_t GetRealPackageSize(const AtlHttpClient::up_server_descr& server, const V3::PackageDownloadInfo& info,
                            HANDLE stopEvent, bool flag);

// GET of the package file into target, resuming from the size of a partial file there (206
// appends, 200 rewrites). A partial file that the server refuses to resume because it is already
// as long as the server's file or longer (416) is discarded and the download starts afresh. A
// failed download leaves what it wrote. The flag has no effect.
void DownloadPackage(const AtlHttpClient::up_server_descr& server, const V3::PackageDownloadInfo& info,
                     const std::wstring& targetPath, HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener,
                     bool flag);

// POST of the statistics container to server URL + "/stat"; success needs 200.
void UploadStatOld(const AtlHttpClient::up_server_descr& server, const void* body, uint32_t size, HANDLE stopEvent);

namespace Curl {

// GET server URL + "/ping" through the libcurl requester, no time-out; the body is thrown away.
void Ping(const std::wstring& serverUrl, const ProxyParams& proxy, const StopPredicate& stop);

}  // namespace Curl

namespace Detail {

// The size of the file at path for a resume (0 when it does not exist), clamped to 32 bits.
uint32_t ResumeOffsetOf(const std::wstring& path);

// Runs a file download with resume: attempt(offset) performs one request and throws on failure,
// leaving the request's status in status. When a resumed attempt fails with 416, the partial
// file is deleted and the download runs once more from 0.
template <class Attempt>
void DownloadWithResume(const std::wstring& targetPath, Attempt attempt);

bool DeleteTarget(const std::wstring& path);

}  // namespace Detail

}  // namespace UpdateServerLib

#include "common/exceptions.h"
#include "platform/base/errors.h"

namespace UpdateServerLib {
namespace Detail {

template <class Attempt>
void DownloadWithResume(const std::wstring& targetPath, Attempt attempt) {
    const uint32_t offset = ResumeOffsetOf(targetPath);
    int status = 0;
    try {
        attempt(offset, status);
        return;
    } catch (const unicore::exception&) {
        // 416: the partial file is already as long as the server's file (or longer); resuming
        // can never succeed, so start again without it.
        if (offset == 0 || status != 416) throw;
    }
    if (!DeleteTarget(targetPath)) {
        throw unicore::exception("DeleteFile() error: " + std::to_string(GetLastError()));
    }
    status = 0;
    attempt(0, status);
}

}  // namespace Detail
}  // namespace UpdateServerLib
