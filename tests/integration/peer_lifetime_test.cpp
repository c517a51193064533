// The processes a test process starts (real peers and test children) end with it when it is
// killed: a test child starts one from a thread that ends at once, is killed with SIGKILL, and
// every process it had started must end. So do its own sandbox, its temporary folders and mounts,
// and a process the product started for it, also when every process below it is killed first, as
// a runner stops a test that passed its time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/processes.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/missing_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/squid.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/update_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PeerCase {
    const char* name;
    const char* kind;
};

// clang-format off
const PeerCase kPeerCases[] = {
    {"Nginx", "nginx"},
    {"Squid", "squid"},
    {"TinyProxy", "tinyproxy"},
    {"TestUpdateServer", "update_server"},
    {"TestChild", "test_child"},
};
// clang-format on

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.kind; }

std::string MissingPeer(const std::string& kind) {
    if (kind == "nginx") return orvo_test::NginxServer::Missing();
    if (kind == "squid") return orvo_test::Squid::Missing();
    if (kind == "tinyproxy") return orvo_test::TinyProxy::Missing();
    if (kind == "update_server") return orvo_test::TestUpdateServer::Missing();
    return std::string();
}

// A running peer of the kind; holds it until destroyed.
struct RunningPeer {
    std::unique_ptr<orvo_test::NginxServer> nginx;
    std::unique_ptr<orvo_test::Squid> squid;
    std::unique_ptr<orvo_test::TinyProxy> tinyproxy;
    std::unique_ptr<orvo_test::TestUpdateServer> server;
    std::unique_ptr<orvo_test::ChildProcess> child;

    // "started PID" once it runs, else why not.
    std::string Start(const std::string& kind) {
        if (kind == "nginx") {
            nginx.reset(new orvo_test::NginxServer());
            return nginx->Start() ? Started(nginx->pid()) : nginx->error();
        }
        if (kind == "squid") {
            orvo_test::SquidOptions options = orvo_test::BasicSquidOptions("user", "secret");
            options.ntlm = true;
            squid.reset(new orvo_test::Squid(options));
            return squid->Start() ? Started(squid->pid()) : squid->Error();
        }
        if (kind == "tinyproxy") {
            tinyproxy.reset(new orvo_test::TinyProxy());
            return tinyproxy->Start() ? Started(tinyproxy->pid()) : tinyproxy->error();
        }
        if (kind == "update_server") {
            server.reset(new orvo_test::TestUpdateServer());
            return server->Start() ? Started(server->pid()) : server->error();
        }
        child.reset(new orvo_test::ChildProcess(orvo_test::ChildProcess::Start("SleepUntilKilled")));
        return Started(child->pid());
    }
    static std::string Started(pid_t pid) { return "started " + std::to_string(pid); }
};

