#include "platform/files/replace_file.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/files.h"
#include "tests/support/last_error.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temp_dir.h"

using orvo_test::Exists;
using orvo_test::ReadFileBytes;
using orvo_test::TempDir;
using orvo_test::W;
using orvo_test::WriteFileBytes;

TEST(ReplaceFileDurably, WritesTheWholeContentsAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file yet
        std::string bytes;
    };
    const Case cases[] = {
        {"new file", nullptr, "fresh\r\n"},
        {"longer old file replaced whole", "a much longer old text than the new one", "short"},
        {"empty contents", "old", ""},
        {"binary and large", "old", std::string("\0\xFF", 2) + std::string(3u << 20, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before) WriteFileBytes(dir.file("target"), c.before);
        ASSERT_EQ(platform::ReplaceFileDurably(W(dir.file("target")), W(dir.file("target.tmp")), c.bytes),
                  platform::MoveResult::kMoved);
        EXPECT_TRUE(ReadFileBytes(dir.file("target")) == c.bytes);
        EXPECT_FALSE(Exists(dir.file("target.tmp")));
    }
}

TEST(ReplaceFileDurably, ALeftoverTemporaryIsReplacedAndALinkIsNeverFollowed) {
    TempDir dir;
    // A temporary left by a writer that died is a regular file of ours: it goes.
    WriteFileBytes(dir.file("target"), "old");
    WriteFileBytes(dir.file("target.tmp"), "torn");
    ASSERT_EQ(platform::ReplaceFileDurably(W(dir.file("target")), W(dir.file("target.tmp")), "new"),
              platform::MoveResult::kMoved);
    EXPECT_EQ(ReadFileBytes(dir.file("target")), "new");
    EXPECT_FALSE(Exists(dir.file("target.tmp")));

    // A link planted at the temporary name, to a file or to nothing: neither written through nor
    // removed, and the target stays as it was.
    WriteFileBytes(dir.file("victim"), "victim's own");
    for (const std::string& points : {dir.file("victim"), dir.file("nothing")}) {
        SCOPED_TRACE(points);
        ASSERT_EQ(::symlink(points.c_str(), dir.file("target.tmp").c_str()), 0);
        EXPECT_EQ(platform::ReplaceFileDurably(W(dir.file("target")), W(dir.file("target.tmp")), "planted"),
                  platform::MoveResult::kNotMoved);
        EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);
        EXPECT_EQ(ReadFileBytes(dir.file("victim")), "victim's own");
        EXPECT_FALSE(Exists(dir.file("nothing")));
        EXPECT_EQ(ReadFileBytes(dir.file("target")), "new");
        char link[4096];
        const ssize_t n = ::readlink(dir.file("target.tmp").c_str(), link, sizeof link);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(link, static_cast<size_t>(n)), points);
        ASSERT_EQ(::unlink(dir.file("target.tmp").c_str()), 0);
    }
}

TEST(ReplaceFileDurably, AFailureLeavesTheOldFileAsItWas) {
    TempDir dir;
    // No folder for the temporary: nothing is made.
    EXPECT_EQ(platform::ReplaceFileDurably(W(dir.file("missing/target")), W(dir.file("missing/target.tmp")), "x"),
              platform::MoveResult::kNotMoved);
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(Exists(dir.file("missing")));

    // The target cannot be replaced (open without delete sharing): old contents kept, the written
    // temporary removed.
    WriteFileBytes(dir.file("target"), "old");
    HANDLE held = CreateFileW(W(dir.file("target")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::ReplaceFileDurably(W(dir.file("target")), W(dir.file("target.tmp")), "new"),
              platform::MoveResult::kNotMoved);
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(ReadFileBytes(dir.file("target")), "old");
    EXPECT_FALSE(Exists(dir.file("target.tmp")));

    // A folder in the target's place is not replaced.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    EXPECT_EQ(platform::ReplaceFileDurably(W(dir.file("folder")), W(dir.file("folder.tmp")), "new"),
              platform::MoveResult::kNotMoved);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("folder").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(Exists(dir.file("folder.tmp")));
}

