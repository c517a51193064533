// The program orvo-tray-notify acted on from outside, as real processes in the test's sandbox
// whose server list names only the test update server on 127.0.0.1: orvo-trayctl reaches it
// before its first icon and tells its commands, and SIGTERM, SIGINT and SIGHUP end it as the
// menu's exit command does, so that the next notifier starts at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/messages/termination_signals.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/log_files.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"
#include "tray/tests/tray_test_support.h"
#include "update_engine/engine.h"

namespace {

struct Ran {
    int code = -1;       // -1: it did not exit normally within the bound
    std::string output;  // standard output and error
};

// Runs a program to its end (within the hang bound) with the environment entries.
Ran RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
    orvo_test::TempDir dir("orvo-ran");
    orvo_test::peer::SpawnOptions options;
    options.logPath = dir.file("output");
    options.environment = environment;
    Ran ran;
    const pid_t pid = orvo_test::peer::Spawn(argv, options);
    if (pid <= 0) return ran;
    int status = 0;
    const bool ended = orvo_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, argv[0],
                                            orvo_test::kHangBound, std::chrono::milliseconds(10));
    if (!ended) orvo_test::peer::Stop(pid);
    if (ended && WIFEXITED(status)) ran.code = WEXITSTATUS(status);
    ran.output = orvo_test::ReadFileBytes(options.logPath);
    return ran;
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string EndingRecord(int signal) {
    return "INFO  [OrvoTrayNotify] Ending on the signal " + platform::TerminationSignalName(signal) +
           ", as on the exit command.\r\n";
}

class NotifierControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        notifier_ = tray_test::BuiltProgram("orvo-tray-notify");
        trayctl_ = tray_test::BuiltProgram("../tools/trayctl/orvo-trayctl");
        if (notifier_.empty() || trayctl_.empty()) GTEST_SKIP() << "the programs are not built";
        if (!orvo_test::TestUpdateServer::Missing().empty()) GTEST_SKIP() << orvo_test::TestUpdateServer::Missing();
        platform::EnsureDirectory(platform::LocationPath(platform::Location::Desktop) + "/orvo-tray-notify_Log");
        tray_test::SetSettings(true, false);
        // Checks go to the test server alone, which answers nothing: a check once started stays under way.
        ASSERT_TRUE(server_.Start()) << server_.error();
        server_.SetRules(R"([{"path": "/*", "hang": true}])");
        UpdateUtil::RegistryHelper::SetDefaultServers(false);
        UpdateUtil::RegistryHelper::SetUpdateServers(
            std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{server_.Url()}));
    }
    void TearDown() override {
        for (pid_t pid : running_) orvo_test::peer::Stop(pid);
    }

    // firstCheckMs: the reminder's first wait, "" for its own (a minute: idle meanwhile).
    pid_t StartNotifier(const std::string& firstCheckMs = "") {
        orvo_test::peer::SpawnOptions options;
        options.logPath = dir_.file("notifier.out");
        if (!firstCheckMs.empty()) options.environment = {"ORVO_REMINDER_FIRST_WAIT_MS=" + firstCheckMs};
        const pid_t pid = orvo_test::peer::Spawn({notifier_}, options);
        if (pid > 0) running_.push_back(pid);
        return pid;
    }
    Ran Trayctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{trayctl_};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCaptured(argv);
    }
    // Until orvo-trayctl's answer is the one given.
    bool WaitForAnswer(const std::vector<std::string>& args, const std::string& answer,
                       std::chrono::milliseconds bound = orvo_test::kHangBound) {
        return orvo_test::WaitUntil([&] { return Trayctl(args).output == answer + "\n"; }, "the answer " + answer,
                                    bound, std::chrono::milliseconds(50));
    }
    bool WaitForState(const std::string& part) {
        return orvo_test::WaitUntil([&] { return Trayctl({"state"}).output.find(part) != std::string::npos; },
                                    "a state with " + part, orvo_test::kHangBound, std::chrono::milliseconds(50));
    }
    // A menu asked for opens: the notifier's message loop runs (it opens it).
    bool OpenTheMenu() { return WaitForAnswer({"context-menu"}, "ok") && WaitForState(" menu=open "); }
    // The process's exit code once it ended within the bound; -1 when it did not exit normally.
    int WaitForEnd(pid_t pid, std::chrono::milliseconds bound) {
        int status = 0;
        const bool ended = orvo_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                                "the notifier's end", bound, std::chrono::milliseconds(10));
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string ShellLog() {
        return orvo_test::ReadFileBytes(platform::LocationPath(platform::Location::Shell) + "/shell.log");
    }
    static std::string NotifierLog() {
        return platform::Utf16ToUtf8(
            orvo_test::ReadLogFiles(platform::LocationPath(platform::Location::Desktop) + "/orvo-tray-notify_Log"));
    }

    std::string notifier_;
    std::string trayctl_;
    std::vector<pid_t> running_;
    orvo_test::TempDir dir_{"orvo-notifier-control"};
    orvo_test::TestUpdateServer server_;
};

// Before its first icon (no update known, the first check a minute away) the notifier answers
// its state and ends from the menu's exit command; it never showed an icon.
TEST_F(NotifierControlTest, BeforeItsFirstIconItAnswersAndEndsFromTheMenu) {
    const pid_t pid = StartNotifier();
    ASSERT_GT(pid, 0);
    // Far below the first check's minute.
    ASSERT_TRUE(WaitForAnswer({"state"}, "ok no icon menu=closed", std::chrono::seconds(30)));
    const Ran exit = Trayctl({"menu", "99"});
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.output, "ok\n");
    EXPECT_EQ(WaitForEnd(pid, orvo_test::kHangBound), 0);
    const std::string shell = ShellLog();
    EXPECT_NE(shell.find(std::to_string(pid) + " input menu id="), std::string::npos) << shell;
    EXPECT_EQ(shell.find(std::to_string(pid) + " icon add "), std::string::npos) << shell;
}

// Each signal, during a check (its icon shown), while idle (no icon) and while the menu is open:
// exit code 0 within a bound far above the engine's stop, one record, the icon removed; the next
// notifier starts at once, and the last one's start is checked after the table.
TEST_F(NotifierControlTest, ASignalEndsItAsTheExitCommandDoes) {
    enum class While { Idle, Checking, MenuOpen };
    struct Case {
        int signal;
        While during;
        const char* label;
    };
    const Case cases[] = {
        {SIGTERM, While::Checking, "SIGTERM during a check"},         {SIGTERM, While::Idle, "SIGTERM while idle"},
        {SIGINT, While::Checking, "SIGINT during a check"},           {SIGINT, While::Idle, "SIGINT while idle"},
        {SIGHUP, While::Checking, "SIGHUP during a check"},           {SIGHUP, While::Idle, "SIGHUP while idle"},
        {SIGTERM, While::MenuOpen, "SIGTERM while the menu is open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const pid_t pid = StartNotifier(c.during == While::Checking ? "100" : "");
        ASSERT_GT(pid, 0);
        const std::string own = std::to_string(pid) + " ";
        ASSERT_TRUE(OpenTheMenu());
        if (c.during != While::MenuOpen) {
            ASSERT_EQ(Trayctl({"menu", "dismiss"}).output, "ok\n");
        }
        if (c.during == While::Checking) {
            ASSERT_TRUE(WaitForState("icon=323 "));
        }
        const int records = CountOf(NotifierLog(), EndingRecord(c.signal));
        ASSERT_EQ(kill(pid, c.signal), 0);
        EXPECT_EQ(WaitForEnd(pid, std::chrono::seconds(5)), 0);
        EXPECT_EQ(CountOf(NotifierLog(), EndingRecord(c.signal)), records + 1);
        const std::string shell = ShellLog();
        if (c.during == While::Checking) {
            EXPECT_NE(shell.find(own + "icon delete "), std::string::npos) << shell;
        }
        if (c.during == While::MenuOpen) {
            EXPECT_NE(shell.find(own + "menu close 0"), std::string::npos) << shell;
        }
    }
    // The last notifier's mutex and control socket are free at once.
    ASSERT_GT(StartNotifier(), 0);
    EXPECT_TRUE(OpenTheMenu());
    EXPECT_EQ(CountOf(NotifierLog(), "No run. Another Notifier is running."), 0);
}

TEST(Trayctl, TellsItsCommandsForHelpAndForACommandThatIsNone) {
    const std::string trayctl = tray_test::BuiltProgram("../tools/trayctl/orvo-trayctl");
    if (trayctl.empty()) GTEST_SKIP() << "orvo-trayctl is not built";
    const Ran help = RunCaptured({trayctl, "--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* form :
         {"state", "click | double-click | context-menu", "balloon-click", "menu <id>", "menu dismiss", "99 exit"}) {
        EXPECT_NE(help.output.find(form), std::string::npos) << form << " in " << help.output;
    }
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--hepl"}, "orvo-trayctl: no such command: --hepl\n"},
        {{"reboot"}, "orvo-trayctl: no such command: reboot\n"},
        {{"menu"}, "orvo-trayctl: no such command: menu\n"},
        {{"menu", "x"}, "orvo-trayctl: no such command: menu x\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> argv{trayctl};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Ran bad = RunCaptured(argv);
        EXPECT_EQ(bad.code, 2);
        EXPECT_EQ(bad.output, c.said + help.output);
    }
}

TEST(Trayctl, MakesNothingForARootWithoutANotifier) {
    const std::string trayctl = tray_test::BuiltProgram("../tools/trayctl/orvo-trayctl");
    if (trayctl.empty()) GTEST_SKIP() << "orvo-trayctl is not built";
    orvo_test::TempDir dir("orvo-trayctl");
    const std::string root = dir.file("mistyped");
    const Ran ran = RunCaptured({trayctl, "state"}, {"ORVO_PLATFORM_ROOT=" + root});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.output, "orvo-trayctl: no notifier serves " + root + "/shell/control.sock\n");
    struct stat st;
    EXPECT_NE(stat(root.c_str(), &st), 0) << "made " << root;
}

}  // namespace
