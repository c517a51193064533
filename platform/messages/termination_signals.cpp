#include "platform/messages/termination_signals.h"

#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "platform/messages/messages.h"

namespace platform {
namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Taker {
    std::mutex mutex;
    std::function<void(int)> report;
    DWORD thread = 0;  // armed for this thread; 0: not armed
    bool taking = false;
};

Taker& TheTaker() {
    static Taker* taker = new Taker;
    return *taker;
}

sigset_t SignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    return set;
}

// The signal's own default end, from this thread.
void EndAsTheSignalWould(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
}

// Every thread keeps the signals blocked, so they wait here; no handler runs (a handler that only
// writes to a pipe is deferred by some runtimes until the interrupted call returns).
void Take() {
    const sigset_t set = SignalSet();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        Taker& taker = TheTaker();
        DWORD thread = 0;
        std::function<void(int)> report;
        {
            std::lock_guard<std::mutex> lock(taker.mutex);
            thread = taker.thread;
            report = taker.report;
            taker.thread = 0;  // a second signal ends the process at once
        }
        if (!thread) {
            EndAsTheSignalWould(signal);
            continue;
        }
        if (report) report(signal);
        PostThreadMessageW(thread, WM_QUIT, 0, 0);
    }
}

}  // namespace

void TakeTerminationSignals(std::function<void(int signal)> report) {
    Taker& taker = TheTaker();
    std::lock_guard<std::mutex> lock(taker.mutex);
    taker.report = std::move(report);
    if (taker.taking) return;
    taker.taking = true;
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Waits for the signals for the rest of the process.
    std::thread(Take).detach();
}

QuitOnTerminationSignals::QuitOnTerminationSignals(DWORD threadId) {
    Taker& taker = TheTaker();
    std::lock_guard<std::mutex> lock(taker.mutex);
    if (!taker.taking || taker.thread) return;
    taker.thread = threadId;
}

QuitOnTerminationSignals::~QuitOnTerminationSignals() {
    Taker& taker = TheTaker();
    std::lock_guard<std::mutex> lock(taker.mutex);
    taker.thread = 0;
}

std::string TerminationSignalName(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

}  // namespace platform