void SleepUpTo(std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

ORVO_TEST_CHILD(SleepUntilKilled) {
    SleepUpTo(std::chrono::seconds(120));
    return 1;
}

// args: KIND REPORT. Starts the peer from a thread that ends before the report ("started PID" or
// the reason it did not start), then waits to be killed.
ORVO_TEST_CHILD(StartPeerAndWait) {
    RunningPeer peer;
    std::string result;
    std::thread starter([&] { result = peer.Start(args.at(0)); });
    starter.join();
    const std::string temp = args.at(1) + ".tmp";
    orvo_test::WriteFileBytes(temp, result);
    std::rename(temp.c_str(), args.at(1).c_str());
    SleepUpTo(std::chrono::seconds(120));
    return 1;
}

// args: REPORT. A test child started without a sandbox, as a test process is: it has its own, makes
// a temporary folder with a tmpfs mounted in it (when it may mount) and starts a program through
// the product's CreateProcess; it reports the sandbox, the folder, the mount ("" when none) and
// the program's process id, one a line, then waits to be killed.
ORVO_TEST_CHILD(LeaveFoldersAndAProcessOfTheProduct) {
    const char* sandbox = std::getenv("ORVO_PLATFORM_ROOT");
    orvo_test::TempDir temp("orvo-test-killed");
    orvo_test::ScopedTmpfs tmpfs(temp.file("tmpfs"), 1 << 20);
    std::wstring line = L"/bin/sleep 120";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::string lines = std::string(sandbox ? sandbox : "") + "\n" + temp.path() + "\n" +
                              (tmpfs.Mounted() ? temp.file("tmpfs") : std::string()) + "\n" +
                              std::to_string(pi.dwProcessId) + "\n";
    orvo_test::WriteFileBytes(args.at(0) + ".tmp", lines);
    std::rename((args.at(0) + ".tmp").c_str(), args.at(0).c_str());
    SleepUpTo(std::chrono::seconds(120));
    return 1;
}

// What the child wrote to its report once it did (60 s at most): "" and a test failure when it
// did not, or ended before.
std::string AwaitReport(orvo_test::ChildProcess& child, const std::string& report) {
    std::string result;
    int code = -1;
    orvo_test::WaitUntil(
        [&] {
            result = orvo_test::ReadFileBytes(report);
            code = result.empty() ? child.Wait(0) : -1;
            return !result.empty() || code != -1;
        },
        "report from the child", std::chrono::seconds(60), std::chrono::milliseconds(20));
    EXPECT_EQ(code, -1) << "the child ended before it reported";
    return result;
}

struct ProcessInfo {
    pid_t parent = 0;
    char state = '?';
    unsigned long long started = 0;
    std::string command;
};

// The fields of /proc/PID/stat; false when the process is not there. Read with read(2): a process
// that ends meanwhile fails the read (ESRCH), which a stream would throw for.
bool ReadProcess(pid_t pid, ProcessInfo* info) {
    std::string text;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    ::close(fd);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    info->command = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    fields >> info->state >> info->parent;
    std::string skip;
    for (int i = 0; i < 17; ++i) fields >> skip;  // up to the start time, field 22
    fields >> info->started;
    return bool(fields);
}

// Every process below root, with what identifies it.
std::map<pid_t, ProcessInfo> Descendants(pid_t root) {
    std::map<pid_t, ProcessInfo> all;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            const pid_t pid = std::atoi(entry->d_name);
            ProcessInfo info;
            if (pid > 0 && ReadProcess(pid, &info)) all[pid] = info;
        }
        closedir(dir);
    }
    std::map<pid_t, ProcessInfo> below;
    std::vector<pid_t> parents = {root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto& p : all) {
            if (p.second.parent == parent && below.emplace(p.first, p.second).second) parents.push_back(p.first);
        }
    }
    return below;
}

// Still running: the same process (by its start time) and not a zombie. Reaps it when it became
// a child of this process and ended.
bool StillRunning(pid_t pid, const ProcessInfo& was) {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    ProcessInfo now;
    return ReadProcess(pid, &now) && now.started == was.started && now.state != 'Z';
}