TEST(WriteNewFile, MakesTheFileWithItsWriteTimeAndNeverWritesOverAnythingAtTheName) {
    TempDir dir;
    const std::string bytes = std::string("\0\xFF", 2) + std::string(3u << 20, 'b');
    FILETIME written{};
    ASSERT_TRUE(platform::WriteNewFile(W(dir.file("new")), bytes.data(), bytes.size(), written));
    EXPECT_TRUE(ReadFileBytes(dir.file("new")) == bytes);
    HANDLE file = CreateFileW(W(dir.file("new")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME stamped{};
    EXPECT_TRUE(GetFileTime(file, nullptr, nullptr, &stamped));
    CloseHandle(file);
    EXPECT_EQ(stamped.dwLowDateTime, written.dwLowDateTime);
    EXPECT_EQ(stamped.dwHighDateTime, written.dwHighDateTime);

    // A file, or a link to a file or to nothing, at the name: left as it is.
    WriteFileBytes(dir.file("victim"), "victim's own");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("to-victim").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dir.file("to-nothing").c_str()), 0);
    for (const char* name : {"victim", "to-victim", "to-nothing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::WriteNewFile(W(dir.file(name)), "planted", 7, written));
        EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);
        EXPECT_EQ(ReadFileBytes(dir.file("victim")), "victim's own");
        EXPECT_FALSE(Exists(dir.file("nothing")));
    }
}

// A file the file system has no room for, or one in a folder that does not exist: the error
// is told and nothing is left at the name.
TEST(WriteNewFile, AFailedWriteLeavesNothingAtTheName) {
    TempDir dir;
    FILETIME written{};
    EXPECT_FALSE(platform::WriteNewFile(W(dir.file("missing/new")), "bytes", 5, written));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    orvo_test::ScopedTmpfs disk(dir.file("small"), 4 * 4096);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs: " << disk.Error();
    const std::string bytes(64 * 1024, 'b');
    EXPECT_FALSE(platform::WriteNewFile(W(dir.file("small/new")), bytes.data(), bytes.size(), written));
    EXPECT_LAST_ERROR(ERROR_DISK_FULL);
    EXPECT_FALSE(Exists(dir.file("small/new")));
    EXPECT_TRUE(platform::WriteNewFile(W(dir.file("small/new")), "bytes", 5, written));
    EXPECT_EQ(ReadFileBytes(dir.file("small/new")), "bytes");
}

