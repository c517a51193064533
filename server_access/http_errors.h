#pragma once
// The errors of the HTTP requester layer. All derive from unicore::exception, whose what() gives
// the text in the ANSI code page.
#include <string>

#include "common/exceptions.h"

namespace AtlHttpClient {

// The proxy refused the credentials (status 407): "ошибка авторизации".
class auth_error_exception : public unicore::exception {
public:
    auth_error_exception();
};

// Status 404 of a server-descriptor request: "Resource Not Found".
class not_found_exception : public unicore::exception {
public:
    not_found_exception();
};

// The texts of the two plain failures, in the ANSI code page.
std::string NoResponseText();        // "Невозможно запросить URL"
std::string UnexpectedStatusText();  // "Ошибка при запросе"

}  // namespace AtlHttpClient
