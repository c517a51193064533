#pragma once
// The texts a log record gives for a failed server request or probe and for the proxy it went
// through. A URL's or proxy address's user part is masked; a login or password never appears.
#include <exception>
#include <string>

#include "server_access/http/http_requester.h"

namespace UpdateUtil {

// The failure's text with what its exception keeps beside it: "Ошибка при запросе (HTTP 500)",
// "Невозможно запросить URL (WSAECONNREFUSED)", "request failed (HTTP 502)"; for an exception
// that is no std::exception "an exception of an unknown type".
std::wstring FailureCause(const std::exception_ptr& failure);

// "no proxy", or "proxy host:port" with " (the system's)" and " with NTLM" or " with Basic".
std::wstring ProxyText(const AtlHttpClient::up_proxy_descr& proxy);

}  // namespace UpdateUtil
