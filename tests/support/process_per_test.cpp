/*
 * Runs the tests of a gtest executable one to a process and sums them up in gtest's manner. The
 * parent has a copy of its own executable list the tests, takes its shard of the names, then
 * starts a copy for each with a sandbox folder and an output file of its own. Wait status and
 * output text together decide the outcome. One loop fills free slots, reaps, kills late processes
 * and sleeps until SIGCHLD or the nearest deadline, which works only while SIGCHLD stays blocked.
 */
#include "tests/support/process_per_test.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace orvo_test {
namespace {

// Unset, empty or "0" leaves a process for each test; another value runs them all in one.
const char kOneProcessVariable[] = "ORVO_TEST_ONE_PROCESS";

// An empty string means the link could not be read. readlink writes no terminator, so one byte of
// the buffer is kept back for it.
std::string SelfPath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    self[n] = 0;
    return self;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The command line of the listing (keepFilter) or of a test's process: the run's own arguments less
// those that say where results go or how they look (and, for a test, which tests run), then extra.
std::vector<std::string> ArgumentsFor(const std::vector<std::string>& args, bool keepFilter,
                                      const std::vector<std::string>& extra) {
    // The order is kept and extra comes last. The listing keeps the run's filter, since it decides
    // which tests are named; a test's process gets a filter for its one test through extra
    // instead. An output file named here would be written by every process in turn, so that
    // argument goes too.
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if ((!keepFilter && StartsWith(a, "--gtest_filter=")) || StartsWith(a, "--gtest_output=") ||
            StartsWith(a, "--gtest_color="))
            continue;
        out.push_back(a);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Runs the executable with args, its standard output (and error, when errFd >= 0) on the given
// descriptors and the environment changed as given; answers the process id, -1 on failure.
pid_t Spawn(const std::string& self, const std::vector<std::string>& args, int outFd, int errFd,
            const std::string& sandbox, const sigset_t& mask) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Set after the fork, so the parent's own root stays as it was. The listing passes an empty
    // sandbox and inherits the parent's root.
    if (!sandbox.empty()) setenv("ORVO_PLATFORM_ROOT", sandbox.c_str(), 1);
    // The run has picked this process's test; gtest's own sharding would drop it.
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    unsetenv("GTEST_SHARD_STATUS_FILE");
    dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) dup2(errFd, STDERR_FILENO);
    // A blocked mask survives execv: without this the test would start with SIGCHLD blocked, as
    // the parent has it.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    // Reached only when execv failed. _Exit skips the exit handlers and does not flush stdio
    // buffers copied from the parent, which would print their text twice. The parent sees it as
    // exit code 127.
    std::_Exit(127);
}

// Waits for the process until the deadline: its wait status, or -1 when the deadline passed.
int WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // The caller must have SIGCHLD blocked. A process that ends between the waitpid and the
    // sigtimedwait then leaves the signal pending, and the wait returns at once instead of
    // sleeping to the deadline. The process is not killed here when time runs out; that is left to
    // the caller.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return -1;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Whole seconds and the rest apart: 1.5 s left gives 1 and 500000000.
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        sigtimedwait(&childEnded, nullptr, &wait);  // SIGCHLD is blocked: it ends the wait early
    }
}

// Reads from offset 0 with pread because the descriptor shares its file position with the process
// that wrote to it, which leaves it after the text written. A read error ends the text where it
// stands.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        offset += n;
    }
    return text;
}

// The full names of gtest's --gtest_list_tests output ("Suite." lines, then "  Test" lines; a
// parameter follows "  #").
std::vector<std::string> ParseTestList(const std::string& listing) {
    // "Math." followed by "  Adds" gives "Math.Adds"; "  Sums/0  # GetParam() = 3" under the same
    // suite gives "Math.Sums/0".
    std::vector<std::string> names;
    std::string suite;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        const size_t comment = line.find("  #");
        if (comment != std::string::npos) line.erase(comment);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ' ') {
            // An unindented line without a final dot is other output, not a suite. It clears the
            // suite, so that indented lines after it are not taken for tests.
            suite = line.back() == '.' ? line : std::string();
        } else if (!suite.empty()) {
            names.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return names;
}

// gtest's sharding, applied to the list: test i runs on shard i % total.
std::vector<std::string> ThisShard(const std::vector<std::string>& names) {
    // With five tests and two shards, shard 1 gets tests 1 and 3, counted from 0. If a variable is
    // missing or the numbers are out of range, the whole list runs.
    const char* total = std::getenv("GTEST_TOTAL_SHARDS");
    const char* index = std::getenv("GTEST_SHARD_INDEX");
    if (!total || !index) return names;
    const long shards = std::strtol(total, nullptr, 10);
    const long shard = std::strtol(index, nullptr, 10);
    if (shards < 1 || shard < 0 || shard >= shards) return names;
    // By gtest's protocol this file tells the runner that sharding is honoured. The parent has to
    // write it, as the variable is removed from the processes it starts.
    if (const char* status = std::getenv("GTEST_SHARD_STATUS_FILE")) WriteFileBytes(status, "");
    std::vector<std::string> mine;
    for (size_t i = 0; i < names.size(); ++i) {
        if (long(i % size_t(shards)) == shard) mine.push_back(names[i]);
    }
    return mine;
}

