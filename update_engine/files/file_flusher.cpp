#include "update_engine/files/file_flusher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/strings.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"
#include "platform/files/replace_file.h"

namespace {

const wchar_t kCategory[] = L"FileFlusher";

// Past some dozens of flushes waiting at once, more of them no longer finish sooner.
constexpr size_t kThreads = 64;
// From this many files of one folder, one flush of the file system is sooner than theirs.
constexpr size_t kOneFlushFrom = 256;
// An early flush's pause after each of its flushes: the disk's writes go on between them, and
// the journal is not committed more often than this.
constexpr std::chrono::milliseconds kEarlyFlushPause{50};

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

void FlushFiles(const std::vector<std::wstring>& paths) {
    if (paths.size() >= kOneFlushFrom) {
        const std::wstring folder = CommonFolder(paths);
        // A failed flush of the file system is told apart file by file, so that it names one.
        if (!folder.empty() && platform::FlushFileSystemOf(folder)) return;
    }
    FlushEach(paths);
}

EarlyFlush::EarlyFlush(const std::wstring& folder) : folder_(folder) {
    OrvoCommon::Attempt<std::system_error>(kCategory, L"start the early flush",
                                           [&] { thread_ = std::thread([this] { Run(); }); });
}

EarlyFlush::~EarlyFlush() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int EarlyFlush::Flushes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return flushes_;
}

void EarlyFlush::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, kEarlyFlushPause, [this] { return ending_; })) {
        hold.unlock();
        platform::FlushFileSystemOf(folder_);
        hold.lock();
        ++flushes_;
    }
}
