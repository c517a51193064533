// The engine synchronising its catalog with the test update server on 127.0.0.1, in both
// protocol versions: what the info folder holds afterwards, what the server was asked, the
// catalog's events in order, the update lock held by another process, a server failing half
// way (and the log it leaves) and a hostile server; and the engine created, started, stopped and destroyed while
// synchronisations run.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_helpers.h"
#include "platform/base/utf.h"
#include "platform/kernel/sync.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "tests/support/missing_peer.h"
#include "tests/support/update_server.h"
#include "update_engine/engine.h"
#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/update_util_context_internal.h"

using engine_test::FilesIn;
using engine_test::NoPause;
using engine_test::PumpUntil;
using engine_test::SignalNamed;
using engine_test::WaitNamed;
using UpdateUtil::UpdateUtilContext;

namespace {

// Holds the update lock until told to let go.
ORVO_TEST_CHILD(HoldUpdateLock) {
    // Exit code 2 means the lock was already taken and 3 that an event could not be signalled or
    // awaited, so a failed Wait() in the parent tells which step broke. The held event is
    // signalled only after Lock succeeded: a parent that has seen it can start its engine knowing
    // the lock is busy.
    UpdateUtil::UpdateGlobalLocker locker;
    if (!locker.Lock(0)) return 2;
    if (!SignalNamed(L"Local\\sync-lock-held") || !WaitNamed(L"Local\\sync-lock-release", 60000)) return 3;
    locker.Unlock();
    return 0;
}

// The default first wait of 3600000 ms is an hour, so the reminder does not look during a test and
// the runs come from explicit Synchronize calls. Tests about the reminder pass their own value, 0
// or 50 ms.
UpdateUtil::EngineOptions Options(DWORD reminderFirstWait = 3600000) {
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = reminderFirstWait;
    options.server.requestPause = NoPause;
    options.server.settings.pause = NoPause;
    return options;
}

// Starts a synchronisation and waits to be killed.
ORVO_TEST_CHILD(SynchroniseUntilKilled) {
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                         Options());
    engine.Start();
    engine.GetPackagesInfoStorage()->Synchronize(false);
    // The predicate never holds, so pumping goes on until the parent kills the process; the 120 s
    // limit only ends a child whose parent did not.
    PumpUntil([] { return false; }, 120000);
    return 0;
}

// Synchronises, holding the update lock from its first failed request (a pause before the repeat)
// until it is told to go on; 0 once it has reported the state synchronised.
ORVO_TEST_CHILD(SynchroniseWhenToldToGoOn) {
    UpdateUtil::EngineOptions options = Options();
    // This hook runs inside the synchronisation, so blocking here keeps the run, and with it the
    // lock, in place between the failed request and its repeat. Each further pause would signal
    // and wait again, so the parent lets the server fail just once.
    options.server.requestPause = [](unsigned, HANDLE) {
        SignalNamed(L"Local\\sync-child-holds-lock");
        WaitNamed(L"Local\\sync-child-go-on", 60000);
    };
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                         options);
    int ended = -1;  // the state the synchronisation ended in
    // Connected before Start so that no state is missed. Being declared after ended and the
    // engine, the connection is destroyed first, and the engine cannot call the lambda once the
    // variable it refers to is gone.
    boost::signals2::scoped_connection state =
        engine.GetPackagesInfoStorage()->GetSignaller().ConnectSynchronizeStateChanged(
            [&](UpdateUtil::SynchronizeType s) {
                if (s != UpdateUtil::Synchronizing) ended = s;
            });
    engine.Start();
    engine.GetPackagesInfoStorage()->Synchronize(false);
    PumpUntil([&] { return ended != -1; }, 60000);
    return ended == UpdateUtil::Synchronized ? 0 : 1;
}

