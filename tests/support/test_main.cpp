// The main of every test executable: child-process dispatch, the loopback-only resolver, no proxy
// variables from the environment, and one platform sandbox per test process (children share
// their parent's); a run of several tests gives each a process of its own (process_per_test.h).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/peer_process.h"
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
    // What this process leaves (processes, folders) goes with it, however it ends.
    orvo_test::peer::StartKeeper();
    orvo_test::InstallLoopbackOnlyResolver();
    orvo_test::PreloadLoopbackOnlyResolver();
    // A test child shares its parent's sandbox; one started without any has its own.
    const char* child = std::getenv("ORVO_TEST_CHILD");
    if (child && *child) orvo_test::UseOwnSandboxUnlessGiven();
    orvo_test::RunChildIfRequested(argc, argv);

    const std::vector<std::string> args(argv + 1, argv + argc);
    testing::InitGoogleMock(&argc, argv);
    if (orvo_test::RunsTestsInProcessesOfTheirOwn()) return orvo_test::RunEachTestInAProcessOfItsOwn(args);

    const std::string ownSandbox = orvo_test::UseOwnSandboxUnlessGiven();
    const bool keepSandbox = std::getenv("ORVO_KEEP_SANDBOX") != nullptr;
    // A death test's child reports to the test process that runs the test.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) orvo_test::CollectRefusals();
    int rc = RUN_ALL_TESTS();
    const std::string refusals = orvo_test::CollectedRefusals();
    if (!refusals.empty()) {
        std::fprintf(stderr, "FAILED: a program or test child of this test process asked the resolver for a name:\n%s",
                     refusals.c_str());
        rc = 1;
    }
    if (!ownSandbox.empty() && !keepSandbox) {
        orvo_test::RemoveTree(ownSandbox);
        orvo_test::peer::NoLongerRemoveWithTestProcess(ownSandbox);
    }
    return rc;
}
