/*
 * Turns a stored exception and a proxy record into text for log records. The cause is found by
 * rethrowing the exception and letting the first matching handler add the numbers its type
 * carries, in brackets after the exception's own text. The functions keep no state.
 */
#include "server_access/servers/request_failure_text.h"

#include <vector>

#include "common/strings.h"
#include "platform/base/errors.h"
#include "server_access/http/http_errors.h"
#include "server_access/http/http_url.h"
#include "server_access/protocol/curl_requester.h"

namespace UpdateUtil {

namespace {

std::wstring SocketErrorText(int error) {
    const char* name = platform::ErrorName(static_cast<DWORD>(error));
    // An error without a name, null or empty, is given by its number, as in "socket error 12345".
    return name && *name ? AnsiToWide(name) : L"socket error " + std::to_wstring(error);
}

std::wstring WithDetails(const char* text, const std::vector<std::wstring>& details) {
    std::wstring result = AnsiToWide(text);
    // Two details give "text (HTTP 502, NAME)"; with none the text stays without brackets.
    for (size_t i = 0; i < details.size(); ++i) result += (i == 0 ? L" (" : L", ") + details[i];
    if (!details.empty()) result += L")";
    return result;
}

}  // namespace

std::wstring FailureCause(const std::exception_ptr& failure) {
    try {
        // The pointer must hold an exception, since rethrowing a null one is undefined. The
        // handlers are tried from the top, so the general ones have to stay last.
        std::rethrow_exception(failure);
    } catch (const AtlHttpClient::request_failed_exception& e) {
        std::vector<std::wstring> details;
        if (e.Status() > 0) details.push_back(L"HTTP " + std::to_wstring(e.Status()));
        if (e.SocketError() != 0) details.push_back(SocketErrorText(e.SocketError()));
        return WithDetails(e.what(), details);
    } catch (const UpdateServerLib::Curl::Error::HttpFailed& e) {
        return WithDetails(e.what(), {L"HTTP " + std::to_wstring(e.GetStatus())});
    } catch (const std::exception& e) {
        return AnsiToWide(e.what());
    } catch (...) {
        return L"an exception of an unknown type";
    }
}

std::wstring ProxyText(const AtlHttpClient::up_proxy_descr& proxy) {
    if (proxy.host.empty()) return L"no proxy";
    std::wstring address = proxy.host;
    // Port 0 counts as not given and is left out.
    if (proxy.port != 0) address += L":" + std::to_wstring(proxy.port);
    std::wstring text = L"proxy " + UpdATLEx::MaskUserInfo(address);
    if (proxy.use_system_proxy) text += L" (the system's)";
    if (proxy.authenticate) text += proxy.ntlm ? L" with NTLM" : L" with Basic";
    return text;
}

}  // namespace UpdateUtil
