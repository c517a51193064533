// Describing wanted packages against the test update server on 127.0.0.1 in both protocol
// versions: not installed, installed in the same version, a delta offered, a .sign mismatch
// falling back to the full package; and the describer thread with its callbacks on the host's
// thread, a stop during a blocked request and a second start while one runs.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto_helpers.h"
#include "platform/base/utf.h"
#include "platform/kernel/sync.h"
#include "tests/support/delta_writer.h"
#include "tests/support/log_files.h"
#include "tests/support/missing_peer.h"
#include "tests/support/update_server.h"
#include "update_engine/download/package_descriptor.h"
#include "update_engine/engine.h"
#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/update_util_context_internal.h"

using engine_test::NoPause;
using engine_test::PumpUntil;
using UpdateServerLib::prepare_packet_descr;

namespace {

// Flattens an answer into one text, so that a whole result can be compared as a list: a-2 without
// a source version, status 0 and size 1234 gives "a-2 from '' status 0 size 1234".
std::string Record(const prepare_packet_descr& p) {
    return p.pkg + " from '" + p.src_ver + "' status " + std::to_string(p.status) + " size " + std::to_string(p.size);
}

class DescriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but GoogleTest still calls TearDown, which
        // therefore has to cope with members that were never made.
        ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
        // Kept for the tests that read the log: they skip that part when it is false.
        logging = orvo_test::EnableLogFolder();
    }
    // ASSERT_TRUE returns from the function it stands in and so needs one returning void; a server
    // that does not start leaves engine and describer null.
    void StartServer(const char* protocol) {
        orvo_test::UseTestKey();
        orvo_test::UpdateServerOptions options;
        options.protocol = protocol;
        server.reset(new orvo_test::TestUpdateServer(options));
        ASSERT_TRUE(server->Start()) << server->error();
        namespace RH = UpdateUtil::RegistryHelper;
        RH::SetDefaultServers(false);
        // The list names the test server alone and is written before the engine is made.
        RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{server->Url()}));
        UpdateUtil::EngineOptions engineOptions;
        engineOptions.catalog.reminderFirstWait = 3600000;
        engineOptions.server.requestPause = NoPause;
        engineOptions.server.settings.pause = NoPause;
        engine.reset(new UpdateUtil::UpdateUtilContext(UpdateUtil::UpdateUtilCallbacks(),
                                                       UpdateUtil::ProxyRequestFunction(), engineOptions));
        // The describer is given a pointer into the engine, so it is made after the engine and
        // must be gone before it.
        describer.reset(new UpdateUtil::PackageDescriptor(&Root()));
    }
    void TearDown() override {
        // The reverse of StartServer: the describer first, as it points into the engine, then the
        // engine, and the server last, so it is still there while the other two shut down.
        describer.reset();
        engine.reset();
        if (server) server->Stop();
    }

    // Belongs to the engine; a reference kept beyond engine.reset() would dangle.
    UpdateUtil::UpdateUtilContextInternal& Root() { return engine->Internal(); }
    // For these tests a package is installed when its .msi lies in the install folder. The name
    // carries the version, and the bytes decide the size and hash that a request or a .sign is
    // compared with.
    void Install(const std::string& fullName, const std::string& bytes) {
        engine_test::PutFile(UpdateUtil::GetInstallDir(), fullName + ".msi", bytes);
    }
    // A local description (version 2 format) and the catalog reloaded with it.
    void Describe(const std::string& fullName) {
        engine_test::PutInfo(fullName, 1);
        // The server gets the very bytes of the local file, so both sides hold the same
        // description.
        server->WriteRepoFile(
            fullName + ".info",
            orvo_test::ReadFileBytes(engine_test::OsPathOf(UpdateUtil::GetInfoDir()) + fullName + ".info"));
    }
    // Describes on the calling thread, without the describer's own thread, so an exception reaches
    // the test. The catalog is reloaded first because the tests put their files in place after the
    // engine was made; the requests are cleared after that, so Asked() does not show those of the
    // reload.
    std::vector<std::string> Run(const std::vector<std::string>& names) {
        Root().GetPackagesInfoStorage()->ReloadAndNotify();
        server->ClearRequests();
        std::vector<prepare_packet_descr> out;
        describer->Describe(out, names);
        std::vector<std::string> records;
        for (const auto& p : out) records.push_back(Record(p));
        return records;
    }
    // The requests beside the server selection's probes.
    std::vector<std::string> Asked() {
        // The order of the requests is kept, so the tests fix the sequence of the questions as
        // well as their number.
        std::vector<std::string> paths;
        for (const auto& request : server->Requests()) {
            if (request.path != "/ping" && request.path != "/infolist")
                paths.push_back(request.method + " " + request.target);
        }
        return paths;
    }
    std::string SignPath(const std::string& fullName) {
        return engine_test::OsPathOf(UpdateUtil::GetSignDir()) + fullName + ".sign";
    }

    // Members are destroyed in reverse order of declaration, so even without TearDown the
    // describer would go before the engine and the engine before the server.
    std::unique_ptr<orvo_test::TestUpdateServer> server;
    std::unique_ptr<UpdateUtil::UpdateUtilContext> engine;
    std::unique_ptr<UpdateUtil::PackageDescriptor> describer;
    const std::string installed = "installed package bytes";
    bool logging = false;
};

