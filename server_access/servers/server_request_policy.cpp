/*
 * Runs a request through three nested wrappers: error reports outside, renewal of credentials in
 * the middle, repetition inside. An authentication error skips the remaining repeats and reaches
 * the Authorizer, which after a renewal starts a fresh round of attempts; other repeatable
 * failures are used up in the Repeater first. The wrappers ignore the server passed to them and
 * read the settings before each call, so a change made between attempts takes effect.
 */
#include "server_access/servers/server_request_policy.h"

#include <exception>
#include <utility>

#include <boost/thread/exceptions.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "server_access/http/http_errors.h"
#include "server_access/http/http_url.h"
#include "server_access/servers/request_failure_text.h"
#include "server_access/servers/server_settings.h"

namespace UpdateUtil {

const wchar_t Authorizer::kLogChannel[] = L"Соединение с сервером Authorizer";
const wchar_t Repeater::kLogChannel[] = L"Попытки обратиться к серверу";

ServerRequestExecutor::ServerRequestExecutor(IServerAccessHost* host, ServerSettings* settings, PauseFunction pause)
    : host_(host), settings_(settings), pause_(std::move(pause)) {}

void ServerRequestExecutor::Execute(const ServerRequest& request, HANDLE stopEvent) {
    const AtlHttpClient::up_server_descr server = GetCurrentServer();
    // Built from the inside out; the order decides which wrapper sees a failure first.
    const ServerRequest repeat = Repeater(settings_, stopEvent, pause_).Wrap(request);
    const ServerRequest authorise = Authorizer(settings_, stopEvent).Wrap(repeat);
    const ServerRequest signal = ErrorSignaller(host_, settings_, stopEvent).Wrap(authorise);
    signal(server);
}

AtlHttpClient::up_server_descr ServerRequestExecutor::GetCurrentServer() { return settings_->GetCurrentServer(); }

// ---- ErrorSignaller ----

ServerRequest ErrorSignaller::Wrap(const ServerRequest& inner) const {
    // The lambda holds a copy because Execute calls Wrap on a temporary, which is gone when the
    // request runs; a captured this would dangle.
    const ErrorSignaller self = *this;
    return [self, inner](const AtlHttpClient::up_server_descr&) { self(inner); };
}

void ErrorSignaller::operator()(const ServerRequest& inner) const {
    try {
        inner(settings_->GetCurrentServer());
    } catch (const AtlHttpClient::auth_error_exception& e) {
        // After a stop the error is only passed on, without a report to the host.
        if (!IsStopRequested(stop_)) host_->ReportAuthError(settings_->GetCurrentServer(), AnsiToWide(e.what()));
        throw;
    } catch (const InterruptedException&) {
        throw;
    } catch (const AtlHttpClient::local_failure_exception&) {
        throw;  // not a connection failure: nothing to tell about the server
    } catch (const unicore::exception& e) {
        // The Repeater's final exception also lands here, so a request that used up its attempts
        // is reported once and not per attempt.
        if (!IsStopRequested(stop_)) host_->ReportConnectError(settings_->GetCurrentServer(), AnsiToWide(e.what()));
        throw;
    }
}

// ---- Authorizer ----

ServerRequest Authorizer::Wrap(const ServerRequest& inner) const {
    const Authorizer self = *this;
    return [self, inner](const AtlHttpClient::up_server_descr&) { self(inner); };
}

void Authorizer::operator()(const ServerRequest& inner) const {
    // The inner request runs at most kMaxRenewals + 1 times, each time with a full set of the
    // Repeater's attempts.
    for (int renewals = 0;; ++renewals) {
        try {
            inner(settings_->GetCurrentServer());
            return;
        } catch (const AtlHttpClient::auth_error_exception&) {
            if (IsStopRequested(stop_)) throw;
            // Bounded: a proxy that refuses renewed credentials again ends the request.
            if (renewals < kMaxRenewals && settings_->RenewAuthData()) continue;
            OrvoLog::Log<2>(kLogChannel) << L"Ошибка обновления AuthData";
            throw;
        }
    }
}

// ---- Repeater ----

ServerRequest Repeater::Wrap(const ServerRequest& inner) const {
    const Repeater self = *this;
    return [self, inner](const AtlHttpClient::up_server_descr&) { self(inner); };
}

void Repeater::operator()(const ServerRequest& inner) const {
    // Keeps the failure beyond its handler, for a stop during the pause and for the final record.
    // It is set whenever the loop reaches a second attempt, as every handler either stores it or
    // throws.
    std::exception_ptr last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) {
            pause_(kPauseMilliseconds, stop_);
            // A stop during the pause ends the request with the real failure of the attempt
            // before.
            if (IsStopRequested(stop_)) std::rethrow_exception(last);
        }
        try {
            inner(settings_->GetCurrentServer());
            return;
        } catch (const AtlHttpClient::auth_error_exception&) {
            // Leaves at once, since renewing the credentials is the Authorizer's part.
            throw;
        } catch (const InterruptedException&) {
            throw;
        } catch (const boost::thread_interrupted&) {
            // Needs its own handler: catch (...) below would take the interruption for a failed
            // attempt and repeat the request.
            throw;
        } catch (const AtlHttpClient::local_failure_exception&) {
            throw;  // repeating cannot help, and the server is not to blame
        } catch (const AtlHttpClient::request_failed_exception& e) {
            if (IsStopRequested(stop_)) throw;
            last = std::current_exception();
            // A server that takes the whole time-out keeps the check waiting for minutes.
            if (e.TimedOut() && attempt < kAttempts) {
                OrvoLog::Log<2>(kLogChannel)
                    << L"No answer within " << AtlHttpClient::kRequesterTimeout / 1000 << L" s from "
                    << UpdATLEx::MaskUserInfo(settings_->GetCurrentServer().server_url) << L" (attempt " << attempt
                    << L" of " << kAttempts << L"): the request is repeated";
            }
        } catch (...) {
            // Failures of all remaining types are repeated too, unless a stop was requested.
            if (IsStopRequested(stop_)) throw;
            last = std::current_exception();
        }
    }
    settings_->ResetCurrentServer(true);
    const AtlHttpClient::up_server_descr server = settings_->GetCurrentServer();
    OrvoLog::Log<2>(kLogChannel) << L"Ошибка при выполнении запроса, временно исключим текущий сервер "
                                 << UpdATLEx::MaskUserInfo(server.server_url) << L": " << kAttempts
                                 << L" attempts failed, the last with " << FailureCause(last) << L"; through "
                                 << ProxyText(server.proxy);
    // Replaces the last failure, whose cause is kept only in the record above. The Authorizer does
    // not catch this type, so it goes on to the ErrorSignaller.
    throw unicore::exception("Repeater tries exhausted");
}

}  // namespace UpdateUtil