// A write that fails after another writer has saved a file over the new one's name (a durable
// replacement, as for a second description of the same name): that file stays; a failed write
// with nothing over it leaves nothing.
TEST(WriteNewFile, AFailedWriteNeverRemovesAFileSavedOverItsName) {
    struct Case {
        const char* name;
        bool savedOver;
    };
    const Case cases[] = {{"nothing saved over it", false}, {"another file saved over it", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string name = dir.file("pkg-1.info");
        int writes = 0;
        platform::SetNewFileWriteFaultForTesting([&](const std::string& os) {
            if (os != name) return 0;
            ++writes;
            if (c.savedOver) {
                EXPECT_EQ(platform::ReplaceFileDurably(W(name), W(name + ".temp"), "the other's"),
                          platform::MoveResult::kMoved);
            }
            return ENOSPC;
        });
        FILETIME written{};
        EXPECT_FALSE(platform::WriteNewFile(W(name), "mine", 4, written));
        EXPECT_LAST_ERROR(ERROR_DISK_FULL);
        platform::SetNewFileWriteFaultForTesting(nullptr);
        EXPECT_EQ(writes, 1);
        EXPECT_EQ(Exists(name), c.savedOver);
        if (c.savedOver) {
            EXPECT_EQ(ReadFileBytes(name), "the other's");
        }
    }
}

TEST(FlushFileSystemOf, FlushesAFolderThatExistsAndFailsForOneThatDoesNot) {
    TempDir dir;
    WriteFileBytes(dir.file("written"), "bytes");
    EXPECT_TRUE(platform::FlushFileSystemOf(W(dir.path())));
    EXPECT_TRUE(platform::FlushFileSystemOf(W(dir.path() + "/")));
    EXPECT_EQ(ReadFileBytes(dir.file("written")), "bytes");
    EXPECT_FALSE(platform::FlushFileSystemOf(W(dir.file("missing"))));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(platform::FlushFileSystemOf(W(dir.file("written"))));
    EXPECT_NE(GetLastError(), 0u);
}

TEST(ExchangeFolders, SwapsTheFoldersAndGivesTheNewOneTheOldOnesPermissions) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0775), 0);
    ASSERT_EQ(::chmod(dir.file("old").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir(dir.file("new").c_str(), 0700), 0);
    WriteFileBytes(dir.file("old/kept"), "old");
    WriteFileBytes(dir.file("new/arrived"), "new");
    ASSERT_EQ(platform::ExchangeFolders(W(dir.file("new")) + L"\\", W(dir.file("old"))), platform::MoveResult::kMoved);
    EXPECT_EQ(ReadFileBytes(dir.file("old/arrived")), "new");
    EXPECT_FALSE(Exists(dir.file("old/kept")));
    EXPECT_EQ(ReadFileBytes(dir.file("new/kept")), "old");
    struct stat st;
    ASSERT_EQ(::stat(dir.file("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST(ExchangeFolders, RefusesWhatItCannotSwapAndLeavesBothWhereTheyWere) {
    TempDir dir;
    for (const char* name : {"a", "b", "other"}) ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0755), 0);
    WriteFileBytes(dir.file("a/in-a"), "a");
    WriteFileBytes(dir.file("file"), "file");
    ASSERT_EQ(::symlink(dir.file("b").c_str(), dir.file("to-b").c_str()), 0);
    struct {
        const char* first;
        const char* second;
        DWORD error;
    } refused[] = {
        {"a", "file", ERROR_DIRECTORY},
        {"a", "to-b", ERROR_DIRECTORY},
        {"a", "missing", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(platform::ExchangeFolders(W(dir.file(c.first)), W(dir.file(c.second))),
                  platform::MoveResult::kNotMoved);
        EXPECT_LAST_ERROR(c.error);
    }
    // A folder of another owner is never swapped with ours (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.file("other").c_str(), 4321, 4321), 0);
        EXPECT_EQ(platform::ExchangeFolders(W(dir.file("a")), W(dir.file("other"))), platform::MoveResult::kNotMoved);
        EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(ReadFileBytes(dir.file("a/in-a")), "a");
    EXPECT_EQ(ReadFileBytes(dir.file("file")), "file");
}

namespace {

// Fails every flush of the folder's entries with EIO while it lives; counts the attempts.
class FolderFlushFault {
public:
    explicit FolderFlushFault(const std::string& folder) {
        platform::SetFolderFlushFaultForTesting([this, folder](const std::string& flushed) {
            if (flushed != folder) return 0;
            ++attempts;
            return EIO;
        });
    }
    ~FolderFlushFault() { platform::SetFolderFlushFaultForTesting(nullptr); }
    int attempts = 0;
};

// Calls call on a folder holding "target" ("old") and "source" ("new") whose every flush fails;
// checks the error and what stands afterwards; the call's result.
template <class Result>
Result CallWithFailingFlush(const TempDir& dir, Result (*call)(const TempDir&), const char* target, bool source) {
    WriteFileBytes(dir.file("target"), "old");
    WriteFileBytes(dir.file("source"), "new");
    FolderFlushFault fault(dir.path());
    const Result result = call(dir);
    EXPECT_LAST_ERROR(ERROR_GEN_FAILURE);
    EXPECT_EQ(fault.attempts, 1);
    EXPECT_EQ(ReadFileBytes(dir.file("target")), target);
    EXPECT_EQ(Exists(dir.file("source")), source);
    EXPECT_FALSE(Exists(dir.file("target.tmp")));
    return result;
}

}  // namespace

TEST(FolderFlush, AFailedFlushFailsTheCallWithItsError) {
    struct Case {
        const char* name;
        bool (*call)(const TempDir& dir);
        const char* target;  // what the target holds afterwards
        const char* source;  // what the source holds afterwards; nullptr: gone
    };
    const Case cases[] = {
        {"a move with write-through",
         [](const TempDir& dir) {
             return MoveFileExW(W(dir.file("source")).c_str(), W(dir.file("target")).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
         },
         "new", nullptr},
        {"a durable replacement",
         [](const TempDir& dir) {
             return platform::ReplaceFileDurably(W(dir.file("target")), W(dir.file("target.tmp")), "new") ==
                    platform::MoveResult::kMoved;
         },
         "new", "new"},
        {"a folder flush", [](const TempDir& dir) { return platform::FlushFolder(W(dir.path()) + L"\\"); }, "old",
         "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_FALSE(CallWithFailingFlush(dir, c.call, c.target, c.source != nullptr));
    }
    // Without the fault each succeeds.
    TempDir dir;
    WriteFileBytes(dir.file("source"), "new");
    EXPECT_TRUE(cases[0].call(dir));
    EXPECT_TRUE(cases[1].call(dir));
    EXPECT_TRUE(cases[2].call(dir));
    EXPECT_EQ(ReadFileBytes(dir.file("target")), "new");
}

// The durable moves tell a move whose flush failed, which stands and is never undone, from one
// that was not made.
TEST(FolderFlush, AMoveWhoseFlushFailedStandsAndSaysSo) {
    using platform::MoveResult;
    struct Case {
        const char* name;
        MoveResult (*call)(const TempDir& dir);
        const char* target;  // what the target holds afterwards
        bool source;         // whether the source is still there
    };
    const Case cases[] = {
        {"a durable move",
         [](const TempDir& dir) {
             return platform::MoveFileDurably(W(dir.file("source")), W(dir.file("target")), MOVEFILE_REPLACE_EXISTING);
         },
         "new", false},
        {"a durable replacement",
         [](const TempDir& dir) {
             return platform::ReplaceFileDurably(W(dir.file("target")), W(dir.file("target.tmp")), "new");
         },
         "new", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EQ(CallWithFailingFlush(dir, c.call, c.target, c.source), MoveResult::kMovedNotFlushed);
        // A move that cannot be made is told apart: nothing moved.
        ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
        EXPECT_EQ(platform::MoveFileDurably(W(dir.file("target")), W(dir.file("folder")), MOVEFILE_REPLACE_EXISTING),
                  MoveResult::kNotMoved);
        EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
        EXPECT_EQ(ReadFileBytes(dir.file("target")), c.target);
        // Without the fault: moved and flushed.
        WriteFileBytes(dir.file("source"), "newer");
        EXPECT_EQ(platform::MoveFileDurably(W(dir.file("source")), W(dir.file("target")), MOVEFILE_REPLACE_EXISTING),
                  MoveResult::kMoved);
        EXPECT_EQ(ReadFileBytes(dir.file("target")), "newer");
    }
}

TEST(FolderFlush, AFailedFlushBeforeASwapOfFoldersLeavesBothAndOneAfterItLeavesThemSwapped) {
    // The folders' own entries flush before the swap, the parents' after it.
    for (const char* failing : {"", "new"}) {
        const bool after = !*failing;
        SCOPED_TRACE(after ? "the flush after the swap fails" : "the flush before the swap fails");
        TempDir dir;
        ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("new").c_str(), 0755), 0);
        WriteFileBytes(dir.file("old/kept"), "old");
        WriteFileBytes(dir.file("new/arrived"), "new");
        FolderFlushFault fault(after ? dir.path() : dir.file(failing));
        EXPECT_EQ(platform::ExchangeFolders(W(dir.file("new")), W(dir.file("old"))),
                  after ? platform::MoveResult::kMovedNotFlushed : platform::MoveResult::kNotMoved);
        EXPECT_LAST_ERROR(ERROR_GEN_FAILURE);
        EXPECT_EQ(fault.attempts, 1);
        EXPECT_EQ(ReadFileBytes(dir.file(after ? "new/kept" : "old/kept")), "old");
        EXPECT_EQ(ReadFileBytes(dir.file(after ? "old/arrived" : "new/arrived")), "new");
    }
}
