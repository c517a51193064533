// The processes a test process starts (real peers and test children) end with it when it is
// killed: a test child starts one from a thread that ends at once, is killed with SIGKILL, and
// every process it had started must end.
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

#include "tests/support/child_process.h"
#include "tests/support/missing_peer.h"
#include "tests/support/nginx.h"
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

struct ProcessInfo {
    pid_t parent = 0;
    char state = '?';
    unsigned long long started = 0;
    std::string command;
};

// The fields of /proc/PID/stat; false when the process is not there.
bool ReadProcess(pid_t pid, ProcessInfo* info) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

class PeerLifetime : public testing::TestWithParam<PeerCase> {
protected:
    // The orphans of the killed child come to this process, which reaps them.
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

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

    const auto started = Clock::now() + std::chrono::seconds(60);
    while (orvo_test::ReadFileBytes(report).empty()) {
        ASSERT_LT(Clock::now(), started) << "the child did not report within 60 s";
        const int code = child.Wait(0);
        ASSERT_EQ(code, -1) << "the child ended (" << code << ") before it reported";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string result = orvo_test::ReadFileBytes(report);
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

INSTANTIATE_TEST_SUITE_P(Peers, PeerLifetime, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
