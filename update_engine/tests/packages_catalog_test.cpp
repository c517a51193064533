// The package catalog over a scripted server: the snapshot's maps, the signals and their order
// on the host's thread, the notified-update records, the synchronisation state and the rules of
// starting, replacing and cancelling synchronisations.
#include "update_engine/catalog/packages_catalog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/files/files.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "update_engine/catalog/info_files_snapshot.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/tests/engine_test_support.h"

using engine_test::PumpUntil;
using engine_test::SignalNamed;
using engine_test::WaitNamed;
using UpdateUtil::PackagesCatalog;

namespace {

std::string Names(const UpdateUtil::PackageInfoMap& map) {
    std::string text;
    for (const auto& entry : map) text += (text.empty() ? "" : " ") + entry.second.fullName;
    return text;
}

void ClearFolder(const std::wstring& folder) {
    for (const std::string& name : engine_test::FilesIn(folder)) std::remove((platform::OsPath(folder) + name).c_str());
}

// Another process's catalog: synchronises the listed names, holding the update lock from the
// start of its run until it is told to go on; 0 once it has reported the state synchronised.
ORVO_TEST_CHILD(CatalogSynchronisesWhenReleased) {
    engine_test::TestCatalogContext context;
    context.server.list = args;
    context.server.serve = [](const std::string& name, std::string& bytes) {
        bytes = engine_test::SignedDescription({name});
        return true;
    };
    context.server.beforeList = [](HANDLE) {
        if (!SignalNamed(L"Local\\catalog-child-holds-lock") || !WaitNamed(L"Local\\catalog-child-go", 60000)) {
            throw unicore::exception("never told to go on");
        }
    };
    UpdateUtil::CatalogTiming timing;
    timing.reminderFirstWait = 3600000;
    int ended = -1;  // the state the synchronisation ended in
    {
        PackagesCatalog catalog(context, timing);
        boost::signals2::scoped_connection state =
            catalog.GetSignaller().ConnectSynchronizeStateChanged([&](UpdateUtil::SynchronizeType s) {
                if (s != UpdateUtil::Synchronizing) ended = s;
            });
        catalog.Synchronize(false);
        PumpUntil([&] { return ended != -1; }, 60000);
        context.StopExecutor();
    }
    return ended == UpdateUtil::Synchronized ? 0 : 1;
}

// Another process (of any account) holding the info folder's lock until told to let go.
ORVO_TEST_CHILD(CatalogHoldsTheInfoFolder) {
    return orvo_test::HoldNamedMutex(L"Global\\OrvoUpdateInfoFolder", L"Local\\catalog-info-folder-held",
                                     L"Local\\catalog-info-folder-release");
}

// Whether the snapshot came within a second (a watchdog's bounded wait): no reload held it.
bool SnapshotAnswers(UpdateUtil::IPackagesInfoStorage& catalog) {
    HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool late = false;
    std::thread watchdog([&] { late = WaitForSingleObject(answered, 1000) != WAIT_OBJECT_0; });
    catalog.GetSnapshot();
    SetEvent(answered);
    watchdog.join();
    CloseHandle(answered);
    return !late;
}

class PackagesCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { UpdateUtil::RegistryHelper::SetAutoInstall(false); }
    void TearDown() override {
        context.StopExecutor();  // what is queued runs while the catalog still exists
        catalog.reset();
    }

