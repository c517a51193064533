// The request policy as a table: what each failure kind does over the attempts (repeated,
// renewed, excluded, reported), the pauses between attempts, the stop event and the thread
// interruption, and the log lines.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "common/strings.h"
#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_errors.h"
#include "server_access/servers/server_request_policy.h"
#include "server_access/servers/server_settings.h"
#include "server_access/tests/fake_server_access_host.h"
#include "tests/support/log_files.h"

using namespace UpdateUtil;

namespace {

// Scripted failures are driven through the real ServerRequestExecutor and ServerSettings, while
// the host, the search, the clock and the pauses are replaced. A test first calls Select to get a
// current server, then Run with a list of failures, one for each call of the request. It then
// compares the text the caller saw, the number of calls, the recorded pauses, the exclusion, the
// staleness of the server and the host's reports. Settings and host keep their state between the
// cases of a test, so a loop over cases has to clear it or allow for it. The log tests look at the
// lines written by a run.
const std::wstring kServer = L"http://a.test/ver3";

enum Failure {
    None,
    Unicore,
    NotFound,
    Std,
    NonStd,
    Auth,
    Interrupted,
    ThreadInterrupted,
    Local,
    Status500,
    TimedOut,
    Refused
};

[[noreturn]] void Throw(Failure f) {
    switch (f) {
    case Unicore: throw unicore::exception("ошибка связи");
    case NotFound: throw AtlHttpClient::not_found_exception();
    case Std: throw std::runtime_error("plain");
    case NonStd: throw 42;
    case Auth: throw AtlHttpClient::auth_error_exception();
    case Interrupted: throw InterruptedException("fastest server search interrupted");
    case ThreadInterrupted: throw boost::thread_interrupted();
    case Local: throw AtlHttpClient::local_failure_exception("Невозможно запросить URL", "disk full");
    // A failure with an answer carries the HTTP status and error 0; one without an answer carries
    // status -1 and the socket error. The log tests expect whichever of the two applies.
    case Status500: throw AtlHttpClient::request_failed_exception(AtlHttpClient::UnexpectedStatusText(), 500, 0);
    case TimedOut: throw AtlHttpClient::request_failed_exception(AtlHttpClient::NoResponseText(), -1, WSAETIMEDOUT);
    case Refused: throw AtlHttpClient::request_failed_exception(AtlHttpClient::NoResponseText(), -1, WSAECONNREFUSED);
    case None: break;
    }
    throw std::logic_error("no failure");
}

class PolicyTest : public ::testing::Test {
protected:
    PolicyTest() {
        host_.SetServers({kServer, L"http://b.test"});
        ServerSettingsOptions options;
        options.search = [this](const std::vector<std::wstring>& servers, HANDLE) {
            ++searches_;
            UpdateServerLib::FastestServerResult r;
            r.url = servers.front();
            r.kind = 2;
            return r;
        };
        options.pause = [](unsigned, HANDLE) { ADD_FAILURE() << "no selection pause expected"; };
        options.clock = [this] { return now_; };
        settings_.reset(new ServerSettings(&host_, options));
        // Pauses are recorded instead of waited for. onPause_ runs inside the pause, where a test
        // can set the stop event or throw as an interrupted wait would.
        executor_.reset(new ServerRequestExecutor(&host_, settings_.get(), [this](unsigned ms, HANDLE stop) {
            pauses_.push_back(ms);
            if (onPause_) onPause_(stop);
        }));
    }
    ~PolicyTest() override {
        if (stop_) CloseHandle(stop_);
    }

    // A fresh selection (the first configured server that is not excluded).
    void Select() {
        settings_->ResetCurrentServer(false);
        ASSERT_EQ(2, settings_->SelectServer(stop_, 0));
    }

