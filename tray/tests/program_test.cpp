// The program orvo-tray-notify across real processes in the test's sandbox: a second notifier
// refuses, a failure that refuses the start is reported, the stand-in main application pauses
// and resumes the notifier, the automatic installation starts the main application once per
// period, and a notifier without its control socket says so.
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_access.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/log_files.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temp_dir.h"
#include "tray/tests/tray_test_support.h"
#include "update_engine/engine.h"

namespace {

using tray_test::BuiltProgram;

// Gives a tree to the user (links themselves, not what they name); 0 when every entry was given.
int ChangeOwnerOfTree(const std::string& root, uid_t user) {
    static uid_t owner;
    owner = user;
    return nftw(
        root.c_str(), [](const char* path, const struct stat*, int, FTW*) { return lchown(path, owner, owner); }, 16,
        FTW_PHYS);
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        notifier = BuiltProgram("orvo-tray-notify");
        const std::string standin = BuiltProgram("../tools/orvo_standin/orvo-standin");
        if (notifier.empty() || standin.empty()) GTEST_SKIP() << "the programs are not built";
        platform::EnsureDirectory(platform::LocationPath(platform::Location::Desktop) + "/orvo-tray-notify_Log");
        ASSERT_EQ(symlink(standin.c_str(), dir.file("orvo.exe").c_str()), 0);
        OrvoCommon::RegistryWrite(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\")
            .SetString(L"OrvoRoot", platform::Utf8ToUtf16(dir.path()) + L"/");
        setenv("ORVO_STANDIN_RECORD", dir.file("calls.txt").c_str(), 1);
        setenv("ORVO_STANDIN_RUN_MS", "300", 1);
        tray_test::SetSettings(true, false);
    }
    void TearDown() override {
        for (pid_t pid : running) orvo_test::peer::Stop(pid);
        unsetenv("ORVO_STANDIN_UPDATE_CYCLE");
    }
    pid_t StartNotifier() {
        pid_t pid = orvo_test::peer::Spawn({notifier}, dir.file("notifier.out"));
        if (pid > 0) running.push_back(pid);
        return pid;
    }
    static std::string ShellLog() {
        return orvo_test::ReadFileBytes(platform::LocationPath(platform::Location::Shell) + "/shell.log");
    }
    static std::wstring NotifierLog() {
        return orvo_test::ReadLogFiles(platform::LocationPath(platform::Location::Desktop) + "/orvo-tray-notify_Log");
    }
    std::string Calls() const { return orvo_test::ReadFileBytes(dir.file("calls.txt")); }
    std::string NotifierOutput() const { return orvo_test::ReadFileBytes(dir.file("notifier.out")); }
    // Runs the notifier with the environment entries (through the wrapper's command, when given)
    // until it ends: its exit code (-1 when it did not run or end) and what it wrote to standard
    // output and error.
    std::pair<int, std::string> RunToTheEnd(const std::vector<std::string>& environment,
                                            std::vector<std::string> wrapper = {}) {
        orvo_test::peer::SpawnOptions options;
        options.logPath = dir.file("ended.out");
        unlink(options.logPath.c_str());
        options.environment = environment;
        wrapper.push_back(notifier);
        const pid_t pid = orvo_test::peer::Spawn(wrapper, options);
        if (pid <= 0) return {-1, ""};
        running.push_back(pid);
        int status = 0;
        const bool ended =
            orvo_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, "the end of the notifier",
                                 orvo_test::kHangBound, std::chrono::milliseconds(10));
        return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, orvo_test::ReadFileBytes(options.logPath)};
    }
    // Waits until the text holds the part count times (the other process writes it).
    static bool WaitFor(const std::function<int()>& count, int wanted, int timeoutMs = 30000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (count() >= wanted) return true;
            usleep(20000);
        }
        return false;
    }
    static bool WaitForShell(const std::string& part, int times = 1) {
        return WaitFor([&] { return Count(ShellLog(), part); }, times);
    }

    std::string notifier;
    std::vector<pid_t> running;
    orvo_test::TempDir dir{"orvo-program"};
};