// A signed text whose signature no longer matches.
std::string Spoiled(std::string signedText) {
    // Changes one character inside the signature value and keeps the length, so the text stays
    // well formed but no longer verifies. The attribute prefix is 7 characters long, hence the
    // offset: a value starting "5f" becomes "0f", one starting "0f" becomes "1f".
    const size_t value = signedText.find("value=\"");
    // Without the attribute, an added space still makes the returned text differ from the one that
    // was signed.
    if (value == std::string::npos) return signedText + " ";
    char& digit = signedText[value + 7];
    digit = digit == '0' ? '1' : '0';
    return signedText;
}

// Works for folders as well as files, which the checks of the staging folder rely on. Any failure
// to read the attributes counts as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Each test runs once per protocol version, given as the parameter. SetUp starts a server and
// points the settings at it, Serve fills its repository, and MakeEngine connects the catalog's
// signals so that each one appends a word to events. Tests then compare that list: "state 0" opens
// a run, "state 2" ends one that succeeded and "state 1" one that failed.
class CatalogSyncTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
        logging = orvo_test::EnableLogFolder();
        orvo_test::UseTestKey();
        orvo_test::UpdateServerOptions options;
        options.protocol = GetParam();
        server.reset(new orvo_test::TestUpdateServer(options));
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // therefore has to cope with an engine or a server that was never made.
        ASSERT_TRUE(server->Start()) << server->error();
        namespace RH = UpdateUtil::RegistryHelper;
        // Written before any engine exists, so the engine finds them when it is built. With the
        // default servers off and a single address in the list, the test server is the only
        // candidate.
        RH::SetAutoCheck(true);
        RH::SetAutoInstall(false);
        RH::SetDefaultServers(false);
        RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{server->Url()}));
    }
    void TearDown() override {
        // The engine goes first, while the server still answers and while events still exists:
        // members are destroyed in reverse order, so left to the destructor the engine would
        // outlive the list its callbacks append to.
        engine.reset();
        if (server) server->Stop();
    }

    bool V2() const { return std::string(GetParam()) == "2"; }
    // Descriptions have a format number of their own: protocol 2 goes with format 1 and protocol 3
    // with format 2. Local descriptions and served ones must both use it.
    int Format() const { return V2() ? 1 : 2; }
    void Serve(const std::string& fullName) {
        engine_test::Description d;
        d.fullName = fullName;
        d.format = Format();
        server->WriteRepoFile(fullName + ".info", engine_test::SignedDescription(d));
    }

    void MakeEngine(DWORD reminderFirstWait = 3600000) { MakeEngine(Options(reminderFirstWait)); }
    void MakeEngine(const UpdateUtil::EngineOptions& options) {
        // The new engine is constructed before reset destroys the old one, so two would exist at
        // once. Tests that build a second engine clear connections and reset the engine first;
        // connections are only appended here.
        engine.reset(
            new UpdateUtilContext(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(), options));
        auto& signaller = Catalog().GetSignaller();
        connections.emplace_back(signaller.ConnectPackagesInfoChanged([this] { events.push_back("changed"); }));
        connections.emplace_back(signaller.ConnectPackagesInfoReloaded([this] { events.push_back("reloaded"); }));
        connections.emplace_back(signaller.ConnectUpdatesToNotify([this] { events.push_back("notify"); }));
        connections.emplace_back(signaller.ConnectSynchronizeStateChanged(
            [this](UpdateUtil::SynchronizeType s) { events.push_back("state " + std::to_string(s)); }));
    }
    UpdateUtil::IPackagesInfoStorage& Catalog() { return *engine->GetPackagesInfoStorage(); }
    // Synchronises and pumps until the state is reported; the events since the last call.
    std::vector<std::string> Synchronize(const char* last) {
        // Emptied before the request, since a "state 2" left from an earlier run would satisfy the
        // wait at once.
        events.clear();
        Catalog().Synchronize(false);
        EXPECT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == last; }, 60000));
        return events;
    }
    std::vector<std::string> InfoFiles() { return FilesIn(UpdateUtil::GetInfoDir()); }
    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        // Joins method and target with the query kept, as in "GET /infolist?platform=win32".
        for (const auto& request : server->Requests()) paths.push_back(request.method + " " + request.target);
        return paths;
    }

    std::unique_ptr<orvo_test::TestUpdateServer> server;
    std::unique_ptr<UpdateUtilContext> engine;
    std::vector<boost::signals2::scoped_connection> connections;
    std::vector<std::string> events;
    bool logging = false;
};