// The describer's records of the log.
std::vector<std::string> DescriberRecords() {
    const std::wstring log = orvo_test::ReadLogFiles();
    std::vector<std::string> records;
    // Each occurrence of the text gives one record; the search goes on one character behind the
    // last match and ends at npos.
    for (size_t at = log.find(L"[Downloader] describe the packages"); at != std::wstring::npos;
         at = log.find(L"[Downloader] describe the packages", at + 1)) {
        const size_t start = log.rfind(L") ", at) + 2;  // after the thread id
        // The record runs from its level to the end of its line, as in "ERROR [Downloader]
        // describe the packages failed (...)". Without a line end the count is larger than the
        // rest of the log, and substr stops at its end.
        records.push_back(platform::Utf16ToUtf8(log.substr(start, log.find(L"\r\n", at) - start)));
    }
    return records;
}

// With nothing installed there is no version a delta could start from, so each package costs one
// HEAD request. The empty e-2 stays in the result, with status 3 and size 0, and does not disturb
// a-2.
TEST_F(DescriptionTest, Version3NotInstalledAsksForThePackedPackage) {
    StartServer("3");
    server->WriteRepoFile("a-2.msiz", std::string(1234, 'z'));
    server->WriteRepoFile("e-2.msiz", "");
    EXPECT_EQ(Run({"a-2", "e-2"}),
              (std::vector<std::string>{"a-2 from '' status 0 size 1234", "e-2 from '' status 3 size 0"}));
    EXPECT_EQ(Asked(), (std::vector<std::string>{"HEAD /download/a-2.msiz", "HEAD /download/e-2.msiz"}));
}

// The suffix does not make 2~b another version than 2: no delta is asked for and the source
// version stays empty.
TEST_F(DescriptionTest, Version3SameVersionInstalledTakesTheFullPackage) {
    StartServer("3");
    Install("a-2~b", installed);
    server->WriteRepoFile("a-2.msiz", "12345");
    EXPECT_EQ(Run({"a-2"}), (std::vector<std::string>{"a-2 from '' status 0 size 5"}));
    EXPECT_EQ(Asked(), (std::vector<std::string>{"HEAD /download/a-2.msiz"}));
}

