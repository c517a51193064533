#include "platform/messages/termination_signals.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/messages/messages.h"

namespace platform {
namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler; made once and kept for the life of the process, so that a handler
// never writes to a descriptor closed or reused meanwhile.
int g_writeEnd = -1;

struct Taker {
    std::mutex mutex;
    std::function<void(int)> report;
    DWORD thread = 0;  // armed for this thread; 0: not armed
    struct sigaction before[sizeof kSignals / sizeof kSignals[0]];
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

void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const ssize_t written = write(g_writeEnd, &number, 1);  // a full pipe drops it: one is enough
    (void)written;
    errno = saved;
}

// Caller holds the taker's mutex. The signals end the process at once again.
void DisarmLocked(Taker& taker) {
    if (!taker.thread) return;
    taker.thread = 0;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &taker.before[i], nullptr);
}

void Take(int readEnd) {
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = read(readEnd, &number, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Taker& taker = TheTaker();
        DWORD thread = 0;
        std::function<void(int)> report;
        {
            std::lock_guard<std::mutex> lock(taker.mutex);
            thread = taker.thread;
            report = taker.report;
            DisarmLocked(taker);
        }
        if (!thread) continue;
        if (report) report(number);
        PostThreadMessageW(thread, WM_QUIT, 0, 0);
    }
}

}  // namespace

void TakeTerminationSignals(std::function<void(int signal)> report) {
    Taker& taker = TheTaker();
    std::lock_guard<std::mutex> lock(taker.mutex);
    taker.report = std::move(report);
    if (g_writeEnd >= 0) return;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    g_writeEnd = ends[1];
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Blocked on its pipe for the rest of the process.
    std::thread(Take, ends[0]).detach();
}

QuitOnTerminationSignals::QuitOnTerminationSignals(DWORD threadId) {
    Taker& taker = TheTaker();
    std::lock_guard<std::mutex> lock(taker.mutex);
    if (g_writeEnd < 0 || taker.thread) return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &action, &taker.before[i]);
    taker.thread = threadId;
}

QuitOnTerminationSignals::~QuitOnTerminationSignals() {
    Taker& taker = TheTaker();
    std::lock_guard<std::mutex> lock(taker.mutex);
    DisarmLocked(taker);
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
