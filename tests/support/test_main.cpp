// The main of every test executable: child-process dispatch, one platform sandbox per test
// process (children share their parent's), and no proxy variables from the environment.
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "ftp_proxy", "FTP_PROXY"}) {
        unsetenv(name);
    }
    // Tests see the headless shell even when run on a desktop (its children inherit this);
    // the desktop shell's tests ask for theirs.
    setenv("ORVO_SHELL", "headless", 0);
    orvo_test::RunChildIfRequested(argc, argv);

    std::string ownSandbox;
    const char* root = std::getenv("ORVO_PLATFORM_ROOT");
    if (!root || !*root) {
        std::string tmpl = "/tmp/orvo-sandbox-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) {
            ownSandbox = buf.data();
            setenv("ORVO_PLATFORM_ROOT", ownSandbox.c_str(), 1);
        }
    }

    testing::InitGoogleMock(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!ownSandbox.empty() && !std::getenv("ORVO_KEEP_SANDBOX")) orvo_test::RemoveTree(ownSandbox);
    return rc;
}