// The delta is looked up first, and the .sign of the installed version is fetched once the delta
// exists. The source version keeps its suffix, 7.1~b, and the size of 77 is the delta's.
TEST_F(DescriptionTest, Version3OffersTheDeltaFromTheCheckedInstalledVersion) {
    StartServer("3");
    Install("a-7.1~b", installed);
    server->WriteRepoFile("a-8-from-7.1~b.delta", std::string(77, 'd'));
    server->WriteRepoFile("a-7.1~b.sign", orvo_test::MakeSignFile(installed));
    EXPECT_EQ(Run({"a-8"}), (std::vector<std::string>{"a-8 from '7.1~b' status 0 size 77"}));
    EXPECT_EQ(Asked(), (std::vector<std::string>{"HEAD /download/a-8-from-7.1~b.delta", "GET /download/a-7.1~b.sign"}));
    EXPECT_EQ(orvo_test::ReadFileBytes(SignPath("a-7.1~b")), orvo_test::MakeSignFile(installed));
}

// The .sign is properly made but describes other bytes than the installed ones, so a delta built
// on them would not fit. The delta has 2 bytes and the full package 3, so size 3 shows which one
// was taken.
TEST_F(DescriptionTest, Version3SignMismatchFallsBackToTheFullPackage) {
    StartServer("3");
    Install("a-1", installed);
    server->WriteRepoFile("a-2-from-1.delta", "dd");
    server->WriteRepoFile("a-1.sign", orvo_test::MakeSignFile("what the server built"));
    server->WriteRepoFile("a-2.msiz", "123");
    EXPECT_EQ(Run({"a-2"}), (std::vector<std::string>{"a-2 from '' status 0 size 3"}));
    EXPECT_EQ(Asked(), (std::vector<std::string>{"HEAD /download/a-2-from-1.delta", "GET /download/a-1.sign",
                                                 "HEAD /download/a-2.msiz"}));
    // The downloaded description stays in the sign folder.
    EXPECT_EQ(orvo_test::ReadFileBytes(SignPath("a-1")), orvo_test::MakeSignFile("what the server built"));
}

// Two ways to the full package: a has no delta on the server, so its .sign is not even asked for;
// b~x-1 belongs to the package b~x and not to b, so b counts as not installed and no delta is
// looked up.
TEST_F(DescriptionTest, Version3MissingDeltaOrOtherDescriptionTakesTheFullPackage) {
    StartServer("3");
    Install("a-1", installed);
    Install("b~x-1", installed);
    server->WriteRepoFile("a-2.msiz", "123");
    server->WriteRepoFile("b-2.msiz", "1234");
    EXPECT_EQ(Run({"a-2", "b-2"}),
              (std::vector<std::string>{"a-2 from '' status 0 size 3", "b-2 from '' status 0 size 4"}));
    EXPECT_EQ(Asked(), (std::vector<std::string>{"HEAD /download/a-2-from-1.delta", "HEAD /download/a-2.msiz",
                                                 "HEAD /download/b-2.msiz"}));
}

// Unlike a .sign that merely describes other bytes, one that is not signed does not lead to the
// full package: the exception leaves Describe, and there is no result for any of the names.
TEST_F(DescriptionTest, Version3BadSignFailsTheWholeDescription) {
    StartServer("3");
    Install("a-1", installed);
    server->WriteRepoFile("a-2-from-1.delta", "dd");
    server->WriteRepoFile("a-1.sign", "not signed");
    EXPECT_ANY_THROW(Run({"a-2"}));
}

