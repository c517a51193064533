// The package downloader against the test update server on 127.0.0.1 in both protocol
// versions: full packages and deltas, a package the server prepares first, faults, transfers
// cut or stopped in the middle and resumed from the partial file, complete and oversized partial
// files, a tampered package, hostile describe answers, a stop at every step, and a resumed
// download through squid with Basic authentication. Every event is recorded with the thread it
// arrived on.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/utf.h"
#include "platform/kernel/sync.h"
#include "server_access/proxy/proxy_settings.h"
#include "tests/support/child_process.h"
#include "tests/integration/engine_host.h"
#include "tests/support/child_process.h"
#include "tests/support/delta_writer.h"
#include "tests/support/missing_peer.h"
#include "tests/support/squid.h"
#include "tests/support/update_server.h"
#include "update_engine/engine.h"
#include "update_engine/files/bounded_download.h"
#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/update_util_context_internal.h"

using engine_test::NoPause;
using engine_test::PumpUntil;

namespace {

typedef std::vector<std::string> Events;

const char kStatFile[] =
    "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" run_count=\"2\" first_run=\"a\" "
    "last_run=\"b\"/></bd_usage></stat_bd_usage>";

// Holds the statistics upload lock, as another process uploading, until told to let go.
ORVO_TEST_CHILD(HoldStatUploadLock) {
    return orvo_test::HoldNamedMutex(L"Global\\OrvoStatUpload", L"Local\\stat-lock-held", L"Local\\stat-lock-release");
}

// Downloads a-2 with the servers of the registry and waits to be killed.
ORVO_TEST_CHILD(DownloadUntilKilled) {
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = 3600000;
    options.server.requestPause = NoPause;
    options.server.settings.pause = NoPause;
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                         options);
    engine.GetPackagesInfoStorage()->ReloadAndNotify();
    engine.GetPackageDownloader()->Download({"a-2"});
    PumpUntil([] { return false; }, 120000);
    return 0;
}

// The downloader's events as the host sees them; progress collapsed into one entry per run.
class EventLog {
public:
    explicit EventLog(UpdateUtil::IPackageDownloaderSignaller& s) : host(std::this_thread::get_id()) {
        auto name = [this](const std::string& what) {
            return [this, what](const std::string& n) { Add(what + " " + n); };
        };
        auto plain = [this](const std::string& what) { return [this, what] { Add(what); }; };
        connections = {
            s.ConnectPackageDownloadStarted(name("started")),
            s.ConnectDownloadProgress(
                [this](const std::shared_ptr<const UpdateServerLib::V3::PackageInfo>& p, uint32_t bytes) {
                    progress.push_back(bytes);
                    progressNames.push_back(p->fullName);
                    if (events.empty() || events.back() != "progress") Add("progress");
                }),
            s.ConnectPackageProcessingStarted(name("processing")),
            s.ConnectPackageDownloaded(name("downloaded")),
            s.ConnectDownloadFinished(plain("finished")),
            s.ConnectPackageDownloadFailed(name("failed")),
            s.ConnectNothingDownloaded(plain("nothing")),
            s.ConnectDownloadAborted(plain("aborted")),
            s.ConnectFileDownloadStarted(name("file")),
        };
    }
    ~EventLog() {
        for (auto& c : connections) c.disconnect();
    }
    bool Ended() const {
        for (const auto& e : events) {
            if (e == "finished" || e == "nothing" || e.compare(0, 6, "failed") == 0) return true;
        }
        return false;
    }

    std::vector<std::string> events;
    std::vector<uint32_t> progress;
    std::vector<std::string> progressNames;
    bool offThread = false;

private:
    void Add(const std::string& e) {
        if (std::this_thread::get_id() != host) offThread = true;
        events.push_back(e);
    }
    std::thread::id host;
    std::vector<boost::signals2::connection> connections;
};

class DownloaderTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
        orvo_test::UseTestKey();
    }
    void TearDown() override {
        log.reset();
        engine.reset();
        if (server) server->Stop();
    }
    bool V2() const { return std::string(GetParam()) == "2"; }

    void StartServer(DWORD preparationInterval = 20) {
        orvo_test::UpdateServerOptions options;
        options.protocol = GetParam();
        server.reset(new orvo_test::TestUpdateServer(options));
        ASSERT_TRUE(server->Start()) << server->error();
        namespace RH = UpdateUtil::RegistryHelper;
        RH::SetDefaultServers(false);
        RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{server->Url()}));
        StartEngine(preparationInterval);
    }
    void StartEngine(DWORD preparationInterval,
                     UpdateUtil::ProxyRequestFunction proxy = UpdateUtil::ProxyRequestFunction()) {
        UpdateUtil::EngineOptions options;
        options.catalog.reminderFirstWait = 3600000;
        options.server.requestPause = NoPause;
        options.server.settings.pause = NoPause;
        options.downloader.preparationInterval = preparationInterval;
        UpdateUtil::UpdateUtilCallbacks callbacks;
        callbacks.error = [this](const std::string& text) { errors.push_back(text); };
        engine.reset(new UpdateUtil::UpdateUtilContext(callbacks, proxy, options));
        log.reset(new EventLog(*Downloader().GetSignaller()));
    }
    UpdateUtil::IPackageDownloader& Downloader() { return *engine->GetPackageDownloader(); }

    // A package the server offers in full (packed), with its description here and there.
    void Offer(const std::string& fullName, const std::string& msi) {
        Describe(fullName);
        server->WriteRepoFile(fullName + ".msiz", orvo_test::Gzip(msi));
        server->WriteRepoFile(fullName + ".sign", orvo_test::MakeSignFile(msi));
    }
    void Describe(const std::string& fullName) {
        engine_test::PutInfo(fullName, V2() ? 1 : 2);
        server->WriteRepoFile(fullName + ".info", orvo_test::ReadFileBytes(InfoPath(fullName)));
    }
    static std::string InfoPath(const std::string& fullName) {
        return engine_test::OsPathOf(UpdateUtil::GetInfoDir()) + fullName + ".info";
    }
    static std::string Temp(const std::string& name) { return engine_test::OsPathOf(UpdateUtil::GetTempDir()) + name; }
    static std::string TempFile(const std::string& name) { return orvo_test::ReadFileBytes(Temp(name)); }
    static std::vector<std::string> TempFiles() { return engine_test::FilesIn(UpdateUtil::GetTempDir()); }

    // Downloads and waits for the end (the limit only guards against a hang: a download that
    // retries takes some 10 s on an idle machine, several times that beside a full test run).
    std::vector<std::string> Run(const std::vector<std::string>& names, int limitMs = 180000) {
        engine->GetPackagesInfoStorage()->ReloadAndNotify();
        server->ClearRequests();
        log->events.clear();
        Downloader().Download(names);
        EXPECT_TRUE(PumpUntil([&] { return log->Ended() && !Downloader().IsRunning(); }, limitMs))
            << "the download did not end within " << limitMs / 1000 << " s";
        engine_test::PumpPending();
        EXPECT_FALSE(log->offThread);
        return log->events;
    }
    // Starts a download and stops it once the server saw a request to path (with method) and,
    // when given, once arrived() holds.
    void StopAt(const std::vector<std::string>& names, const std::string& method, const std::string& path,
                const std::function<bool()>& arrived = nullptr) {
        engine->GetPackagesInfoStorage()->ReloadAndNotify();
        server->ClearRequests();
        log->events.clear();
        Downloader().Download(names);
        ASSERT_TRUE(PumpUntil([&] {
            for (const auto& r : server->RequestsTo(path)) {
                if (r.method == method) return true;
            }
            return false;
        })) << path;
        if (arrived) {
            EXPECT_TRUE(PumpUntil(arrived));
        }
        Downloader().Stop();
        EXPECT_FALSE(Downloader().IsRunning());
        engine_test::PumpPending();
    }
    std::vector<orvo_test::UpdateServerRequest> Gets(const std::string& file) {
        std::vector<orvo_test::UpdateServerRequest> out;
        for (const auto& r : server->RequestsTo("/download/" + file)) {
            if (r.method == "GET") out.push_back(r);
        }
        return out;
    }
    // N of a "Range: bytes=N-" header, 0 without one.
    static size_t ResumedFrom(const orvo_test::UpdateServerRequest& r) {
        const std::string range = r.Header("Range");
        return range.compare(0, 6, "bytes=") == 0 ? std::stoul(range.substr(6)) : 0;
    }
    static std::string TrafficLog() {
        return orvo_test::ReadFileBytes(engine_test::OsPathOf(UpdateUtil::GetDownloadsLogPath()));
    }
    static std::string Traffic(const std::string& pkg, const std::string& file, size_t begin, size_t end) {
        return "<record_download><pkg_name>" + pkg + "</pkg_name><file_name>" + file + "</file_name><bytes_begin>" +
               std::to_string(begin) + "</bytes_begin><bytes_end>" + std::to_string(end) + "</bytes_end>";
    }

    // source installed as a-1; a-2 (target) offered in full and as a delta built from
    // deltaSource, whose bytes are returned.
    std::string OfferDeltaFromInstalled(const std::string& deltaSource) {
        engine_test::PutFile(UpdateUtil::GetInstallDir(), "a-1.msi", source);
        Describe("a-2");
        server->WriteRepoFile("a-1.sign", orvo_test::MakeSignFile(source));
        server->WriteRepoFile("a-2.sign", orvo_test::MakeSignFile(target));
        server->WriteRepoFile("a-2.msiz", orvo_test::Gzip(target));
        const std::string delta =
            orvo_test::MakeDeltaFile(orvo_test::HeaderFor("a-2-from-1", "a-1", deltaSource, target),
                                     orvo_test::WriteDiff(orvo_test::MakeDiffCommands(deltaSource, target)));
        server->WriteRepoFile("a-2-from-1.delta", delta);
        return delta;
    }

    // A package of some megabytes whose transfer stalls half-way (until the rules are cleared).
    struct StallingPackage {
        const std::string msi = "the installer of a-2 " + orvo_test::PseudoRandomBytes(3 << 20, 6);
        const std::string packed = orvo_test::Gzip(msi);
        std::string Rule() const {
            return "[{\"path\": \"/download/a-2.msiz\", \"method\": \"GET\", \"stall_after_bytes\": " +
                   std::to_string(packed.size() / 2) + "}]";
        }
        // With the partial file an interrupted transfer left: the next run resumes it and ends
        // with the package.
        void ResumedAndDone(DownloaderTest& test) const {
            const size_t kept = TempFile("a-2.msiz.part").size();
            EXPECT_GT(kept, 0u);
            test.server->ClearRules();
            EXPECT_EQ(test.Run({"a-2"}),
                      (Events{"started a-2", "progress", "processing a-2", "downloaded a-2", "finished"}));
            ASSERT_EQ(test.Gets("a-2.msiz").size(), 1u);
            EXPECT_EQ(ResumedFrom(test.Gets("a-2.msiz")[0]), kept);
            EXPECT_TRUE(TempFile("a-2.msi") == msi);
            EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msi"}));
        }
    };

    std::unique_ptr<orvo_test::TestUpdateServer> server;
    std::unique_ptr<UpdateUtil::UpdateUtilContext> engine;
    std::unique_ptr<EventLog> log;
    std::vector<std::string> errors;
    const std::string msi = "the installer of a-2 " + orvo_test::PseudoRandomBytes(30000, 2);
    const std::string source = orvo_test::PseudoRandomBytes(5000, 4) + "version 1";
    const std::string target = "version 2 " + orvo_test::PseudoRandomBytes(5000, 4);
};