// The reason a skipped test's output gives: the lines after "...: Skipped".
std::string SkipReason(const std::string& output) {
    // The reason ends before gtest's own "[  SKIPPED ]" line, or at the end of the text without
    // one. Line breaks become spaces so that it fits on one line of the summary.
    const size_t mark = output.find(": Skipped\n");
    if (mark == std::string::npos) return std::string();
    const size_t from = mark + std::strlen(": Skipped\n");
    const size_t to = output.find("\n[  SKIPPED ]", from);
    std::string reason = output.substr(from, to == std::string::npos ? std::string::npos : to - from);
    for (char& c : reason) {
        if (c == '\n') c = ' ';
    }
    return reason;
}

const char* Tests(size_t n) { return n == 1 ? "test" : "tests"; }

enum class Result { Passed, Skipped, Failed };

// Tests end in any order; the index lets the summary go back to the order of the list.
struct Finished {
    size_t index;  // in the run's order
    std::string name;
    Result result;
    std::string note;
};

// The output descriptor and the sandbox belong to this entry until finish closes the one and
// removes or keeps the other. The -1 values and an empty sandbox stand for what could not be made.
struct Running {
    size_t index = 0;
    std::string name;
    pid_t pid = -1;
    int output = -1;
    std::string sandbox;
    std::chrono::steady_clock::time_point start;
};

// An unlinked file for a process's output; -1 when none can be made.
int OutputFile() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/orvo-test-output-XXXXXX";
    // mkstemp fills in the X's in place. Once unlinked, the file lives only as long as a
    // descriptor is open on it, so nothing is left behind however the run ends.
    const int fd = mkstemp(&name[0]);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