TEST_F(ProgramTest, ASecondNotifierRefuses) {
    tray_test::PutInstalled("maps-1", u8"Карты");
    tray_test::PutInfo("maps-2", u8"Карты");
    ASSERT_GT(StartNotifier(), 0);
    ASSERT_TRUE(WaitForShell(" icon add "));
    EXPECT_EQ(orvo_test::peer::RunProgram({notifier}), 0);
    EXPECT_NE(NotifierLog().find(L"No run. Another Notifier is running."), std::wstring::npos);
    EXPECT_EQ(Count(ShellLog(), " icon add "), 1) << "no second icon";
}

// A sandbox the named objects cannot live in: the refusal names the folder and the system's
// reason on standard error, and the program fails.
TEST_F(ProgramTest, AStartThatAFailureRefusesSaysWhyAndFails) {
    const std::string file = dir.file("a-file");
    orvo_test::WriteFileBytes(file, "");
    // Read-only: an empty sandbox, and one whose folders were made before.
    const std::string readOnly = dir.file("read-only");
    orvo_test::ScopedTmpfs mount(readOnly, 1 << 20);
    const std::string empty = readOnly + "/empty", made = readOnly + "/made";
    const bool haveReadOnly = mount.Mounted() && platform::EnsureDirectory(empty) &&
                              platform::EnsureDirectory(made + "/objects/local", 0700) && mount.RemountReadOnly();
    const std::string noPath = "error 3 (The system cannot find the path specified.)";
    struct Case {
        const char* label;
        std::string root;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"the sandbox is a file", file,
         noPath + "; the folder " + file + "/objects/local cannot be used: " + file + ": Not a directory"},
    };
    if (haveReadOnly) {
        cases.push_back(
            {"the sandbox is read-only", empty,
             noPath + "; the folder " + empty + "/objects/local cannot be used: " + empty + ": Read-only file system"});
        cases.push_back({"the sandbox's folders are read-only", made,
                         "error 5 (Access is denied.); the folder " + made +
                             "/objects/local cannot be used: Read-only file system"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::pair<int, std::string> ended = RunToTheEnd({"ORVO_PLATFORM_ROOT=" + c.root});
        EXPECT_EQ(ended.first, 1);
        EXPECT_EQ(ended.second, "orvo-tray-notify: not started: the mutex \"Local\\OrvoNotifier\" cannot be created: " +
                                    c.reason + "\n");
    }
    if (!haveReadOnly) GTEST_SKIP() << "no read-only mount here: " << mount.Error();
}

// A loopback port that listens and accepts nothing: a connection made to it stays queued.
class QuietListener {
public:
    QuietListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~QuietListener() {
        if (fd_ >= 0) close(fd_);
    }
    int Port() const { return port_; }
    bool Contacted() const {
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 0) > 0;
    }

private:
    int fd_;
    int port_ = 0;
};

// A sandbox in which the notifier would start work and check at once against server.
void MakeStartableSandbox(const std::string& root, int port) {
    const std::string previous = platform::SandboxRoot();
    setenv("ORVO_PLATFORM_ROOT", root.c_str(), 1);
    tray_test::SetSettings(true, false);
    UpdateUtil::RegistryHelper::SetDefaultServers(false);
    UpdateUtil::RegistryHelper::SetUpdateServers(
        std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{L"http://127.0.0.1:" + std::to_wstring(port)}));
    OrvoCommon::RegistryWrite(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\")
        .SetString(L"OrvoRoot", platform::Utf8ToUtf16(root) + L"/");
    OrvoCommon::RegistryWrite(HKEY_CLASSES_ROOT, L"Orvo.StartTest").SetString(L"", L"Orvo");
    platform::EnsureDirectory(platform::LocationPath(platform::Location::Desktop) + "/orvo-tray-notify_Log");
    setenv("ORVO_PLATFORM_ROOT", previous.c_str(), 1);
}