const Events kFullDownload{"started a-2", "file a-2.msiz", "progress", "processing a-2", "downloaded a-2", "finished"};

// A rule that answers the next /prepare with these lines.
std::string PrepareRule(const std::string& lines) {
    return "{\"path\": \"/prepare\", \"times\": 1, \"body_hex\": \"" + orvo_test::HexOf(lines + "\n") + "\"}";
}
std::string PrepareAnswer(const std::string& lines) { return "[" + PrepareRule(lines) + "]"; }

TEST_P(DownloaderTest, FullPackageIsDownloadedCheckedAndUnpacked) {
    StartServer();
    Offer("a-2", msi);
    EXPECT_EQ(Run({"a-2"}), kFullDownload);
    EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msi"}));
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
    EXPECT_TRUE(orvo_test::ReadFileBytes(engine_test::OsPathOf(UpdateUtil::GetSignDir()) + "a-2.sign") ==
                orvo_test::MakeSignFile(msi));
    const size_t packed = orvo_test::Gzip(msi).size();
    ASSERT_FALSE(log->progress.empty());
    EXPECT_EQ(log->progress.back(), packed);
    EXPECT_EQ(log->progressNames.back(), "a-2");
    EXPECT_NE(TrafficLog().find(Traffic("a-2", "a-2", 0, packed)), std::string::npos) << TrafficLog();
    ASSERT_EQ(Gets("a-2.msiz").size(), 1u);
    EXPECT_FALSE(Gets("a-2.msiz")[0].HasHeader("Range"));
    EXPECT_TRUE(errors.empty());
}

TEST_P(DownloaderTest, DeltaIsRebuiltFromTheInstalledVersion) {
    StartServer();
    const std::string delta = OfferDeltaFromInstalled(source);
    EXPECT_EQ(Run({"a-2"}), (Events{"started a-2", "file a-2-from-1.delta", "progress", "processing a-2",
                                    "downloaded a-2", "finished"}));
    EXPECT_TRUE(TempFile("a-2.msi") == target);
    EXPECT_EQ(Gets("a-2-from-1.delta").size(), 1u);
    EXPECT_TRUE(Gets("a-2.msiz").empty());
    EXPECT_EQ(Gets("a-2.sign").size(), 1u);  // the target's description, not the delta's
    EXPECT_NE(TrafficLog().find(Traffic("a-2", "a-2-from-1", 0, delta.size())), std::string::npos);
}

TEST_P(DownloaderTest, EmptyPlanStillUploadsTheStatisticsFirst) {
    StartServer();
    engine_test::PutFile(UpdateUtil::GetStatDir(), "bd_usage_new_1.xml", kStatFile);
    EXPECT_EQ(Run({}), (Events{"nothing"}));
    EXPECT_EQ(server->RequestsTo(V2() ? "/upload/ustat" : "/stat").size(), 1u);
}

TEST_P(DownloaderTest, AnotherProcessUploadingStatisticsHoldsUpNoDownload) {
    StartServer();
    Offer("a-2", msi);
    engine_test::PutFile(UpdateUtil::GetStatDir(), "bd_usage_new_1.xml", kStatFile);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Local\\stat-lock-held");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Local\\stat-lock-release");
    orvo_test::ChildProcess other = orvo_test::ChildProcess::Start("HoldStatUploadLock");
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(Run({"a-2"}), kFullDownload);
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
    const std::string stat = V2() ? "/upload/ustat" : "/stat";
    EXPECT_TRUE(server->RequestsTo(stat).empty());
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetStatDir()), std::vector<std::string>{"bd_usage_new_1.xml"});
    SetEvent(release);
    EXPECT_EQ(other.Wait(), 0);
    // The statistics that waited go with the next run.
    EXPECT_EQ(Run({}), (Events{"nothing"}));
    EXPECT_EQ(server->RequestsTo(stat).size(), 1u);
    for (HANDLE h : {held, release}) CloseHandle(h);
}

