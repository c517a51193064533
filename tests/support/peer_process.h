#pragma once
// Process helpers of the launchers that start real peers (nginx, tinyproxy, squid, ...) for the
// tests: a free loopback port, starting a program without a shell, waiting until it listens and
// stopping it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace orvo_test {
namespace peer {

// A free TCP port on 127.0.0.1 (bound and released; the caller retries when it is taken); 0 when
// none could be had.
int FreePort();
// Starts a program (no shell; argv[0] is its path); -1 on failure. Standard input is /dev/null,
// standard output and error are appended to logPath.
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