    void Build(const UpdateUtil::CatalogTiming& timing = Quiet()) {
        catalog.reset(new PackagesCatalog(context, timing));
        auto& signaller = catalog->GetSignaller();
        connections.emplace_back(signaller.ConnectPackagesInfoChanged([this] { Record("changed"); }));
        connections.emplace_back(signaller.ConnectPackagesInfoReloaded([this] { Record("reloaded"); }));
        connections.emplace_back(signaller.ConnectUpdatesToNotify([this] { Record("notify"); }));
        connections.emplace_back(signaller.ConnectSynchronizeStateChanged(
            [this](UpdateUtil::SynchronizeType state) { Record("state " + std::to_string(state)); }));
    }
    static UpdateUtil::CatalogTiming Quiet() {
        UpdateUtil::CatalogTiming timing;
        timing.reminderFirstWait = 3600000;
        timing.watchIdleStep = 50;
        timing.watchQuietTime = 200;
        return timing;
    }
    void Record(const std::string& event) {
        events.push_back(event);
        if (GetCurrentThreadId() != testThread) wrongThread = true;
    }
    // The events delivered so far; forgets them.
    std::vector<std::string> Take() {
        engine_test::PumpPending();
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }
    // Pumps until the event arrives; the events up to it.
    std::vector<std::string> TakeThrough(const std::string& last) {
        PumpUntil([&] { return !events.empty() && events.back() == last; });
        return Take();
    }
    void Serve(const std::vector<std::string>& list) {
        context.server.list = list;
        context.server.serve = [](const std::string& name, std::string& bytes) {
            bytes = engine_test::SignedDescription({name});
            return true;
        };
    }

    engine_test::TestCatalogContext context;
    std::unique_ptr<PackagesCatalog> catalog;
    std::vector<boost::signals2::scoped_connection> connections;
    std::vector<std::string> events;
    DWORD testThread = GetCurrentThreadId();
    bool wrongThread = false;
};

TEST_F(PackagesCatalogTest, TheSnapshotSortsDescriptionsByWhatIsInstalled) {
    struct Case {
        std::vector<std::string> installed;
        std::vector<std::string> described;
        const char* available;
        const char* notInstalled;
        const char* installedNames;
    };
    const Case cases[] = {
        {{"a-1"}, {"a-2"}, "a-2", "", "a-1"},
        {{"a-2"}, {"a-2"}, "", "", "a-2"},
        {{"a-3"}, {"a-2"}, "", "", "a-3"},
        {{}, {"b-1"}, "", "b-1", ""},
        {{"c-1"}, {}, "", "", "c-1"},
        {{"a-9"}, {"a-10"}, "a-10", "", "a-9"},  // by the number
        {{"a-1", "b-5"}, {"a-2", "b-5", "c-1"}, "a-2", "c-1", "a-1 b-5"},
    };
    Build();
    EXPECT_FALSE(catalog->GetSnapshot()->valid);
    EXPECT_TRUE(catalog->GetSnapshot()->availableUpdates->empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available + std::string(" | ") + c.notInstalled);
        ClearFolder(UpdateUtil::GetInstalledDir());
        ClearFolder(UpdateUtil::GetInfoDir());
        for (const auto& name : c.installed) engine_test::PutMark(name);
        for (const auto& name : c.described) engine_test::PutInfo(name);
        catalog->ReloadAndNotify();
        auto snapshot = catalog->GetSnapshot();
        EXPECT_TRUE(snapshot->valid);
        EXPECT_EQ(Names(*snapshot->availableUpdates), c.available);
        EXPECT_EQ(Names(*snapshot->notInstalled), c.notInstalled);
        EXPECT_EQ(Names(*snapshot->installed), c.installedNames);
        EXPECT_EQ(snapshot->infoFiles->size(), c.described.size());
    }
}

TEST_F(PackagesCatalogTest, ReloadSignalsComeOnTheHostThreadInOrder) {
    engine_test::PutMark("a-1");
    engine_test::PutInfo("a-2");
    Build();
    catalog->ReloadAndNotify();
    EXPECT_TRUE(events.empty());  // posted, not called
    EXPECT_EQ(Take(), (std::vector<std::string>{"changed", "reloaded", "notify"}));

    catalog->ReloadAndNotify();  // the same files: no change, still not notified
    EXPECT_EQ(Take(), (std::vector<std::string>{"reloaded", "notify"}));

    catalog->MarkUpdatesNotified();
    EXPECT_FALSE(catalog->HasUnnotifiedUpdates());
    catalog->ReloadAndNotify();
    EXPECT_EQ(Take(), (std::vector<std::string>{"reloaded"}));

    engine_test::PutInfo("a-3");  // a higher version is news again
    catalog->ReloadAndNotify();
    EXPECT_TRUE(catalog->HasUnnotifiedUpdates());
    EXPECT_EQ(Take(), (std::vector<std::string>{"changed", "reloaded", "notify"}));
    EXPECT_FALSE(wrongThread);
    EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::Synchronized);  // reloads leave the state
}

