/*
 * Checks that the thread and process ids from the Windows-style calls equal the kernel's own, also
 * in a second thread and in a forked child.
 */
#include "platform/base/process.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

DWORD KernelThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

}  // namespace

TEST(ProcessIdentity, ThreadIdsAreTheKernelIds) {
    EXPECT_EQ(KernelThreadId(), GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    DWORD other = 0, otherKernel = 0;
    std::thread([&] {
        other = GetCurrentThreadId();
        otherKernel = KernelThreadId();
    }).join();
    EXPECT_EQ(otherKernel, other);
    EXPECT_NE(GetCurrentThreadId(), other);
    EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
}

TEST(ProcessIdentity, AForkedChildSeesItsOwnIds) {
    const DWORD parentThread = GetCurrentThreadId();  // cached in the parent before the fork
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each failed check sets its own bit, so the one exit code tells the parent which failed:
        // 5 means a thread id still equal to the parent's and a wrong process id.
        int code = 0;
        if (GetCurrentThreadId() == parentThread) code |= 1;
        if (GetCurrentThreadId() != KernelThreadId()) code |= 2;
        if (GetCurrentProcessId() != static_cast<DWORD>(getpid())) code |= 4;
        // _exit ends the child at once, without the exit handlers inherited from the test program.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(parentThread, GetCurrentThreadId());
}