TEST_F(DescriptionTest, Version3StoredSignStaysWhenItsRefetchFails) {
    StartServer("3");
    Install("a-1", installed);
    server->WriteRepoFile("a-2-from-1.delta", "dd");
    const std::string stored = orvo_test::MakeSignFile(installed);
    // The stored file already fits the installed package, yet it is fetched again on each run,
    // which is what lets the cases below fail.
    engine_test::PutFile(UpdateUtil::GetSignDir(), "a-1.sign", stored);
    // Each case breaks one thing: either a rule spoils the answer while the served file is good,
    // or the rules are empty and the file itself is bad.
    struct Case {
        const char* what;
        std::string rules;
        std::string served;
    };
    const Case cases[] = {
        {"a 503", R"([{"path": "/download/a-1.sign", "method": "GET", "status": 503}])", stored},
        {"a bad signature", "[]", "not signed"},
        {"an endless answer", R"([{"path": "/download/a-1.sign", "method": "GET", "endless": true}])", stored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure excludes the server it came from. Without this the second case would fail for
        // want of a server, whatever its own fault does.
        Root().GetServerConnection()->ClearExcludedServers();
        server->SetRules(c.rules);
        // Written in each pass, because the second case leaves its bad file on the server and the
        // third needs the good one.
        server->WriteRepoFile("a-1.sign", c.served);
        EXPECT_ANY_THROW(Run({"a-2"}));
        // A fetch must not touch the stored file before the new one has proved good.
        EXPECT_EQ(orvo_test::ReadFileBytes(SignPath("a-1")), stored);
        // The folder listing shows that a broken fetch leaves no partial or temporary file beside
        // the stored one.
        EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetSignDir()), std::vector<std::string>{"a-1.sign"});
    }
}

// In version 2 a package is asked about by its local description. Without one it is dropped from
// the result without an error, even though the server holds a-2.msiz.
TEST_F(DescriptionTest, Version2WithoutLocalDescriptionsAsksNothing) {
    StartServer("2");
    server->WriteRepoFile("a-2.msiz", "123");
    EXPECT_TRUE(Run({"a-2", "b-1"}).empty());
    EXPECT_TRUE(server->RequestsTo("/prepare").empty());
    EXPECT_TRUE(server->RequestsTo("/querydeltalist").empty());
}

// With the wanted version already installed there is no delta to query. The prepare request then
// names version 2 as its own source and carries the size and hash of a-2.info, not of the
// installed .msi; unknown-1 has no description and is left out.
TEST_F(DescriptionTest, Version2SameVersionSendsTheDescriptionsOwnFile) {
    StartServer("2");
    Describe("a-2");
    Install("a-2", installed);
    server->WriteRepoFile("a-2.msiz", "12345");
    EXPECT_EQ(Run({"a-2", "unknown-1"}), (std::vector<std::string>{"a-2 from '2' status 0 size 5"}));
    EXPECT_TRUE(server->RequestsTo("/querydeltalist").empty());
    const auto prepare = server->RequestsTo("/prepare");
    ASSERT_EQ(prepare.size(), 1u);
    const std::string info = orvo_test::ReadFileBytes(engine_test::OsPathOf(UpdateUtil::GetInfoDir()) + "a-2.info");
    // Each element ends with a line feed, and one more line feed closes the body.
    EXPECT_EQ(prepare[0].body, "<req_prepare pkg=\"a-2\" src_ver=\"2\" src_size=\"" + std::to_string(info.size()) +
                                   "\" hash=\"sha256\" src_hash_value=\"" + orvo_test::Sha256Hex(info) + "\" />\n\n");
}

