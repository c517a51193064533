// The package downloader fetching 1 GB in packages (4 x 256 MB, packed, from the version-3 test
// update server) beside curl(1) fetching the same files from the same server, the two run in turn
// in every iteration; the same with the server closing the connection after every 100 MB of a
// body (each package then takes three requests, resumed from the partial file) beside curl
// resuming with "-C -" under the same rules (a new run per resume); and the peak memory of one
// package's download beside four packages' (after a warm-up download), which stays flat in the
// download size. The downloader's figure includes what follows every transfer: unpacking the
// package and checking the .msi against its .sign. ORVO_BENCH_DOWNLOAD_MB sets the package size
// (256 by default). Ratios: medians of the pairs, downloader / curl.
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
#include "update_engine/settings/repository_layout.h"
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

const char* ClosingRules(bool closures) {
    static const std::string rules =
        "[{\"path\": \"/download/*\", \"method\": \"GET\", \"close_after_bytes\": " + std::to_string(100 << 20) + "}]";
    return closures ? rules.c_str() : "[]";
}

// The engine's downloader over the first `packages` packages of the server.
class DownloaderRun {
public:
    DownloaderRun(Server& s, int packages) : packages(packages), s(s) {
        UpdateUtil::RegistryHelper::SetDefaultServers(false);
        UpdateUtil::RegistryHelper::SetUpdateServers(
            std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{s.server->Url()}));
        const std::string info = platform::OsPath(UpdateUtil::GetInfoDir());
        for (int i = 0; i < packages; ++i) {
            orvo_test::WriteFileBytes(info + Name(i) + ".info", Description(Name(i)));
            names.push_back(Name(i));
        }
        UpdateUtil::EngineOptions options;
        options.catalog.reminderFirstWait = 3600000;
        options.server.requestPause = NoPause;
        engine.reset(new UpdateUtil::UpdateUtilContext(UpdateUtil::UpdateUtilCallbacks(),
                                                       UpdateUtil::ProxyRequestFunction(), options));
        engine->GetPackagesInfoStorage()->ReloadAndNotify();
        engine->Start();
        UpdateUtil::IPackageDownloaderSignaller& signaller = *engine->GetPackageDownloader()->GetSignaller();
        connections.push_back(signaller.ConnectPackageDownloaded([this](const std::string&) { ++downloaded; }));
        connections.push_back(signaller.ConnectDownloadFinished([this] { done = true; }));
        connections.push_back(signaller.ConnectNothingDownloaded([this] { done = true; }));
        connections.push_back(signaller.ConnectPackageDownloadFailed([this](const std::string&) { done = true; }));
    }
    ~DownloaderRun() {
        connections.clear();
        engine->Stop();
        engine.reset();
        ClearFolder(UpdateUtil::GetTempDir());
        ClearFolder(UpdateUtil::GetInfoDir());
    }

    // One download of every package into an empty temporary folder; false when one failed.
    bool Once(bench::Cost& cost) {
        ClearFolder(UpdateUtil::GetTempDir());
        downloaded = 0;
        done = false;
        cost = bench::CostInProcess([&] {
            engine->GetPackageDownloader()->Download(names);
            MSG msg;
            while (!done) {
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                if (!done) usleep(1000);
            }
        });
        return downloaded == packages;
    }

private:
    const int packages;
    Server& s;
    std::vector<std::string> names;
    std::unique_ptr<UpdateUtil::UpdateUtilContext> engine;
    std::vector<boost::signals2::scoped_connection> connections;
    int downloaded = 0;
    bool done = false;
};