TEST_F(PackagesCatalogTest, TheFirstReloadWithoutUpdatesOnlySaysReloaded) {
    engine_test::PutInfo("b-1");
    Build();
    catalog->ReloadAndNotify();
    EXPECT_EQ(Take(), std::vector<std::string>{"reloaded"});
}

TEST_F(PackagesCatalogTest, ANewMarkFileEndsTheUpdateThroughTheWatcher) {
    engine_test::PutMark("a-1");
    engine_test::PutInfo("a-2");
    Build();
    catalog->ReloadAndNotify();
    Take();
    engine_test::PutMark("a-2", "a-2-installed");
    EXPECT_EQ(TakeThrough("reloaded"), (std::vector<std::string>{"changed", "reloaded"}));
    EXPECT_TRUE(catalog->GetSnapshot()->availableUpdates->empty());
    EXPECT_TRUE(catalog->FindPackage(UpdateServerLib::V3::PackageParsedName::Parse("a-2")));
    EXPECT_FALSE(catalog->FindPackage(UpdateServerLib::V3::PackageParsedName::Parse("a-3")));
    EXPECT_FALSE(catalog->FindPackage(UpdateServerLib::V3::PackageParsedName::Parse("z-1")));
}

TEST_F(PackagesCatalogTest, ASynchronisationReportsInTheDocumentedOrder) {
    engine_test::PutMark("a-1");
    Serve({"a-2", "b-1"});
    Build();
    catalog->Synchronize(false);
    EXPECT_EQ(TakeThrough("state 2"),
              (std::vector<std::string>{"state 0", "changed", "reloaded", "notify", "state 2"}));
    EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::Synchronized);
    EXPECT_EQ(Names(*catalog->GetSnapshot()->availableUpdates), "a-2");
    EXPECT_FALSE(wrongThread);
}

TEST_F(PackagesCatalogTest, AFailedSynchronisationReportsFailed) {
    const bool logging = orvo_test::EnableLogFolder();
    context.server.beforeList = [](HANDLE) { throw unicore::exception("server gone"); };
    Build();
    catalog->Synchronize(false);
    EXPECT_EQ(TakeThrough("state 1"), (std::vector<std::string>{"state 0", "state 1"}));
    EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::SynchronizeFailed);
    if (logging) {
        EXPECT_NE(orvo_test::ReadLogFiles().find(L"ERROR [ServerSync] the synchronisation failed (server gone)"),
                  std::wstring::npos);
    }
}

TEST_F(PackagesCatalogTest, ABusyUpdateLockSkipsWithoutAnyReport) {
    ASSERT_TRUE(context.locker.real.Lock(0));  // held by this thread: the synchronisation's try fails
    std::atomic<int> lists{0};
    context.server.beforeList = [&](HANDLE) { ++lists; };
    Serve({"a-1"});
    Build();
    catalog->Synchronize(false);
    EXPECT_TRUE(PumpUntil([&] { return context.locker.refused.load() == 1; }));
    context.locker.real.Unlock();
    catalog.reset();  // joins the synchronisation
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(lists.load(), 0);
    EXPECT_TRUE(engine_test::FilesIn(UpdateUtil::GetInfoDir()).empty());
}

