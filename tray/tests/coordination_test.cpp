// Coordination with the main application: the probe of its mutex, the inform watcher, the
// update-cycle watcher and the launcher's command line.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_access.h"
#include "platform/base/sandbox.h"
#include "platform/registry/registry.h"
#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "tests/support/registry_reset.h"
#include "tests/support/temp_dir.h"
#include "tray/inform_watcher.h"
#include "tray/main_app_launcher.h"
#include "tray/orvo_probe.h"
#include "tray/tests/tray_test_support.h"
#include "tray/thread_messages.h"
#include "tray/update_cycle_watcher.h"

namespace {

// The test thread's message queue must exist before a watcher posts to it (as AfxWinMain
// makes it for the program).
class InformWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { tray_test::Pump(); }
};
// Derived for the same SetUp: this watcher also posts to the test thread's queue. The separate
// name only groups its tests.
class UpdateCycleWatcherTest : public InformWatcherTest {};

// Collects the thread messages posted to the test thread until count have come.
std::vector<UINT> Collect(size_t count, DWORD timeoutMs = 20000) {
    std::vector<UINT> messages;
    // When the time runs out, the messages that have come so far are returned. An empty result
    // after a short timeout is therefore how the tests show that nothing was posted.
    tray_test::PumpUntil([&] { return messages.size() >= count; }, timeoutMs,
                         [&](const MSG& msg) { messages.push_back(msg.message); });
    return messages;
}

void SetNamedEvent(const wchar_t* name) {
    // Opens the event if the watcher has already made it, in which case the signal outlives the
    // CloseHandle below. With no watcher, a new event is made and disappears again on closing.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_TRUE(event);
    SetEvent(event);
    CloseHandle(event);
}

ORVO_TEST_CHILD(HoldOrvoMutex) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Orvo");
    // Tell the parent, then hold the mutex until it says so.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Local\\TestOrvoHeld");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Local\\TestOrvoRelease");
    SetEvent(held);
    // The limit of 30 seconds lets the child end even if the parent fails before it gives the
    // release.
    WaitForSingleObject(release, 30000);
    CloseHandle(mutex);
    return 0;
}

TEST(OrvoProbe, SeesTheMainApplicationsMutexWithoutCreatingIt) {
    EXPECT_FALSE(IsOrvoRunning());
    // The probe made nothing: the main application creates its mutex as a new object.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Orvo");
    // Must directly follow CreateMutexW, as another call could change the value. A mutex left
    // behind by the probe would show as ERROR_ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(IsOrvoRunning());
    CloseHandle(mutex);
    EXPECT_FALSE(IsOrvoRunning());
}

TEST(OrvoProbe, SeesTheMutexOfAnotherProcess) {
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Local\\TestOrvoHeld");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Local\\TestOrvoRelease");
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("HoldOrvoMutex");
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(IsOrvoRunning());
    SetEvent(release);
    // The child's handle is surely closed once it has exited; probing right after SetEvent could
    // still find the mutex.
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(IsOrvoRunning());
    CloseHandle(held);
    CloseHandle(release);
}

TEST_F(InformWatcherTest, PostsStopWorkWhileTheMainApplicationRunsAndStartWorkAfter) {
    OrvoTrayNotifyState watcher(GetCurrentThreadId());
    // The watcher probes when it is signalled, so the mutex must exist before the first signal and
    // be closed before the second.
    HANDLE orvo = CreateMutexW(nullptr, FALSE, L"Local\\Orvo");
    // The watcher creates the event on its thread.
    ASSERT_TRUE(tray_test::WaitForEventObject(L"Local\\OrvoInformNotifier"));
    SetNamedEvent(L"Local\\OrvoInformNotifier");
    EXPECT_EQ(Collect(1), std::vector<UINT>{OrvoTray::kStopWorkMessage});
    CloseHandle(orvo);
    SetNamedEvent(L"Local\\OrvoInformNotifier");
    EXPECT_EQ(Collect(1), std::vector<UINT>{OrvoTray::kStartWorkMessage});
}

