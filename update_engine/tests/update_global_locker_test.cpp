// The global update lock across two real processes.
#include <csignal>
#include <string>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log.h"
#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_internal.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "update_engine/base/update_global_locker.h"

using orvo_test::ChildProcess;
using UpdateUtil::UpdateGlobalLocker;

namespace {

// Tells the parent through a local event, waits for the next step.
bool Signal(const wchar_t* name) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (!event) return false;
    SetEvent(event);
    CloseHandle(event);
    return true;
}

bool WaitFor(const wchar_t* name) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!event) return false;
    bool ok = WaitForSingleObject(event, 30000) == WAIT_OBJECT_0;
    CloseHandle(event);
    return ok;
}

// While the parent holds the lock, the try fails at once; after the parent's unlock it succeeds.
ORVO_TEST_CHILD(LockerSecondProcess) {
    UpdateGlobalLocker locker;
    if (!locker.IsStarted()) return 2;  // the parent's started state is shared
    if (locker.Lock(0)) return 3;
    if (!Signal(L"Local\\locker-tried") || !WaitFor(L"Local\\locker-unlocked")) return 4;
    if (!locker.Lock(0)) return 5;
    locker.Unlock();
    locker.SetFinished(true);  // clears the parent's started state
    return 0;
}

// Takes the lock and is killed holding it.
ORVO_TEST_CHILD(LockerDiesHolding) {
    UpdateGlobalLocker locker;
    if (!locker.Lock(0)) return 2;
    Signal(L"Local\\locker-held");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

using orvo_test::LogFolder;

// Without a usable global namespace the locker is not made: 0 when it threw ObjectNotMade (its
// text written to the log folder's "thrown" file) and no locker was left to answer questions.
ORVO_TEST_CHILD(LockerWithoutGlobalObjects) {
    if (!platform::EnsureDirectory(LogFolder())) return 10;
    try {
        UpdateGlobalLocker locker;
        return 1;
    } catch (const UpdateUtil::ObjectNotMade& e) {
        orvo_test::WriteFileBytes(LogFolder() + "/thrown", platform::Utf16ToUtf8(e.Text()));
        return 0;
    }
}

TEST(UpdateGlobalLocker, StartedAndFinishedClearEachOther) {
    UpdateGlobalLocker locker;
    EXPECT_FALSE(locker.IsStarted());
    EXPECT_FALSE(locker.WaitFinished(0));
    struct Step {
        const char* op;
        bool value;
        bool started;
        bool finished;
    };
    const Step steps[] = {
        {"finished", true, false, true},  {"started", true, true, false},    {"started", true, true, false},
        {"finished", true, false, true},  {"finished", false, false, false}, {"started", true, true, false},
        {"started", false, false, false}, {"finished", false, false, false},
    };
    for (const Step& s : steps) {
        if (std::string(s.op) == "started") {
            locker.SetStarted(s.value);
        } else {
            locker.SetFinished(s.value);
        }
        EXPECT_EQ(locker.IsStarted(), s.started) << s.op << " " << s.value;
        EXPECT_EQ(locker.WaitFinished(0), s.finished) << s.op << " " << s.value;
    }
    // A second locker in the same process shares the state.
    locker.SetStarted(true);
    UpdateGlobalLocker other;
    EXPECT_TRUE(other.IsStarted());
}

TEST(UpdateGlobalLocker, ObjectsAreGlobalAndOpenToEveryUser) {
    UpdateGlobalLocker locker;
    for (const wchar_t* name :
         {L"Global\\OrvoUpdateAccess", L"Global\\OrvoUpdateStarted", L"Global\\OrvoUpdateFinished"}) {
        struct stat st;
        ASSERT_EQ(stat(platform::sync_detail::NamedObjectFile(name).c_str(), &st), 0) << platform::Utf16ToUtf8(name);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
    }
    // The mutex is a mutex and the events are events.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\OrvoUpdateAccess");
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\OrvoUpdateFinished");
    EXPECT_NE(mutex, nullptr);
    EXPECT_NE(event, nullptr);
    CloseHandle(mutex);
    CloseHandle(event);
}

TEST(UpdateGlobalLocker, SecondProcessCannotTakeAHeldLock) {
    HANDLE tried = CreateEventW(nullptr, FALSE, FALSE, L"Local\\locker-tried");
    HANDLE unlocked = CreateEventW(nullptr, TRUE, FALSE, L"Local\\locker-unlocked");
    UpdateGlobalLocker locker;
    ASSERT_TRUE(locker.Lock(0));
    ASSERT_TRUE(locker.Lock(0));  // recursive for the holder
    locker.SetStarted(true);
    ChildProcess child = ChildProcess::Start("LockerSecondProcess");
    ASSERT_EQ(WaitForSingleObject(tried, 30000), WAIT_OBJECT_0);
    locker.Unlock();
    locker.Unlock();
    SetEvent(unlocked);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(locker.IsStarted());
    EXPECT_TRUE(locker.WaitFinished(0));
    EXPECT_TRUE(locker.Lock(0));
    locker.Unlock();
    CloseHandle(tried);
    CloseHandle(unlocked);
}

TEST(UpdateGlobalLocker, LockOfAHolderThatDiedIsTakenAndUnlocked) {
    HANDLE held = CreateEventW(nullptr, FALSE, FALSE, L"Local\\locker-held");
    UpdateGlobalLocker locker;
    ChildProcess child = ChildProcess::Start("LockerDiesHolding");
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(locker.Lock(0));
    child.Kill(SIGKILL);
    child.Wait();
    EXPECT_TRUE(locker.Lock(0));  // abandoned: the caller holds it now
    locker.Unlock();
    // Really released: another thread takes it.
    bool taken = false;
    std::thread([&] {
        taken = locker.Lock(0);
        if (taken) locker.Unlock();
    }).join();
    EXPECT_TRUE(taken);
    CloseHandle(held);
}

// An object that cannot be made is a failure, never a lock held elsewhere: the locker is not
// made, and its one record names the object, the system's error and the folder in the way.
TEST(UpdateGlobalLocker, WithoutGlobalObjectsTheLockerIsNotMadeAndSaysWhy) {
    const std::string global = platform::LocationPath(platform::Location::GlobalObjects);
    orvo_test::RemoveTree(global);
    orvo_test::WriteFileBytes(global, "not a folder");
    orvo_test::RemoveTree(LogFolder());
    EXPECT_EQ(ChildProcess::Start("LockerWithoutGlobalObjects").Wait(), 0);
    const std::wstring log = orvo_test::ReadLogFiles(LogFolder());
    const std::string thrown = orvo_test::ReadFileBytes(LogFolder() + "/thrown");
    orvo_test::RemoveTree(LogFolder());
    unlink(global.c_str());
    const std::wstring text = L"Can't create update access mutex \"Global\\OrvoUpdateAccess\": error " +
                              std::to_wstring(ERROR_ACCESS_DENIED) + L" (Access is denied.); the folder " +
                              platform::Utf8ToUtf16(global) + L" cannot be used: " + platform::Utf8ToUtf16(global) +
                              L": Not a directory";
    EXPECT_EQ(platform::Utf8ToUtf16(thrown), text);
    EXPECT_NE(log.find(L"ERROR [UpdateLocker] " + text + L"\r\n"), std::wstring::npos) << platform::Utf16ToUtf8(log);
    // The first object stops the making: no record of the events.
    EXPECT_EQ(log.find(L"update started event"), std::wstring::npos);
}

TEST(UpdateGlobalLocker, WaitFinishedReturnsWhenAnotherThreadFinishes) {
    UpdateGlobalLocker locker;
    locker.SetStarted(true);
    EXPECT_FALSE(locker.WaitFinished(1));
    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread finisher([&] {
        WaitForSingleObject(waiting, 30000);
        UpdateGlobalLocker other;
        other.SetFinished(true);
    });
    SetEvent(waiting);
    EXPECT_TRUE(locker.WaitFinished(30000));
    finisher.join();
    EXPECT_FALSE(locker.IsStarted());
    CloseHandle(waiting);
}

}  // namespace