TEST_F(PackagesCatalogTest, ARunningSynchronisationIsKeptOrReplaced) {
    engine_test::Gate gate;
    std::atomic<int> lists{0};
    std::atomic<int> stoppedInGate{0};
    context.server.beforeList = [&](HANDLE stop) {
        ++lists;
        if (!gate.Pass(stop)) {
            ++stoppedInGate;
            throw unicore::exception("stopped");
        }
    };
    Serve({});
    Build();
    catalog->Synchronize(false);
    gate.WaitUntilWaiting(1);
    catalog->Synchronize(false);  // one runs: nothing happens
    EXPECT_EQ(context.server.clearExcludedCalls, 0);
    catalog->Synchronize(true);  // clears the exclusions and replaces it
    EXPECT_EQ(context.server.clearExcludedCalls, 1);
    gate.WaitUntilWaiting(2);
    EXPECT_EQ(stoppedInGate.load(), 1);
    gate.Open();
    EXPECT_EQ(TakeThrough("state 2"), (std::vector<std::string>{"state 0", "reloaded", "state 2"}));
    EXPECT_EQ(lists.load(), 2);
}

TEST_F(PackagesCatalogTest, StoppingTheEngineCancelsWithoutAState) {
    const bool logging = orvo_test::EnableLogFolder();
    engine_test::Gate gate;
    context.server.beforeList = [&](HANDLE stop) {
        if (!gate.Pass(stop)) throw unicore::exception("stopped");
    };
    Build();
    catalog->Synchronize(false);
    gate.WaitUntilWaiting(1);
    context.EmitStopped();  // returns once the synchronisation has ended
    EXPECT_EQ(Take(), std::vector<std::string>{"state 0"});
    EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::Synchronizing);
    if (logging) {
        EXPECT_EQ(orvo_test::ReadLogFiles().find(L"[ServerSync]"), std::wstring::npos) << "a stop is no failure";
    }
}

TEST_F(PackagesCatalogTest, AStopDuringARestartInstallsNothingAndWaitsForTheStarter) {
    engine_test::Gate gate;
    std::atomic<int> lists{0};
    context.server.beforeList = [&](HANDLE) {
        ++lists;
        gate.Pass(nullptr);  // deaf to the stop: the restart's starter waits for it
    };
    Serve({});
    // Connected before the catalog's own slot: names the thread the stop runs on.
    std::atomic<DWORD> stopperThread{0};
    boost::signals2::scoped_connection early = context.ConnectStopped([&] { stopperThread = GetCurrentThreadId(); });
    Build();
    catalog->Synchronize(false);
    gate.WaitUntilWaiting(1);
    catalog->Synchronize(true);  // its starter now waits for the first one to end
    catalog->Synchronize(true);  // ignored: a starter is still registered
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        context.EmitStopped();
        stopped = true;
    });
    // The first synchronisation may end only once the stop waits in the catalog for the starter.
    EXPECT_TRUE(PumpUntil([&] { return stopperThread != 0 && engine_test::ThreadIsAsleep(stopperThread); }));
    EXPECT_FALSE(stopped.load());
    gate.Open();
    stopper.join();              // the stop has waited for the starter
    EXPECT_EQ(lists.load(), 1);  // the replacement was never installed
    context.StopExecutor();
    catalog.reset();
    EXPECT_EQ(lists.load(), 1);
}

TEST_F(PackagesCatalogTest, AutomaticInstallationRecordsTheLastUpdateOnlyWithoutUpdates) {
    UpdateUtil::RegistryHelper::SetAutoInstall(true);
    engine_test::PutMark("a-1");
    struct Case {
        std::vector<std::string> list;
        bool recorded;
    };
    const Case cases[] = {{{"a-2"}, false}, {{"a-1"}, true}};
    Build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.front());
        UpdateUtil::RegistryHelper::SetLastUpdate(boost::posix_time::ptime(boost::gregorian::date(2001, 1, 1)));
        Serve(c.list);
        catalog->Synchronize(false);
        TakeThrough("state 2");
        const bool recorded = UpdateUtil::RegistryHelper::GetLastUpdate().date().year() != 2001;
        EXPECT_EQ(recorded, c.recorded);
    }
}