TEST_F(InformWatcherTest, TheEventIsResetBeforeTheProbe) {
    OrvoTrayNotifyState watcher(GetCurrentThreadId());
    ASSERT_TRUE(tray_test::WaitForEventObject(L"Local\\OrvoInformNotifier"));
    SetNamedEvent(L"Local\\OrvoInformNotifier");
    EXPECT_EQ(Collect(1), std::vector<UINT>{OrvoTray::kStartWorkMessage});
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\OrvoInformNotifier");
    ASSERT_TRUE(event);
    // A wait of zero only reads the state: the event was already reset when the message came. A
    // reset after the probe could wipe out a signal that arrived in between, and that change of
    // the main application would be missed.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    // A later signal is seen again.
    SetNamedEvent(L"Local\\OrvoInformNotifier");
    EXPECT_EQ(Collect(1), std::vector<UINT>{OrvoTray::kStartWorkMessage});
}

TEST_F(InformWatcherTest, StopsWhenDestroyed) {
    { OrvoTrayNotifyState watcher(GetCurrentThreadId()); }
    SetNamedEvent(L"Local\\OrvoInformNotifier");
    EXPECT_TRUE(Collect(1, 200).empty());
}

void SetGlobalEvent(const std::wstring& name, bool set) {
    // Only opens, never creates. The tests call this straight after building the watcher, so its
    // constructor must have made both events before it returns.
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_TRUE(event) << "the watcher created it";
    set ? SetEvent(event) : ResetEvent(event);
    CloseHandle(event);
}

TEST_F(UpdateCycleWatcherTest, TwoFinishedCyclesPostOneRestart) {
    ThreadOrvoUpdate watcher(GetCurrentThreadId());
    SetGlobalEvent(L"Global\\OrvoUpdateStarted", true);
    SetGlobalEvent(L"Global\\OrvoUpdateFinished", true);
    EXPECT_EQ(Collect(1), std::vector<UINT>{OrvoTray::kRestartMessage});
    // The second cycle finds the watcher ended.
    SetGlobalEvent(L"Global\\OrvoUpdateFinished", false);
    SetGlobalEvent(L"Global\\OrvoUpdateFinished", true);
    EXPECT_TRUE(Collect(1, 300).empty());
}

TEST_F(UpdateCycleWatcherTest, AFinishWithoutAStartPostsNothing) {
    ThreadOrvoUpdate watcher(GetCurrentThreadId());
    SetGlobalEvent(L"Global\\OrvoUpdateFinished", true);
    EXPECT_TRUE(Collect(1, 200).empty());
}

TEST_F(UpdateCycleWatcherTest, TheEventsAreOpenToEveryUser) {
    ThreadOrvoUpdate watcher(GetCurrentThreadId());
    for (const wchar_t* name : {L"Global\\OrvoUpdateStarted", L"Global\\OrvoUpdateFinished"}) {
        // These are the rights another process needs to signal the events and to wait for them.
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
        EXPECT_TRUE(event) << name;
        if (event) CloseHandle(event);
    }
}

TEST(Launcher, CommandLines) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* arguments;
        const wchar_t* expected;
    };
    // The folder must begin with a slash or backslash; a drive letter, a relative folder or an
    // empty one gives an empty command line. The program is put in quotes because a folder may
    // contain spaces, and without arguments no blank follows the closing quote.
    const Case cases[] = {
        {L"/opt/orvo/", L"-show_updates", L"\"/opt/orvo/orvo.exe\" -show_updates"},
        {L"C:\\Program Files\\Orvo\\", L"", L""},
        {L"\\opt\\Orvo Suite\\", L"", L"\"\\opt\\Orvo Suite\\orvo.exe\""},
        {L"", L"-install_updates", L""},
        {L"orvo\\", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(MakeOrvoCommandLine(c.folder, L"orvo.exe", c.arguments), c.expected);
    }
}

