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

// A failure on this side of a request, not the server's: the download's target file could not
// be deleted, opened or written. The request policy neither repeats it nor excludes the server
// for it. Out of the server-descriptor requests its text is "Невозможно запросить URL", as for a
// missing response; Reason() keeps the text of the failure itself (empty when it is the text).
class local_failure_exception : public unicore::exception {
public:
    explicit local_failure_exception(const std::string& text, const std::string& reason = std::string())
        : unicore::exception(text), reason_(reason) {}
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// Runs a check of a request's own content (names, lists, kinds) made before anything is sent.
// Its refusal becomes a local_failure_exception with the same text: nothing reached the server,
// so the request policy neither repeats it, nor excludes the server, nor reports it.
template <class Check>
auto RefusedLocally(Check&& check) -> decltype(check()) {
    try {
        return check();
    } catch (const local_failure_exception&) {
        throw;
    } catch (const unicore::exception& refusal) {
        throw local_failure_exception(refusal.what());
    }
}

// The texts of the two plain failures, in the ANSI code page.
std::string NoResponseText();        // "Невозможно запросить URL"
std::string UnexpectedStatusText();  // "Ошибка при запросе"

// One of the two plain failures with what the client saw, for the log: the status of the last
// response (-1 when none was parsed) and the WinSock error that ended the exchange (0 when none).
class request_failed_exception : public unicore::exception {
public:
    request_failed_exception(const std::string& text, int status, int socketError)
        : unicore::exception(text), status_(status), socket_error_(socketError) {}
    int Status() const { return status_; }
    int SocketError() const { return socket_error_; }
    // No answer came within the request's time-out.
    bool TimedOut() const;

private:
    int status_;
    int socket_error_;
};

}  // namespace AtlHttpClient
