#pragma once
// Flushing many files to the disk at once. Logs under "FileFlusher".
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Flushes every file, many at a time: a flush is a wait on the disk, and flushes that wait
// together are committed together. Many files of one folder are flushed by one flush of their
// file system instead, which reaches every file written there. Throws unicore::exception naming
// a file that could not be flushed (the rest may be left unflushed); after a whole file system's
// flush, only when that flush failed.
void FlushFiles(const std::vector<std::wstring>& paths);

// While many files are being written to one folder, flushes its file system over and over on a
// thread of its own, so that the flush after the last of them (FlushFiles) finds little left to
// wait for. It promises nothing: its failures are ignored (the last flush tells), and a file
// written while it runs may or may not be reached. Ends, waiting for a flush under way, when
// destroyed. Without a thread to run on, it does nothing.
class EarlyFlush {
public:
    explicit EarlyFlush(const std::wstring& folder);
    ~EarlyFlush();
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

    // How many flushes of the file system it has made (for tests).
    int Flushes() const;

private:
    void Run();

    const std::wstring folder_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool ending_ = false;
    int flushes_ = 0;
    std::thread thread_;
};
