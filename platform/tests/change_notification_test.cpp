// Folder change notifications: what signals under which filter, the re-arm, the subtree with
// folders that come and go, waits beside a stop event, and the failures.
#include "platform/files/change_notification.h"

#include <cstdio>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/base/utf.h"
#include "platform/kernel/sync.h"
#include "tests/support/temp_dir.h"

using orvo_test::TempDir;
using orvo_test::WriteFileBytes;

namespace {

// Whether the handle is signalled now.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Waits for the change a step made (the kernel queues the event before the call returns, so
// a short wait suffices; the generous limit only guards against a hang).
bool Changed(HANDLE h) { return WaitForSingleObject(h, 10000) == WAIT_OBJECT_0; }

// Owns one notification handle for the length of a test. INVALID_HANDLE_VALUE in h means nothing
// to close: either opening failed or the test closed the handle itself and reset h. A copy would
// close the same handle twice.
class Watch {
public:
    Watch(const std::string& folder, bool subtree, DWORD filter)
        : h(FindFirstChangeNotificationW(platform::Utf8ToUtf16(folder).c_str(), subtree ? TRUE : FALSE, filter)) {}
    ~Watch() {
        if (h != INVALID_HANDLE_VALUE) FindCloseChangeNotification(h);
    }
    HANDLE h;
};

TEST(ChangeNotificationTest, ACreatedFileSignalsUntilRearmed) {
    TempDir dir;
    Watch watch(dir.path(), false, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(watch.h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Signalled(watch.h));
    WriteFileBytes(dir.file("a.mark"), "x");
    EXPECT_TRUE(Changed(watch.h));
    EXPECT_TRUE(Signalled(watch.h));  // waits do not consume the signal
    // The wait has already reported the only change, so re-arming leaves nothing pending and
    // clears the signal.
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    EXPECT_FALSE(Signalled(watch.h));
}

// The second file arrives while the handle is still signalled for the first. The first re-arm
// finds that change and leaves the handle signalled; the second finds nothing and clears it.
TEST(ChangeNotificationTest, AChangeAfterTheSignalIsRecordedForTheRearm) {
    TempDir dir;
    Watch watch(dir.path(), false, FILE_NOTIFY_CHANGE_FILE_NAME);
    WriteFileBytes(dir.file("a"), "x");
    ASSERT_TRUE(Changed(watch.h));
    WriteFileBytes(dir.file("b"), "x");
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    EXPECT_TRUE(Signalled(watch.h));
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    EXPECT_FALSE(Signalled(watch.h));
}

// Unlike in the first test, no wait has reported the change when the handle is re-armed, so the
// re-arm must not swallow it.
TEST(ChangeNotificationTest, ARearmBeforeAnyWaitKeepsTheChange) {
    TempDir dir;
    Watch watch(dir.path(), false, FILE_NOTIFY_CHANGE_FILE_NAME);
    WriteFileBytes(dir.file("a"), "x");
    ASSERT_TRUE(FindNextChangeNotification(watch.h));  // nobody has waited yet
    EXPECT_TRUE(Signalled(watch.h));
}

TEST(ChangeNotificationTest, FiltersSelectTheChangesThatSignal) {
    struct Case {
        const char* step;
        DWORD filter;
        bool signals;
    };
    // Steps appear with a filter that matches and, for most, one that does not. Writing to a file
    // that exists is no name change, and the file and folder name filters each ignore the other
    // kind.
    const Case cases[] = {
        {"write", FILE_NOTIFY_CHANGE_FILE_NAME, false}, {"write", FILE_NOTIFY_CHANGE_LAST_WRITE, true},
        {"rename", FILE_NOTIFY_CHANGE_FILE_NAME, true}, {"delete", FILE_NOTIFY_CHANGE_FILE_NAME, true},
        {"mkdir", FILE_NOTIFY_CHANGE_FILE_NAME, false}, {"mkdir", FILE_NOTIFY_CHANGE_DIR_NAME, true},
        {"create", FILE_NOTIFY_CHANGE_DIR_NAME, false}, {"create", FILE_NOTIFY_CHANGE_CREATION, true},
        {"chmod", FILE_NOTIFY_CHANGE_ATTRIBUTES, true}, {"chmod", FILE_NOTIFY_CHANGE_FILE_NAME, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " filter " + std::to_string(c.filter));
        // A fresh folder for each case keeps changes from leaking into the next one. The old file
        // is written before the watch opens, so its creation cannot signal.
        TempDir dir;
        WriteFileBytes(dir.file("old"), "x");
        Watch watch(dir.path(), false, c.filter);
        ASSERT_NE(watch.h, INVALID_HANDLE_VALUE);
        const std::string step = c.step;
        // Exactly one step below matches. The two that write files leave rc at 0, so the assertion
        // after them checks only the system calls.
        int rc = 0;
        if (step == "write") WriteFileBytes(dir.file("old"), "longer");
        if (step == "rename") rc = rename(dir.file("old").c_str(), dir.file("new").c_str());
        if (step == "delete") rc = unlink(dir.file("old").c_str());
        if (step == "mkdir") rc = mkdir(dir.file("sub").c_str(), 0700);
        if (step == "create") WriteFileBytes(dir.file("new"), "x");
        if (step == "chmod") rc = chmod(dir.file("old").c_str(), 0400);
        ASSERT_EQ(rc, 0);
        // The kernel queues the change before the step's call returns.
        EXPECT_EQ(Signalled(watch.h), c.signals);
    }
}

// The deep watch is waited for first: once it has signalled, the change is known to have happened,
// so the flat watch's silence comes from its scope and not from timing.
TEST(ChangeNotificationTest, TheSubtreeIsWatchedOnlyWhenAsked) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    Watch flat(dir.path(), false, FILE_NOTIFY_CHANGE_FILE_NAME);
    Watch deep(dir.path(), true, FILE_NOTIFY_CHANGE_FILE_NAME);
    WriteFileBytes(dir.file("sub/a.mark"), "x");
    EXPECT_TRUE(Changed(deep.h));
    EXPECT_FALSE(Signalled(flat.h));
}

TEST(ChangeNotificationTest, FoldersCreatedWhileWatchedAreWatched) {
    TempDir dir;
    Watch watch(dir.path(), true, FILE_NOTIFY_CHANGE_FILE_NAME);
    // Made at once, before the watch has seen the new folders: the file still signals.
    ASSERT_EQ(mkdir(dir.file("new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("new/deeper").c_str(), 0700), 0);
    WriteFileBytes(dir.file("new/deeper/a.mark"), "x");
    EXPECT_TRUE(Changed(watch.h));
    // Reading the new folders may have left a further change recorded, which the first re-arm
    // would report; the second one clears it, so b.mark below starts from an unsignalled handle.
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    EXPECT_FALSE(Signalled(watch.h));
    // Now that the folders are known, a later file is a change of its own.
    WriteFileBytes(dir.file("new/deeper/b.mark"), "x");
    EXPECT_TRUE(Changed(watch.h));
}

// Both moves are renames between two temporary folders, which works only while these lie on the
// same file system.
TEST(ChangeNotificationTest, FoldersMovedInAreWatchedAndFoldersMovedOutAreNot) {
    TempDir dir;
    TempDir outside;
    ASSERT_EQ(mkdir(dir.file("watched").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("watched/leaving").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.file("coming").c_str(), 0700), 0);
    WriteFileBytes(outside.file("coming/old.mark"), "x");
    Watch watch(dir.file("watched"), true, FILE_NOTIFY_CHANGE_FILE_NAME);

    // The folder stays the same object under its new name, so a watch tied to it would still
    // report a.mark below; the silence there shows that it was given up.
    ASSERT_EQ(rename(dir.file("watched/leaving").c_str(), outside.file("left").c_str()), 0);
    ASSERT_EQ(rename(outside.file("coming").c_str(), dir.file("watched/came").c_str()), 0);
    // Draining sees both moves; neither is a file name change.
    EXPECT_FALSE(Signalled(watch.h));
    WriteFileBytes(outside.file("left/a.mark"), "x");
    EXPECT_FALSE(Signalled(watch.h));
    // The folder came in with a file already inside, which did not signal; a file created in it
    // afterwards does.
    WriteFileBytes(dir.file("watched/came/b.mark"), "x");
    EXPECT_TRUE(Changed(watch.h));
}

TEST(ChangeNotificationTest, RemovedFoldersStopBeingWatched) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    Watch watch(dir.path(), true, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_EQ(rmdir(dir.file("sub").c_str()), 0);
    EXPECT_TRUE(Changed(watch.h));
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    // The new folder must get a watch of its own, not be taken for the removed one; creating the
    // inner folder below proves it, as only a watch on sub can see that.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);  // a new folder of the same name
    EXPECT_TRUE(Changed(watch.h));
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    ASSERT_EQ(mkdir(dir.file("sub/inner").c_str(), 0700), 0);
    EXPECT_TRUE(Changed(watch.h));
}

TEST(ChangeNotificationTest, WaitsBesideAStopEventLowestIndexFirst) {
    TempDir dir;
    Watch watch(dir.path(), true, FILE_NOTIFY_CHANGE_FILE_NAME);
    // Manual reset, so the event stays set after a wait has returned for it; the last wait below
    // relies on that.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The order matters: when several handles are signalled, the wait reports the lowest index, so
    // the stop event comes first.
    HANDLE both[] = {stop, watch.h};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

    std::thread writer([&] { WriteFileBytes(dir.file("a"), "x"); });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    writer.join();

    std::thread stopper([&] { SetEvent(stop); });
    // Clears the signal of the first file. Otherwise the wait could return index 1 before the
    // other thread has set the stop event.
    ASSERT_TRUE(FindNextChangeNotification(watch.h));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0);
    stopper.join();
    WriteFileBytes(dir.file("b"), "x");
    ASSERT_TRUE(Changed(watch.h));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);  // both: the stop first
    CloseHandle(stop);
}

TEST(ChangeNotificationTest, TheLongPathPrefixIsAccepted) {
    TempDir dir;
    const std::wstring path = L"\\\\?\\" + platform::Utf8ToUtf16(dir.path()) + L"\\";
    HANDLE h = FindFirstChangeNotificationW(path.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteFileBytes(dir.file("a"), "x");
    EXPECT_TRUE(Changed(h));
    // CloseHandle also accepts a notification handle, in place of FindCloseChangeNotification.
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ChangeNotificationTest, FailuresSetTheLastError) {
    TempDir dir;
    WriteFileBytes(dir.file("file"), "x");
    struct Case {
        std::string path;
        DWORD filter;
        DWORD error;
    };
    // A missing last component and a missing parent give different errors, and a plain file gives
    // a third. The last two rows use an existing folder, so only the filter can be at fault: no
    // bit set, or a bit that is not accepted.
    const Case cases[] = {
        {dir.file("missing"), FILE_NOTIFY_CHANGE_FILE_NAME, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
        {dir.file("missing/deeper"), FILE_NOTIFY_CHANGE_FILE_NAME, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)},
        {dir.file("file"), FILE_NOTIFY_CHANGE_FILE_NAME, static_cast<DWORD>(ERROR_DIRECTORY)},
        {dir.path(), 0, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {dir.path(), 0x80000000u, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FindFirstChangeNotificationW(platform::Utf8ToUtf16(c.path).c_str(), TRUE, c.filter),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(FindFirstChangeNotificationW(nullptr, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A valid handle of another kind is refused by both calls and left open, which the successful
    // CloseHandle confirms.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(FindNextChangeNotification(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindCloseChangeNotification(event));
    EXPECT_TRUE(CloseHandle(event));

    Watch watch(dir.path(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    HANDLE h = watch.h;
    EXPECT_TRUE(FindCloseChangeNotification(h));
    // Keeps the destructor from closing the handle a second time; h still holds the old value for
    // the check that a closed handle is refused.
    watch.h = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(FindNextChangeNotification(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