// The notified-update records walk the available updates while reloads on another thread replace
// the snapshot, many times: each walk holds what it walks (a freed map fails under AddressSanitizer).
TEST_F(PackagesCatalogTest, TheNotifiedRecordsWalkTheUpdatesWhileReloadsReplaceThem) {
    for (int i = 0; i < 10; ++i) {
        engine_test::PutMark("p" + std::to_string(i) + "-1");
        engine_test::PutInfo("p" + std::to_string(i) + "-2");
    }
    Build();
    catalog->ReloadAndNotify();
    ASSERT_EQ(catalog->GetSnapshot()->GetAvailableUpdates()->size(), 10u);
    std::atomic<bool> reloading{true};
    std::thread reloader([&] {
        for (int i = 0; i < 50; ++i) catalog->ReloadAndNotify();
        reloading = false;
    });
    int walks = 0;
    while (reloading) {
        catalog->MarkUpdatesNotified();
        EXPECT_FALSE(catalog->HasUnnotifiedUpdates());
        ++walks;
    }
    reloader.join();
    EXPECT_GT(walks, 0);
    EXPECT_EQ(catalog->GetSnapshot()->GetAvailableUpdates()->size(), 10u);
}

// A catalog whose synchronisation is skipped because another process holds the update lock reads
// what that process stored once the list is fresh, and announces it as after a check of its own.
TEST_F(PackagesCatalogTest, ASkippedSynchronisationAnnouncesWhatTheLockHolderStored) {
    UpdateUtil::RegistryHelper::SetAutoCheck(true);
    engine_test::PutMark("a-1");
    engine_test::PutInfo("a-1");
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("CatalogSynchronisesWhenReleased", {"a-2", "b-1"});
    ASSERT_TRUE(WaitNamed(L"Local\\catalog-child-holds-lock"));
    Serve({"a-2", "b-1"});  // for a round that tries the lock just after the other let it go
    UpdateUtil::CatalogTiming timing = Quiet();
    timing.reminderFirstWait = 0;
    timing.reminderPeriod = 50;
    Build(timing);
    catalog->ReloadAndNotify();  // as the notifier starts: the folder before the other's run
    EXPECT_EQ(Take(), std::vector<std::string>{"reloaded"});
    // Skipped while the list is due (the other run removed it); nothing is reported.
    EXPECT_TRUE(PumpUntil([&] { return context.locker.refused.load() >= 2; }));
    EXPECT_TRUE(Take().empty());
    SignalNamed(L"Local\\catalog-child-go");
    EXPECT_EQ(child.Wait(), 0);
    const std::vector<std::string> announced = TakeThrough("notify");
    EXPECT_EQ(Names(*catalog->GetSnapshot()->GetAvailableUpdates()), "a-2");
    // Unless a round that found the list still due took the lock once the other let it go, the
    // fresh list is read, not synchronised again.
    if (context.locker.taken.load() == 0) {
        EXPECT_EQ(announced, (std::vector<std::string>{"changed", "reloaded", "notify"}));
        EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::Synchronized);
    }
}

// Another process holds the info folder longer than a reading waits for it, while the installed
// folder changes: readers get the snapshot at once throughout, and the reload that found the
// folder busy is done soon after the release.
TEST_F(PackagesCatalogTest, AReloadThatFindsTheInfoFolderBusyHoldsNoReaderAndIsDoneOnceItIsFree) {
    engine_test::PutMark("a-1");
    engine_test::PutInfo("a-2");
    Build();
    catalog->ReloadAndNotify();
    Take();
    orvo_test::ChildProcess holder = orvo_test::ChildProcess::Start("CatalogHoldsTheInfoFolder");
    ASSERT_TRUE(WaitNamed(L"Local\\catalog-info-folder-held"));
    const DWORD holdStart = GetTickCount();
    engine_test::PutMark("a-2", "a-2-installed");
    bool answered = true;
    while (GetTickCount() - holdStart < 12000) {
        PumpUntil([] { return false; }, 200);
        answered = SnapshotAnswers(*catalog) && answered;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(Names(*catalog->GetSnapshot()->availableUpdates), "a-2") << "not read while busy";
    EXPECT_TRUE(Take().empty());
    SignalNamed(L"Local\\catalog-info-folder-release");
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "reloaded"; }, 8000));
    EXPECT_EQ(Take(), (std::vector<std::string>{"changed", "reloaded"}));
    EXPECT_TRUE(catalog->GetSnapshot()->availableUpdates->empty());
}

