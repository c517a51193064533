// The whole engine in one run on a fresh profile: a version-3 server reachable only through squid
// with Basic authentication and a version-2 server, the engine selecting one, synchronising,
// reporting the update, downloading and checking the packages (a delta and a full package) with
// the statistics uploaded first, then the same through the other server once the first is
// excluded; and at the end the notifier (headless shell) showing the updates and starting the
// stand-in main application with "-install_updates" as the automatic installation asks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_access.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "server_access/proxy/proxy_settings.h"
#include "tests/integration/engine_host.h"
#include "tests/support/delta_writer.h"
#include "tests/support/missing_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/squid.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"
#include "update_engine/engine.h"
#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/update_util_context_internal.h"

using engine_test::NoPause;
using engine_test::PumpUntil;

namespace {

const int kUpdatesAvailableIcon = 324;  // the notifier's IDI_TRAY_UPDATES_AVAILABLE

// A program of this build ("" when missing); this test runs from <build>/tests.
std::string BuiltProgram(const std::string& relative) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate the text, so its result is used as the length. A result of 0 or
    // less yields an empty path, which the test takes as a program not built.
    if (n <= 0) return "";
    std::string dir(self, static_cast<size_t>(n));
    // For /b/tests/x the folder is /b/tests, and "tray/orvo-tray-notify" gives
    // /b/tests/../tray/orvo-tray-notify.
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string path = dir + "/../" + relative;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// Polls every 20 ms, up to 1500 times by default, without pumping messages: it serves for files
// written by another process, after the engine in this one is gone.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (done()) return true;
        usleep(20000);
    }
    return false;
}

// installed and updated share the same 20000 pseudo-random bytes, shifted by the 11 characters of
// "a version 2", so a delta between them has much to copy. fresh is a package with no earlier
// version and can only come in full.
struct Offered {
    std::string installed = orvo_test::PseudoRandomBytes(20000, 7) + "a version 1";
    std::string updated = "a version 2" + orvo_test::PseudoRandomBytes(20000, 7);
    std::string fresh = "b version 1" + orvo_test::PseudoRandomBytes(10000, 8);
};

// The repository of one server: the update a-2 of the installed a-1 (delta and full) and the new
// package b-1, described in the server's own format.
void FillRepository(orvo_test::TestUpdateServer& server, int format, const Offered& o) {
    for (const char* name : {"a-2", "b-1"}) {
        engine_test::Description d;
        d.fullName = name;
        d.format = format;
        server.WriteRepoFile(std::string(name) + ".info", engine_test::SignedDescription(d));
    }
    server.WriteRepoFile("a-1.sign", orvo_test::MakeSignFile(o.installed));
    server.WriteRepoFile("a-2.sign", orvo_test::MakeSignFile(o.updated));
    server.WriteRepoFile("a-2.msiz", orvo_test::Gzip(o.updated));
    // The delta header is built from both contents, so the delta fits only an a-1 with exactly
    // these installed bytes; the test puts the same bytes into the install folder.
    server.WriteRepoFile(
        "a-2-from-1.delta",
        orvo_test::MakeDeltaFile(orvo_test::HeaderFor("a-2-from-1", "a-1", o.installed, o.updated),
                                 orvo_test::WriteDiff(orvo_test::MakeDiffCommands(o.installed, o.updated))));
    server.WriteRepoFile("b-1.sign", orvo_test::MakeSignFile(o.fresh));
    server.WriteRepoFile("b-1.msiz", orvo_test::Gzip(o.fresh));
}

// Only GET requests count, so another method used on the same file does not disturb the expected
// numbers. Each comparison adds 0 or 1.
size_t GetsOf(const orvo_test::TestUpdateServer& server, const std::string& file) {
    size_t n = 0;
    for (const auto& r : server.RequestsTo("/download/" + file)) n += r.method == "GET";
    return n;
}