TEST(Launcher, WithoutAnAbsoluteFolderNothingIsStarted) {
    const bool logging = orvo_test::EnableLogFolder();
    EXPECT_FALSE(RunOrvo(L"")) << "no product key";
    if (logging) {
        const std::wstring log = orvo_test::ReadLogFiles();
        // No trace line may appear, and the exception is recorded inside: the caller gets a plain
        // false and nothing is thrown at it.
        EXPECT_EQ(log.find(L" TRACE ["), std::wstring::npos) << platform::Utf16ToUtf8(log);
        EXPECT_NE(log.find(L"ERROR [RunFromOrvoDir] Unexpected exception"), std::wstring::npos);
    }
    OrvoCommon::RegistryWrite key(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\");
    EXPECT_FALSE(RunOrvo(L"")) << "no OrvoRoot";
    // The value can now be read but is not absolute, so the command line comes out empty and
    // nothing is started.
    key.SetString(L"OrvoRoot", L"relative\\");
    EXPECT_FALSE(RunOrvo(L"-show_updates"));
}

// A failure to read OrvoRoot leaves its reason, after the registry's record of a hive that
// cannot be read.
TEST(Launcher, AnUnreadableProductKeyIsRecordedWithItsReason) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    const std::string hive = platform::RegistryHivePath(HKEY_LOCAL_MACHINE);
    const std::wstring failed =
        L"ERROR [RunFromOrvoDir] Unexpected exception: no registry key (OrvoRoot of "
        L"HKEY_LOCAL_MACHINE\\Software\\Quillbrae\\Orvo\\)";
    // The %s is a placeholder that is filled in below for each case: "Corrupt" gives "ERROR
    // [Registry] Corrupt registry hive", then the path.
    const std::wstring hiveRecord = L"ERROR [Registry] %s registry hive " + platform::Utf8ToUtf16(hive) + L": ";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::wstring hiveProblem;  // the registry's record before, "" for none
    };
    const Case cases[] = {
        {"no product key", [] {}, L""},
        {"a corrupt machine hive", [&hive] { orvo_test::WriteFileBytes(hive, "not a hive\n"); }, L"Corrupt"},
        {"a folder in the machine hive's place",
         [&hive] {
             // The hive has to go first, since a folder cannot be made where a file of that name
             // exists.
             orvo_test::RemoveTree(hive);
             platform::EnsureDirectory(hive);
         },
         L"Unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the damage of the previous case, so that each one starts from a registry without
        // the product key.
        orvo_test::ResetRegistry();
        c.spoil();
        // Cuts off what was logged earlier; otherwise a line from a previous case could satisfy
        // the search.
        const size_t before = orvo_test::ReadLogFiles().size();
        EXPECT_FALSE(RunOrvo(L""));
        const std::wstring log = orvo_test::ReadLogFiles().substr(before);
        const size_t reason = log.find(failed);
        EXPECT_NE(reason, std::wstring::npos) << platform::Utf16ToUtf8(log);
        if (!c.hiveProblem.empty()) {
            std::wstring record = hiveRecord;
            record.replace(record.find(L"%s"), 2, c.hiveProblem);
            // Checks order and presence at once: a missing record gives npos, the largest value,
            // which is not less than reason.
            EXPECT_LT(log.find(record), reason) << platform::Utf16ToUtf8(log);
        }
    }
    // Later tests in this process need a readable hive again.
    orvo_test::ResetRegistry();
}

TEST(Launcher, StartsTheProgramInTheFolderAndDoesNotWait) {
    // /bin/sh stands in for the main application: "sh.exe" is not there, "sh" is.
    OrvoCommon::RegistryWrite key(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\");
    key.SetString(L"OrvoRoot", L"/bin/");
    // The program started is /bin/true, which needs no arguments and ends at once. The result says
    // only that the start succeeded, while the unknown name below shows that a failed start
    // reaches the caller as false.
    EXPECT_TRUE(RunFromOrvoDir(L"true", L""));
    EXPECT_FALSE(RunFromOrvoDir(L"no-such-program-here", L"-show_updates"));
}

}  // namespace
