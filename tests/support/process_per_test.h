#pragma once
// A test executable run for more than one test runs each of them in a process of its own, as
// ctest does: the executable again with --gtest_filter naming that one test and a fresh platform
// sandbox (ORVO_PLATFORM_ROOT), so that no test sees the files, registry hives or per-process
// state another one left. ORVO_TEST_JOBS processes run at a time (one for each processor by
// default); as each ends its result is printed, with the whole output of a test that failed or
// timed out, and a summary in gtest's form closes the run.
//
// One process runs everything when the filter names at most one test (ctest's runs), for
// --gtest_list_tests and in a death test's child, or with ORVO_TEST_ONE_PROCESS=1 (under a
// debugger, say). ORVO_TEST_TIMEOUT (seconds, 600 by default) bounds each test's process;
// ORVO_KEEP_SANDBOX keeps the sandboxes.
#include <string>
#include <vector>

namespace orvo_test {

// After testing::InitGoogleMock: whether this run is for more than one test.
bool RunsTestsInProcessesOfTheirOwn();

// Runs the selected tests one process each; args are the command line without the program name,
// as it was before gtest took its flags. Answers the exit code of the run.
int RunEachTestInAProcessOfItsOwn(const std::vector<std::string>& args);

// A fresh folder orvo-sandbox-XXXXXX under TMPDIR (else /tmp) for a test process; "" when none
// can be made.
std::string MakeSandbox();

// When ORVO_PLATFORM_ROOT gives no sandbox: a fresh one, set there and removed with the process
// (peer_process.h) unless ORVO_KEEP_SANDBOX is set. Answers it ("" when one was given).
std::string UseOwnSandboxUnlessGiven();

}  // namespace orvo_test