    // Runs a request that fails as the script says for its calls (None: success) and returns
    // the failure the caller saw ("" for success).
    std::string Run(const std::vector<Failure>& script) {
        calls_ = 0;
        try {
            executor_->Execute(
                [this, script](const AtlHttpClient::up_server_descr& server) {
                    EXPECT_EQ(kServer, server.server_url);
                    const size_t call = calls_++;
                    // Calls beyond the script succeed: after four scripted failures the fifth call
                    // gets None, and an empty script succeeds at the first call.
                    const Failure f = call < script.size() ? script[call] : None;
                    if (f != None) Throw(f);
                },
                stop_);
            return "";
        } catch (const unicore::exception& e) {
            return e.what();
        } catch (const std::exception& e) {
            // The prefix tells a plain standard exception that came through unchanged from a
            // failure that reached the caller as unicore::exception.
            return std::string("std:") + e.what();
        } catch (const boost::thread_interrupted&) {
            return "thread interrupted";
        } catch (int) {
            return "int";
        }
    }

    bool Excluded() { return settings_->ExclusionTable().Filter({kServer}).empty(); }
    // Asks for a server again and sees whether that caused a search. A stale server is thereby
    // replaced, so this check comes after those that need the old state.
    bool Stale() {
        const int before = searches_;
        settings_->SelectServer(stop_, 2);
        return searches_ != before;
    }

    orvo_test::FakeServerAccessHost host_;
    boost::posix_time::ptime now_ = boost::posix_time::from_time_t(1299488700);
    // The settings point to host_ and the executor to both, so this order of declaration, undone
    // in reverse, destroys each user before what it uses.
    std::unique_ptr<ServerSettings> settings_;
    std::unique_ptr<ServerRequestExecutor> executor_;
    std::vector<unsigned> pauses_;
    std::function<void(HANDLE)> onPause_;
    HANDLE stop_ = nullptr;
    size_t calls_ = 0;
    int searches_ = 0;
};

}  // namespace

