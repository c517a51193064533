// The main of every test executable: child-process dispatch, the loopback-only resolver, no proxy
// variables from the environment, and one platform sandbox per test process (children share
// their parent's); a run of several tests gives each a process of its own (process_per_test.h).
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/process_per_test.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "ftp_proxy", "FTP_PROXY"}) {
        unsetenv(name);
    }
    // Tests see the headless shell even when run on a desktop (its children inherit this);
    // the desktop shell's tests ask for theirs.
    setenv("ORVO_SHELL", "headless", 0);
    orvo_test::InstallLoopbackOnlyResolver();
    orvo_test::RunChildIfRequested(argc, argv);

    const std::vector<std::string> args(argv + 1, argv + argc);
    testing::InitGoogleMock(&argc, argv);
    if (orvo_test::RunsTestsInProcessesOfTheirOwn()) return orvo_test::RunEachTestInAProcessOfItsOwn(args);

    std::string ownSandbox;
    const char* root = std::getenv("ORVO_PLATFORM_ROOT");
    if (!root || !*root) {
        ownSandbox = orvo_test::MakeSandbox();
        if (!ownSandbox.empty()) setenv("ORVO_PLATFORM_ROOT", ownSandbox.c_str(), 1);
    }
    int rc = RUN_ALL_TESTS();
    if (!ownSandbox.empty() && !std::getenv("ORVO_KEEP_SANDBOX")) orvo_test::RemoveTree(ownSandbox);
    return rc;
}