TEST_P(CatalogSyncTest, SynchronisesTheInfoFolderWithTheServer) {
    // One package for each case: pkg is installed and has a newer version on the server, old-1 is
    // no longer listed and must go, same-1 is on both sides and must not be fetched again, and
    // new-1 is on the server only.
    engine_test::PutMark("pkg-1.0");
    engine_test::PutInfo("pkg-1.0", Format());
    engine_test::PutInfo("old-1", Format());
    engine_test::PutInfo("same-1", Format());
    Serve("pkg-2.0");
    Serve("new-1");
    Serve("same-1");
    MakeEngine();
    Catalog().ReloadAndNotify();
    engine->Start();  // delivers what the reload posted
    EXPECT_EQ(events, std::vector<std::string>{"reloaded"});
    // Drops whatever was asked up to here, so the paths examined below belong to the
    // synchronisation alone.
    server->ClearRequests();

    // "changed" comes before "reloaded" and only when the set of descriptions differs; the second
    // run below, which finds nothing new, lacks it but still ends with "notify".
    EXPECT_EQ(Synchronize("state 2"),
              (std::vector<std::string>{"state 0", "changed", "reloaded", "notify", "state 2"}));
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"new-1.info", "pkg-2.0.info", "same-1.info"}));
    const std::string infolist = orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoListPath()));
    for (const char* name : {"new-1", "pkg-2.0", "same-1"}) {
        EXPECT_NE(infolist.find(std::string("<rv_il full_name=\"") + name + "\" />\r\n"), std::string::npos) << name;
    }
    auto snapshot = Catalog().GetSnapshot();
    // Only pkg counts as an update, because an older version of it is marked installed. new-1 has
    // a description but no installed version, so it is not among the updates.
    ASSERT_EQ(snapshot->availableUpdates->size(), 1u);
    EXPECT_EQ(snapshot->availableUpdates->begin()->second.fullName, "pkg-2.0");
    for (const auto& entry : *snapshot->infoFiles) EXPECT_EQ(entry.second.GetFormat(), Format());

    // What was asked, after the probes of the server search.
    std::vector<std::string> asked;
    for (const std::string& path : Paths()) {
        // The question mark matters: it picks the version 3 list request, which carries a query,
        // and leaves out a plain /infolist, so the version 2 expectation below names the
        // description request alone.
        if (path.find("/download/") != std::string::npos || path.find("filteredinfolist") != std::string::npos ||
            path.find("/infolist?") != std::string::npos) {
            asked.push_back(path);
        }
    }
    if (V2()) {
        EXPECT_EQ(asked, std::vector<std::string>{"POST /filteredinfolist"});
        const auto bodies = server->RequestsTo("/filteredinfolist");
        // Version 2 asks for all missing descriptions in one request whose body names the packages
        // without their versions: pkg-2.0 appears as "pkg". A package whose description is already
        // there, like same-1, must not appear.
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_NE(bodies[0].body.find("name=\"pkg\""), std::string::npos);
        EXPECT_NE(bodies[0].body.find("name=\"new\""), std::string::npos);
        EXPECT_EQ(bodies[0].body.find("same"), std::string::npos);
    } else {
        // In the order of the server's list.
        EXPECT_EQ(asked, (std::vector<std::string>{"GET /infolist?platform=win32", "GET /download/new-1.info",
                                                   "GET /download/pkg-2.0.info"}));
    }

    // Nothing new on the server: only the list is asked for.
    server->ClearRequests();
    EXPECT_EQ(Synchronize("state 2"), (std::vector<std::string>{"state 0", "reloaded", "notify", "state 2"}));
    for (const std::string& path : Paths()) EXPECT_EQ(path.find("/download/"), std::string::npos) << path;
    EXPECT_TRUE(server->RequestsTo("/filteredinfolist").empty());
}