// Both installed packages go into a single delta query, and its answer decides what /prepare then
// says about each of them.
TEST_F(DescriptionTest, Version2DeltaOfferedForTheInstalledVersion) {
    StartServer("2");
    Describe("a-2");
    Describe("b-5");
    Install("a-1~x", installed);
    // One byte longer than the other package, so that size and hash differ and a mix-up of the two
    // entries would show.
    Install("b-3", installed + "b");
    server->WriteRepoFile("a-2-from-1~x.delta", std::string(50, 'd'));
    server->WriteRepoFile("b-5-from-3.delta", std::string(60, 'd'));
    const auto records = Run({"a-2", "b-5"});
    ASSERT_EQ(server->RequestsTo("/querydeltalist").size(), 1u);
    EXPECT_EQ(server->RequestsTo("/querydeltalist")[0].body,
              "<req_deltadesc src_pkg=\"a-1~x\" src_size=\"" + std::to_string(installed.size()) +
                  "\" hash=\"sha256\" src_hash_value=\"" + orvo_test::Sha256Hex(installed) + "\" />\n" +
                  "<req_deltadesc src_pkg=\"b-3\" src_size=\"" + std::to_string(installed.size() + 1) +
                  "\" hash=\"sha256\" src_hash_value=\"" + orvo_test::Sha256Hex(installed + "b") + "\" />\n\n");
    // The server answers the source version "1~x" for a, which is not the installed number part
    // "1": a keeps its description's record; b receives its installed .msi's size and hash.
    const auto prepare = server->RequestsTo("/prepare");
    ASSERT_EQ(prepare.size(), 1u);
    EXPECT_NE(prepare[0].body.find("<req_prepare pkg=\"b-5\" src_ver=\"3\" src_size=\"" +
                                   std::to_string(installed.size() + 1) + "\" hash=\"sha256\" src_hash_value=\"" +
                                   orvo_test::Sha256Hex(installed + "b") + "\" />\n"),
              std::string::npos)
        << prepare[0].body;
    // The closing quote and space after the 2 make sure that the whole version is matched, not
    // just its beginning.
    EXPECT_NE(prepare[0].body.find("<req_prepare pkg=\"a-2\" src_ver=\"2\" "), std::string::npos) << prepare[0].body;
    // The size of 60 is that of b's delta. For a the full package was asked for, which the
    // repository does not hold, hence status 3 and size 0.
    EXPECT_EQ(records, (std::vector<std::string>{"a-2 from '2' status 3 size 0", "b-5 from '3' status 0 size 60"}));
}

// --- the describer thread ---