TEST(EngineEndToEndTest, FreshProfileSynchronisesDownloadsUploadsAndTheNotifierInstalls) {
    ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
    ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
    const std::string notifier = BuiltProgram("tray/orvo-tray-notify");
    const std::string standin = BuiltProgram("tools/orvo_standin/orvo-standin");
    if (notifier.empty() || standin.empty()) GTEST_SKIP() << "the programs are not built";
    orvo_test::UseTestKey();
    const Offered offered;

    orvo_test::Squid squid(orvo_test::BasicSquidOptions("user", "secret"));
    ASSERT_TRUE(squid.Start()) << squid.Error();
    orvo_test::UpdateServerOptions v3Options, v2Options;
    v3Options.protocol = "3";
    v2Options.protocol = "2";
    orvo_test::TestUpdateServer v3(v3Options), v2(v2Options);
    ASSERT_TRUE(v3.Start()) << v3.error();
    ASSERT_TRUE(v2.Start()) << v2.error();
    // A proxy adds a Via header to what it forwards. Refusing requests that lack it with 403 makes
    // this server usable only through squid, so a direct connection cannot pass unnoticed.
    v3.SetRules(R"([{"path": "/*", "unless_header": "Via", "status": 403}])");  // behind the proxy
    FillRepository(v3, 2, offered);
    FillRepository(v2, 1, offered);

    // The fresh profile: a-1 installed, the user's settings, the proxy, one statistics file.
    engine_test::PutMark("a-1");
    // The installed package itself must be there, not just its mark: a-2 is rebuilt from these
    // bytes and the delta.
    engine_test::PutFile(UpdateUtil::GetInstallDir(), "a-1.msi", offered.installed);
    namespace RH = UpdateUtil::RegistryHelper;
    RH::SetAutoCheck(true);
    // Nothing in the engine part depends on this being shown; the notifier reads the same profile
    // at the end and has to start the installation because of it.
    RH::SetAutoInstall(true);
    RH::SetUpdatePeriod(UpdateUtil::PeriodDaily);
    RH::SetDefaultServers(false);
    RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{v3.Url(), v2.Url()}));
    OrvoUtil::SetProxySettings(
        OrvoUtil::ConnectionOptions::ProxySettings(2, L"127.0.0.1", squid.Port(), 2, L"user", L"secret", true));
    engine_test::PutFile(UpdateUtil::GetStatDir(), "bd_usage_new_1.xml",
                         "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" "
                         "run_count=\"2\" first_run=\"a\" last_run=\"b\"/></bd_usage></stat_bd_usage>");

    {
        // The block ends the engine and its host before the notifier starts, so the two do not
        // work on the profile at the same time.
        orvo_test::TestEngineHost host;
        UpdateUtil::EngineOptions options;
        options.catalog.reminderFirstWait = 3600000;
        options.server.requestPause = NoPause;
        options.server.settings.pause = NoPause;
        std::vector<std::string> errors;
        UpdateUtil::UpdateUtilCallbacks callbacks;
        callbacks.error = [&errors](const std::string& text) { errors.push_back(text); };
        UpdateUtil::UpdateUtilContext engine(callbacks, host.GetProxyRequestFunction(), options);
        UpdateUtil::IPackagesInfoStorage& catalog = *engine.GetPackagesInfoStorage();
        std::vector<std::string> events;
        boost::signals2::scoped_connection notify =
            catalog.GetSignaller().ConnectUpdatesToNotify([&] { events.push_back("notify"); });
        boost::signals2::scoped_connection state = catalog.GetSignaller().ConnectSynchronizeStateChanged(
            [&](UpdateUtil::SynchronizeType s) { events.push_back("state " + std::to_string(s)); });
        std::vector<std::string> downloads;
        auto& signaller = *engine.GetPackageDownloader()->GetSignaller();
        boost::signals2::scoped_connection downloaded =
            signaller.ConnectPackageDownloaded([&](const std::string& name) { downloads.push_back(name); });
        boost::signals2::scoped_connection finished =
            signaller.ConnectDownloadFinished([&] { downloads.push_back("finished"); });
        boost::signals2::scoped_connection nothing =
            signaller.ConnectNothingDownloaded([&] { downloads.push_back("nothing"); });
        boost::signals2::scoped_connection failed = signaller.ConnectPackageDownloadFailed(
            [&](const std::string& name) { downloads.push_back("failed " + name); });
        engine.Start();

        // One full pass, run once per server: synchronise, check that a is the only update (b-1
        // has no installed version), download both packages and compare them with the originals.
        // It returns the address of the server in use, by which the caller tells the passes apart.
        auto cycle = [&] {
            events.clear();
            catalog.Synchronize(false);
            EXPECT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "state 2"; }, 60000));
            const auto snapshot = catalog.GetSnapshot();
            EXPECT_EQ(snapshot->availableUpdates->size(), 1u);
            EXPECT_EQ(snapshot->availableUpdates->count("a"), 1u);
            downloads.clear();
            engine.GetPackageDownloader()->Download({"a-2", "b-1"});
            EXPECT_TRUE(PumpUntil([&] { return !downloads.empty() && downloads.back() != "a-2"; }, 60000));
            EXPECT_EQ(downloads, (std::vector<std::string>{"a-2", "b-1", "finished"}));
            const std::string temp = engine_test::OsPathOf(UpdateUtil::GetTempDir());
            EXPECT_TRUE(orvo_test::ReadFileBytes(temp + "a-2.msi") == offered.updated);
            EXPECT_TRUE(orvo_test::ReadFileBytes(temp + "b-1.msi") == offered.fresh);
            // The exact listing also shows that the delta and the compressed package are not left
            // behind in the folder.
            EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetTempDir()), (std::vector<std::string>{"a-2.msi", "b-1.msi"}));
            return engine.Internal().GetServerConnection()->Executor().GetCurrentServer().server_url;
        };

        const std::wstring first = cycle();
        EXPECT_NE(std::find(events.begin(), events.end(), "notify"), events.end());
        // Which server the engine picks first is not fixed, so the roles are derived from its
        // choice and the checks below hold either way.
        orvo_test::TestUpdateServer& used = first == v3.Url() ? v3 : v2;
        orvo_test::TestUpdateServer& other = first == v3.Url() ? v2 : v3;
        // The installed a-1 makes the delta sufficient, so the full a-2.msiz must not be
        // requested; b-1 has nothing to build on and comes as a full package.
        EXPECT_EQ(GetsOf(used, "a-2-from-1.delta"), 1u);
        EXPECT_EQ(GetsOf(used, "b-1.msiz"), 1u);
        EXPECT_EQ(GetsOf(used, "a-2.msiz"), 0u);
        // The upload path depends on the protocol version. The single statistics file must have
        // gone out exactly once.
        EXPECT_EQ(used.RequestsTo(&used == &v3 ? "/stat" : "/upload/ustat").size(), 1u) << "the statistics";
        EXPECT_EQ(GetsOf(other, "b-1.msiz"), 0u);

        // The other server, in the other protocol version, once the first is excluded.
        engine.Internal().GetServerConnection()->ExcludeCurrentServer();
        // With the finished packages still in place, the second pass could succeed without
        // downloading anything from the other server.
        for (const char* name : {"a-2.msi", "b-1.msi"}) {
            DeleteFileW((UpdateUtil::GetTempDir() + platform::Utf8ToUtf16(name)).c_str());
        }
        EXPECT_EQ(cycle(), other.Url());
        EXPECT_EQ(GetsOf(other, "a-2-from-1.delta"), 1u);
        EXPECT_EQ(GetsOf(other, "b-1.msiz"), 1u);
        // By now both servers have had their turn, so version 3 must have seen this request, and
        // the loop below has at least one download to check for the header. The 10 compared
        // characters are the length of "/download/".
        EXPECT_GT(v3.RequestsTo("/download/a-2-from-1.delta").size(), 0u);
        for (const auto& r : v3.Requests()) {
            if (r.path.compare(0, 10, "/download/") == 0) {
                EXPECT_TRUE(r.HasHeader("Via")) << r.path;
            }
        }
        EXPECT_TRUE(errors.empty());
        engine.Stop();
    }

    // The notifier on the same profile: the update is shown, and the automatic installation
    // starts the main application.
    orvo_test::TempDir dir("orvo-e2e");
    ASSERT_EQ(symlink(standin.c_str(), dir.file("orvo.exe").c_str()), 0);
    OrvoCommon::RegistryWrite(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\")
        .SetString(L"OrvoRoot", platform::Utf8ToUtf16(dir.path()) + L"/");
    setenv("ORVO_STANDIN_RECORD", dir.file("calls.txt").c_str(), 1);
    setenv("ORVO_STANDIN_RUN_MS", "300", 1);
    const pid_t tray = orvo_test::peer::Spawn({notifier}, dir.file("notifier.out"));
    ASSERT_GT(tray, 0);
    const std::string shellLog = platform::LocationPath(platform::Location::Shell) + "/shell.log";
    EXPECT_TRUE(WaitFor([&] {
        return orvo_test::ReadFileBytes(shellLog).find("icon=" + std::to_string(kUpdatesAvailableIcon)) !=
               std::string::npos;
    })) << orvo_test::ReadFileBytes(shellLog);
    EXPECT_TRUE(WaitFor(
        [&] { return orvo_test::ReadFileBytes(dir.file("calls.txt")).find("-install_updates") != std::string::npos; }));
    orvo_test::peer::Stop(tray);
    unsetenv("ORVO_STANDIN_RECORD");
    unsetenv("ORVO_STANDIN_RUN_MS");
}

}  // namespace