TEST_P(CatalogSyncTest, TheUpdateLockHeldByAnotherProcessSkipsTheSynchronisation) {
    if (!logging) GTEST_SKIP() << "the skip is seen in the log";
    engine_test::PutInfo("old-1", Format());
    Serve("new-1");
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("HoldUpdateLock");
    // Without this wait the engine could take the lock before the child does, and nothing would be
    // skipped.
    ASSERT_TRUE(WaitNamed(L"Local\\sync-lock-held"));
    MakeEngine();
    engine->Start();
    server->ClearRequests();
    Catalog().Synchronize(false);
    // A skipped run raises no event, so the log is the only sign that it was decided. Pending
    // messages are pumped afterwards so that a stray event would have arrived before the list is
    // checked for emptiness.
    EXPECT_TRUE(
        PumpUntil([] { return orvo_test::ReadLogFiles().find(L"synchronisation skipped") != std::wstring::npos; }));
    engine_test::PumpPending();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Catalog().GetSynchronizeState(), UpdateUtil::Synchronized);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"old-1.info"});
    EXPECT_TRUE(FilesIn(UpdateUtil::GetUpdateDir()).empty());  // no infolist either

    SignalNamed(L"Local\\sync-lock-release");
    // The child's exit shows that the lock is free again; synchronising earlier could be skipped a
    // second time and leave the next wait to time out.
    EXPECT_EQ(child.Wait(), 0);
    Synchronize("state 2");
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"new-1.info"});
}

// A notifier started while another process synchronises finds the update lock busy; once the
// other process has left a fresh list, the notifier reads and announces what it stored.
TEST_P(CatalogSyncTest, ANotifierSkippedForAnotherEngineAnnouncesItsUpdates) {
    if (!logging) GTEST_SKIP() << "the skip is seen in the log";
    engine_test::PutMark("pkg-1.0");
    engine_test::PutInfo("pkg-1.0", Format());
    Serve("pkg-2.0");
    Serve("new-1");
    // The other engine's first fetch fails once: it holds the lock in the pause before the repeat.
    const std::string fetch = V2() ? "/filteredinfolist" : "/download/pkg-2.0.info";
    // The rule applies once, so the child's repeat succeeds and its run completes after the
    // signal.
    server->SetRules("[{\"path\": \"" + fetch + "\", \"status\": 500, \"times\": 1}]");
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("SynchroniseWhenToldToGoOn");
    ASSERT_TRUE(WaitNamed(L"Local\\sync-child-holds-lock", 60000));

    // The reminder looks at once and then every 50 ms, so this engine tries to synchronise by
    // itself while the child holds the lock, and keeps looking after the child has finished.
    UpdateUtil::EngineOptions options = Options(0);
    options.catalog.reminderPeriod = 50;
    MakeEngine(options);
    Catalog().ReloadAndNotify();
    engine->Start();
    EXPECT_EQ(events, std::vector<std::string>{"reloaded"});
    EXPECT_TRUE(
        PumpUntil([] { return orvo_test::ReadLogFiles().find(L"synchronisation skipped") != std::wstring::npos; }));
    events.clear();

    SignalNamed(L"Local\\sync-child-go-on");
    EXPECT_EQ(child.Wait(), 0);
    // Announced, and a round of its own that took the lock meanwhile (its "state 0") ended: the
    // round's end may come after the announcement, or before the wait first looks.
    const auto settled = [&] {
        // Walks the list backwards. For "state 0, changed, reloaded, notify" the nearest "state 0"
        // has no later state, so the round is still open and the answer is false; a "state 2" at
        // the end makes it true. With no "state 0" at all, "notify" is enough.
        if (std::find(events.begin(), events.end(), "notify") == events.end()) return false;
        const auto round = std::find(events.rbegin(), events.rend(), "state 0");
        return round == events.rend() || std::find_if(events.rbegin(), round, [](const std::string& e) {
                                             return e.rfind("state ", 0) == 0;
                                         }) != round;
    };
    EXPECT_TRUE(PumpUntil(settled, 60000)) << testing::PrintToString(events);
    // As after a check of its own, without one, unless a round that found the list still due took
    // the lock once the other let it go.
    if (std::find(events.begin(), events.end(), "state 0") == events.end()) {
        EXPECT_EQ(events, (std::vector<std::string>{"changed", "reloaded", "notify"}));
    }
    auto snapshot = Catalog().GetSnapshot();
    ASSERT_TRUE(snapshot->HasAvailableUpdates());
    EXPECT_EQ(snapshot->GetAvailableUpdates()->begin()->second.fullName, "pkg-2.0");
    // The two are pkg-2.0 and new-1: the description of pkg-1.0 has given way to the newer one.
    EXPECT_EQ(snapshot->infoFiles->size(), 2u);
}

