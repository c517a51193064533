// The catalog's threads: the reminder's rounds and due rule, the installed-folder watcher's
// settled reports (also for new subfolders), failures inside a round, and stopping.
#include "update_engine/catalog/catalog_threads.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/kernel/sync.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/messages/timers.h"
#include "tests/support/log_files.h"
#include "update_engine/base/object_not_made.h"
#include "update_engine/catalog/info_files.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/tests/engine_test_support.h"

using UpdateUtil::AutoUpdateReminder;
using UpdateUtil::CatalogTiming;
using UpdateUtil::Helpers::DirectoryWatcher;
using UpdateUtil::Helpers::LazyDirectoryWatcher;
using UpdateUtil::Helpers::LazyDirectoryWatcherThread;

namespace {

// Counts calls and lets a test wait for a number of them.
class Calls {
public:
    void Add(const std::string& note = std::string()) {
        std::lock_guard<std::mutex> guard(mutex);
        notes.push_back(note);
        changed.notify_all();
    }
    // Waits for at least n calls (a hang guard of 30 s); the notes so far.
    std::vector<std::string> WaitFor(size_t n) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return notes.size() >= n; });
        return notes;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return notes.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> notes;
};

CatalogTiming Immediate(DWORD period = 3600000) {
    CatalogTiming timing;
    timing.reminderFirstWait = 0;
    timing.reminderPeriod = period;
    return timing;
}

CatalogTiming QuickWatch() {
    CatalogTiming timing;
    timing.watchIdleStep = 50;
    timing.watchQuietTime = 300;
    return timing;
}

// The files of the installed folder joined by blanks.
std::string InstalledFiles() {
    std::string text;
    for (const std::string& name : engine_test::FilesIn(UpdateUtil::GetInstalledDir())) text += name + " ";
    return text;
}

int64_t ModifiedMs(const std::wstring& path) {
    struct stat st;
    if (stat(platform::OsPath(path).c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime) * 1000;
}

TEST(AutoUpdateReminderTest, TheDueRuleDecidesWithThePinnedClock) {
    UpdateUtil::RegistryHelper::SetAutoCheck(true);
    UpdateUtil::RegistryHelper::SetAutoInstall(false);
    orvo_test::WriteFileBytes(platform::OsPath(UpdateUtil::GetInfoListPath()), "");
    const int64_t written = ModifiedMs(UpdateUtil::GetInfoListPath());
    struct Case {
        int64_t afterWriteMs;
        bool due;
    };
    const Case cases[] = {
        {3600LL * 1000, false},          // an hour later: the weekly period has not passed
        {8LL * 24 * 3600 * 1000, true},  // eight days later
        {-3600LL * 1000, true},          // a time stamp in the future
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.afterWriteMs);
        platform::SetFakeNow(written + c.afterWriteMs);
        Calls asked;
        Calls synchronised;
        {
            AutoUpdateReminder reminder([&] { synchronised.Add(); }, Immediate(),
                                        [&] {
                                            const bool due = UpdateUtil::IsSynchronizationDue();
                                            asked.Add();
                                            return due;
                                        });
            asked.WaitFor(1);
        }
        EXPECT_EQ(asked.Count(), 1u);
        EXPECT_EQ(synchronised.Count(), c.due ? 1u : 0u);
    }
    platform::SetFakeNow(std::nullopt);
}

TEST(AutoUpdateReminderTest, StoppingInTheFirstWaitMakesNoCheck) {
    Calls asked;
    {
        AutoUpdateReminder reminder([] {}, CatalogTiming(),
                                    [&] {
                                        asked.Add();
                                        return true;
                                    });
    }
    EXPECT_EQ(asked.Count(), 0u);
}

TEST(AutoUpdateReminderTest, AFailedRoundIsLoggedAndTheNextRoundRuns) {
    const bool logging = orvo_test::EnableLogFolder();
    std::atomic<int> rounds{0};
    Calls synchronised;
    {
        AutoUpdateReminder reminder([&] { synchronised.Add(); }, Immediate(1),
                                    [&] {
                                        if (++rounds == 1) throw std::runtime_error("registry gone");
                                        return true;
                                    });
        synchronised.WaitFor(1);
    }
    EXPECT_GE(rounds.load(), 2);
    if (logging) {
        EXPECT_NE(
            orvo_test::ReadLogFiles().find(L"ERROR [CatalogThreads] Auto-update reminder round failed (registry gone)"),
            std::wstring::npos);
    }
}

TEST(DirectoryWatcherTest, AFolderThatCannotBeWatchedOnlyWaitsForTheStop) {
    const bool logging = orvo_test::EnableLogFolder();
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DirectoryWatcher watcher(UpdateUtil::GetInstalledDir() + L"missing\\", stop);
    EXPECT_FALSE(watcher.IsWatching());
    if (logging) {
        // Without any report or record.
        EXPECT_EQ(orvo_test::ReadLogFiles().find(L"watch the installed folder"), std::wstring::npos);
    }
    EXPECT_FALSE(watcher.Wait(0));
    SetEvent(stop);
    EXPECT_THROW(watcher.Wait(0), UpdateUtil::Helpers::StopEventTriggered);
    CloseHandle(stop);
}