TEST_F(PolicyTest, FailureKindsOverTheAttempts) {
    const std::string exhausted = "Repeater tries exhausted";
    const std::string authText = AtlHttpClient::auth_error_exception().what();
    struct Case {
        const char* name;
        std::vector<Failure> script;
        std::string seen;
        size_t calls;
        size_t pauses;
        bool excluded;
        int report;  // 0 none, 1 connection failure, 2 refused authentication
        std::string reportText;
    };
    // There are at most five attempts with a pause only between two of them, hence 5 calls and 4
    // pauses on exhaustion. A refused authentication or a local failure ends the request at once:
    // Unicore, Std, Auth makes 3 calls and 2 pauses, then reports the refusal without excluding
    // the server.
    const Case cases[] = {
        {"success at once", {}, "", 1, 0, false, 0, ""},
        {"four failures then success", {Unicore, Std, NotFound, NonStd}, "", 5, 4, false, 0, ""},
        {"five server failures", {Unicore, Unicore, Unicore, Unicore, Unicore}, exhausted, 5, 4, true, 1, exhausted},
        {"five plain failures", {Std, NonStd, Std, NonStd, Std}, exhausted, 5, 4, true, 1, exhausted},
        {"five not found", {NotFound, NotFound, NotFound, NotFound, NotFound}, exhausted, 5, 4, true, 1, exhausted},
        {"refused authentication, renewal declined", {Auth}, authText, 1, 0, false, 2, authText},
        {"refused after two failures", {Unicore, Std, Auth}, authText, 3, 2, false, 2, authText},
        {"search interrupted", {Interrupted}, "fastest server search interrupted", 1, 0, false, 0, ""},
        {"thread interrupted", {ThreadInterrupted}, "thread interrupted", 1, 0, false, 0, ""},
        // A full disk or an unwritable target is not the server's fault.
        {"local failure", {Local}, "Невозможно запросить URL", 1, 0, false, 0, ""},
        {"local failure after a server failure", {Unicore, Local}, "Невозможно запросить URL", 2, 1, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exclusion left by an exhausted case would make Select take the second server, and
        // the check of the URL inside Run would fail.
        settings_->ClearExcludedServers();
        Select();
        // Reports add up over the cases, so only the growth by one or none is checked.
        const size_t reportsBefore = host_.Reports().size();
        pauses_.clear();
        EXPECT_EQ(c.seen, Run(c.script));
        EXPECT_EQ(c.calls, calls_);
        EXPECT_EQ(c.pauses, pauses_.size());
        for (unsigned ms : pauses_) EXPECT_EQ(1000u, ms);
        EXPECT_EQ(c.excluded, Excluded());
        EXPECT_EQ(c.excluded, Stale());
        const auto reports = host_.Reports();
        ASSERT_EQ(reportsBefore + (c.report ? 1 : 0), reports.size());
        if (c.report) {
            EXPECT_EQ(c.report == 2, reports.back().auth);
            EXPECT_EQ(kServer, reports.back().url);
            EXPECT_EQ(AnsiToWide(c.reportText), reports.back().text);
        }
    }
}

TEST_F(PolicyTest, ExhaustedRequestExcludesForTenMinutesThenThreeHours) {
    Select();
    EXPECT_EQ("Repeater tries exhausted", Run({Unicore, Unicore, Unicore, Unicore, Unicore}));
    // The recorded pauses do not move the clock, so it still stands where the exclusion began, and
    // 599 s is the last second inside the 600 s.
    now_ += boost::posix_time::seconds(599);
    EXPECT_TRUE(Excluded());
    now_ += boost::posix_time::seconds(1);
    EXPECT_FALSE(Excluded());
    // The stale server is selected again (it is the first configured one) and fails again.
    Select();
    EXPECT_EQ("Repeater tries exhausted", Run({Unicore, Unicore, Unicore, Unicore, Unicore}));
    now_ += boost::posix_time::seconds(10799);
    EXPECT_TRUE(Excluded());
    now_ += boost::posix_time::seconds(1);
    EXPECT_FALSE(Excluded());
}

TEST_F(PolicyTest, StoppedRequestIsNotRepeatedReportedOrExcluded) {
    // A manual-reset event stays set after a wait has seen it, so the stop holds for the whole
    // request until a later case resets it.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // One selection serves all cases, because a stopped request must leave the server current and
    // not excluded.
    Select();
    struct Case {
        const char* name;
        std::vector<Failure> script;
        bool stopBefore;       // the stop event is set when the request starts
        bool stopDuringPause;  // the first pause sets it
        std::string seen;
        size_t calls;
        size_t pauses;
    };
    const std::string authText = AtlHttpClient::auth_error_exception().what();
    const Case cases[] = {
        {"server failure after the stop", {Unicore}, true, false, "ошибка связи", 1, 0},
        {"plain failure after the stop", {Std}, true, false, "std:plain", 1, 0},
        {"refused authentication after the stop", {Auth}, true, false, authText, 1, 0},
        {"stop during the first pause", {Unicore, Unicore}, false, true, "ошибка связи", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopBefore) SetEvent(stop_);
        else ResetEvent(stop_);
        pauses_.clear();
        // In the last case the first call fails, the pause sets the event, and the request ends
        // with that first failure instead of making call 2.
        onPause_ = [&c](HANDLE stop) {
            if (c.stopDuringPause) SetEvent(stop);
        };
        EXPECT_EQ(c.seen, Run(c.script));
        EXPECT_EQ(c.calls, calls_);
        EXPECT_EQ(c.pauses, pauses_.size());
        EXPECT_FALSE(Excluded());
        EXPECT_FALSE(Stale());
        EXPECT_TRUE(host_.Reports().empty());
    }
}

TEST_F(PolicyTest, InterruptionDuringAPauseEndsTheRequestAtOnce) {
    Select();
    // The interruption must pass through the executor unchanged; taken for one more failure, it
    // would lead to a second call.
    onPause_ = [](HANDLE) { throw boost::thread_interrupted(); };
    EXPECT_EQ("thread interrupted", Run({Unicore, Unicore}));
    EXPECT_EQ(1u, calls_);
    EXPECT_FALSE(Excluded());
    EXPECT_TRUE(host_.Reports().empty());
}

TEST_F(PolicyTest, NoCurrentServerFailsBeforeAnyCallWithoutReport) {
    // Without Select there is no current server, so the request function is not reached and calls_
    // stays 0.
    EXPECT_EQ("no current server", Run({}));
    EXPECT_EQ(0u, calls_);
    EXPECT_TRUE(host_.Reports().empty());
}

TEST_F(PolicyTest, LogLinesOfExhaustionAndDeclinedRenewal) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    Select();
    Run({Unicore, Unicore, Unicore, Unicore, Unicore});
    settings_->ClearExcludedServers();
    Select();
    Run({Auth});
    const std::wstring log = orvo_test::ReadLogFiles();
    EXPECT_NE(std::wstring::npos,
              log.find(L"ERROR [Попытки обратиться к серверу] Ошибка при выполнении запроса, временно исключим "
                       L"текущий сервер " +
                       kServer));
    EXPECT_NE(std::wstring::npos, log.find(L"ERROR [Соединение с сервером Authorizer] Ошибка обновления AuthData"));
}

