// The package downloader fetching 1 GB in packages (4 x 256 MB, packed, from the version-3 test
// update server) beside curl(1) fetching the same files from the same server, the two run in turn
// in every iteration, and beside curl making the downloader's own requests (a HEAD of each package,
// then each .sign and package); the same with the server closing the connection after every 100 MB
// of a body (each package then takes three requests, resumed from the partial file) beside curl
// resuming with "-C -" under the same rules (a new run per resume); and the peak memory of one
// package's download beside four packages' (after a warm-up download), which stays flat in the
// download size. The downloader's figure includes what follows every transfer: unpacking the
// package and checking the .msi against its .sign.
//
// Two payloads: incompressible bytes (their gzip member is stored blocks, which unpack at memory
// speed) and real compressible packages made of this machine's own executables and libraries
// (packed about 2.7:1, so that unpacking costs what it costs for real packages). The compressible
// packages are also fetched by curl piped through gunzip(1) and sha256sum(1), the reference that
// unpacks and hashes as ours does. ORVO_BENCH_DOWNLOAD_MB sets the package size (256 by
// default). Ratios: medians of the pairs, downloader / reference.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Incompressible bytes, or this machine's executables and libraries.
enum Payload { kIncompressible = 0, kCompressible = 1 };

std::string Name(Payload payload, int i) {
    return (payload == kCompressible ? "bin" : "pkg") + std::to_string(i) + "-1";
}

std::string Description(const std::string& fullName) {
    return orvo_test::SignWithTestKey(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\"><full_name>" + fullName +
        "</full_name><file_name>" + fullName +
        ".msiz</file_name><title>T</title><issue>1</issue><author>A</author>"
        "<data_size>10</data_size><description>D</description></package_info>\n");
}

// size bytes of the machine's own programs and libraries (files of 100 kB and more, in path
// order), repeated when they hold fewer; incompressible bytes when there are none.
std::string CompressibleBytes(size_t size) {
    std::vector<std::string> paths;
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/bin"}) {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            if (it->is_regular_file(ignored) && !it->is_symlink(ignored) && it->file_size(ignored) >= 100 * 1024) {
                paths.push_back(it->path().string());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::string bytes;
    bytes.reserve(size);
    for (const std::string& path : paths) {
        if (bytes.size() >= size) break;
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.append(content, 0, std::min(content.size(), size - bytes.size()));
    }
    if (bytes.empty()) return orvo_test::PseudoRandomBytes(size, 7);
    while (bytes.size() < size) bytes.append(bytes, 0, std::min(bytes.size(), size - bytes.size()));
    return bytes;
}

// One server with both payloads (the same bytes under each name of a payload).
struct Server {
    std::unique_ptr<orvo_test::TestUpdateServer> server;
    bool ok = false;
    std::string msiz[2];
};