TEST(DirectoryWatcherTest, TheStopComesFirstAndAChangeRearms) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DirectoryWatcher watcher(UpdateUtil::GetInstalledDir(), stop);
    ASSERT_TRUE(watcher.IsWatching());
    engine_test::PutMark("a-1");
    EXPECT_TRUE(watcher.Wait(10000));
    EXPECT_FALSE(watcher.Wait(0));  // re-armed
    engine_test::PutMark("b-1");
    SetEvent(stop);
    EXPECT_THROW(watcher.Wait(0), UpdateUtil::Helpers::StopEventTriggered);
    CloseHandle(stop);
}

// What a scripted folder answers to each wait: a change, a wait that ran out, or the stop.
enum class Answer { Change, TimeOut, Stop };

TEST(LazyDirectoryWatcherTest, IdleWaitsHaveNoTimeOutAndAChangeSettlesAfterTheQuietTime) {
    const DWORD quiet = 1000;
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        bool reported;
        std::vector<DWORD> timeouts;  // asked for, in order
    };
    const Case cases[] = {
        {"one change", {Answer::Change, Answer::TimeOut}, true, {INFINITE, quiet}},
        {"a burst",
         {Answer::Change, Answer::Change, Answer::Change, Answer::TimeOut},
         true,
         {INFINITE, quiet, quiet, quiet}},
        {"an idle wait that ran out stays idle",
         {Answer::TimeOut, Answer::Change, Answer::TimeOut},
         true,
         {INFINITE, INFINITE, quiet}},
        {"stopped while idle", {Answer::Stop}, false, {INFINITE}},
        {"stopped in the quiet time", {Answer::Change, Answer::Stop}, false, {INFINITE, quiet}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DWORD> asked;
        LazyDirectoryWatcher watcher(
            [&](DWORD timeout) {
                const size_t step = asked.size();
                asked.push_back(timeout);
                const Answer answer = step < c.answers.size() ? c.answers[step] : Answer::Stop;
                if (answer == Answer::Stop) throw UpdateUtil::Helpers::StopEventTriggered();
                return answer == Answer::Change;
            },
            quiet);
        EXPECT_EQ(watcher.WaitForChange(), c.reported);
        EXPECT_EQ(asked, c.timeouts);
    }
}

TEST(LazyDirectoryWatcherTest, AFailedWaitPassesOn) {
    LazyDirectoryWatcher watcher([](DWORD) -> bool { throw unicore::exception("Change notification wait failed"); },
                                 1000);
    EXPECT_THROW(watcher.WaitForChange(), unicore::exception);
}

TEST(LazyDirectoryWatcherThreadTest, ABurstGivesOneReportAfterTheQuietTime) {
    CatalogTiming timing;  // the product's half second and second
    Calls reloads;
    LazyDirectoryWatcherThread watcher(
        UpdateUtil::GetInstalledDir(), [&] { reloads.Add(InstalledFiles()); }, timing);
    for (const char* name : {"a-1", "b-1", "c-1"}) engine_test::PutMark(name);
    EXPECT_EQ(reloads.WaitFor(1).front(), "a-1.mark b-1.mark c-1.mark ");
    engine_test::PutMark("d-1");
    const auto notes = reloads.WaitFor(2);
    // The burst made one report: the second is the one that sees d.
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes.back(), "a-1.mark b-1.mark c-1.mark d-1.mark ");
}

TEST(LazyDirectoryWatcherThreadTest, ChangesInANewSubfolderAreReported) {
    Calls reloads;
    LazyDirectoryWatcherThread watcher(
        UpdateUtil::GetInstalledDir(), [&] { reloads.Add(); }, QuickWatch());
    engine_test::PutMark("new/deeper/a-1");
    reloads.WaitFor(1);
    engine_test::PutMark("new/deeper/b-1");
    EXPECT_EQ(reloads.WaitFor(2).size(), 2u);
}

TEST(LazyDirectoryWatcherThreadTest, AFailedReloadIsLoggedAndTheWatcherGoesOn) {
    const bool logging = orvo_test::EnableLogFolder();
    std::atomic<int> calls{0};
    Calls reloads;
    LazyDirectoryWatcherThread watcher(
        UpdateUtil::GetInstalledDir(),
        [&] {
            reloads.Add();
            if (++calls == 1) throw std::runtime_error("reload failed");
        },
        QuickWatch());
    engine_test::PutMark("a-1");
    reloads.WaitFor(1);
    engine_test::PutMark("b-1");
    EXPECT_EQ(reloads.WaitFor(2).size(), 2u);
    if (logging) {
        EXPECT_NE(orvo_test::ReadLogFiles().find(
                      L"ERROR [CatalogThreads] Installed folder watcher round failed (reload failed)"),
                  std::wstring::npos);
    }
}