TEST_F(DescriptionTest, ResultIsPostedOnceOnTheHostsThread) {
    StartServer("3");
    server->WriteRepoFile("a-2.msiz", "123");
    // Callbacks run while this thread pumps its messages, so the counters they change need no
    // lock.
    const auto host = std::this_thread::get_id();
    int results = 0, errors = 0;
    bool onHost = false;
    describer->Start(
        {"a-2"},
        [&](const UpdateUtil::PreparedPackages& p) {
            ++results;
            onHost = std::this_thread::get_id() == host;
            EXPECT_EQ(p->size(), 1u);
        },
        [&](const std::string&) { ++errors; });
    // Waits for the end of the thread as well as for the first callback; a callback posted late
    // would otherwise escape the next line.
    EXPECT_TRUE(PumpUntil([&] { return results + errors > 0 && !describer->IsRunning(); }));
    // Delivers whatever is still queued, so that a second result or an error after the result
    // would be counted below.
    engine_test::PumpPending();
    EXPECT_EQ(results, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(onHost);
}

TEST_F(DescriptionTest, EmptyListIsAnsweredThroughTheResultCallback) {
    StartServer("3");
    int results = 0;
    // Starts at a value the answer cannot have, so that 0 can come only from the callback.
    size_t size = 99;
    describer->Start(
        {},
        [&](const UpdateUtil::PreparedPackages& p) {
            ++results;
            size = p->size();
        },
        [](const std::string& text) { ADD_FAILURE() << text; });
    // Even with nothing to describe the answer is posted, so it arrives only once this thread
    // pumps.
    EXPECT_TRUE(PumpUntil([&] { return results > 0; }));
    EXPECT_EQ(size, 0u);
}

TEST_F(DescriptionTest, StopDuringABlockedRequestReportsTheNetworkError) {
    StartServer("3");
    // The request is accepted but not answered, which keeps the describer's thread blocked until
    // it is stopped.
    server->SetRules("[{\"path\": \"/download/a-2.msiz\", \"hang\": true}]");
    std::vector<std::string> errors;
    int results = 0;
    describer->Start(
        {"a-2"}, [&](const UpdateUtil::PreparedPackages&) { ++results; },
        [&](const std::string& text) { errors.push_back(text); });
    // The server has seen the request, so the stop below meets a blocked request and not a thread
    // that has yet to send one.
    ASSERT_TRUE(PumpUntil([&] { return !server->RequestsTo("/download/a-2.msiz").empty(); }));
    // A second start while the first runs: answered at once through its own callback; the
    // first run keeps its callbacks.
    std::vector<std::string> secondErrors;
    describer->Start(
        {"b-1"}, [&](const UpdateUtil::PreparedPackages&) { ++results; },
        [&](const std::string& text) { secondErrors.push_back(text); });
    // Has to interrupt the hanging request itself, as the server will not answer it; when it
    // returns the thread has ended.
    describer->Stop();
    EXPECT_FALSE(describer->IsRunning());
    // The error of the stopped run is delivered here. The callbacks refer to local variables, so
    // they have to run before the test returns.
    engine_test::PumpPending();
    EXPECT_EQ(secondErrors, (std::vector<std::string>{"Describe thread is already ran.\n"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"Can't describe: network errors.\n"}));
    // Both starts count into the same variable, so 0 rules out a result from either of them.
    EXPECT_EQ(results, 0);
    // A stop is no failure: no record at all.
    if (!logging) GTEST_SKIP() << "the logger was made before the log folder";
    // Reached only with a readable log; the callback expectations above hold in either case.
    EXPECT_EQ(DescriberRecords(), std::vector<std::string>());
    EXPECT_EQ(orvo_test::ReadLogFiles().find(L" ERROR ["), std::wstring::npos)
        << platform::Utf16ToUtf8(orvo_test::ReadLogFiles());
}

TEST_F(DescriptionTest, NoServerIsReportedAsNetworkError) {
    StartServer("3");
    // The listed server is gone (an empty list would mean the built-in servers, out of reach of
    // a test).
    server->Stop();
    // Only the error callback is expected, with the same text as after a stop: the host cannot
    // tell the two apart by it, but the log below can.
    std::vector<std::string> errors;
    describer->Start(
        {"a-2"}, [](const UpdateUtil::PreparedPackages&) { ADD_FAILURE(); },
        [&](const std::string& text) { errors.push_back(text); });
    EXPECT_TRUE(PumpUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, (std::vector<std::string>{"Can't describe: network errors.\n"}));
    // A failure is an ERROR with its reason.
    if (!logging) GTEST_SKIP() << "the logger was made before the log folder";
    const std::vector<std::string> records = DescriberRecords();
    // Fatal, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    // rfind with position 0 matches at the start only, which makes this a test for the prefix.
    EXPECT_EQ(records[0].rfind("ERROR [Downloader] describe the packages failed (", 0), 0u) << records[0];
    // A record with empty parentheses would pass the prefix test too, so an empty reason is ruled
    // out here.
    EXPECT_NE(records[0], "ERROR [Downloader] describe the packages failed ()");
}

}  // namespace

