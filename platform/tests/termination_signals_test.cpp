// Termination signals as the end of a thread's message loop, each case in a process of its own
// that sends itself the signal: WM_QUIT after one report while armed; the signal's own end before
// it is armed, after it is disarmed and for a second signal.
#include "platform/messages/termination_signals.h"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/process.h"
#include "platform/messages/messages.h"
#include "tests/support/child_process.h"

namespace {

int g_reports = 0;
int g_reported = 0;

// Codes of the children: 0 WM_QUIT as expected, 3 no WM_QUIT within the bound, 4 the report was
// wrong; 128 + the signal when it ended the child.
const int kNoQuit = 3;
const int kWrongReport = 4;

int SignalOf(const std::vector<std::string>& args) { return args.empty() ? SIGTERM : std::stoi(args[0]); }

// Takes the signals with a report that counts; the calling thread gets its queue.
void Take() {
    platform::TakeTerminationSignals([](int signal) {
        ++g_reports;  // the taking thread; read after WM_QUIT, which it posts after the report
        g_reported = signal;
    });
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// Waits for WM_QUIT (a timer's WM_TIMER after 60 s says none came): 0, or kNoQuit.
int AwaitQuit(WPARAM* code) {
    SetTimer(nullptr, 0, 60000, nullptr);
    MSG msg;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            *code = msg.wParam;
            return 0;
        }
        if (msg.message == WM_TIMER) return kNoQuit;
    }
}

ORVO_TEST_CHILD(SignalWhileArmed) {
    Take();
    platform::QuitOnTerminationSignals quit(GetCurrentThreadId());
    kill(getpid(), SignalOf(args));
    WPARAM code = 99;
    if (AwaitQuit(&code) != 0) return kNoQuit;
    return code == 0 && g_reports == 1 && g_reported == SignalOf(args) ? 0 : kWrongReport;
}

ORVO_TEST_CHILD(SignalBeforeArming) {
    Take();
    kill(getpid(), SignalOf(args));
    sleep(60);
    return 0;
}

ORVO_TEST_CHILD(SecondSignal) {
    Take();
    platform::QuitOnTerminationSignals quit(GetCurrentThreadId());
    kill(getpid(), SIGTERM);
    WPARAM code = 0;
    if (AwaitQuit(&code) != 0) return kNoQuit;
    kill(getpid(), SignalOf(args));
    sleep(60);
    return 0;
}

ORVO_TEST_CHILD(SignalAfterDisarming) {
    Take();
    { platform::QuitOnTerminationSignals quit(GetCurrentThreadId()); }
    kill(getpid(), SignalOf(args));
    sleep(60);
    return 0;
}

// Arming without TakeTerminationSignals leaves the signal its own end.
ORVO_TEST_CHILD(SignalNotTaken) {
    platform::QuitOnTerminationSignals quit(GetCurrentThreadId());
    kill(getpid(), SignalOf(args));
    sleep(60);
    return 0;
}

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

TEST(TerminationSignals, WhileArmedEachEndsTheMessageLoopWithOneReport) {
    for (int signal : kSignals) {
        SCOPED_TRACE(platform::TerminationSignalName(signal));
        orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("SignalWhileArmed", {std::to_string(signal)});
        EXPECT_EQ(child.Wait(), 0);
    }
}

TEST(TerminationSignals, OtherwiseTheyEndTheProcessAtOnce) {
    const char* const children[] = {"SignalBeforeArming", "SecondSignal", "SignalAfterDisarming", "SignalNotTaken"};
    for (const char* name : children) {
        for (int signal : kSignals) {
            SCOPED_TRACE(std::string(name) + " " + platform::TerminationSignalName(signal));
            orvo_test::ChildProcess child = orvo_test::ChildProcess::Start(name, {std::to_string(signal)});
            EXPECT_EQ(child.Wait(), 128 + signal);
        }
    }
}

}  // namespace