// Asks while a reload runs give one more; a failed reload (thrown or false) runs again after the
// retry wait until one is done, and only the first failure of the row is logged.
TEST(ReloadThreadTest, AFailedReloadStaysPendingUntilOneIsDone) {
    const bool logging = orvo_test::EnableLogFolder();
    Calls reloads;
    std::atomic<int> calls{0};
    CatalogTiming timing;
    timing.reloadRetryWait = 20;
    UpdateUtil::ReloadThread reloader(
        [&](HANDLE) {
            const int call = ++calls;
            reloads.Add();
            if (call <= 2) throw std::runtime_error("busy " + std::to_string(call));
            return call >= 4;
        },
        timing);
    reloader.Ask();
    EXPECT_EQ(reloads.WaitFor(4).size(), 4u);
    reloader.Ask();
    EXPECT_EQ(reloads.WaitFor(5).size(), 5u);
    if (logging) {
        const std::wstring log = orvo_test::ReadLogFiles();
        EXPECT_NE(log.find(L"ERROR [CatalogThreads] Catalog reload failed (busy 1)"), std::wstring::npos);
        EXPECT_EQ(log.find(L"busy 2"), std::wstring::npos);
    }
}

TEST(ReloadThreadTest, AReloadWaitingOnItsStopEventEndsWithTheThread) {
    Calls reloads;
    {
        UpdateUtil::ReloadThread reloader([&](HANDLE stopEvent) {
            reloads.Add();
            WaitForSingleObject(stopEvent, INFINITE);  // as a wait for the info folder ends
            return false;
        });
        reloader.Ask();
        reloads.WaitFor(1);
    }
    EXPECT_EQ(reloads.Count(), 1u) << "no retry after the stop";
}

// A reload that fails because an object cannot be made is no busy folder: each ask gives one
// attempt with its ERROR record, and no timer tries it again in between.
TEST(ReloadThreadTest, AnObjectThatCannotBeMadeIsNotRetriedOnATimer) {
    const bool logging = orvo_test::EnableLogFolder();
    Calls reloads;
    CatalogTiming timing;
    timing.reloadRetryWait = 1;
    UpdateUtil::ReloadThread reloader(
        [&](HANDLE) -> bool {
            reloads.Add();
            SetLastError(ERROR_ACCESS_DENIED);
            throw UpdateUtil::ObjectNotMade(L"the info folder's lock", L"Global\\OrvoUpdateInfoFolder",
                                            ERROR_ACCESS_DENIED);
        },
        timing);
    reloader.Ask();
    reloads.WaitFor(1);
    // Room for hundreds of timed retries.
    Sleep(300);
    EXPECT_EQ(reloads.Count(), 1u);
    reloader.Ask();
    EXPECT_EQ(reloads.WaitFor(2).size(), 2u);
    Sleep(100);
    EXPECT_EQ(reloads.Count(), 2u);
    if (logging) {
        const std::wstring log = orvo_test::ReadLogFiles();
        const std::wstring record =
            L"ERROR [CatalogThreads] Catalog reload failed (Can't create the info folder's lock "
            L"\"Global\\OrvoUpdateInfoFolder\": error 5";
        const size_t first = log.find(record);
        EXPECT_NE(first, std::wstring::npos) << platform::Utf16ToUtf8(log);
        EXPECT_NE(log.find(record, first + 1), std::wstring::npos) << "each attempt is recorded";
    }
}

// A reload that fails once the stop is set (its wait for the info folder ended by the stop) is the
// stop: no record.
TEST(ReloadThreadTest, AFailureAfterTheStopIsNoFailure) {
    const bool logging = orvo_test::EnableLogFolder();
    Calls reloads;
    {
        UpdateUtil::ReloadThread reloader([&](HANDLE stopEvent) -> bool {
            reloads.Add();
            WaitForSingleObject(stopEvent, INFINITE);
            throw UpdateUtil::InfoFolderBusy();
        });
        reloader.Ask();
        reloads.WaitFor(1);
    }
    EXPECT_EQ(reloads.Count(), 1u);
    if (logging) {
        EXPECT_EQ(orvo_test::ReadLogFiles().find(L"Catalog reload failed"), std::wstring::npos);
    }
}

TEST(LazyDirectoryWatcherThreadTest, BothThreadsStopAtOnceWhileWaiting) {
    // With the product's waits (a minute, twenty minutes, a second): destruction must not wait
    // for any of them.
    Calls calls;
    {
        LazyDirectoryWatcherThread watcher(UpdateUtil::GetInstalledDir(), [&] { calls.Add(); });
        LazyDirectoryWatcherThread blind(UpdateUtil::GetInstalledDir() + L"missing\\", [&] { calls.Add(); });
        AutoUpdateReminder reminder([&] { calls.Add(); });
        engine_test::PutMark("a-1");  // the watcher is in its quiet time now, or about to be
    }
    EXPECT_EQ(calls.Count(), 0u);
}

}  // namespace
