/*
 * Turns calls of the update-server protocol into request paths, sends them and converts the
 * answers into name lists, sizes or files on disk. GetInfoList runs from a filter through a query
 * path and a GET to the XML parser. The two package calls share one path rule, the download prefix
 * plus the name from MakePackageFileName. DownloadPackage supplies a single attempt to
 * DownloadWithResume, which picks the offset with ResumeOffsetOf and clears a refused partial file
 * with DeleteTarget. No state is kept between calls.
 */
#include "server_access/protocol/protocol_v3.h"

#include <tinyxml.h>

#include <exception>
#include <limits>

#include "common/exceptions.h"
#include "common/strings.h"
#include "common/xml_text.h"
#include "platform/files/crt_files.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "server_access/http/http_errors.h"
#include "server_access/protocol/package_info.h"

namespace UpdateServerLib {

namespace V3 {

namespace {
// Lives at namespace scope because DownloadPath returns a reference to it, which callers may keep
// after the call.
const std::wstring g_downloadPath = L"/download/";
}  // namespace

const std::wstring& DownloadPath() { return g_downloadPath; }

// Keys are added in a fixed order, and a key without a value is left out. With KindNone, package
// "abc" and variant 2 the result is "/infolist?platform=", the platform name, then
// "&package=abc&variant=all".
std::wstring MakeInfoListPath(const InfoListFilter& filter) {
    std::wstring path = L"/infolist?platform=" + GetPlatformName(static_cast<int>(filter.platform));
    if (filter.kind != KindNone) path += L"&category=" + GetPackageKindName(static_cast<int>(filter.kind));
    if (!filter.package.empty()) path += L"&package=" + filter.package;
    switch (filter.variant) {
    case 0: break;
    case 1: path += L"&variant=unstable"; break;
    case 2: path += L"&variant=all"; break;
    default: throw unicore::exception(WideToAnsi(L"Недопустимый тип пакета в вызове UpdateServerLib::GetInfoList"));
    }
    return path;
}

}  // namespace V3

namespace {

std::string ServerInfoReason(const std::string& reason) {
    return WideToAnsi(L"Ошибка при разборе server info: ") + reason;
}

std::vector<std::string> ReadPackagesElement(const std::string& text) {
    TiXmlDocument document;
    // From a NUL-padded copy: TinyXML may read past the end of a cut UTF-8 sequence.
    OrvoCommon::ParseXmlText(document, text, TIXML_ENCODING_UTF8);
    // The parse result is only visible in the document's error state, so it is tested before the
    // tree is searched.
    if (document.Error()) throw std::runtime_error(OrvoCommon::XmlParseErrorText(text));
    const TiXmlElement* packages = document.FirstChildElement("packages");
    if (!packages) throw std::runtime_error(WideToAnsi(L"не найден базовый элемент packages"));
    std::vector<std::string> names;
    ListedNameFilter safe(L"ServerProtocolV3", true);
    // Elements with other names are skipped, and an empty packages element gives an empty list,
    // not an error.
    for (const TiXmlElement* package = packages->FirstChildElement("package"); package;
         package = package->NextSiblingElement("package")) {
        const char* fullName = package->Attribute("full_name");
        if (!fullName) continue;
        // A name that could change a path or a URL built from it is not taken.
        if (!safe.Accept(fullName)) continue;
        names.push_back(fullName);
    }
    return names;
}

}  // namespace

// Gives every std::exception from parsing one type and one prefix, so callers need to handle only
// unicore::exception for a bad answer.
std::vector<std::string> ParseServerInfoXml(const std::string& text) {
    try {
        return ReadPackagesElement(text);
    } catch (const std::exception& error) {
        throw unicore::exception(ServerInfoReason(error.what()));
    }
}

std::vector<std::string> GetInfoList(const AtlHttpClient::up_server_descr& server, const V3::InfoListFilter& filter,
                                     HANDLE stopEvent) {
    // The path is built before the request object exists, so a bad variant fails with nothing
    // sent.
    const std::wstring path = AtlHttpClient::RefusedLocally([&] { return V3::MakeInfoListPath(filter); });
    AtlHttpClient::CUpdHttpRequest request;
    request.GetFromServer(server, path, stopEvent, nullptr, 0);
    const size_t length = request.GetBodyLength();
    if (length == 0) throw unicore::exception(WideToAnsi(L"Пустой ответ на запрос /infolist"));
    const char* body = reinterpret_cast<const char*>(request.GetBody());
    // The text ends at the first NUL or at the body length, whichever comes first: 10 bytes with a
    // NUL at index 7 give 7 characters. The length test keeps the loop inside a body that has no
    // NUL.
    size_t textLength = 0;
    while (textLength < length && body[textLength] != '\0') ++textLength;
    return ParseServerInfoXml(std::string(body, textLength));
}

uint32_t GetRealPackageSize(const AtlHttpClient::up_server_descr& server, const V3::PackageDownloadInfo& info,
                            HANDLE stopEvent, bool /*flag*/) {
    const std::wstring path =
        V3::DownloadPath() + AtlHttpClient::RefusedLocally([&] { return MakePackageFileName(info); });
    AtlHttpClient::CUpdHttpRequest request;
    request.HeadOnServer(server, path, stopEvent);
    DWORD size = 0;
    // A result of 0 can mean either a missing length or an empty file; the caller cannot tell them
    // apart.
    if (!request.GetContentLength(size)) return 0;
    return size;
}

void DownloadPackage(const AtlHttpClient::up_server_descr& server, const V3::PackageDownloadInfo& info,
                     const std::wstring& targetPath, HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener,
                     bool /*flag*/) {
    const std::wstring path =
        V3::DownloadPath() + AtlHttpClient::RefusedLocally([&] { return MakePackageFileName(info); });
    // This lambda can run twice. With a 1000-byte partial file it first gets offset 1000 and, if
    // that ends in 416, then 0 after the file is deleted. The listener and the request are
    // therefore created inside it, fresh for each attempt.
    Detail::DownloadWithResume(targetPath, [&](uint32_t offset, int& status) {
        AtlHttpClient::FileWriteListener fileListener(targetPath, listener, false);
        AtlHttpClient::CUpdHttpRequest request;
        try {
            request.GetFromServer(server, path, stopEvent, &fileListener, offset);
        } catch (...) {
            // Must be set before the rethrow: DownloadWithResume compares it with 416 to decide on
            // a fresh start, and a status left at 0 would end the download there.
            status = request.Client().GetStatus();
            AtlHttpClient::CUpdHttpRequest::KeepReceivedBody(&fileListener, request);
            throw;
        }
        AtlHttpClient::CUpdHttpRequest::FlushListener(&fileListener, request);
    });
}

void UploadStatOld(const AtlHttpClient::up_server_descr& server, const void* body, uint32_t size, HANDLE stopEvent) {
    AtlHttpClient::CUpdHttpRequest request;
    request.PostData(server.server_url + L"/stat", server.proxy, server.local_address, server.min_local_port,
                     server.max_local_port, body, size, stopEvent);
}

namespace Curl {

void Ping(const std::wstring& serverUrl, const ProxyParams& proxy, const StopPredicate& stop) {
    ProbeUrl(serverUrl + L"/ping", proxy, stop, kProbeTimeout);
}

}  // namespace Curl

namespace Detail {

uint32_t ResumeOffsetOf(const std::wstring& path) {
    struct _stat64 status;
    if (_wstat64(path.c_str(), &status) != 0) return 0;
    if (status.st_size <= 0) return 0;
    // Without the clamp the cast would wrap: a file of 5368709120 bytes would resume at 1073741824
    // instead of 4294967295.
    if (status.st_size > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(status.st_size);
}

// A file or folder that is already missing counts as deleted. After any other failure the last
// error is left in place, because DownloadWithResume reads it for its message.
bool DeleteTarget(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace Detail

}  // namespace UpdateServerLib