TEST_P(DownloaderTest, FaultAbortsWithoutDownloading) {
    StartServer();
    Offer("a-2", msi);
    if (V2()) {
        server->WriteRepoFile("packages.json", "{\"a-2\": {\"status\": \"fault\"}}");
    } else {
        server->WriteRepoFile("a-2.msiz", "");  // a size of 0
    }
    EXPECT_EQ(Run({"a-2"}), (Events{"started a-2", "nothing", "aborted"}));
    EXPECT_TRUE(Gets("a-2.sign").empty());
    EXPECT_TRUE(TempFiles().empty());
}

TEST_P(DownloaderTest, UnknownPackageIsSkippedAndTheOthersGoOn) {
    StartServer();
    Offer("a-2", msi);
    server->WriteRepoFile("z-1.msiz", orvo_test::Gzip("z"));  // described by the server only
    server->WriteRepoFile("z-1.sign", orvo_test::MakeSignFile("z"));
    EXPECT_EQ(Run({"z-1", "a-2"}), kFullDownload);
    EXPECT_TRUE(Gets("z-1.msiz").empty());
}

// Refused whether it was unpacked while it arrived or, complete from an earlier run, after it; one
// of the described size only by its hash.
TEST_P(DownloaderTest, TamperedPackageIsRefusedAfterTheDownload) {
    const std::string ofDescribedSize = orvo_test::Gzip("THE" + msi.substr(3));
    const struct {
        const char* what;
        std::string served;
        const char* left;  // the file an earlier run left, "" for none
        std::string leftBytes;
    } cases[] = {
        {"another installer", orvo_test::Gzip("an installer nobody signed"), "", ""},
        {"of the described size", ofDescribedSize, "", ""},
        {"of the described size, resumed", ofDescribedSize, "a-2.msiz.part", ofDescribedSize.substr(0, 1000)},
        {"of the described size, a complete partial file", ofDescribedSize, "a-2.msiz.part", ofDescribedSize},
        {"of the described size, a complete package file", ofDescribedSize, "a-2.msiz", ofDescribedSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own: the failure excludes the server it came from.
        TearDown();
        StartServer();
        Offer("a-2", msi);
        server->WriteRepoFile("a-2.msiz", c.served);
        Events events{"started a-2", "progress", "processing a-2", "failed a-2"};
        if (*c.left) {
            engine_test::PutFile(UpdateUtil::GetTempDir(), c.left, c.leftBytes);
        } else {
            events.insert(events.begin() + 1, "file a-2.msiz");
        }
        EXPECT_EQ(Run({"a-2"}), events);
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_P(DownloaderTest, CutTransferResumesFromThePartialFile) {
    StartServer();
    Offer("a-2", msi);
    const std::string packed = orvo_test::Gzip(msi);
    server->SetRules(
        "[{\"path\": \"/download/a-2.msiz\", \"method\": \"GET\", \"close_after_bytes\": 20000, \"times\": 1}]");
    EXPECT_EQ(Run({"a-2"}), kFullDownload);
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
    const auto gets = Gets("a-2.msiz");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[0].HasHeader("Range"));
    EXPECT_GT(ResumedFrom(gets[1]), 0u);
    EXPECT_LE(ResumedFrom(gets[1]), 20000u);
    // The record counts what came over the wire: both attempts, from the empty file.
    EXPECT_NE(TrafficLog().find("<pkg_name>a-2</pkg_name><file_name>a-2</file_name><bytes_begin>0</bytes_begin>"),
              std::string::npos);
}

TEST_P(DownloaderTest, PartialFileOfAnEarlierRunIsResumed) {
    StartServer();
    Offer("a-2", msi);
    const std::string packed = orvo_test::Gzip(msi);
    orvo_test::WriteFileBytes(Temp("a-2.msiz.part"), packed.substr(0, 1000));
    EXPECT_EQ(Run({"a-2"}), (Events{"started a-2", "progress", "processing a-2", "downloaded a-2", "finished"}));
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
    ASSERT_EQ(Gets("a-2.msiz").size(), 1u);
    EXPECT_EQ(Gets("a-2.msiz")[0].Header("Range"), "bytes=1000-");
    EXPECT_NE(TrafficLog().find(Traffic("a-2", "a-2", 1000, packed.size())), std::string::npos) << TrafficLog();
}

TEST_P(DownloaderTest, LeftoverFilesNeverBlockAPackage) {
    const std::string packed = orvo_test::Gzip(msi);
    struct Case {
        const char* what;
        std::string file;
        std::string bytes;
        size_t gets;  // of the package
        bool range;   // the one GET asks for a range
    } cases[] = {
        // A stop between the last byte and the rename: complete, post-processed at once.
        {"complete partial", "a-2.msiz.part", packed, 0, false},
        {"longer partial", "a-2.msiz.part", packed + "tail", 1, false},
        {"complete package", "a-2.msiz", packed, 0, false},
        {"package of another size", "a-2.msiz", packed.substr(1), 1, false},
        {"partial", "a-2.msiz.part", packed.substr(0, 10), 1, true},
    };
    StartServer();
    Offer("a-2", msi);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine_test::PutFile(UpdateUtil::GetTempDir(), c.file, c.bytes);
        const Events events = Run({"a-2"});
        EXPECT_EQ(events.back(), "finished");
        EXPECT_TRUE(TempFile("a-2.msi") == msi);
        EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msi"}));
        const auto gets = Gets("a-2.msiz");
        ASSERT_EQ(gets.size(), c.gets);
        if (c.gets) {
            EXPECT_EQ(gets[0].HasHeader("Range"), c.range);
        }
        DeleteFileW(platform::Utf8ToUtf16(Temp("a-2.msi")).c_str());
    }
}

TEST_P(DownloaderTest, StoredMsiCountsOnlyWhenItMatchesItsDescription) {
    StartServer();
    Offer("a-2", msi);
    EXPECT_EQ(Run({"a-2"}), kFullDownload);
    // Present and matching: nothing is fetched.
    EXPECT_EQ(Run({"a-2"}), (Events{"started a-2", "progress", "downloaded a-2", "finished"}));
    EXPECT_TRUE(Gets("a-2.sign").empty());
    EXPECT_TRUE(Gets("a-2.msiz").empty());
    // Replaced on disk: deleted and fetched again.
    orvo_test::WriteFileBytes(Temp("a-2.msi"), "something else");
    EXPECT_EQ(Run({"a-2"}), kFullDownload);
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
}

TEST_P(DownloaderTest, SizesAreAnsweredWithoutDownloading) {
    StartServer();
    Offer("a-2", msi);
    Offer("b-3", "b");
    engine->GetPackagesInfoStorage()->ReloadAndNotify();
    std::shared_ptr<UpdateUtil::IPackageDownloader::RealPackageSizes> sizes;
    Downloader().GetRealPackageSizes(
        {"a-2", "b-3"}, [&](const std::shared_ptr<UpdateUtil::IPackageDownloader::RealPackageSizes>& s) { sizes = s; });
    ASSERT_TRUE(PumpUntil([&] { return sizes != nullptr; }));
    ASSERT_EQ(sizes->size(), 2u);
    EXPECT_EQ(sizes->at("a").size, orvo_test::Gzip(msi).size());
    EXPECT_FALSE(sizes->at("a").delta);
    EXPECT_EQ(sizes->at("b").size, orvo_test::Gzip("b").size());
    EXPECT_TRUE(Gets("a-2.msiz").empty());
}

TEST_P(DownloaderTest, StopAtEveryStepReturnsAndLeavesTheTransferResumable) {
    StartServer();
    Offer("a-2", msi);
    const std::string stat = V2() ? "/upload/ustat" : "/stat";
    struct Step {
        const char* what;
        std::string rule;
        std::string method, path;
    } steps[] = {
        {"statistics upload", "{\"path\": \"" + stat + "\", \"hang\": true}", "POST", stat},
        {"describe",
         V2() ? "{\"path\": \"/prepare\", \"hang\": true}"
              : "{\"path\": \"/download/a-2.msiz\", \"method\": \"HEAD\", \"hang\": true}",
         V2() ? "POST" : "HEAD", V2() ? "/prepare" : "/download/a-2.msiz"},
        {".sign", "{\"path\": \"/download/a-2.sign\", \"hang\": true}", "GET", "/download/a-2.sign"},
        {"transfer", "{\"path\": \"/download/a-2.msiz\", \"method\": \"GET\", \"stall_after_bytes\": 20000}", "GET",
         "/download/a-2.msiz"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        engine_test::PutFile(UpdateUtil::GetStatDir(), "bd_usage_new_1.xml", kStatFile);
        server->SetRules("[" + step.rule + "]");
        // The server logs a request before it answers: the transfer is stopped once some bytes
        // of it are in the partial file.
        const bool transfer = std::string(step.what) == "transfer";
        StopAt({"a-2"}, step.method, step.path, [transfer] { return !transfer || !TempFile("a-2.msiz.part").empty(); });
        const Events after = log->events;
        std::string seen;
        for (const auto& r : server->Requests()) seen += r.method + " " + r.path + "\n";
        EXPECT_TRUE(after.empty() || after.back() == "nothing" || after.back() == "aborted") << after.back() << "\n"
                                                                                             << seen;
    }
    // The stopped transfer left its partial file, and the next run resumes it.
    EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msiz.part"}));
    EXPECT_NE(TrafficLog().find("<bytes_begin>0</bytes_begin>"), std::string::npos);
    server->ClearRules();
    const size_t kept = TempFile("a-2.msiz.part").size();
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(Run({"a-2"}).back(), "finished");
    ASSERT_EQ(Gets("a-2.msiz").size(), 1u);
    EXPECT_EQ(ResumedFrom(Gets("a-2.msiz")[0]), kept);
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
}

// The package is unpacked while it arrives; a stop keeps nothing of that, only the partial file,
// which the next run resumes.
TEST_P(DownloaderTest, APackageIsUnpackedWhileItArrivesAndAStopKeepsOnlyThePartialFile) {
    StartServer();
    const StallingPackage big;
    Offer("a-2", big.msi);
    server->SetRules(big.Rule());
    StopAt({"a-2"}, "GET", "/download/a-2.msiz", [] { return !TempFile("a-2.msi.new").empty(); });
    EXPECT_EQ(log->events.back(), "nothing");
    EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msiz.part"}));
    big.ResumedAndDone(*this);
}

// A process killed in the middle of a transfer leaves its partial file (and its half-written
// output); the next run resumes the transfer and produces the package.
TEST_P(DownloaderTest, ADownloadKilledMidTransferIsResumedByTheNextRun) {
    StartServer();
    const StallingPackage big;
    Offer("a-2", big.msi);
    server->SetRules(big.Rule());
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("DownloadUntilKilled");
    ASSERT_TRUE(PumpUntil([&] { return TempFile("a-2.msiz.part").size() >= big.packed.size() / 4; }, 60000));
    child.Kill(9);
    EXPECT_EQ(child.Wait(), 128 + 9);
    big.ResumedAndDone(*this);
}

// The bytes_end of the last traffic record.
size_t LastBytesEnd(const std::string& log) {
    const size_t at = log.rfind("<bytes_end>");
    return at == std::string::npos ? 0 : std::stoul(log.substr(at + 11));
}

TEST_P(DownloaderTest, APackageBodyLongerThanDescribedIsStoppedAndNothingStays) {
    StartServer();
    Offer("a-2", msi);
    const size_t packed = orvo_test::Gzip(msi).size();
    const std::pair<const char*, const char*> cases[] = {
        {"a-2.msiz", "\"append_bytes\": 8388608"},
        {"a-2.msiz", "\"endless\": true"},
        {"a-2.sign", "\"endless\": true"},  // a description is small
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        engine->Internal().GetServerConnection()->ClearExcludedServers();
        server->SetRules(std::string("[{\"path\": \"/download/") + c.first + "\", \"method\": \"GET\", " + c.second +
                         "}]");
        const size_t records = TrafficLog().size();
        // The request is repeated after the stop, resumed past the package's end, and the server's
        // answer (416) is endless too: each repeat reads it up to the in-memory limit, which takes
        // long under a loaded sanitizer run.
        const Events events = Run({"a-2"});
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{"nothing", "aborted"}));
        EXPECT_EQ(std::find(events.begin(), events.end(), "processing a-2"), events.end());
        EXPECT_TRUE(TempFiles().empty());
        if (std::string(c.first) == "a-2.msiz") {
            // Stopped within the slack of the described size.
            EXPECT_GT(TrafficLog().size(), records);
            EXPECT_LE(LastBytesEnd(TrafficLog()), packed + UpdateUtil::kPackageSlack);
        } else {
            EXPECT_TRUE(engine_test::FilesIn(UpdateUtil::GetSignDir()).empty());
        }
    }
}