// curl fetching every package from the same server under the same rules: one run for all
// without closures; with them, each file fetched into a file on tmpfs and resumed with "-C -"
// by a new run until one ends complete.
bench::Cost CurlOnce(Server& s, bool closures, const bench::RunFolder& out, int& failures) {
    bench::Cost total;
    auto add = [&](const bench::Cost& c) {
        total.wall += c.wall;
        total.cpu += c.cpu;
    };
    if (!closures) {
        std::vector<std::string> args{"/usr/bin/curl", "-s", "--noproxy", "*", "-H", "Connection: close"};
        for (int i = 0; i < kPackages; ++i) {
            args.push_back("-o");
            args.push_back("/dev/null");
            args.push_back(s.server->NarrowUrl("/download/" + Name(i) + ".msiz"));
        }
        int code = 0;
        add(bench::RunTool(args, &code));
        if (code != 0) ++failures;
        return total;
    }
    for (int i = 0; i < kPackages; ++i) {
        const std::string file = out.file(Name(i) + ".msiz");
        std::remove(file.c_str());
        const std::vector<std::string> args{"/usr/bin/curl",
                                            "-s",
                                            "--noproxy",
                                            "*",
                                            "-H",
                                            "Connection: close",
                                            "-C",
                                            "-",
                                            "-o",
                                            file,
                                            s.server->NarrowUrl("/download/" + Name(i) + ".msiz")};
        int code = -1;
        for (int attempt = 0; attempt < 30 && code != 0; ++attempt) add(bench::RunTool(args, &code));
        if (code != 0) ++failures;
        std::remove(file.c_str());
    }
    return total;
}

// The downloader and curl in turn per iteration.
void BM_DownloaderBesideCurl(benchmark::State& state, bool closures) {
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    s.server->SetRules(ClosingRules(closures));
    const bench::RunFolder out("/dev/shm", "orvo-bench-curl");
    bench::PairedCosts pairs;
    {
        DownloaderRun run(s, kPackages);
        for (auto _ : state) {
            bench::Cost ours, theirs;
            bool ok = false;
            int failures = 0;
            pairs.InTurn([&] { ok = run.Once(ours); }, [&] { theirs = CurlOnce(s, closures, out, failures); });
            if (!ok || failures) {
                state.SkipWithError(ok ? "curl failed" : "not every package was downloaded");
                break;
            }
            pairs.Add(ours, theirs);
        }
    }
    s.server->ClearRules();
    if (pairs.Empty()) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackages * int64_t(s.msiz.size()));
    pairs.SetCounters(state, "downloader", "curl");
    bench::ReportRatio(std::string("download 1 GB in packages") + (closures ? ", server closing every 100 MB" : "") +
                           ", wall time downloader / curl" + (closures ? " resuming with -C -" : ""),
                       pairs.WallRatio());
}

// The downloader's peak memory growth (after a warm-up download): argument 1 or kPackages
// packages.
void BM_DownloaderPeakMemory(benchmark::State& state) {
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    const int packages = int(state.range(0));
    DownloaderRun run(s, packages);
    bench::Cost cost;
    run.Once(cost);  // the first download also sets up what later ones reuse
    bench::ResetPeakMemory();
    const long before = bench::StatusKb("VmRSS:");
    for (auto _ : state) {
        if (!run.Once(cost)) state.SkipWithError("not every package was downloaded");
    }
    state.counters["peak_growth_kb"] = double(bench::StatusKb("VmHWM:") - before);
}

// The peak memory of a benchmark, to compare two of them.
class PeakReporter : public bench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("peak_growth_kb");
            if (it != run.counters.end()) {
                peaks_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
                    it->second.value;
            }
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
    benchmark::RegisterBenchmark("Downloader_PeakMemory", BM_DownloaderPeakMemory)
        ->Arg(1)
        ->Arg(kPackages)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("Downloader_1GB_ClosedEvery100MB_BesideCurl",
                                 [](benchmark::State& s) { BM_DownloaderBesideCurl(s, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark("Downloader_1GB_BesideCurl",
                                 [](benchmark::State& s) { BM_DownloaderBesideCurl(s, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeakReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPeakRatio("Downloader_PeakMemory/" + std::to_string(kPackages), "Downloader_PeakMemory/1");
    for (const bench::MeasuredRatio& r : bench::MeasuredRatios()) {
        std::printf("ratio %s: %.3f (lower is better)\n", r.label.c_str(), r.value);
    }
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
