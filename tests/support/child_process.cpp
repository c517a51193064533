/*
 * Starts the test executable again as a child and follows it to its end. Start passes the child's
 * name in an environment variable; in the new process RunChildIfRequested looks that name up among
 * the entry points stored by RegisterChild, so registration has to come first. The parent's
 * ChildProcess owns the pid: Wait polls it and keeps the status, and the destructor kills and
 * reaps what is left.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/sync.h"
#include "tests/support/peer_process.h"

namespace orvo_test {
namespace {

// A function-local static is built on first use, so registrations made while other files' globals
// initialize find it ready.
std::map<std::string, ChildMain>& Registry() {
    static std::map<std::string, ChildMain> registry;
    return registry;
}

}  // namespace

bool RegisterChild(const char* name, ChildMain main) {
    Registry()[name] = main;
    return true;
}

void RunChildIfRequested(int argc, char** argv) {
    const char* name = std::getenv("ORVO_TEST_CHILD");
    if (!name || !*name) return;
    auto it = Registry().find(name);
    if (it == Registry().end()) {
        std::fprintf(stderr, "unknown test child %s\n", name);
        std::_Exit(127);
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // Processes the child starts in turn would otherwise inherit the variable. name may point into
    // the environment, so it is not used after this.
    unsetenv("ORVO_TEST_CHILD");
    int rc = it->second(args);
    std::fflush(nullptr);
    std::_Exit(rc);
}

ChildProcess ChildProcess::Start(const std::string& name, const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) throw std::runtime_error("cannot find the test executable");
    // readlink adds no terminator; the size passed to it left room for this byte.
    self[n] = 0;
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), args.begin(), args.end());
    peer::SpawnOptions options;
    options.environment = environment;
    options.environment.push_back("ORVO_TEST_CHILD=" + name);
    const pid_t pid = peer::Spawn(argv, options);
    if (pid < 0) throw std::runtime_error("cannot start the test child " + name);
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
    // With pid -1 the moved-from object's Wait, Kill and destructor leave the child alone.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

// The status is kept once reaped, so later calls return the same result. A child that exits with 3
// gives 3, and one ended by SIGKILL gives 128 + 9 = 137. A timeout of 0 still polls once.
int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

void ChildProcess::Kill(int signal) {
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

int HoldNamedMutex(const wchar_t* mutex, const wchar_t* held, const wchar_t* release) {
    HANDLE owned = CreateMutexW(nullptr, TRUE, mutex);
    HANDLE heldEvent = CreateEventW(nullptr, TRUE, FALSE, held);
    HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, release);
    // Set only after the mutex call, so a parent that waits for this event does not run ahead of
    // it. The events are manual-reset: a release set before the wait below begins still ends it.
    SetEvent(heldEvent);
    const bool released = WaitForSingleObject(releaseEvent, 60000) == WAIT_OBJECT_0;
    ReleaseMutex(owned);
    for (HANDLE h : {owned, heldEvent, releaseEvent}) CloseHandle(h);
    return released ? 0 : 1;
}

}  // namespace orvo_test
