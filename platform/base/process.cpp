/*
 * Answers process, thread and module queries from Linux facilities: getpid, gettid and
 * /proc/self/exe, unless a setting replaces the module path. Thread ids are cached per thread and
 * dropped after a fork by means of a shared generation counter.
 */
#include "platform/base/process.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <optional>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {

// Counts the forks of this process: a thread's cached id is only good for the process that
// cached it (the thread that forks goes on as the child's only thread, with a new id).
std::atomic<unsigned> g_forkGeneration{0};

void CountFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

DWORD GetCurrentThreadId() {
    // Registered once, before any id is cached, so every fork that could carry a cached id into a
    // child bumps the child's counter.
    static const bool registered = (pthread_atfork(nullptr, nullptr, &CountFork), true);
    (void)registered;
    thread_local DWORD id = 0;
    thread_local unsigned generation = 0;
    const unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
    if (id == 0 || generation != now) {
        id = static_cast<DWORD>(syscall(SYS_gettid));
        generation = now;
    }
    return id;
}

HMODULE GetModuleHandleW(LPCWSTR) {
    static char self;
    return reinterpret_cast<HMODULE>(&self);
}

namespace platform {

std::wstring ModulePath() {
    if (std::optional<std::string> fake = EnvironmentSetting("module_path")) return Utf8ToUtf16(*fake);
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    // readlink adds no terminator and cuts long paths silently, so a completely filled buffer
    // counts as failure.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf))) return std::wstring();
    return Utf8ToUtf16(buf, static_cast<size_t>(n));
}

}  // namespace platform

DWORD GetModuleFileNameW(HMODULE, LPWSTR fileName, DWORD size) {
    std::wstring path = platform::ModulePath();
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (size == 0 || !fileName) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A path that does not fit is cut but still terminated: with size 4, "/bin/x" becomes "/bi"
    // and 4 is returned, so a result equal to size signals the cut.
    if (path.size() >= size) {
        std::wmemcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}
