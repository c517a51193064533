#include "update_engine/files/file_flusher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/strings.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"
#include "platform/files/replace_file.h"
#include "platform/kernel/sync.h"

namespace {

const wchar_t kCategory[] = L"FileFlusher";

// Past some dozens of flushes waiting at once, more of them no longer finish sooner.
constexpr size_t kThreads = 64;
// From this many files of one folder, one flush of the file system is sooner than theirs.
constexpr size_t kOneFlushFrom = 256;
// An early flush's pause after each of its flushes: the disk's writes go on between them, and
// the journal is not committed more often than this.
constexpr std::chrono::milliseconds kEarlyFlushPause{50};

// The test hook, never freed: a thread whose early flush was ended may still read it while the
// process exits.
struct FlushHook {
    std::mutex lock;
    std::function<void(const std::wstring&)> hook;
};

FlushHook& TheFlushHook() {
    static FlushHook* const hook = new FlushHook;
    return *hook;
}

bool FlushFileSystem(const std::wstring& folder) {
    std::function<void(const std::wstring&)> hook;
    {
        FlushHook& installed = TheFlushHook();
        std::lock_guard<std::mutex> hold(installed.lock);
        hook = installed.hook;
    }
    if (hook) hook(folder);
    return platform::FlushFileSystemOf(folder);
}

std::atomic<int> runningEarlyFlushes{0};
std::atomic<int> runningStoppedFlushes{0};

// Runs body on a thread of its own that nothing waits for, counted in running until body and
// what it holds are gone. False when no thread could be had (body is not run then).
bool StartDetached(std::atomic<int>& running, const wchar_t* what, std::function<void()> body) {
    ++running;
    const bool started = OrvoCommon::Attempt<std::system_error>(kCategory, what, [&] {
        std::thread([&running, body = std::move(body)]() mutable {
            body();
            body = nullptr;
            --running;
        }).detach();
    });
    if (!started) --running;
    return started;
}

// A flush of the file system that a stop does not wait for: it runs on a thread of its own, which
// ends by itself once the flush returns. Throws once stopEvent is set first; without a thread to
// run on, flushes on the caller's.
bool FlushFileSystemUnlessStopped(const std::wstring& folder, HANDLE stopEvent) {
    if (!stopEvent) return FlushFileSystem(folder);
    struct Flush {
        platform::ScopedHandle done;
        std::atomic<bool> flushed{false};
    };
    auto flush = std::make_shared<Flush>();
    flush->done.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!flush->done) return FlushFileSystem(folder);
    // The thread holds the state, and the last of the two to let go frees it.
    if (!StartDetached(runningStoppedFlushes, L"start the flush", [flush, folder] {
            flush->flushed = FlushFileSystem(folder);
            SetEvent(flush->done.Get());
        })) {
        return FlushFileSystem(folder);
    }
    // The stop first: one set already wins over a flush just done.
    const HANDLE handles[] = {stopEvent, flush->done.Get()};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        throw unicore::exception("Stopped while flushing.");
    }
    return flush->flushed;
}

bool Flush(const std::wstring& path) {
    const platform::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && FlushFileBuffers(file.Get());
}

// The folder (with its separator) that holds every path; empty when they are in more than one.
std::wstring CommonFolder(const std::vector<std::wstring>& paths) {
    const size_t slash = paths.front().find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::wstring();
    const std::wstring folder = paths.front().substr(0, slash + 1);
    for (const std::wstring& path : paths) {
        if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0 ||
            path.find_first_of(L"\\/", folder.size()) != std::wstring::npos) {
            return std::wstring();
        }
    }
    return folder;
}

// Flushes each file, many at a time.
void FlushEach(const std::vector<std::wstring>& paths) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::wstring failure;
    auto work = [&] {
        for (size_t i = next++; i < paths.size() && !failed; i = next++) {
            if (!Flush(paths[i])) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failed.exchange(true)) failure = paths[i];
            }
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min(kThreads, paths.size()); ++t) {
        // Without a thread the others take its share.
        if (!OrvoCommon::Attempt<std::system_error>(kCategory, L"start a flushing thread",
                                                    [&] { helpers.emplace_back(work); })) {
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (failed) throw unicore::exception("Can't flush a file: " + WideToAnsi(failure));
}

}  // namespace

void FlushFiles(const std::vector<std::wstring>& paths, HANDLE stopEvent) {
    if (paths.size() >= kOneFlushFrom) {
        const std::wstring folder = CommonFolder(paths);
        // A failed flush of the file system is told apart file by file, so that it names one.
        if (!folder.empty() && FlushFileSystemUnlessStopped(folder, stopEvent)) return;
    }
    FlushEach(paths);
}

struct EarlyFlush::State {
    explicit State(const std::wstring& path) : folder(path) {}

    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        while (!wake.wait_for(hold, kEarlyFlushPause, [this] { return ending; })) {
            hold.unlock();
            FlushFileSystem(folder);
            hold.lock();
            ++flushes;
        }
    }

    const std::wstring folder;
    std::mutex lock;
    std::condition_variable wake;
    bool ending = false;
    int flushes = 0;
};

EarlyFlush::EarlyFlush(const std::wstring& folder) : state_(std::make_shared<State>(folder)) {
    // The thread holds the state, and the last of the two to let go frees it.
    StartDetached(runningEarlyFlushes, L"start the early flush", [state = state_] { state->Run(); });
}

EarlyFlush::~EarlyFlush() {
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->ending = true;
    }
    state_->wake.notify_all();
}

int EarlyFlush::Flushes() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->flushes;
}

int EarlyFlush::Running() { return runningEarlyFlushes; }

int EarlyFlush::StoppedRunning() { return runningStoppedFlushes; }

void SetFileSystemFlushHookForTesting(std::function<void(const std::wstring& folder)> hook) {
    FlushHook& installed = TheFlushHook();
    std::lock_guard<std::mutex> hold(installed.lock);
    installed.hook = std::move(hook);
}