namespace {

// What the downloader will do with a description, by hand: the result's .sign under its target
// name, the package file into the temp folder, then the storage's post-processing.
class EndToEndTest : public DescriptionTest {
protected:
    // Turns an answer into two downloads and the unpacking. An empty src_ver means the full
    // package; a~x-2 with src_ver 1 becomes the delta a~x-2-from-1. The result is that of
    // ProcessPackage, false when no .msi could be produced.
    bool Fetch(const UpdateServerLib::prepare_packet_descr& answer) {
        UpdateServerLib::V3::PackageParsedName name = UpdateServerLib::V3::PackageParsedName::Parse(answer.pkg);
        if (!answer.src_ver.empty()) {
            name.fromVersion = UpdateServerLib::V3::PackageVersion(answer.src_ver);
            name.delta = true;
        }
        // The delta marks are removed because the .sign describes the finished .msi: for
        // a~x-2-from-1 the file to ask for is a~x-2.sign.
        UpdateServerLib::V3::PackageParsedName target = name;
        target.delta = false;
        target.fromVersion = UpdateServerLib::V3::PackageVersion();
        // Never set, so neither download is stopped; it is closed only after both have returned.
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        UpdateUtil::ServerConnection& connection = *Root().GetServerConnection();
        connection.Download(UpdateServerLib::V3::PackageDownloadInfo(target, UpdateServerLib::V3::PackageFileSign),
                            UpdateUtil::GetSignPath(name), stop, nullptr);
        connection.Download(
            UpdateServerLib::V3::PackageDownloadInfo(
                name, name.delta ? UpdateServerLib::V3::PackageFileDelta : UpdateServerLib::V3::PackageFileMsiz),
            UpdateUtil::GetTempPackagePath(name), stop, nullptr);
        CloseHandle(stop);
        return Root().GetPackageFilesStorage()->ProcessPackage(name);
    }
    // Takes the target's name, as in "a~x-2", also for a package that came as a delta.
    std::string TempMsi(const std::string& targetName) {
        return orvo_test::ReadFileBytes(engine_test::OsPathOf(UpdateUtil::GetTempDir()) + targetName + ".msi");
    }
};

TEST_F(EndToEndTest, DescribedPackageIsRebuiltFromItsDeltaUnderItsTargetName) {
    StartServer("3");
    const std::string source = std::string(4000, 'i') + "version 1";
    // Shares its 4000 equal bytes with the source, but 10 bytes further on, so the delta has to
    // move data and not just replace it.
    const std::string target = "version 2 " + std::string(4000, 'i');
    Install("a~x-1", source);
    server->WriteRepoFile("a~x-1.sign", orvo_test::MakeSignFile(source));
    server->WriteRepoFile("a~x-2.sign", orvo_test::MakeSignFile(target));
    server->WriteRepoFile("a~x-2-from-1.delta",
                          orvo_test::MakeDeltaFile(orvo_test::HeaderFor("a~x-2-from-1", "a~x-1", source, target),
                                                   orvo_test::WriteDiff(orvo_test::MakeDiffCommands(source, target))));
    server->WriteRepoFile("b-3.msiz", orvo_test::Gzip("full package b"));
    server->WriteRepoFile("b-3.sign", orvo_test::MakeSignFile("full package b"));
    // Run() would return texts, but Fetch needs the answers themselves, so the catalog is reloaded
    // here instead.
    Root().GetPackagesInfoStorage()->ReloadAndNotify();
    std::vector<prepare_packet_descr> answers;
    describer->Describe(answers, {"a~x-2", "b-3"});
    ASSERT_EQ(answers.size(), 2u);
    // The first 18 characters end before the status and the size, which depends on how the delta
    // was written.
    EXPECT_EQ(Record(answers[0]).substr(0, 18), "a~x-2 from '1' sta");
    EXPECT_TRUE(Fetch(answers[0]));
    EXPECT_TRUE(Fetch(answers[1]));
    EXPECT_EQ(TempMsi("a~x-2"), target);
    EXPECT_EQ(TempMsi("b-3"), "full package b");
    // Nothing but the two .msi files may remain: the downloaded delta and the .msiz are gone after
    // the processing.
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetTempDir()), (std::vector<std::string>{"a~x-2.msi", "b-3.msi"}));
}

// The package is a valid archive and its .sign is a valid one, but for other contents, so only the
// comparison of the two can refuse it.
TEST_F(EndToEndTest, UnsignedReplacementOfAPackageGivesNoMsi) {
    StartServer("3");
    server->WriteRepoFile("b-3.msiz", orvo_test::Gzip("attacker's installer"));
    server->WriteRepoFile("b-3.sign", orvo_test::MakeSignFile("full package b"));
    std::vector<prepare_packet_descr> answers;
    describer->Describe(answers, {"b-3"});
    // Describing does not notice the exchange, since in version 3 a package that is not installed
    // is only asked for its size; the refusal comes in Fetch.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(Fetch(answers[0]));
    // The refused package leaves neither an .msi nor the downloaded .msiz behind.
    EXPECT_TRUE(engine_test::FilesIn(UpdateUtil::GetTempDir()).empty());
}

}  // namespace