// A run that meets the info folder held elsewhere past its wait is skipped as one that meets the
// update lock: no failed state (so no connection error), the state as before the run, the list
// due for the next reminder round.
TEST_F(PackagesCatalogTest, AnInfoFolderHeldElsewhereSkipsTheRunWithoutAFailure) {
    const bool logging = orvo_test::EnableLogFolder();
    context.server.beforeList = [](HANDLE) { throw UpdateUtil::InfoFolderBusy(); };
    Build();
    catalog->Synchronize(false);
    EXPECT_EQ(TakeThrough("state 2"), (std::vector<std::string>{"state 0", "state 2"}));
    EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::Synchronized);
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    if (logging) {
        const std::wstring log = orvo_test::ReadLogFiles();
        EXPECT_NE(log.find(L"INFO  [ServerSync] The info folder is held elsewhere: synchronisation skipped"),
                  std::wstring::npos);
        EXPECT_EQ(log.find(L"ERROR [ServerSync]"), std::wstring::npos);
    }
}

// The last flush of the info folder fails: the run fails, but what moved there stands, so the
// catalog follows the folder while the state says failed.
TEST_F(PackagesCatalogTest, AfterARunWhoseFlushFailedTheCatalogShowsWhatMoved) {
    engine_test::PutMark("a-1");
    engine_test::PutMark("b-1");
    engine_test::PutInfo("a-1");
    engine_test::PutInfo("b-1");
    Serve({"a-2", "b-2"});
    Build();
    catalog->ReloadAndNotify();
    Take();
    std::wstring infoDir = UpdateUtil::GetInfoDir();
    const std::string infoFolder = platform::OsPath(infoDir.substr(0, infoDir.size() - 1));
    platform::SetFolderFlushFaultForTesting(
        [infoFolder](const std::string& folder) { return folder == infoFolder ? EIO : 0; });
    catalog->Synchronize(false);
    const bool reloaded = PumpUntil([&] { return std::count(events.begin(), events.end(), "notify") == 1; });
    platform::SetFolderFlushFaultForTesting(nullptr);
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(Take(), (std::vector<std::string>{"state 0", "state 1", "changed", "reloaded", "notify"}));
    EXPECT_EQ(Names(*catalog->GetSnapshot()->availableUpdates), "a-2 b-2");
    EXPECT_EQ(catalog->GetSynchronizeState(), UpdateUtil::SynchronizeFailed);
}

// A reading held between reading the folder and publishing while a newer reading publishes: the
// older one, ending last, keeps the newer descriptions.
TEST_F(PackagesCatalogTest, AnOlderReadingThatPublishesLastKeepsTheNewerDescriptions) {
    engine_test::PutMark("a-1");
    engine_test::PutInfo("a-2");
    Build();
    engine_test::Gate first;
    UpdateUtil::SetReloadReadHookForTesting([&](uint64_t turn) {
        if (turn == 1) first.Pass(nullptr);
    });
    catalog->RequestReload();  // the reload thread reads a-2 and is held
    first.WaitUntilWaiting();
    std::remove((platform::OsPath(UpdateUtil::GetInfoDir()) + "a-2.info").c_str());
    engine_test::PutInfo("a-3");
    catalog->ReloadAndNotify();  // reads a-3 and publishes it
    EXPECT_EQ(Names(*catalog->GetSnapshot()->availableUpdates), "a-3");
    first.Open();
    const bool done = PumpUntil([&] { return std::count(events.begin(), events.end(), "reloaded") == 2; });
    UpdateUtil::SetReloadReadHookForTesting(nullptr);
    EXPECT_TRUE(done);
    EXPECT_EQ(Names(*catalog->GetSnapshot()->availableUpdates), "a-3");
}

