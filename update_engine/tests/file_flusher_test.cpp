// Flushing many files at once: every one is reached, and one that cannot be flushed fails the
// whole call by name. The early flush runs while it lives and ends with it, without waiting for
// a flush under way; a stop ends the wait for a flush of the file system.
#include "update_engine/files/file_flusher.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "update_engine/tests/engine_test_support.h"

using orvo_test::TempDir;

namespace {

std::vector<std::wstring> MakeFiles(const TempDir& dir, int count) {
    std::vector<std::wstring> paths;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        orvo_test::WriteFileBytes(dir.file(name), name);
        paths.push_back(dir.wpath() + L"\\" + std::wstring(name.begin(), name.end()));
    }
    return paths;
}

TEST(FileFlusherTest, FlushesMoreFilesThanItHasThreadsAndLeavesThemAsTheyAre) {
    TempDir dir;
    const std::vector<std::wstring> paths = MakeFiles(dir, 150);
    FlushFiles(paths);
    FlushFiles({});
    for (int i : {0, 77, 149})
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("f" + std::to_string(i))), "f" + std::to_string(i));
}

TEST(FileFlusherTest, ManyFilesOfOneFolderOrOfSeveralAreAllLeftAsTheyAre) {
    TempDir one, other;
    std::vector<std::wstring> paths = MakeFiles(one, 300);
    FlushFiles(paths);
    const std::vector<std::wstring> others = MakeFiles(other, 10);
    paths.insert(paths.end(), others.begin(), others.end());
    FlushFiles(paths);
    for (int i : {0, 150, 299})
        EXPECT_EQ(orvo_test::ReadFileBytes(one.file("f" + std::to_string(i))), "f" + std::to_string(i));
    EXPECT_EQ(orvo_test::ReadFileBytes(other.file("f9")), "f9");
}

TEST(FileFlusherTest, AFileThatCannotBeFlushedFailsTheCallByName) {
    TempDir dir;
    std::vector<std::wstring> paths = MakeFiles(dir, 20);
    paths.insert(paths.begin() + 10, dir.wpath() + L"\\missing");
    try {
        FlushFiles(paths);
        FAIL() << "no failure";
    } catch (const unicore::exception& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
}

// Flushes over and over while files are written, on a folder that exists or not (its failures
// are ignored), and ends with its destruction, a flush under way included.
TEST(FileFlusherTest, AnEarlyFlushRepeatsWhileItLivesAndEndsWithIt) {
    TempDir dir;
    for (const std::wstring& folder : {dir.wpath(), dir.wpath() + L"\\missing"}) {
        EarlyFlush early(folder);
        const std::vector<std::wstring> paths = MakeFiles(dir, 50);
        EXPECT_TRUE(orvo_test::WaitUntil([&] { return early.Flushes() >= 3; }, "three early flushes"));
        FlushFiles(paths);
    }
}

// The end of a synchronisation that is stopped: the early flush ends while its flush is still
// held, starts no other, and its thread ends by itself once that flush returns.
TEST(FileFlusherTest, AnEarlyFlushEndsWithoutWaitingForAFlushUnderWay) {
    TempDir dir;
    auto held = std::make_shared<engine_test::Gate>();
    auto flushes = std::make_shared<std::atomic<int>>(0);
    SetFileSystemFlushHookForTesting([held, flushes](const std::wstring&) {
        ++*flushes;
        held->Pass(nullptr);
    });
    auto early = std::make_unique<EarlyFlush>(dir.wpath());
    held->WaitUntilWaiting();
    // Ends the test process when the destruction waits for the held flush.
    orvo_test::BoundedThread("the early flush's end while its flush is held", [&] { early.reset(); }).Join();
    EXPECT_EQ(EarlyFlush::Running(), 1);
    held->Open();
    EXPECT_TRUE(orvo_test::WaitUntil([] { return EarlyFlush::Running() == 0; }, "the flushing thread's end"));
    EXPECT_EQ(*flushes, 1);
    SetFileSystemFlushHookForTesting(nullptr);
}

// A stop ends the wait for a whole file system's flush, which ends by itself once it returns; an
// event never set leaves the call as it is without one.
TEST(FileFlusherTest, AStopEndsTheWaitForAFlushOfTheFileSystem) {
    TempDir dir;
    const std::vector<std::wstring> paths = MakeFiles(dir, 300);
    auto held = std::make_shared<engine_test::Gate>();
    auto flushes = std::make_shared<std::atomic<int>>(0);
    SetFileSystemFlushHookForTesting([held, flushes](const std::wstring&) {
        ++*flushes;
        held->Pass(nullptr);
    });
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string failure;
    orvo_test::BoundedThread flushing("the flush's end on the stop", [&] {
        try {
            FlushFiles(paths, stop);
        } catch (const unicore::exception& e) {
            failure = e.what();
        }
    });
    held->WaitUntilWaiting();
    SetEvent(stop);
    flushing.Join();
    EXPECT_EQ(failure, "Stopped while flushing.");
    EXPECT_EQ(EarlyFlush::StoppedRunning(), 1);
    held->Open();
    EXPECT_TRUE(orvo_test::WaitUntil([] { return EarlyFlush::StoppedRunning() == 0; }, "the flushing thread's end"));
    ResetEvent(stop);
    FlushFiles(paths, stop);
    EXPECT_EQ(*flushes, 2);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("f299")), "f299");
    CloseHandle(stop);
    SetFileSystemFlushHookForTesting(nullptr);
}

}  // namespace