TEST_P(CatalogSyncTest, AServerFailingHalfWayLeavesTheDescriptionsAsTheyWere) {
    engine_test::PutInfo("old-1", Format());
    engine_test::PutInfo("a-1", Format());
    Serve("a-2");
    Serve("b-2");
    Serve("c-2");
    if (V2()) {
        server->SetRules("[{\"path\": \"/filteredinfolist\", \"truncate_bundle\": 40}]");
    } else {
        // Version 3 fetches descriptions one by one in list order, so a-2 has already arrived when
        // b-2 fails. Version 2 gets them in a single answer, which is cut short instead.
        server->SetRules("[{\"path\": \"/download/b-2.info\", \"status\": 500}]");
    }
    MakeEngine();
    engine->Start();
    EXPECT_EQ(Synchronize("state 1"), (std::vector<std::string>{"state 0", "state 1"}));
    // Descriptions replace the old ones only as a complete set: a-1 stays although a-2 may have
    // been received, and the unlisted old-1 is not removed either.
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-1.info", "old-1.info"}));

    server->ClearRules();
    Catalog().Synchronize(true);  // the failure may have excluded the server
    // The earlier run's events are dropped so that the wait ends with the "state 2" of this one.
    // The Synchronize helper is not used because it passes false.
    events.clear();
    EXPECT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "state 2"; }, 60000));
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-2.info", "b-2.info", "c-2.info"}));
}

TEST_P(CatalogSyncTest, AFailedSynchronisationLeavesNoFalseErrorAndNoTraceInTheLog) {
    if (!logging) GTEST_SKIP() << "the records are seen in the log";
    Serve("new-1");
    server->SetRules(V2() ? "[{\"path\": \"/filteredinfolist\", \"status\": 500}]"
                          : "[{\"path\": \"/download/*\", \"status\": 500}]");
    MakeEngine();  // the host's three callbacks empty, as the notifier hands them
    engine->Start();
    EXPECT_EQ(Synchronize("state 1"), (std::vector<std::string>{"state 0", "state 1"}));
    engine->Stop();  // what is still queued runs now
    const std::wstring log = orvo_test::ReadLogFiles();
    EXPECT_NE(log.find(L"ERROR ["), std::wstring::npos) << "the failed request is reported";
    // bad_function_call is what calling an empty std::function throws. As all host callbacks are
    // empty here, the word in the log would mean that one was called without a check.
    EXPECT_EQ(log.find(L"bad_function_call"), std::wstring::npos) << platform::Utf16ToUtf8(log);
    EXPECT_EQ(log.find(L"[PostponedExec]"), std::wstring::npos) << platform::Utf16ToUtf8(log);
    EXPECT_EQ(log.find(L" TRACE ["), std::wstring::npos) << platform::Utf16ToUtf8(log);
}