TEST_F(PackagesCatalogTest, TheSnapshotAnswersForItsMaps) {
    engine_test::PutMark("a-1");
    engine_test::PutMark("b-5");
    engine_test::PutInfo("a-2");
    engine_test::PutInfo("b-5");
    engine_test::PutInfo("c-1");
    Build();
    const UpdateUtil::InfoFilesSnapshotPtr empty = catalog->GetSnapshot();
    catalog->ReloadAndNotify();
    const UpdateUtil::InfoFilesSnapshotPtr loaded = catalog->GetSnapshot();
    UpdateUtil::InfoFilesSnapshot bare;  // a host's own, without maps
    struct Case {
        const char* what;
        const UpdateUtil::InfoFilesSnapshot* snapshot;
        bool valid;
        const char* available;
        const char* installed;  // of a, b, c: "a-1" as FindPackageInfo gives it, "-" when absent
    };
    const Case cases[] = {
        {"empty", empty.get(), false, "", "- - -"},
        {"loaded", loaded.get(), true, "a-2", "a-1 b-5 -"},
        {"bare", &bare, false, "", "- - -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& snapshot = *c.snapshot;
        EXPECT_EQ(snapshot.IsValid(), c.valid);
        const UpdateUtil::PackageInfoMapPtr updates = snapshot.GetAvailableUpdates();
        ASSERT_TRUE(updates);
        EXPECT_EQ(Names(*updates), c.available);
        EXPECT_EQ(snapshot.HasAvailableUpdates(), !updates->empty());
        if (snapshot.availableUpdates) {
            EXPECT_EQ(updates, snapshot.availableUpdates);  // shared, not copied
        }
        std::string installed;
        for (const char* name : {"a", "b", "c"}) {
            auto parsed = UpdateServerLib::V3::PackageParsedName::Parse("untouched-9");
            const bool found = snapshot.FindPackageInfo(name, parsed);
            EXPECT_EQ(snapshot.Contains(name), found) << name;
            if (!found) {
                EXPECT_EQ(parsed.GetName(), "untouched") << name;
            }
            installed += (installed.empty() ? "" : " ") +
                         (found ? parsed.GetName() + "-" + parsed.GetVersion().GetNumber() : std::string("-"));
        }
        EXPECT_EQ(installed, c.installed);
    }
}

TEST(InfoFilesSnapshotTest, DiffersComparesTheAvailableUpdatesOnly) {
    auto withUpdates = [](std::vector<std::string> names) {
        auto snapshot = std::make_shared<UpdateUtil::InfoFilesSnapshot>(*UpdateUtil::InfoFilesSnapshot::MakeEmpty());
        auto map = std::make_shared<UpdateUtil::PackageInfoMap>();
        for (const auto& name : names) {
            UpdateServerLib::V3::PackageInfo info;
            info.fullName = name;
            info.parsedName = UpdateServerLib::V3::PackageParsedName::Parse(name);
            (*map)[info.parsedName.GetName()] = info;
        }
        snapshot->availableUpdates = map;
        return snapshot;
    };
    struct Case {
        std::vector<std::string> now;
        std::vector<std::string> before;
        bool differs;
    };
    const Case
        cases
            [] =
                {
                    {{}, {}, false},
                    {{"a-2"}, {"a-2"}, false},
                    {{"a-2"}, {}, true},
                    {{}, {"a-2"}, true},
                    {{"a-2"}, {"b-2"}, true},
                    {{"a-3"}, {"a-2"}, true},
                    {{"a-2~x"}, {"a-2"}, false},  // the suffix is no part of the comparison
                };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.differs);
        EXPECT_EQ(withUpdates(c.now)->Differs(*withUpdates(c.before)), c.differs);
    }
}

}  // namespace
