// The package downloader fetching 1 GB in packages (4 x 256 MB, packed, from the version-3 test
// update server) beside curl(1) fetching the same files from the same server; the same with the
// server closing the connection after every 100 MB of a body (each package then takes three
// requests, resumed from the partial file); and one package of 256 MB, whose peak memory beside
// the 1 GB run's shows that memory stays flat in the download size. The downloader's figure
// includes what follows every transfer: unpacking the package and checking the .msi against its
// .sign. ORVO_BENCH_DOWNLOAD_MB sets the package size (256 by default). Ratios: downloader /
// curl, with closures / without, and the peak memory growth of 1 GB beside one package's (after a
// warm-up download).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "common/fs_helpers.h"
#include "platform/base/utf.h"
#include "platform/files/crt_files.h"
#include "platform/messages/messages.h"
#include "tests/support/delta_writer.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"
#include "update_engine/engine.h"
#include "update_engine/repository_layout.h"
#include "update_engine/update_util_context_internal.h"

namespace {

const int kPackages = 4;

size_t PackageBytes() {
    const char* mb = std::getenv("ORVO_BENCH_DOWNLOAD_MB");
    return size_t(mb && std::atoi(mb) > 0 ? std::atoi(mb) : 256) << 20;
}

std::string Name(int i) { return "pkg" + std::to_string(i) + "-1"; }

std::string Description(const std::string& fullName) {
    return orvo_test::SignWithTestKey(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\"><full_name>" + fullName +
        "</full_name><file_name>" + fullName +
        ".msiz</file_name><title>T</title><issue>1</issue><author>A</author>"
        "<data_size>10</data_size><description>D</description></package_info>\n");
}

// One server with every package (the same incompressible bytes under each name).
struct Server {
    std::unique_ptr<orvo_test::TestUpdateServer> server;
    bool ok = false;
    std::string msiz;
};

Server& TheServer() {
    static Server s;
    if (s.server) return s;
    orvo_test::UpdateServerOptions options;
    options.protocol = "3";
    s.server.reset(new orvo_test::TestUpdateServer(options));
    const std::string msi = orvo_test::PseudoRandomBytes(PackageBytes(), 1);
    const std::string sign = orvo_test::MakeSignFile(msi);
    s.msiz = orvo_test::Gzip(msi);
    for (int i = 0; i < kPackages; ++i) {
        s.server->WriteRepoFile(Name(i) + ".msiz", s.msiz);
        s.server->WriteRepoFile(Name(i) + ".sign", sign);
    }
    s.ok = s.server->Start();
    return s;
}

void ClearFolder(const std::wstring& folder) {
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::FilesOnly)) {
        _wremove((folder + entry.name).c_str());
    }
}

void NoPause(unsigned, HANDLE) {}

void BM_Downloader(benchmark::State& state, int packages, bool closures) {
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    s.server->SetRules(closures ? "[{\"path\": \"/download/*\", \"method\": \"GET\", \"close_after_bytes\": " +
                                      std::to_string(100 << 20) + "}]"
                                : "[]");
    UpdateUtil::RegistryHelper::SetDefaultServers(false);
    UpdateUtil::RegistryHelper::SetUpdateServers(
        std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{s.server->Url()}));
    const std::string info = platform::OsPath(UpdateUtil::GetInfoDir());
    std::vector<std::string> names;
    for (int i = 0; i < packages; ++i) {
        orvo_test::WriteFileBytes(info + Name(i) + ".info", Description(Name(i)));
        names.push_back(Name(i));
    }
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = 3600000;
    options.server.requestPause = NoPause;
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                         options);
    engine.GetPackagesInfoStorage()->ReloadAndNotify();
    engine.Start();
    int downloaded = 0;
    bool done = false;
    UpdateUtil::IPackageDownloaderSignaller& signaller = *engine.GetPackageDownloader()->GetSignaller();
    auto ok = signaller.ConnectPackageDownloaded([&](const std::string&) { ++downloaded; });
    auto finished = signaller.ConnectDownloadFinished([&] { done = true; });
    auto nothing = signaller.ConnectNothingDownloaded([&] { done = true; });
    auto failed = signaller.ConnectPackageDownloadFailed([&](const std::string&) { done = true; });
    bench::ResetPeakMemory();
    const long before = bench::StatusKb("VmRSS:");
    for (auto _ : state) {
        state.PauseTiming();
        ClearFolder(UpdateUtil::GetTempDir());
        downloaded = 0;
        done = false;
        state.ResumeTiming();
        engine.GetPackageDownloader()->Download(names);
        MSG msg;
        while (!done) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            if (!done) usleep(1000);
        }
    }
    if (downloaded != packages) state.SkipWithError("not every package was downloaded");
    state.counters["peak_growth_kb"] = double(bench::StatusKb("VmHWM:") - before);
    state.SetBytesProcessed(int64_t(state.iterations()) * packages * int64_t(s.msiz.size()));
    engine.Stop();
    ClearFolder(UpdateUtil::GetTempDir());
    ClearFolder(UpdateUtil::GetInfoDir());
    s.server->ClearRules();
}

void BM_Curl(benchmark::State& state) {
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    orvo_test::TempDir dir("orvo-bench-curl");
    std::string config;
    for (int i = 0; i < kPackages; ++i) {
        config += "url = \"" + s.server->NarrowUrl("/download/" + Name(i) + ".msiz") + "\"\noutput = \"/dev/null\"\n";
    }
    orvo_test::WriteFileBytes(dir.file("config"), config);
    const std::vector<std::string> args{"/usr/bin/curl",     "-s", "--noproxy",       "*", "-H",
                                        "Connection: close", "-K", dir.file("config")};
    for (auto _ : state) {
        const pid_t pid = orvo_test::peer::Spawn(args, dir.file("curl.log"));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackages * int64_t(s.msiz.size()));
}

// The peak memory of a benchmark, to compare two of them.
class PeakReporter : public bench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("peak_growth_kb");
            if (it != run.counters.end()) peaks_[run.run_name.function_name] = it->second.value;
        }
        RatioReporter::ReportRuns(runs);
    }
    void PrintPeakRatio(const std::string& a, const std::string& b) const {
        auto x = peaks_.find(a);
        auto y = peaks_.find(b);
        if (x != peaks_.end() && y != peaks_.end()) {
            std::printf("peak memory growth %s / %s: %.0f kB / %.0f kB\n", a.c_str(), b.c_str(), x->second, y->second);
        }
    }

private:
    std::map<std::string, double> peaks_;
};

}  // namespace

int main(int argc, char** argv) {
    orvo_test::UseTestKey();
    // The first download of the process also sets up what every later one reuses (the
    // libraries' first allocations and the threads' first stacks): not part of the comparison.
    benchmark::RegisterBenchmark("Downloader_WarmUp", [](benchmark::State& s) { BM_Downloader(s, 1, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("Downloader_1GB", [](benchmark::State& s) { BM_Downloader(s, kPackages, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("Curl_1GB", BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("Downloader_1GB_ClosedEvery100MB",
                                 [](benchmark::State& s) { BM_Downloader(s, kPackages, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("Downloader_OnePackage", [](benchmark::State& s) { BM_Downloader(s, 1, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeakReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Downloader_1GB", "Curl_1GB", "ratio ");
    reporter.PrintRatio("Downloader_1GB_ClosedEvery100MB", "Downloader_1GB", "ratio ");
    reporter.PrintPeakRatio("Downloader_1GB", "Downloader_OnePackage");
    benchmark::Shutdown();
    return 0;
}
