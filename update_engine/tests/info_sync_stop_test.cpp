// Stops of a synchronisation while it waits for what another process holds: a flush of the file
// system (as one does for other processes' data), by the early flush of what it saves or by the
// flush of what it fetched, or the info folder's lock. The stop ends the run without waiting.
#include "update_engine/catalog/server_sync.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/base/process.h"
#include "platform/messages/timers.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "update_engine/catalog/info_sync.h"
#include "update_engine/files/file_flusher.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/tests/engine_test_support.h"

namespace {

// Another process (of any account) holding the info folder's lock: args[0] names its events.
ORVO_TEST_CHILD(SyncStopHoldsTheInfoFolder) {
    const std::wstring name = AnsiToWide(args.at(0));
    return orvo_test::HoldNamedMutex(L"Global\\OrvoUpdateInfoFolder", (L"Local\\" + name + L"-held").c_str(),
                                     (L"Local\\" + name + L"-release").c_str());
}

// The reports of a synchronisation.
struct Reports {
    Reports() {
        callbacks.started = [this](bool locked) { reports.push_back(locked ? "started" : "skipped"); };
        callbacks.finished = [this](const UpdateUtil::KnownServerPackages&) { reports.push_back("finished"); };
        callbacks.failed = [this](bool) { reports.push_back("failed"); };
        callbacks.skipped = [this](bool) { reports.push_back("skipped for the info folder"); };
    }
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    std::vector<std::string> reports;
    UpdateUtil::SyncCallbacks callbacks;
};

// Stops the run as an engine stop does (the test fails and its process ends when the stop is
// held), then checks that it ended as a stopped run: no report but its start, the info folder
// as it was (old-1 alone), no staging folder, the list due.
void StopAndExpectAStoppedRun(const char* what, UpdateUtil::AsyncServerSyncHolder& sync, const Reports& run) {
    orvo_test::BoundedThread(what, [&] { sync.Reset(); }).Join(std::chrono::seconds(5));
    EXPECT_EQ(run.reports, std::vector<std::string>{"started"});
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetInfoDir()), std::vector<std::string>{"old-1.info"});
    EXPECT_EQ(GetFileAttributesW(UpdateUtil::GetInfoSyncStagingDir().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
}

TEST(InfoSyncStopTest, AStopEndsARunOfManyNamesWhileAFlushOfTheFileSystemWaits) {
    engine_test::TestCatalogContext context;
    auto flush = std::make_shared<engine_test::Gate>();
    SetFileSystemFlushHookForTesting([flush](const std::wstring&) { flush->Pass(nullptr); });
    for (int i = 0; i < 300; ++i) context.server.list.push_back("p" + std::to_string(i) + "-1");
    std::atomic<HANDLE> runStop{nullptr};
    context.server.beforeList = [&](HANDLE stop) { runStop = stop; };
    engine_test::Gate transfer;  // the eleventh transfer, until the stop
    int served = 0;
    context.server.serve = [&](const std::string& name, std::string& bytes) {
        if (++served == 11 && !transfer.Pass(runStop)) return false;
        engine_test::Description d;
        d.fullName = name;
        bytes = engine_test::SignedDescription(d);
        return true;
    };
    Reports run;
    auto sync = std::make_unique<UpdateUtil::AsyncServerSync>(context, run.callbacks);
    transfer.WaitUntilWaiting();
    flush->WaitUntilWaiting();
    // Ends the test process when the stop waits for the held flush.
    orvo_test::BoundedThread("the stop while the flush is held", [&] { sync.reset(); }).Join();
    EXPECT_EQ(run.reports, std::vector<std::string>{"started"});
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetInfoDir()), std::vector<std::string>());
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    flush->Open();
    EXPECT_TRUE(orvo_test::WaitUntil([] { return EarlyFlush::Running() == 0; }, "the flushing thread's end"));
    SetFileSystemFlushHookForTesting(nullptr);
}

// A stop while the flush of what a run of many descriptions fetched waits in a flush of the file
// system: the stop ends the run without waiting for it, as a stopped run ends.
TEST(InfoSyncStopTest, AStopEndsARunWhileTheFlushOfWhatItFetchedWaits) {
    engine_test::TestCatalogContext context;
    engine_test::PutInfo("old-1");
    auto flush = std::make_shared<engine_test::Gate>();  // every flush of the file system
    SetFileSystemFlushHookForTesting([flush](const std::wstring&) { flush->Pass(nullptr); });
    for (int i = 0; i < 300; ++i) context.server.list.push_back("p" + std::to_string(i) + "-1");
    context.server.serve = [&](const std::string& name, std::string& bytes) {
        // The early flush's first flush is held before the last transfer: the next is the last.
        if (name == context.server.list.back()) flush->WaitUntilWaiting(1);
        bytes = engine_test::SignedDescription({name});
        return true;
    };
    Reports run;
    UpdateUtil::AsyncServerSyncHolder sync;
    sync.Start(context, run.callbacks);
    flush->WaitUntilWaiting(2);
    StopAndExpectAStoppedRun("the stop while the last flush is held", sync, run);
    flush->Open();
    EXPECT_TRUE(orvo_test::WaitUntil([] { return EarlyFlush::Running() == 0 && EarlyFlush::StoppedRunning() == 0; },
                                     "the flushing threads' end"));
    SetFileSystemFlushHookForTesting(nullptr);
}

// Where the run meets the info folder held by another process.
enum class HeldAt {
    kReading,  // the reading of the local descriptions, before the fetch
    kChange,   // the deletions and moves, after the fetch
};

struct HeldCase {
    const char* name;
    HeldAt at;
};

