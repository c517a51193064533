#pragma once
// Tests that need a second process run their own executable again in "child mode":
//
//   ORVO_TEST_CHILD(HoldMutex) { ...; return 0; }          // at namespace scope
//   ChildProcess child = ChildProcess::Start("HoldMutex", {"arg"});
//   EXPECT_EQ(child.Wait(), 0);
//
// The child shares the parent's environment, so it sees the same platform sandbox (one started
// with an empty ORVO_PLATFORM_ROOT makes its own, as a test process does). It ends with the test
// process that started it (see peer_process.h).
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvo_test {

using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers a child entry point; used by ORVO_TEST_CHILD.
bool RegisterChild(const char* name, ChildMain main);

// Runs the registered child named by ORVO_TEST_CHILD in the environment and exits with its
// result; returns normally when this process is not a child.
void RunChildIfRequested(int argc, char** argv);

// For a child that stands for another process holding a lock: takes the named mutex, sets the
// named event held, and keeps the mutex until the named event release is set (60 s at most).
// Returns 0 when released, 1 when that wait ran out.
int HoldNamedMutex(const wchar_t* mutex, const wchar_t* held, const wchar_t* release);

class ChildProcess {
public:
    // environment: NAME=VALUE entries set for the child.
    static ChildProcess Start(const std::string& name, const std::vector<std::string>& args = {},
                              const std::vector<std::string>& environment = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills and reaps a child still running

    pid_t pid() const { return pid_; }
    // Exit code, or 128 + signal number; -1 on timeout (the child keeps running).
    int Wait(int timeoutMs = 60000);
    void Kill(int signal = 9);

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace orvo_test

#define ORVO_TEST_CHILD(name)                                                                                     \
    static int OrvoTestChild_##name(const std::vector<std::string>& args);                                        \
    static const bool kOrvoTestChildRegistered_##name = ::orvo_test::RegisterChild(#name, &OrvoTestChild_##name); \
    static int OrvoTestChild_##name([[maybe_unused]] const std::vector<std::string>& args)