// A delta whose rebuild fails here: the full package is taken in the same run, the packages after
// it go on, and the server is not blamed.
TEST_P(DownloaderTest, ADeltaThatCannotBeAppliedFallsBackToTheFullPackage) {
    StartServer();
    OfferDeltaFromInstalled("another source " + source);  // not what is installed
    Offer("b-1", "the installer of b-1");
    EXPECT_EQ(Run({"a-2", "b-1"}),
              (Events{"started a-2", "file a-2-from-1.delta", "progress", "processing a-2", "file a-2.msiz", "progress",
                      "processing a-2", "downloaded a-2", "started b-1", "file b-1.msiz", "progress", "processing b-1",
                      "downloaded b-1", "finished"}));
    EXPECT_TRUE(TempFile("a-2.msi") == target);
    EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msi", "b-1.msi"}));
    EXPECT_EQ(Gets("a-2-from-1.delta").size(), 1u);
    EXPECT_EQ(Gets("a-2.msiz").size(), 1u);
    EXPECT_EQ(engine->Internal().GetServerConnection()->Executor().GetCurrentServer().server_url, server->Url());
}

// A delta whose signature does not verify is no fault of the server either: the full package is
// taken in the same run, also when a version-2 server prepares it first (every question of the
// wait asks for the full package, not for the delta again).
TEST_P(DownloaderTest, ADeltaWhoseSignatureDoesNotVerifyFallsBackToTheFullPackage) {
    const struct {
        const char* what;
        bool preparedFirst;
    } cases[] = {{"full package ready", false}, {"full package prepared first", true}};
    for (const auto& c : cases) {
        if (c.preparedFirst && !V2()) continue;  // version 3 has no preparation
        SCOPED_TRACE(c.what);
        StartServer();
        const std::string delta = OfferDeltaFromInstalled(source);
        std::string rules = "{\"path\": \"/download/a-2-from-1.delta\", \"bad_signature\": true}";
        if (c.preparedFirst) {
            // The delta as the server itself offers it, then the full package not ready yet.
            rules = PrepareRule("<rv_prepare pkg=\"a-2\" src_ver=\"1\" status=\"ready\" size=\"" +
                                std::to_string(delta.size()) + "\" msg=\"\"/>\n") +
                    ", " +
                    PrepareRule("<rv_prepare pkg=\"a-2\" src_ver=\"2\" status=\"prepare\" size=\"0\" msg=\"\"/>\n") +
                    ", " + rules;
        }
        server->SetRules("[" + rules + "]");
        EXPECT_EQ(Run({"a-2"}), (Events{"started a-2", "file a-2-from-1.delta", "progress", "processing a-2",
                                        "file a-2.msiz", "progress", "processing a-2", "downloaded a-2", "finished"}));
        EXPECT_TRUE(TempFile("a-2.msi") == target);
        EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msi"}));
        EXPECT_EQ(Gets("a-2-from-1.delta").size(), 1u);
        EXPECT_EQ(Gets("a-2.msiz").size(), 1u);
        EXPECT_EQ(engine->Internal().GetServerConnection()->Executor().GetCurrentServer().server_url, server->Url());
        TearDown();
        DeleteFileW(platform::Utf8ToUtf16(Temp("a-2.msi")).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(BothVersions, DownloaderTest, ::testing::Values("2", "3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Protocol") + info.param;
                         });

// --- version 2 only: the server's preparation and its answers ---

class DownloaderV2Test : public DownloaderTest {};

// The server answers a delta from the installed version's number part (2.9 for 2.9~b).
TEST_P(DownloaderV2Test, DeltaFromASuffixedInstalledVersionIsRebuilt) {
    StartServer();
    const std::string installedBytes = orvo_test::PseudoRandomBytes(5000, 5) + "version 2.9~b";
    const std::string updatedBytes = "version 2.10 " + orvo_test::PseudoRandomBytes(5000, 5);
    engine_test::PutFile(UpdateUtil::GetInstallDir(), "city_msk-2.9~b.msi", installedBytes);
    Describe("city_msk-2.10");
    server->WriteRepoFile("city_msk-2.10.sign", orvo_test::MakeSignFile(updatedBytes));
    server->WriteRepoFile("city_msk-2.10.msiz", orvo_test::Gzip(updatedBytes));
    server->WriteRepoFile(
        "city_msk-2.10-from-2.9.delta",
        orvo_test::MakeDeltaFile(
            orvo_test::HeaderFor("city_msk-2.10-from-2.9", "city_msk-2.9~b", installedBytes, updatedBytes),
            orvo_test::WriteDiff(orvo_test::MakeDiffCommands(installedBytes, updatedBytes))));
    EXPECT_EQ(Run({"city_msk-2.10"}), (Events{"started city_msk-2.10", "file city_msk-2.10-from-2.9.delta", "progress",
                                              "processing city_msk-2.10", "downloaded city_msk-2.10", "finished"}));
    EXPECT_TRUE(TempFile("city_msk-2.10.msi") == updatedBytes);
    EXPECT_TRUE(Gets("city_msk-2.10.msiz").empty());
    EXPECT_EQ(engine->Internal().GetServerConnection()->Executor().GetCurrentServer().server_url, server->Url());
}

TEST_P(DownloaderV2Test, PreparedPackageIsDownloadedOnceReadyWithTheFinalSize) {
    for (const char* status : {"prepare", "download"}) {
        SCOPED_TRACE(status);
        StartServer();
        Offer("a-2", msi);
        server->SetRules(PrepareAnswer(std::string("<rv_prepare pkg=\"a-2\" src_ver=\"\" status=\"") + status +
                                       "\" size=\"7\" msg=\"\"/>\n"));
        EXPECT_EQ(Run({"a-2"}), kFullDownload);
        EXPECT_EQ(server->RequestsTo("/prepare").size(), 2u);
        ASSERT_FALSE(log->progress.empty());
        EXPECT_EQ(log->progress.back(), orvo_test::Gzip(msi).size());
        EXPECT_TRUE(TempFile("a-2.msi") == msi);
        TearDown();
        DeleteFileW(platform::Utf8ToUtf16(Temp("a-2.msi")).c_str());
    }
}

TEST_P(DownloaderV2Test, CompletePartialFileRefusedWith416IsFetchedAfresh) {
    // The server announces a larger size than its file, so the complete partial file is resumed
    // and the server answers 416: the download starts again from the first byte.
    StartServer();
    Offer("a-2", msi);
    const std::string packed = orvo_test::Gzip(msi);
    orvo_test::WriteFileBytes(Temp("a-2.msiz.part"), packed);
    server->SetRules(PrepareAnswer("<rv_prepare pkg=\"a-2\" src_ver=\"\" status=\"ready\" size=\"" +
                                   std::to_string(packed.size() + 5) + "\" msg=\"\"/>\n"));
    EXPECT_EQ(Run({"a-2"}).back(), "finished");
    EXPECT_TRUE(TempFile("a-2.msi") == msi);
    const auto gets = Gets("a-2.msiz");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(ResumedFrom(gets[0]), packed.size());
    EXPECT_FALSE(gets[1].HasHeader("Range"));
}

TEST_P(DownloaderV2Test, StopDuringThePreparationWaitAndItsQuestionReturns) {
    const std::string preparing =
        PrepareRule("<rv_prepare pkg=\"a-2\" src_ver=\"\" status=\"prepare\" size=\"0\" msg=\"\"/>\n");
    // An hour between the questions: a stop that waited for the interval would not return.
    StartServer(3600000);
    Offer("a-2", msi);
    server->SetRules("[" + preparing + "]");
    engine->GetPackagesInfoStorage()->ReloadAndNotify();
    Downloader().Download({"a-2"});
    ASSERT_TRUE(PumpUntil([&] { return !log->events.empty(); }));  // the worker waits
    Downloader().Stop();
    EXPECT_FALSE(Downloader().IsRunning());
    EXPECT_TRUE(PumpUntil([&] { return log->Ended(); }));
    EXPECT_EQ(log->events, (Events{"started a-2", "nothing"}));
    EXPECT_TRUE(Gets("a-2.msiz").empty());
    TearDown();
    // The question asked during the wait hangs: the worker's stop event ends it.
    StartServer(1);
    Offer("a-2", msi);
    server->SetRules("[" + preparing + ", {\"path\": \"/prepare\", \"hang\": true}]");
    engine->GetPackagesInfoStorage()->ReloadAndNotify();
    Downloader().Download({"a-2"});
    ASSERT_TRUE(PumpUntil([&] { return server->RequestsTo("/prepare").size() == 2; }));
    Downloader().Stop();
    EXPECT_FALSE(Downloader().IsRunning());
    EXPECT_TRUE(PumpUntil([&] { return log->Ended(); }));
    EXPECT_EQ(log->events, (Events{"started a-2", "nothing"}));
}

TEST_P(DownloaderV2Test, HostileAnswersChangeNothingOutsideTheRepository) {
    StartServer();
    Offer("a-2", msi);
    Offer("b-9", "b");  // described here too, but not asked for
    const std::string lines =
        "<rv_prepare pkg=\"..\\..\\evil-1\" src_ver=\"\" status=\"ready\" size=\"5\" msg=\"\"/>\n"
        "<rv_prepare pkg=\"a-2\" src_ver=\"../../../x\" status=\"ready\" size=\"5\" msg=\"\"/>\n"
        "<rv_prepare pkg=\"b-9\" src_ver=\"\" status=\"ready\" size=\"" +
        std::to_string(orvo_test::Gzip("b").size()) +
        "\" msg=\"\"/>\n"
        "<rv_prepare pkg=\"a-2\" src_ver=\"\" status=\"ready\" size=\"-3\" msg=\"\"/>\n"
        "<rv_prepare pkg=\"a-2\" src_ver=\"\" status=\"ready\" size=\"" +
        std::to_string(orvo_test::Gzip(msi).size()) + "\" msg=\"\"/>\n";
    server->SetRules(PrepareAnswer(lines));
    EXPECT_EQ(Run({"a-2"}), kFullDownload);
    EXPECT_EQ(TempFiles(), (std::vector<std::string>{"a-2.msi"}));
    EXPECT_TRUE(Gets("b-9.msiz").empty());
    EXPECT_TRUE(Gets("b-9.sign").empty());
    for (const auto& r : server->Requests()) {
        EXPECT_EQ(r.path.find("evil"), std::string::npos) << r.path;
        EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
    }
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetSignDir()), (std::vector<std::string>{"a-2.sign"}));
}

