/*
 * Supplies the requester layer's fixed failure texts, converting the Russian wide literals anew on
 * each call, and recognises time-outs.
 */
#include "server_access/http/http_errors.h"

#include "common/strings.h"
#include "platform/base/errors.h"

namespace AtlHttpClient {

auth_error_exception::auth_error_exception() : unicore::exception(WideToAnsi(L"ошибка авторизации")) {}

not_found_exception::not_found_exception() : unicore::exception("Resource Not Found") {}

std::string NoResponseText() { return WideToAnsi(L"Невозможно запросить URL"); }

std::string UnexpectedStatusText() { return WideToAnsi(L"Ошибка при запросе"); }

// Compares only the stored WinSock number, so 0 gives false whatever the status.
bool request_failed_exception::TimedOut() const { return socket_error_ == WSAETIMEDOUT; }

}  // namespace AtlHttpClient