Server& TheServer() {
    static Server s;
    if (s.server) return s;
    orvo_test::UpdateServerOptions options;
    options.protocol = "3";
    s.server.reset(new orvo_test::TestUpdateServer(options));
    for (Payload payload : {kIncompressible, kCompressible}) {
        const std::string msi = payload == kCompressible ? CompressibleBytes(PackageBytes())
                                                         : orvo_test::PseudoRandomBytes(PackageBytes(), 1);
        const std::string sign = orvo_test::MakeSignFile(msi);
        s.msiz[payload] = orvo_test::Gzip(msi);
        for (int i = 0; i < kPackages; ++i) {
            s.server->WriteRepoFile(Name(payload, i) + ".msiz", s.msiz[payload]);
            s.server->WriteRepoFile(Name(payload, i) + ".sign", sign);
        }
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

// The engine's downloader over the first `packages` packages of a payload.
class DownloaderRun {
public:
    DownloaderRun(Server& s, Payload payload, int packages) : packages(packages), s(s) {
        UpdateUtil::RegistryHelper::SetDefaultServers(false);
        UpdateUtil::RegistryHelper::SetUpdateServers(
            std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{s.server->Url()}));
        const std::string info = platform::OsPath(UpdateUtil::GetInfoDir());
        for (int i = 0; i < packages; ++i) {
            orvo_test::WriteFileBytes(info + Name(payload, i) + ".info", Description(Name(payload, i)));
            names.push_back(Name(payload, i));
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

// How the reference fetches the packages.
enum Reference {
    kCurl,                 // one curl run for all, to /dev/null
    kCurlSameRequests,     // the downloader's requests: a HEAD of each package, then its .sign and itself
    kCurlResuming,         // each file into a file on tmpfs, resumed with "-C -" by a new run until complete
    kCurlGunzipSha256sum,  // each file through curl | gunzip | sha256sum
};

const char* const kCurlArgs[] = {"/usr/bin/curl", "-s", "--noproxy", "*", "-H", "Connection: close"};

bench::Cost CurlOnce(Server& s, Payload payload, Reference reference, const bench::RunFolder& out, int& failures) {
    bench::Cost total;
    auto add = [&](const bench::Cost& c) {
        total.wall += c.wall;
        total.cpu += c.cpu;
    };
    auto url = [&](int i) { return s.server->NarrowUrl("/download/" + Name(payload, i) + ".msiz"); };
    int code = 0;
    if (reference == kCurl) {
        std::vector<std::string> args(std::begin(kCurlArgs), std::end(kCurlArgs));
        for (int i = 0; i < kPackages; ++i) {
            args.push_back("-o");
            args.push_back("/dev/null");
            args.push_back(url(i));
        }
        add(bench::RunTool(args, &code));
        if (code != 0) ++failures;
        return total;
    }
    if (reference == kCurlSameRequests) {
        // As the downloader asks: every package's size first, then each .sign and package.
        std::vector<std::string> heads(std::begin(kCurlArgs), std::end(kCurlArgs));
        std::vector<std::string> gets = heads;
        heads.push_back("-I");
        for (int i = 0; i < kPackages; ++i) {
            heads.push_back("-o");
            heads.push_back("/dev/null");
            heads.push_back(url(i));
            gets.push_back("-o");
            gets.push_back("/dev/null");
            gets.push_back(s.server->NarrowUrl("/download/" + Name(payload, i) + ".sign"));
            gets.push_back("-o");
            gets.push_back("/dev/null");
            gets.push_back(url(i));
        }
        for (const auto* args : {&heads, &gets}) {
            add(bench::RunTool(*args, &code));
            if (code != 0) ++failures;
        }
        return total;
    }
    if (reference == kCurlGunzipSha256sum) {
        // One shell for all: its accounting takes in the children it waited for.
        std::vector<std::string> args{"/bin/bash", "-c",
                                      "set -o pipefail; for url; do /usr/bin/curl -s --noproxy '*' -H 'Connection: "
                                      "close' \"$url\" | /usr/bin/gunzip | /usr/bin/sha256sum || exit 1; done",
                                      "bash"};
        for (int i = 0; i < kPackages; ++i) args.push_back(url(i));
        add(bench::RunTool(args, &code));
        if (code != 0) ++failures;
        return total;
    }
    for (int i = 0; i < kPackages; ++i) {
        const std::string file = out.file(Name(payload, i) + ".msiz");
        std::remove(file.c_str());
        std::vector<std::string> args(std::begin(kCurlArgs), std::end(kCurlArgs));
        for (const char* more : {"-C", "-", "-o"}) args.push_back(more);
        args.push_back(file);
        args.push_back(url(i));
        code = -1;
        for (int attempt = 0; attempt < 30 && code != 0; ++attempt) add(bench::RunTool(args, &code));
        if (code != 0) ++failures;
        std::remove(file.c_str());
    }
    return total;
}

// What each reference leaves out of what the downloader does.
std::string Shortfall(Reference reference) {
    // The requests the downloader makes beside the packages'.
    const std::string more = "; and the downloader asks for each package's size first (a HEAD) and fetches its .sign";
    switch (reference) {
    case kCurl:
        return "the reference does less: curl writes the packed bytes to /dev/null; the downloader writes them "
               "to the partial file and the unpacked .msi beside it on disk, hashing the .msi" +
               more;
    case kCurlSameRequests:
        return "the reference does less: curl makes the same requests but writes the bytes to /dev/null; the "
               "downloader writes the packed bytes to the partial file and the unpacked .msi beside it on "
               "disk, hashing the .msi";
    case kCurlResuming:
        return "the reference does less: curl keeps the packed file on tmpfs; the downloader writes it to the "
               "partial file and the unpacked .msi beside it on disk, hashing the .msi" +
               more;
    case kCurlGunzipSha256sum:
        return "the reference does less: gunzip writes the unpacked bytes into a pipe for sha256sum; the "
               "downloader writes the packed and the unpacked files to disk" +
               more;
    }
    return "";
}

std::string Label(Payload payload, Reference reference) {
    std::string label = "download 1 GB in packages";
    if (payload == kCompressible) label += " (compressible)";
    if (reference == kCurlResuming) label += ", server closing every 100 MB";
    label += ", wall time downloader / curl";
    if (reference == kCurlSameRequests) label += " making the same requests";
    if (reference == kCurlResuming) label += " resuming with -C -";
    if (reference == kCurlGunzipSha256sum) label += " | gunzip | sha256sum";
    return label;
}

// The downloader and each reference in turn per iteration, one pair per reference.
void BM_DownloaderBesideCurl(benchmark::State& state, Payload payload, std::vector<Reference> references) {
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    const bool closures = references.front() == kCurlResuming;
    s.server->SetRules(ClosingRules(closures));
    const bench::RunFolder out("/dev/shm", "orvo-bench-curl");
    std::vector<bench::PairedCosts> pairs(references.size());
    {
        DownloaderRun run(s, payload, kPackages);
        for (auto _ : state) {
            bool failed = false;
            for (size_t r = 0; r < references.size() && !failed; ++r) {
                bench::Cost ours, theirs;
                bool ok = false;
                int failures = 0;
                pairs[r].InTurn([&] { ok = run.Once(ours); },
                                [&] { theirs = CurlOnce(s, payload, references[r], out, failures); });
                if (!ok || failures) {
                    state.SkipWithError(ok ? "the reference failed" : "not every package was downloaded");
                    failed = true;
                    break;
                }
                pairs[r].Add(ours, theirs);
            }
            if (failed) break;
        }
    }
    s.server->ClearRules();
    if (pairs.front().Empty()) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackages * int64_t(s.msiz[payload].size()));
    pairs.front().SetCounters(state, "downloader", "curl");
    // The first reference's ratio last: it is the benchmark's headline.
    for (size_t r = 1; r < references.size(); ++r) {
        state.counters["wall_ratio_" + std::to_string(r)] = pairs[r].WallRatio();
        bench::ReportRatio(Label(payload, references[r]), pairs[r].WallRatio(), Shortfall(references[r]));
    }
    bench::ReportRatio(Label(payload, references[0]), pairs[0].WallRatio(), Shortfall(references[0]));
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
    DownloaderRun run(s, kIncompressible, packages);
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
    benchmark::RegisterBenchmark(
        "Downloader_1GB_ClosedEvery100MB_BesideCurl",
        [](benchmark::State& s) { BM_DownloaderBesideCurl(s, kIncompressible, {kCurlResuming}); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark("Downloader_1GB_Compressible_BesideCurl",
                                 [](benchmark::State& s) {
                                     BM_DownloaderBesideCurl(s, kCompressible, {kCurlGunzipSha256sum, kCurl});
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark("Downloader_1GB_BesideCurl",
                                 [](benchmark::State& s) {
                                     BM_DownloaderBesideCurl(s, kIncompressible, {kCurl, kCurlSameRequests});
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeakReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPeakRatio("Downloader_PeakMemory/" + std::to_string(kPackages), "Downloader_PeakMemory/1");
    bench::PrintMeasuredRatios();
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