namespace {

// The lines written since the log held `before` characters, each without its time and thread.
std::vector<std::wstring> LinesSince(size_t before) {
    const std::wstring log = orvo_test::ReadLogFiles();
    std::vector<std::wstring> lines;
    for (size_t pos = before; pos < log.size();) {
        // The last line may lack its line end: then end is npos and substr takes the rest. After a
        // final line end pos equals the size of the log, so no empty line is added.
        const size_t end = log.find(L"\r\n", pos);
        const std::wstring line = log.substr(pos, end - pos);
        // Cuts after the first ") ", so "x) text" gives "text"; a line without that mark is kept
        // whole.
        const size_t fields = line.find(L") ");
        lines.push_back(fields == std::wstring::npos ? line : line.substr(fields + 2));
        if (end == std::wstring::npos) break;
        pos = end + 2;
    }
    return lines;
}

}  // namespace

TEST_F(PolicyTest, LogLinesSayWhyARequestFailedAndWhenATimeOutIsRepeated) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    const std::wstring exhausted =
        L"ERROR [Попытки обратиться к серверу] Ошибка при выполнении запроса, временно исключим текущий сервер " +
        kServer + L": 5 attempts failed, the last with ";
    const auto timedOut = [](int attempt) {
        return L"ERROR [Попытки обратиться к серверу] No answer within 60 s from " + kServer + L" (attempt " +
               std::to_wstring(attempt) + L" of 5): the request is repeated";
    };
    struct Case {
        const char* name;
        std::vector<Failure> script;
        std::vector<std::wstring> lines;
    };
    // Only a time-out is logged at each repeat. Five time-outs give lines for attempts 1 to 4, and
    // the fifth, with no repeat to follow, appears as the reason in the exhaustion line. Refusals
    // are repeated silently, so four of them before a success write nothing, and after four
    // refusals and a 500 only the 500 is named.
    const Case cases[] = {
        {"a 500 five times",
         {Status500, Status500, Status500, Status500, Status500},
         {exhausted + L"Ошибка при запросе (HTTP 500); through no proxy"}},
        {"refused, then a 500",
         {Refused, Refused, Refused, Refused, Status500},
         {exhausted + L"Ошибка при запросе (HTTP 500); through no proxy"}},
        {"refused five times",
         {Refused, Refused, Refused, Refused, Refused},
         {exhausted + L"Невозможно запросить URL (WSAECONNREFUSED); through no proxy"}},
        {"no answer twice, then success", {TimedOut, TimedOut}, {timedOut(1), timedOut(2)}},
        {"no answer five times",
         {TimedOut, TimedOut, TimedOut, TimedOut, TimedOut},
         {timedOut(1), timedOut(2), timedOut(3), timedOut(4),
          exhausted + L"Невозможно запросить URL (WSAETIMEDOUT); through no proxy"}},
        {"a failure of no known kind",
         {Unicore, Unicore, Unicore, Unicore, NonStd},
         {exhausted + L"an exception of an unknown type; through no proxy"}},
        {"refused four times, then success", {Refused, Refused, Refused, Refused}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_->ClearExcludedServers();
        Select();
        // Measured after Select, so that anything the selection logs is not counted among the
        // lines of the request.
        const size_t before = orvo_test::ReadLogFiles().size();
        Run(c.script);
        EXPECT_EQ(c.lines, LinesSince(before));
    }
}