INSTANTIATE_TEST_SUITE_P(Version2, DownloaderV2Test, ::testing::Values("2"));

// --- through squid with Basic authentication ---

TEST(DownloaderProxyTest, DownloadResumesThroughTheProxy) {
    ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
    ORVO_REQUIRE_PEER(orvo_test::Squid::Missing());
    orvo_test::UseTestKey();
    orvo_test::Squid squid(orvo_test::BasicSquidOptions("user", "secret"));
    ASSERT_TRUE(squid.Start()) << squid.Error();
    orvo_test::UpdateServerOptions serverOptions;
    serverOptions.protocol = "3";
    orvo_test::TestUpdateServer server(serverOptions);
    ASSERT_TRUE(server.Start()) << server.error();
    namespace RH = UpdateUtil::RegistryHelper;
    RH::SetDefaultServers(false);
    RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{server.Url()}));
    OrvoUtil::SetProxySettings(
        OrvoUtil::ConnectionOptions::ProxySettings(2, L"127.0.0.1", squid.Port(), 2, L"user", L"secret", true));
    // Only what came through the proxy is answered; the transfer is cut once.
    server.SetRules(
        "[{\"path\": \"/*\", \"unless_header\": \"Via\", \"status\": 403},"
        " {\"path\": \"/download/a-2.msiz\", \"method\": \"GET\", \"close_after_bytes\": 15000, \"times\": 1}]");
    const std::string msi = "through the proxy " + orvo_test::PseudoRandomBytes(20000, 3);
    engine_test::PutInfo("a-2", 2);
    server.WriteRepoFile("a-2.msiz", orvo_test::Gzip(msi));
    server.WriteRepoFile("a-2.sign", orvo_test::MakeSignFile(msi));

    orvo_test::TestEngineHost host;
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = 3600000;
    options.server.requestPause = NoPause;
    options.server.settings.pause = NoPause;
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), host.GetProxyRequestFunction(), options);
    EventLog log(*engine.GetPackageDownloader()->GetSignaller());
    engine.GetPackagesInfoStorage()->ReloadAndNotify();
    engine.GetPackageDownloader()->Download({"a-2"});
    ASSERT_TRUE(PumpUntil([&] { return log.Ended() && !engine.GetPackageDownloader()->IsRunning(); }));
    engine_test::PumpPending();
    EXPECT_EQ(log.events, kFullDownload);
    EXPECT_TRUE(orvo_test::ReadFileBytes(engine_test::OsPathOf(UpdateUtil::GetTempDir()) + "a-2.msi") == msi);
    std::vector<orvo_test::UpdateServerRequest> gets;
    for (const auto& r : server.RequestsTo("/download/a-2.msiz")) {
        if (r.method == "GET") gets.push_back(r);
    }
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_TRUE(gets[1].HasHeader("Via"));
    EXPECT_EQ(gets[1].Header("Range").compare(0, 6, "bytes="), 0);
    EXPECT_NE(gets[1].Header("Range"), "bytes=0-");
    squid.Stop();
    EXPECT_NE(squid.AccessLog().find("user"), std::string::npos);
}

}  // namespace