TEST_P(CatalogSyncTest, AHostileServerChangesNothingOutsideTheInfoFolder) {
    Serve("ok-1");
    // A description signed for another name than the one it is served under.
    engine_test::Description other;
    other.fullName = "other-1";
    other.format = Format();
    server->WriteRepoFile("sneaky-1.info", engine_test::SignedDescription(other));
    if (V2()) {
        // The text is unescaped twice, by C++ and by JSON: eight backslashes here become four in
        // the rule and two in the body sent. Version 2 lists one element per line and ends with an
        // empty line; version 3 wraps the entries in one packages element.
        server->SetRules(
            "[{\"path\": \"/infolist\", \"body\": \"<rv_il full_name=\\\"../escape-1\\\" />\\n"
            "<rv_il full_name=\\\"ok-1\\\" />\\n<rv_il full_name=\\\"sneaky-1\\\" />\\n"
            "<rv_il full_name=\\\"..\\\\\\\\escape-2\\\" />\\n\\n\"}]");
    } else {
        server->SetRules(
            "[{\"path\": \"/infolist\", \"method\": \"GET\", \"body\": \"<packages><package "
            "full_name=\\\"../escape-1\\\"/>"
            "<package full_name=\\\"ok-1\\\"/><package full_name=\\\"sneaky-1\\\"/>"
            "<package full_name=\\\"..\\\\\\\\escape-2\\\"/></packages>\"}]");
    }
    MakeEngine();
    engine->Start();
    Synchronize("state 2");
    // The run still ends in "state 2": names that lead out of the folder and the description
    // signed for another name are dropped, and ok-1 is stored.
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"ok-1.info"});
    EXPECT_EQ(FilesIn(UpdateUtil::GetUpdateDir()), std::vector<std::string>{"infolist"});
    EXPECT_TRUE(FilesIn(UpdateUtil::GetRepositoryDir()).empty());
    EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir() + L"InfoSync\\").empty());
    // The names with a parent path must not reach a request target either, so they have to be
    // refused before anything is fetched for them.
    for (const std::string& path : Paths()) EXPECT_EQ(path.find("escape"), std::string::npos) << path;
}

TEST_P(CatalogSyncTest, ASynchronisationKilledHalfWayIsDueAndRunsAtTheNextStart) {
    engine_test::PutInfo("a-1", Format());
    Serve("a-2");
    Serve("b-1");
    Serve("c-1");
    // The list and the first descriptions arrive; the last never does.
    const std::string hanging = V2() ? "/filteredinfolist" : "/download/c-1.info";
    server->SetRules("[{\"path\": \"" + hanging + "\", \"hang\": true}]");
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("SynchroniseUntilKilled");
    // Once the server has seen the request it never finishes, the child is surely in the middle of
    // its run, so the kill cannot come too early or too late.
    ASSERT_TRUE(PumpUntil([&] { return !server->RequestsTo(hanging).empty(); }, 60000));
    child.Kill(9);
    // A process ended by a signal reports 128 plus its number, here 137, which tells the kill from
    // a normal return of 0.
    EXPECT_EQ(child.Wait(), 128 + 9);

    EXPECT_TRUE(UpdateUtil::IsSynchronizationDue());
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"a-1.info"});
    const std::wstring staging = UpdateUtil::GetTempDir() + L"InfoSync\\";
    // Only version 3 has files to show at this point: a-2 and b-1 were fetched separately before
    // c-1 hung. In version 2 all descriptions are in the one answer that never came.
    if (!V2()) {
        EXPECT_EQ(FilesIn(staging), (std::vector<std::string>{"a-2.info", "b-1.info"}));
    }
    // The next engine removes what the killed run staged.
    MakeEngine();
    // Building the engine is enough to clear the staging folder; Start has not been called yet.
    EXPECT_FALSE(Exists(staging));
    connections.clear();
    engine.reset();

    // Its start synchronises at the reminder's first look.
    server->ClearRules();
    server->ClearRequests();
    // Synchronize is not called in this part. The first look after 50 ms finds the synchronisation
    // still due and starts it.
    MakeEngine(50);
    engine->Start();
    EXPECT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "state 2"; }, 60000));
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-2.info", "b-1.info", "c-1.info"}));
    EXPECT_FALSE(UpdateUtil::IsSynchronizationDue());
    EXPECT_FALSE(Exists(staging));
}