// How many test processes run at a time: ORVO_TEST_JOBS, else one for each processor.
size_t Jobs() {
    // Text that is no number reads as 0 and, like a negative value, falls through to the processor
    // count. The answer is at least 1, so the run can always start a test.
    if (const char* jobs = std::getenv("ORVO_TEST_JOBS")) {
        if (std::strtol(jobs, nullptr, 10) > 0) return size_t(std::strtol(jobs, nullptr, 10));
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 0 ? size_t(processors) : 1;
}

// The outcome of a test's process from its wait status and output; a note given (the process was
// not started, or timed out) makes it a failure.
Finished Classify(const Running& r, int status, const std::string& note, const std::string& text) {
    // Starts as a failure; only the two summary lines of gtest below, after a clean exit, change
    // that.
    Finished done{r.index, r.name, Result::Failed, note};
    if (!note.empty()) return done;
    if (WIFSIGNALED(status)) {
        done.note = std::string("ended by signal ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        done.note = "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (text.find("\n[  SKIPPED ] 1 test,") != std::string::npos) {
        // Tested before the passed line, since a skipped test also exits with 0.
        done.result = Result::Skipped;
        done.note = SkipReason(text);
    } else if (text.find("\n[  PASSED  ] 1 test.") != std::string::npos) {
        done.result = Result::Passed;
    } else {
        // Exit code 0 alone is not enough: a test that calls exit(0) midway prints no summary and
        // ends up here.
        done.note = "the test's process ran no test";
    }
    return done;
}

}  // namespace

// Makes a new folder under TMPDIR or /tmp and answers its path, "" on failure. mkdtemp writes into
// its argument, hence the terminated copy.
std::string MakeSandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvo-sandbox-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// Answers a path only when a sandbox was made here. An empty answer means either that a root was
// given already or that none could be made.
std::string UseOwnSandboxUnlessGiven() {
    const char* root = std::getenv("ORVO_PLATFORM_ROOT");
    if (root && *root) return std::string();
    const std::string sandbox = MakeSandbox();
    if (sandbox.empty()) return sandbox;
    setenv("ORVO_PLATFORM_ROOT", sandbox.c_str(), 1);
    if (!std::getenv("ORVO_KEEP_SANDBOX")) peer::RemoveWithTestProcess(sandbox);
    return sandbox;
}

// The flags must have been parsed by gtest before this is called. The processes started below get
// false here, the lister for its list flag and a test for its exact filter, which keeps them from
// starting processes in turn.
bool RunsTestsInProcessesOfTheirOwn() {
    const char* one = std::getenv(kOneProcessVariable);
    if (one && *one && std::strcmp(one, "0") != 0) return false;
    if (GTEST_FLAG_GET(list_tests)) return false;
    // gtest runs the executable again for some death tests, and that process must reach the death
    // test itself.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return false;
    // A filter without patterns, alternatives or exclusions names at most one test.
    const std::string filter = GTEST_FLAG_GET(filter);
    // "Math.Adds" runs in place; the default "*" or "Math.*" does not.
    return filter.find_first_of("*?:-") != std::string::npos;
}

// Expects the arguments without the program's name, which Spawn puts first, and with gtest's flags
// still among them. Answers 1 when a test failed or the list could not be had, else 0.
int RunEachTestInAProcessOfItsOwn(const std::vector<std::string>& args) {
    const std::string self = SelfPath();
    if (self.empty()) {
        std::fprintf(stderr, "cannot find the test executable\n");
        return 1;
    }
    // The limit holds for each test from its own start, not for the run.
    long timeoutSeconds = 600;
    if (const char* t = std::getenv("ORVO_TEST_TIMEOUT")) {
        if (std::strtol(t, nullptr, 10) > 0) timeoutSeconds = std::strtol(t, nullptr, 10);
    }
    const bool keepSandboxes = std::getenv("ORVO_KEEP_SANDBOX") != nullptr;
    for (const std::string& a : args) {
        if (StartsWith(a, "--gtest_output=")) {
            std::fprintf(stderr, "%s is left out: each test runs in a process of its own (%s=1 runs them in one)\n",
                         a.c_str(), kOneProcessVariable);
        }
    }

    // The test processes' ends wake the waits; they see the mask as it was.
    sigset_t childEnded, previous;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    // Blocked before the first fork, so that no child's end can go unnoticed.
    sigprocmask(SIG_BLOCK, &childEnded, &previous);

    // gtest itself selects the tests (filter, disabled tests) in a listing run.
    const int listing = OutputFile();
    const pid_t lister = listing < 0 ? -1
                                     : Spawn(self, ArgumentsFor(args, true, {"--gtest_list_tests", "--gtest_color=no"}),
                                             listing, -1, std::string(), previous);
    const int listed = lister < 0 ? -1 : WaitUntil(lister, std::chrono::steady_clock::now() + std::chrono::minutes(2));
    if (listed == -1 || !WIFEXITED(listed) || WEXITSTATUS(listed) != 0) {
        // The lister may still be running: it is killed and reaped before giving up.
        if (lister > 0 && listed == -1) {
            kill(lister, SIGKILL);
            waitpid(lister, nullptr, 0);
        }
        std::fprintf(stderr, "listing the tests failed\n");
        return 1;
    }
    // The lister ran without the sharding variables, so the list is divided only here.
    const std::vector<std::string> names = ThisShard(ParseTestList(ReadAll(listing)));
    close(listing);

    // gtest's flag acts within one process; across processes the parent has to apply it.
    const bool failFast = GTEST_FLAG_GET(fail_fast);
    const size_t jobs = Jobs();
    std::printf("[==========] Running %zu %s, each in a process of its own (%zu at a time).\n", names.size(),
                Tests(names.size()), jobs);
    std::fflush(stdout);
    const auto runStart = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::seconds(timeoutSeconds);
    std::vector<Finished> finished;
    std::vector<Running> running;
    bool stopping = false;
    // Called once a test's process has been reaped or could not be started. It leaves the running
    // list alone: callers erase the entry afterwards, as r may refer into it.
    const auto finish = [&](Running& r, int status, const std::string& note) {
        const std::string text = r.output >= 0 ? ReadAll(r.output) : std::string();
        if (r.output >= 0) close(r.output);
        if (!r.sandbox.empty()) {
            if (keepSandboxes) {
                std::printf("(sandbox of %s kept: %s)\n", r.name.c_str(), r.sandbox.c_str());
            } else {
                // Removed first, forgotten after: should this process die in between, the keeper
                // still finishes the removal.
                RemoveTree(r.sandbox);
                peer::NoLongerRemoveWithTestProcess(r.sandbox);
            }
        }
        Finished done = Classify(r, status, note, text);
        const long ms = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.start).count());
        // Output is shown for failures only, in one piece, so tests running side by side do not
        // mix their lines.
        if (done.result == Result::Failed) {
            std::printf("[ RUN      ] %s\n", r.name.c_str());
            std::fwrite(text.data(), 1, text.size(), stdout);
            if (!text.empty() && text.back() != '\n') std::printf("\n");
            std::printf("[  FAILED  ] %s (%ld ms; %s)\n", r.name.c_str(), ms, done.note.c_str());
        } else if (done.result == Result::Skipped) {
            std::printf("[  SKIPPED ] %s (%ld ms)\n", r.name.c_str(), ms);
        } else {
            std::printf("[       OK ] %s (%ld ms)\n", r.name.c_str(), ms);
        }
        std::fflush(stdout);
        finished.push_back(done);
        // No further test is started, but those already running are waited for and counted.
        if (failFast && done.result == Result::Failed) stopping = true;
    };
    size_t next = 0;
    while ((next < names.size() && !stopping) || !running.empty()) {
        while (!stopping && next < names.size() && running.size() < jobs) {
            Running r;
            r.index = next;
            r.name = names[next++];
            r.start = std::chrono::steady_clock::now();
            r.output = OutputFile();
            r.sandbox = MakeSandbox();
            // Should this process be killed, its keeper stops the test's process (by its mark) and
            // then removes the sandbox.
            if (!r.sandbox.empty() && !keepSandboxes) peer::RemoveWithTestProcess(r.sandbox);
            if (r.output >= 0 && !r.sandbox.empty()) {
                // Both streams go to one descriptor, which keeps their order. Colour is off
                // because Classify looks for the plain summary lines.
                r.pid = Spawn(self, ArgumentsFor(args, false, {"--gtest_filter=" + r.name, "--gtest_color=no"}),
                              r.output, r.output, r.sandbox, previous);
            }
            if (r.pid > 0) {
                running.push_back(r);
            } else {
                // The status is ignored here, since a note alone makes the test a failure.
                finish(r, -1,
                       r.output < 0 || r.sandbox.empty() ? "no sandbox or output file could be made"
                                                         : "the test's process could not be started");
            }
        }
        // When no start succeeded there is nothing to wait for, and running.front() below needs an
        // entry.
        if (running.empty()) break;
        int status = 0;
        // Takes any child, so one that is not a test matches no entry and is just reaped.
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0) {
            for (size_t i = 0; i < running.size(); ++i) {
                if (running[i].pid != ended) continue;
                finish(running[i], status, std::string());
                running.erase(running.begin() + long(i));
                break;
            }
            // Several ends can merge into one pending SIGCHLD, so waitpid is asked again until it
            // has none left before the loop sleeps.
            continue;
        }
        // Past its deadline a test's process is killed; otherwise the next end (or the earliest
        // deadline) ends the wait.
        const auto now = std::chrono::steady_clock::now();
        auto earliest = running.front().start + timeout;
        bool killed = false;
        for (size_t i = 0; i < running.size(); ++i) {
            if (running[i].start + timeout > now) {
                earliest = std::min(earliest, running[i].start + timeout);
                continue;
            }
            kill(running[i].pid, SIGKILL);
            // Reaped here, so the waitpid(-1) above does not meet it again.
            waitpid(running[i].pid, nullptr, 0);
            finish(running[i], -1, "timed out after " + std::to_string(timeoutSeconds) + " s");
            running.erase(running.begin() + long(i));
            killed = true;
            // The erase has shifted the entries; the outer loop starts over, refills the slot and
            // finds any other late process.
            break;
        }
        if (killed) continue;
        // Positive, because every entry left has its deadline after now.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - now).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        sigtimedwait(&childEnded, nullptr, &wait);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    // Back to the order of the list, whatever order the tests ended in.
    std::sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) { return a.index < b.index; });

    size_t passed = 0, skipped = 0, failed = 0;
    for (const Finished& f : finished) {
        passed += f.result == Result::Passed;
        skipped += f.result == Result::Skipped;
        failed += f.result == Result::Failed;
    }
    const long total = long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - runStart).count());
    std::printf("[==========] %zu %s ran, each in a process of its own. (%ld ms total)\n", finished.size(),
                Tests(finished.size()), total);
    std::printf("[  PASSED  ] %zu %s.\n", passed, Tests(passed));
    if (skipped) {
        std::printf("[  SKIPPED ] %zu %s, listed below:\n", skipped, Tests(skipped));
        for (const Finished& f : finished) {
            if (f.result == Result::Skipped) std::printf("[  SKIPPED ] %s: %s\n", f.name.c_str(), f.note.c_str());
        }
    }
    if (failed) {
        std::printf("[  FAILED  ] %zu %s, listed below:\n", failed, Tests(failed));
        for (const Finished& f : finished) {
            if (f.result == Result::Failed) std::printf("[  FAILED  ] %s (%s)\n", f.name.c_str(), f.note.c_str());
        }
        std::printf("\n%2zu FAILED %s\n", failed, failed == 1 ? "TEST" : "TESTS");
    }
    std::fflush(stdout);
    // Skipped tests do not fail the run, nor does an empty selection.
    return failed ? 1 : 0;
}

}  // namespace orvo_test