// What a start of work needs and cannot have (a registry folder or hive file, the global named
// objects' folder): the notifier fails before it builds the engine, naming what and the system's
// reason on standard error, and contacts no server: the listening server of the list sees no
// connection, and no name is asked for (the test resolver would say so on standard error).
// Without the user's registry there is no list, and the built-in servers are public names: those
// runs have no network of their own.
TEST_F(ProgramTest, AStartWithoutWhatItNeedsSaysWhyAndContactsNothing) {
    const std::string unshare = orvo_test::peer::FindProgram("unshare");
    const std::string setpriv = orvo_test::peer::FindProgram("setpriv");
    ASSERT_FALSE(unshare.empty() || setpriv.empty()) << "unshare and setpriv of util-linux";
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0) << "another user's notifier passes through";
    enum Damage { AFile, AFolder, NoAccess };  // in the place; mode 000, read as another user
    struct Case {
        std::string relative;
        Damage damage;
        std::string reason;  // "@" stands for the sandbox
    };
    const std::string userHive = "registry/user/HKEY_CURRENT_USER.reg";
    const std::string machineHive = "registry/machine/HKEY_LOCAL_MACHINE.reg";
    const std::string classesHive = "registry/machine/HKEY_CLASSES_ROOT.reg";
    const std::vector<Case> cases = {
        {"registry/user", AFile,
         "the registry folder @/registry/user cannot be used: @/registry/user: Not a directory"},
        {"registry/machine", AFile,
         "the registry folder @/registry/machine cannot be used: @/registry/machine: Not a directory"},
        {"registry/user", NoAccess, "the registry folder @/registry/user cannot be used: Permission denied"},
        {"registry/machine", NoAccess, "the registry folder @/registry/machine cannot be used: Permission denied"},
        {userHive, NoAccess, "the hive file @/" + userHive + " cannot be read: Permission denied"},
        {machineHive, NoAccess, "the hive file @/" + machineHive + " cannot be read: Permission denied"},
        {classesHive, NoAccess, "the hive file @/" + classesHive + " cannot be read: Permission denied"},
        {userHive, AFolder, "the hive file @/" + userHive + " cannot be read: Is a directory"},
        {"objects/global", AFile,
         "the mutex \"Global\\OrvoUpdateAccess\" cannot be created: error 5 (Access is denied.); the folder "
         "@/objects/global cannot be used: @/objects/global: Not a directory"},
    };
    int made = 0;
    for (const Case& c : cases) {
        const std::string root = dir.file("needs-" + std::to_string(++made));
        SCOPED_TRACE(c.relative + (c.damage == NoAccess ? " mode 000" : c.damage == AFile ? " a file" : " a folder"));
        const QuietListener server;
        ASSERT_GT(server.Port(), 0);
        MakeStartableSandbox(root, server.Port());
        const std::string target = root + "/" + c.relative;
        std::vector<std::string> wrapper;
        if (c.relative.rfind("registry/user", 0) == 0) wrapper = {unshare, "--net", "--"};
        if (c.damage == NoAccess) {
            ASSERT_EQ(ChangeOwnerOfTree(root, 65534), 0);
            ASSERT_EQ(chmod(target.c_str(), 0), 0);
            wrapper.insert(wrapper.end(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        } else {
            orvo_test::RemoveTree(target);
            if (c.damage == AFile) orvo_test::WriteFileBytes(target, "");
            if (c.damage == AFolder) {
                ASSERT_TRUE(platform::EnsureDirectory(target));
            }
        }
        const std::pair<int, std::string> ended =
            RunToTheEnd({"ORVO_PLATFORM_ROOT=" + root, "ORVO_REMINDER_FIRST_WAIT_MS=0"}, wrapper);
        EXPECT_EQ(ended.first, 1);
        std::string reason = c.reason;
        for (size_t at = reason.find('@'); at != std::string::npos; at = reason.find('@', at + root.size())) {
            reason.replace(at, 1, root);
        }
        EXPECT_EQ(ended.second, "orvo-tray-notify: not started: " + reason + "\n");
        EXPECT_FALSE(server.Contacted());
    }
}

// Read-only but for what the start checks (the named objects' folder, the user's registry): the
// start fails on the first folder the engine makes, and the program says so on standard error.
TEST_F(ProgramTest, AFailureThatEndsTheStartIsSaid) {
    const std::string root = dir.file("read-only");
    orvo_test::ScopedTmpfs mount(root, 1 << 20);
    const bool made = mount.Mounted() && platform::EnsureDirectory(root + "/objects") &&
                      platform::EnsureDirectory(root + "/registry/user") &&
                      platform::EnsureDirectory(root + "/registry/machine") && mount.RemountReadOnly();
    if (!made) GTEST_SKIP() << "no read-only mount here: " << mount.Error();
    orvo_test::ScopedTmpfs objects(root + "/objects", 1 << 20);
    ASSERT_TRUE(objects.Mounted()) << objects.Error();
    orvo_test::ScopedTmpfs userRegistry(root + "/registry/user", 1 << 20);
    ASSERT_TRUE(userRegistry.Mounted()) << userRegistry.Error();
    const std::pair<int, std::string> ended = RunToTheEnd({"ORVO_PLATFORM_ROOT=" + root});
    EXPECT_EQ(ended.first, 1);
    EXPECT_EQ(ended.second.rfind("orvo-tray-notify: ended by a failure: unicore::fs::create_directory: ", 0), 0u)
        << ended.second;
    EXPECT_NE(ended.second.find("ProgramData"), std::string::npos) << "names the folder";
}

TEST_F(ProgramTest, TheMainApplicationComingAndGoingPausesAndResumes) {
    tray_test::PutInstalled("maps-1", u8"Карты");
    tray_test::PutInfo("maps-2", u8"Карты");
    ASSERT_GT(StartNotifier(), 0);
    ASSERT_TRUE(WaitForShell(" icon add "));
    // The user starts the main application from the menu; it holds its mutex for a while.
    ASSERT_EQ(orvo_test::peer::RunProgram({BuiltProgram("../tools/trayctl/orvo-trayctl"), "menu", "94"}), 0);
    ASSERT_TRUE(WaitForShell(" icon delete "));
    ASSERT_TRUE(WaitForShell(" icon add ", 2)) << "back after the main application ended";
    EXPECT_EQ(Calls(), "(none)\n");
    const std::wstring log = NotifierLog();
    const size_t stop = log.find(L"OnStopWork()");
    ASSERT_NE(stop, std::wstring::npos);
    EXPECT_NE(log.find(L"OnStartWork()", stop), std::wstring::npos);
}

TEST_F(ProgramTest, TheMainApplicationComingAndGoingWhileTheMenuIsOpenPausesAndResumes) {
    tray_test::PutInstalled("maps-1", u8"Карты");
    tray_test::PutInfo("maps-2", u8"Карты");
    ASSERT_GT(StartNotifier(), 0);
    ASSERT_TRUE(WaitForShell(" icon add "));
    ASSERT_EQ(orvo_test::peer::RunProgram({BuiltProgram("../tools/trayctl/orvo-trayctl"), "context-menu"}), 0);
    ASSERT_TRUE(WaitForShell(" menu open "));
    // The main application starts on its own (not from the menu) and ends while the menu waits.
    ASSERT_EQ(orvo_test::peer::RunProgram({dir.file("orvo.exe")}), 0);
    ASSERT_TRUE(WaitForShell(" icon delete "));
    ASSERT_TRUE(WaitForShell(" icon add ", 2)) << "back after the main application ended";
    EXPECT_EQ(Count(ShellLog(), " menu close 0"), 1) << "the menu ended without a choice";
    const std::wstring log = NotifierLog();
    const size_t stop = log.find(L"OnStopWork()");
    ASSERT_NE(stop, std::wstring::npos);
    EXPECT_NE(log.find(L"OnStartWork()", stop), std::wstring::npos);
}

TEST_F(ProgramTest, AnUpdateCycleOfTheMainApplicationsUpdaterIsReportedOnce) {
    setenv("ORVO_STANDIN_UPDATE_CYCLE", "1", 1);
    tray_test::PutInstalled("maps-1", u8"Карты");
    tray_test::PutInfo("maps-2", u8"Карты");
    ASSERT_GT(StartNotifier(), 0);
    ASSERT_TRUE(WaitForShell(" icon add "));
    for (int start = 1; start <= 2; ++start) {
        ASSERT_EQ(orvo_test::peer::RunProgram({BuiltProgram("../tools/trayctl/orvo-trayctl"), "menu", "94"}), 0);
        ASSERT_TRUE(WaitForShell(" icon add ", start + 1));
    }
    EXPECT_EQ(Calls(), "(none)\n(none)\n");
    ASSERT_TRUE(WaitFor([] { return NotifierLog().find(L"OnRestart(). Do nothing.") != std::wstring::npos; }, 1));
    const std::wstring log = NotifierLog();
    EXPECT_EQ(log.find(L"OnRestart()", log.find(L"OnRestart()") + 1), std::wstring::npos) << "once";
}

TEST_F(ProgramTest, AutomaticInstallationStartsTheMainApplicationOncePerPeriod) {
    tray_test::SetSettings(true, true);
    UpdateUtil::RegistryHelper::SetUpdatePeriod(UpdateUtil::PeriodDaily);
    tray_test::PutInstalled("maps-1", u8"Карты");
    tray_test::PutInfo("maps-2", u8"Карты");
    ASSERT_GT(StartNotifier(), 0);
    ASSERT_TRUE(WaitFor([this] { return Count(Calls(), "-install_updates"); }, 1));
    // The main application came and went; the notifier rebuilt its engine and saw the same
    // updates again without starting it a second time.
    ASSERT_TRUE(WaitFor(
        [] {
            const std::wstring log = NotifierLog();
            return log.find(L"OnStartWork()") != std::wstring::npos ? 1 : 0;
        },
        1));
    ASSERT_TRUE(WaitForShell(" icon add ", 2));
    EXPECT_EQ(Calls(), "-install_updates\n");
}

// A sandbox whose shell folder leaves no room for the control socket's path (at most 107 bytes).
class LongSandboxProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        previousRoot_ = platform::SandboxRoot();
        const std::string root = previousRoot_ + "/" + std::string(120, 'l');
        ASSERT_TRUE(platform::EnsureDirectory(root));
        setenv("ORVO_PLATFORM_ROOT", root.c_str(), 1);
        ProgramTest::SetUp();
    }
    void TearDown() override {
        ProgramTest::TearDown();
        setenv("ORVO_PLATFORM_ROOT", previousRoot_.c_str(), 1);
    }

private:
    std::string previousRoot_;
};

TEST_F(LongSandboxProgramTest, ANotifierWithoutItsControlSocketSaysSoOnce) {
    tray_test::PutInstalled("maps-1", u8"Карты");
    tray_test::PutInfo("maps-2", u8"Карты");
    ASSERT_GT(StartNotifier(), 0);
    ASSERT_TRUE(WaitForShell(" icon add "));
    // The main application comes and goes: the icon is added anew, the channel is not tried again.
    ASSERT_EQ(orvo_test::peer::RunProgram({dir.file("orvo.exe")}), 0);
    ASSERT_TRUE(WaitForShell(" icon add ", 2));
    const std::string said = "no control socket (orvo-trayctl cannot reach this process): the path " +
                             platform::LocationPath(platform::Location::Shell) +
                             "/control.sock is longer than 107 bytes";
    EXPECT_EQ(Count(NotifierOutput(), "orvo shell: " + said + "\n"), 1) << NotifierOutput();
    const std::wstring log = NotifierLog();
    EXPECT_EQ(Count(platform::Utf16ToUtf8(log), "ERROR [OrvoTrayNotify] " + said + "\r\n"), 1)
        << platform::Utf16ToUtf8(log);
}

}  // namespace