TEST_P(CatalogSyncTest, ADescriptionLongerThanItsBoundIsStoppedAndNothingStays) {
    engine_test::PutInfo("a-1", Format());
    Serve("a-2");
    if (V2()) {
        // In the one answer of version 2, a description longer than a description file may be is
        // passed over unread: its package stays without one, the others synchronise.
        for (const size_t size : {size_t(kMaxSmallFileSize) + 1, size_t(3) << 20}) {
            SCOPED_TRACE(size);
            server->WriteRepoFile("b-1.info", orvo_test::SignWithTestKeyToSize(
                                                  [&](size_t pad) {
                                                      // The signing helper asks for the text with a given
                                                      // padding, which goes into the title, so the signed
                                                      // file reaches the wanted size while staying a valid
                                                      // description with a good signature. Only its length
                                                      // can be the reason for refusing it.
                                                      engine_test::Description d;
                                                      d.fullName = "b-1";
                                                      d.format = Format();
                                                      d.title += std::string(pad, 't');
                                                      return engine_test::DescriptionXml(d);
                                                  },
                                                  size));
            MakeEngine();
            engine->Start();
            Synchronize("state 2");
            EXPECT_EQ(InfoFiles(), std::vector<std::string>{"a-2.info"});
            EXPECT_EQ(Catalog().GetSnapshot()->infoFiles->size(), 1u);
            EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir()).empty());
            EXPECT_FALSE(Exists(UpdateUtil::GetTempDir() + L"InfoSync\\"));
            connections.clear();
            engine.reset();
        }
        return;
    }
    Serve("b-1");
    const std::string path = "/download/b-1.info";
    // The first answer is followed by 3145728 extra bytes, the second has no end, so the engine
    // has to stop reading by itself. Unlike in version 2, this fails the whole run: it ends in
    // "state 1", a-1 stays and the synchronisation remains due.
    for (const std::string body : {"\"append_bytes\": 3145728", "\"endless\": true"}) {
        SCOPED_TRACE(body);
        server->SetRules("[{\"path\": \"" + path + "\", " + body + "}]");
        MakeEngine();
        engine->Start();
        EXPECT_EQ(Synchronize("state 1"), (std::vector<std::string>{"state 0", "state 1"}));
        EXPECT_EQ(InfoFiles(), std::vector<std::string>{"a-1.info"});
        EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir()).empty());
        EXPECT_FALSE(Exists(UpdateUtil::GetTempDir() + L"InfoSync\\"));
        EXPECT_TRUE(UpdateUtil::IsSynchronizationDue());
        // Both go before the next round builds its engine, so two engines never share the profile
        // and no old connection stays in the list.
        connections.clear();
        engine.reset();
    }
}

TEST_P(CatalogSyncTest, BadEntriesOfTheListAreSkippedAndTheOthersSynchronise) {
    // A stale good description, the server's newer one signed badly, a name no file can be made
    // for, a name signed for another package, and a good one.
    engine_test::PutInfo("bad-1", Format());
    engine_test::PutInfo("other-1", Format());
    engine_test::PutInfo("gone-1", Format());
    Serve("ok-1");
    engine_test::Description bad;
    bad.fullName = "bad-2";
    bad.format = Format();
    server->WriteRepoFile("bad-2.info", Spoiled(engine_test::SignedDescription(bad)));
    engine_test::Description other;
    other.fullName = "ok-1";
    other.format = Format();
    server->WriteRepoFile("other-2.info", engine_test::SignedDescription(other));
    // With its version the name is longer than the 255 characters common file systems allow for
    // one name, so no description file can be created for it.
    const std::string overlong(300, 'l');
    if (V2()) {
        server->SetRules("[{\"path\": \"/infolist\", \"body\": \"<rv_il full_name=\\\"" + overlong +
                         "-1\\\" />\\n<rv_il full_name=\\\"bad-2\\\" />\\n<rv_il full_name=\\\"ok-1\\\" />\\n"
                         "<rv_il full_name=\\\"other-2\\\" />\\n\\n\"}]");
    } else {
        server->SetRules(
            "[{\"path\": \"/infolist\", \"method\": \"GET\", \"body\": \"<packages><package "
            "full_name=\\\"" +
            overlong +
            "-1\\\"/><package full_name=\\\"bad-2\\\"/><package full_name=\\\"ok-1\\\"/>"
            "<package full_name=\\\"other-2\\\"/></packages>\"}]");
    }
    MakeEngine();
    engine->Start();
    Synchronize("state 2");
    // The refused ones keep their older descriptions; the unlisted one is gone.
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"bad-1.info", "ok-1.info", "other-1.info"}));
    EXPECT_EQ(Catalog().GetSnapshot()->infoFiles->size(), 3u);
    EXPECT_FALSE(Exists(UpdateUtil::GetTempDir() + L"InfoSync\\"));
    // Nobody blamed the server.
    EXPECT_EQ(engine->Internal().GetServerConnection()->Executor().GetCurrentServer().server_url, server->Url());
}