// Waits up to bound until every process of the set has ended; those that did leave the set.
void AwaitEnd(std::map<pid_t, ProcessInfo>* running, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        for (auto it = running->begin(); it != running->end();) {
            it = StillRunning(it->first, it->second) ? std::next(it) : running->erase(it);
        }
        if (running->empty() || Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The orphans of the killed child come to this process, which reaps them.
class ReapsOrphans : public testing::Test {
protected:
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

class PeerLifetime : public ReapsOrphans, public testing::WithParamInterface<PeerCase> {};

TEST_P(PeerLifetime, EndsWhenTheTestProcessThatStartedItIsKilled) {
    const PeerCase& c = GetParam();
    ORVO_REQUIRE_PEER(MissingPeer(c.kind));
    orvo_test::TempDir dir("orvo-peer-lifetime");
    const std::string report = dir.file("report");
    // The child's temporary folders (its peers' among them) go inside dir, so that what the killed
    // child leaves goes with dir; squid runs as another user, who must reach its folder there.
    const std::string temp = dir.file("tmp");
    ASSERT_EQ(::mkdir(temp.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(temp.c_str(), 0777), 0);
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string ownTmpdir = tmpdir ? tmpdir : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("StartPeerAndWait", {c.kind, report});
    if (tmpdir) {
        ::setenv("TMPDIR", ownTmpdir.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }

    const std::string result = AwaitReport(child, report);
    ASSERT_EQ(result.compare(0, 8, "started "), 0) << result;

    // The peer runs although the thread that started it has ended.
    const pid_t peer = std::atoi(result.c_str() + 8);
    const std::map<pid_t, ProcessInfo> started_processes = Descendants(child.pid());
    const auto it = started_processes.find(peer);
    ASSERT_TRUE(it != started_processes.end() && StillRunning(it->first, it->second))
        << c.kind << " (" << peer << ") is not running below the child";

    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(10000), 128 + SIGKILL);

    std::map<pid_t, ProcessInfo> running = started_processes;
    AwaitEnd(&running, std::chrono::seconds(30));
    for (const auto& p : running) {
        ADD_FAILURE() << p.second.command << " (" << p.first << ") still runs 30 s after the test process that "
                      << "started it was killed";
        ::kill(p.first, SIGKILL);
    }
    // The survivors killed here are reaped too.
    AwaitEnd(&running, std::chrono::seconds(10));
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool Mounted(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + path + " ") != std::string::npos) return true;
    }
    return false;
}

// Killed alone (SIGKILL), or with every process below it first, as a runner stops a test that
// passed its time (ctest): the keeper is none of them.
struct KillCase {
    const char* name;
    bool descendantsFirst;
};

// clang-format off
const KillCase kKillCases[] = {
    {"Alone", false},
    {"WithItsDescendants", true},
};
// clang-format on

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledTestProcess : public ReapsOrphans, public testing::WithParamInterface<KillCase> {};

TEST_P(KilledTestProcess, LeavesNoSandboxFolderMountOrProcessTheProductStarted) {
    orvo_test::TempDir dir("orvo-peer-lifetime");
    const std::string report = dir.file("report");
    // Its temporary folders go inside dir, so that what the killed child leaves goes with dir.
    const std::string temp = dir.file("tmp");
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("LeaveFoldersAndAProcessOfTheProduct", {report},
                                                                   {"ORVO_PLATFORM_ROOT=", "TMPDIR=" + temp});
    std::istringstream lines(AwaitReport(child, report));
    std::string sandbox, folder, mount, pidText;
    ASSERT_TRUE(std::getline(lines, sandbox) && std::getline(lines, folder) && std::getline(lines, mount) &&
                std::getline(lines, pidText))
        << "the child's report is incomplete";
    const char* ownSandbox = std::getenv("ORVO_PLATFORM_ROOT");
    ASSERT_FALSE(sandbox.empty());
    ASSERT_NE(sandbox, ownSandbox ? ownSandbox : "") << "the child did not make a sandbox of its own";
    const pid_t started = std::atoi(pidText.c_str());
    ProcessInfo info;
    ASSERT_TRUE(started > 0 && ReadProcess(started, &info)) << "the product's process " << pidText << " is not there";
    for (const std::string& path : {sandbox, folder}) ASSERT_TRUE(Exists(path)) << path;
    if (!mount.empty()) {
        ASSERT_TRUE(Mounted(mount)) << mount;
    }

    if (GetParam().descendantsFirst) {
        for (const auto& p : Descendants(child.pid())) ::kill(p.first, SIGKILL);
    }
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(10000), 128 + SIGKILL);

    std::map<pid_t, ProcessInfo> running = {{started, info}};
    AwaitEnd(&running, std::chrono::seconds(30));
    for (const auto& p : running) {
        ADD_FAILURE() << p.second.command << " (" << p.first << "), started through CreateProcess, still runs 30 s "
                      << "after the test process was killed";
        ::kill(p.first, SIGKILL);
    }
    AwaitEnd(&running, std::chrono::seconds(10));
    for (const std::string& path : {sandbox, folder}) {
        orvo_test::WaitUntil([&] { return !Exists(path); }, "removal of " + path, std::chrono::seconds(30),
                             std::chrono::milliseconds(20));
    }
    if (!mount.empty()) {
        orvo_test::WaitUntil([&] { return !Mounted(mount); }, "unmount of " + mount, std::chrono::seconds(30),
                             std::chrono::milliseconds(20));
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerLifetime, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Killed, KilledTestProcess, testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
