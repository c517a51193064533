#pragma once
// Process helpers of the launchers that start real peers (nginx, tinyproxy, squid, ...) for the
// tests: finding a program, a free loopback port, starting a program without a shell, waiting
// until it listens and stopping it.
//
// Every process started here ends with the test process that started it, however that ends
// (killed, aborted): a keeper process watches the test process and stops (SIGTERM, then SIGKILL)
// what it started and is still running once it is gone. The processes started otherwise (by the
// product's CreateProcess, by a peer) are found by a mark in their environment, which every
// process started after the keeper inherits. The parent-death signal would not do: it comes with
// the end of the thread that forked, and squid drops its privileges, which clears it. Folders and
// mounts registered with the keeper go after that, unless they were forgotten.
#include <sys/types.h>

#include <string>
#include <vector>

namespace orvo_test {
namespace peer {

// Starts the keeper and marks the environment: the test main does, while the process has one
// thread (else it starts with the first process or folder registered).
void StartKeeper();
// A folder removed with all it holds once the test process has ended (after the processes it
// left), unless forgotten before: for a folder the test process removes itself, should it die
// first.
void RemoveWithTestProcess(const std::string& folder);
void NoLongerRemoveWithTestProcess(const std::string& folder);
// The same for a mount, detached before any folder is removed.
void UnmountWithTestProcess(const std::string& mountPoint);
void NoLongerUnmountWithTestProcess(const std::string& mountPoint);

// The path of a program found in PATH, "" when it is not there.
std::string FindProgram(const std::string& name);
// A free TCP port on 127.0.0.1 (bound and released; the caller retries when it is taken); 0 when
// none could be had.
int FreePort();

struct SpawnOptions {
    // Standard output and error are appended to logPath, standard input is /dev/null; with an
    // empty logPath all three are the test process's own.
    std::string logPath;
    // When not -1: standard output instead (standard error stays on logPath).
    int stdoutFd = -1;
    // NAME=VALUE entries set in the program's environment (the test process's own otherwise).
    std::vector<std::string> environment;
};
// Starts a program (no shell; argv[0] is its path) with an empty signal mask; -1 when it could
// not be run.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath);
// True once 127.0.0.1:port accepts connections; false when the process ended (it is reaped) or
// time ran out.
bool WaitForPort(int port, pid_t pid, int timeoutMs);
// SIGTERM, then SIGKILL after the grace period; reaps the process. Nothing is sent to a process
// that has already been reaped.
void Stop(pid_t pid, int graceMs = 3000);
// Runs a program (no shell, output to /dev/null) and waits; its exit code, -1 when it did not run
// or did not exit normally.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace peer
}  // namespace orvo_test