// Needs the shared name check to refuse an empty package name.
TEST_P(CatalogSyncTest, AListedEmptyPackageNameIsSkippedWithoutBlamingTheServer) {
    Serve("ok-1");
    if (V2()) {
        server->SetRules(
            "[{\"path\": \"/infolist\", \"body\": \"<rv_il full_name=\\\"-1.0\\\" />\\n"
            "<rv_il full_name=\\\"ok-1\\\" />\\n\\n\"}]");
    } else {
        server->SetRules(
            "[{\"path\": \"/infolist\", \"method\": \"GET\", \"body\": \"<packages><package "
            "full_name=\\\"-1.0\\\"/><package full_name=\\\"ok-1\\\"/></packages>\"}]");
    }
    MakeEngine();
    engine->Start();
    Synchronize("state 2");
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"ok-1.info"});
    EXPECT_EQ(engine->Internal().GetServerConnection()->Executor().GetCurrentServer().server_url, server->Url());
    // In version 3 there are no such requests and the loop has nothing to check; in version 2 the
    // empty name must not have been passed on to the server.
    for (const auto& request : server->RequestsTo("/filteredinfolist")) {
        EXPECT_EQ(request.body.find("name=\"\""), std::string::npos);
    }
}

TEST_P(CatalogSyncTest, TheEngineIsBuiltStartedStoppedAndDestroyedWhileSynchronisationsRun) {
    // Thirty descriptions at 20 ms each take at least 600 ms when fetched one after another, long
    // enough for a Stop to fall within a run.
    for (int i = 0; i < 30; ++i) Serve("p" + std::to_string(i) + "-1");
    server->SetRules(
        "[{\"path\": \"/download/*\", \"delay_ms\": 20}, {\"path\": \"/filteredinfolist\", \"delay_ms\": 50}]");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        MakeEngine();
        engine->Start();
        Catalog().Synchronize(false);
        // Odd rounds restart the engine and replace the running synchronisation; rounds 2 and 5
        // wait for the end. So 0 and 4 stop at once, 1 and 3 stop after a restart, 2 finishes
        // undisturbed and 5 finishes after a restart.
        if (round % 2) {
            engine->Stop();
            engine->Start();
            Catalog().Synchronize(true);  // replaces the running one
        }
        if (round % 3 == 2) {
            EXPECT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "state 2"; }, 60000));
        }
        engine->Stop();
        // Counted after Stop and compared once pending messages are pumped: a callback still
        // queued at that point would lengthen the list.
        const size_t delivered = events.size();
        engine_test::PumpPending();
        EXPECT_EQ(events.size(), delivered);  // nothing after Stop
        connections.clear();
        engine.reset();
        events.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CatalogSyncTest, ::testing::Values("2", "3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest allows only letters, digits and underscores in this
                             // suffix; the tests end in /V2 and /V3.
                             return std::string("V") + info.param;
                         });

}  // namespace
