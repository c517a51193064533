#pragma once
// Flushing many files to the disk at once. Logs under "FileFlusher".
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"

// Flushes every file, many at a time: a flush is a wait on the disk, and flushes that wait
// together are committed together. Many files of one folder are flushed by one flush of their
// file system instead, which reaches every file written there. Throws unicore::exception naming
// a file that could not be flushed (the rest may be left unflushed); after a whole file system's
// flush, only when that flush failed. With stopEvent, the wait for a whole file system's flush
// (which may wait for other writers' data) ends once the event is set, throwing
// unicore::exception "Stopped while flushing."; that flush ends by itself on a thread of its own.
void FlushFiles(const std::vector<std::wstring>& paths, HANDLE stopEvent = nullptr);

// While many files are being written to one folder, flushes its file system over and over on a
// thread of its own, so that the flush after the last of them (FlushFiles) finds little left to
// wait for. It promises nothing: its failures are ignored (the last flush tells), and a file
// written while it runs may or may not be reached. Destruction ends it at once: a flush under way
// (which may wait for other writers' data) is not waited for; its thread ends by itself when that
// flush returns. Without a thread to run on, it does nothing.
class EarlyFlush {
public:
    explicit EarlyFlush(const std::wstring& folder);
    ~EarlyFlush();
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

    // How many flushes of the file system it has made (for tests).
    int Flushes() const;
    // How many early flushes' threads have not ended yet, those of destroyed ones included (for
    // tests).
    static int Running();
    // How many threads of the flushes that a stop of FlushFiles left have not ended yet (for tests).
    static int StoppedRunning();

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the thread, which may outlive this
};

// Test hook: hook(folder) is called before every flush of a whole file system made here, on the
// thread that flushes; it may block. Null removes it.
void SetFileSystemFlushHookForTesting(std::function<void(const std::wstring& folder)> hook);