class InfoSyncStopWhileHeldTest : public ::testing::TestWithParam<HeldCase> {};

// The holder stops the run (as an engine stop does) while it waits for the info folder's lock:
// the stop is not held for the lock's wait, and the run ends as a stopped run does, reporting
// nothing, changing nothing in the info folder and leaving the list due.
TEST_P(InfoSyncStopWhileHeldTest, AStopEndsTheWaitForTheInfoFolder) {
    const HeldCase& c = GetParam();
    const std::wstring events = L"sync-stop-" + AnsiToWide(c.name);
    engine_test::TestCatalogContext context;
    engine_test::PutInfo("old-1");
    context.server.list = {"a-1", "b-1"};
    std::unique_ptr<orvo_test::ChildProcess> holder;
    auto hold = [&] {
        holder = std::make_unique<orvo_test::ChildProcess>(
            orvo_test::ChildProcess::Start("SyncStopHoldsTheInfoFolder", {WideToAnsi(events)}));
        return engine_test::WaitNamed((L"Local\\" + events + L"-held").c_str());
    };
    // Set on the run's thread once nothing but the wait for the lock is left before the step.
    std::atomic<bool> reached{false};
    if (c.at == HeldAt::kReading) {
        ASSERT_TRUE(hold());
        context.server.beforeList = [&](HANDLE) { reached = true; };
    }
    context.server.serve = [&](const std::string& name, std::string& bytes) {
        // The last transfer: the folder was read, and is taken before the run goes on.
        if (c.at == HeldAt::kChange && name == "b-1") {
            if (!hold()) return false;
            reached = true;
        }
        bytes = engine_test::SignedDescription({name});
        return true;
    };
    Reports run;
    UpdateUtil::AsyncServerSyncHolder sync;
    sync.Start(context, run.callbacks);
    ASSERT_TRUE(orvo_test::WaitUntil([&] { return reached.load(); }, "the run's step before the wait"));
    StopAndExpectAStoppedRun("the stop while the info folder is held", sync, run);
    engine_test::SignalNamed((L"Local\\" + events + L"-release").c_str());
    EXPECT_EQ(holder->Wait(), 0);
}

// A lock that cannot be taken for another reason than contention is a failure, with its record:
// never "held elsewhere" (no skip), and nothing of the run is done.
TEST(AsyncServerSyncTest, ALockThatCannotBeTakenIsAFailureNotASkip) {
    const bool logging = orvo_test::EnableLogFolder();
    engine_test::TestCatalogContext context;
    context.locker.failWait = true;
    std::atomic<int> lists{0};
    context.server.beforeList = [&](HANDLE) { ++lists; };
    Reports run;
    auto sync = std::make_unique<UpdateUtil::AsyncServerSync>(context, run.callbacks);
    ASSERT_TRUE(orvo_test::WaitUntil([&] { return !sync->IsRunning(); }, "the run's end"));
    sync.reset();
    EXPECT_EQ(run.reports, std::vector<std::string>{"failed"});
    EXPECT_EQ(lists.load(), 0);
    if (logging) {
        const std::wstring log = orvo_test::ReadLogFiles();
        EXPECT_NE(log.find(L"ERROR [ServerSync] the synchronisation failed (the wait failed)"), std::wstring::npos);
        EXPECT_EQ(log.find(L"held elsewhere"), std::wstring::npos);
    }
}

// Another process holds the info folder past a reading's own wait from the moment the server has
// answered the list: the run waits for it (a held folder is contention, not a server failure)
// and succeeds once it is free.
TEST(AsyncServerSyncTest, ARunWaitsForAnInfoFolderHeldLongerThanAReadingWaits) {
    engine_test::TestCatalogContext context;
    context.server.list = {"a-1"};
    context.server.serve = [](const std::string& name, std::string& bytes) {
        bytes = engine_test::SignedDescription({name});
        return true;
    };
    const std::wstring events = L"sync-held-long";
    std::unique_ptr<orvo_test::ChildProcess> holder;
    std::atomic<DWORD> heldSince{0};
    context.server.beforeList = [&](HANDLE) {
        holder = std::make_unique<orvo_test::ChildProcess>(
            orvo_test::ChildProcess::Start("SyncStopHoldsTheInfoFolder", {WideToAnsi(events)}));
        if (!engine_test::WaitNamed((L"Local\\" + events + L"-held").c_str())) throw unicore::exception("not held");
        heldSince = GetTickCount();
    };
    Reports run;
    UpdateUtil::AsyncServerSyncHolder sync;
    sync.Start(context, run.callbacks);
    ASSERT_TRUE(orvo_test::WaitUntil([&] { return heldSince.load() != 0; }, "the hold"));
    // Held until well past a reading's wait (a bound load cannot shorten).
    while (GetTickCount() - heldSince.load() < UpdateUtil::kInfoFolderReadWait + 1500) {
        engine_test::PumpUntil([] { return false; }, 200);
    }
    engine_test::SignalNamed((L"Local\\" + events + L"-release").c_str());
    EXPECT_EQ(holder->Wait(), 0);
    ASSERT_TRUE(orvo_test::WaitUntil([&] { return !sync.KeepsRunning(); }, "the run's end"));
    EXPECT_EQ(run.reports, (std::vector<std::string>{"started", "finished"}));
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetInfoDir()), std::vector<std::string>{"a-1.info"});
}

const HeldCase kHeldCases[] = {
    {"reading", HeldAt::kReading},
    {"change", HeldAt::kChange},
};

INSTANTIATE_TEST_SUITE_P(Waits, InfoSyncStopWhileHeldTest, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
