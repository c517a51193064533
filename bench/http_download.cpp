// Downloads of 500 MB and 1 GB files from nginx on loopback into a file, by the own HTTP client
// (whole, and resumed from the middle) beside curl -o of the same file, the two run in turn in
// every iteration (the order alternating) so that both see the same machine. nginx serves from
// tmpfs and the outputs go to tmpfs, so the disk does not hide the client's cost; the 500 MB
// download is measured a second time with the outputs on disk.
//
// Counters: each side's median wall and CPU time (the client's process, curl's child), the
// medians of the per-iteration ratios client / curl, and the growth of the process's peak
// resident memory (it must not grow with the file size). Lower ratios are better; the last line
// is the 1 GB wall-time ratio.
//
// nginx and every file live in folders made for this run and removed at its end, also when a
// download fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/network/sockets.h"
#include "server_access/http/http_requester.h"

#include "tests/support/nginx.h"

namespace {

constexpr size_t kMiB = 1024u * 1024u;

off_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// nginx with its document root on tmpfs, the two served files, and the output folders.
struct Peers {
    std::unique_ptr<orvo_test::NginxServer> nginx;
    bench::RunFolder tmpfsOut{"/dev/shm", "orvo-bench-dl"};
    bench::RunFolder diskOut{"/var/tmp", "orvo-bench-dl"};
    long rssBaselineKb = 0;
    std::string error;

    Peers() {
        // The nginx folder (document root included) goes to tmpfs.
        const char* old = std::getenv("TMPDIR");
        const std::string saved = old ? old : "";
        ::setenv("TMPDIR", "/dev/shm", 1);
        nginx.reset(new orvo_test::NginxServer());
        if (saved.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", saved.c_str(), 1);
        }
        if (tmpfsOut.path().empty() || diskOut.path().empty()) {
            error = "no output folder";
            return;
        }
        for (size_t mib : {size_t(500), size_t(1024)}) {
            if (!WriteServedFile(mib)) {
                error = "cannot write the served files";
                return;
            }
        }
        if (!nginx->Start()) error = "nginx did not start: " + nginx->error();
        rssBaselineKb = bench::StatusKb("VmRSS:");
    }

    static std::string Name(size_t mib) { return "file" + std::to_string(mib) + ".bin"; }

    bool WriteServedFile(size_t mib) {
        std::string block(kMiB, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
        std::ofstream f(nginx->FilePath(Name(mib)), std::ios::binary | std::ios::trunc);
        for (size_t done = 0; done < mib; ++done) f.write(block.data(), std::streamsize(block.size()));
        return bool(f);
    }
};

Peers* g_peers = nullptr;

// Fills target with the first half of the served file (a download interrupted there).
bool WriteFirstHalf(const std::string& source, const std::string& target, size_t half) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::string block(kMiB, '\0');
    for (size_t done = 0; done < half; done += block.size()) {
        in.read(&block[0], std::streamsize(block.size()));
        out.write(block.data(), std::streamsize(block.size()));
    }
    return bool(in) && bool(out);
}

// Arguments: file size in MiB, output on disk (1) or tmpfs (0), resumed from the middle (1).
void BM_Download(benchmark::State& state) {
    Peers& peers = *g_peers;
    if (!peers.error.empty()) {
        state.SkipWithError(peers.error.c_str());
        return;
    }
    const size_t mib = size_t(state.range(0));
    const bool disk = state.range(1) != 0;
    const bool resume = state.range(2) != 0;
    const size_t size = mib * kMiB;
    const DWORD offset = resume ? DWORD(size / 2) : 0;
    const bench::RunFolder& out = disk ? peers.diskOut : peers.tmpfsOut;
    const std::string ours = out.file("client.bin");
    const std::string theirs = out.file("curl.bin");
    const std::wstring wideOurs(ours.begin(), ours.end());
    const std::string name = Peers::Name(mib);
    AtlHttpClient::up_server_descr server(peers.nginx->Url(""), AtlHttpClient::up_proxy_descr());
    std::vector<std::string> curl = {"/usr/bin/curl", "-s", "--noproxy", "*", "-o", theirs};
    if (resume) curl.insert(curl.end(), {"-C", std::to_string(offset)});
    curl.push_back(peers.nginx->NarrowUrl("/" + name));

    bench::PairedCosts pairs;
    for (auto _ : state) {
        bench::Cost client, tool;
        std::string failure;
        auto runClient = [&] {
            state.PauseTiming();
            ::unlink(ours.c_str());
            if (resume && !WriteFirstHalf(peers.nginx->FilePath(name), ours, size / 2)) failure = "no first half";
            state.ResumeTiming();
            client = bench::CostInProcess([&] {
                try {
                    AtlHttpClient::FileWriteListener listener(wideOurs, nullptr, false);
                    AtlHttpClient::CUpdHttpRequest request;
                    request.GetFromServer(server, L"/" + std::wstring(name.begin(), name.end()), nullptr, &listener,
                                          offset);
                    AtlHttpClient::CUpdHttpRequest::FlushListener(&listener, request);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            });
            if (failure.empty() && FileSize(ours) != off_t(size)) failure = "client download incomplete";
            state.PauseTiming();
            ::unlink(ours.c_str());
            state.ResumeTiming();
        };
        auto runCurl = [&] {
            state.PauseTiming();
            ::unlink(theirs.c_str());
            if (resume && !WriteFirstHalf(peers.nginx->FilePath(name), theirs, size / 2)) failure = "no first half";
            int code = 0;
            tool = bench::RunTool(curl, &code);
            if (code != 0 || FileSize(theirs) != off_t(size)) failure = "curl download incomplete";
            ::unlink(theirs.c_str());
            state.ResumeTiming();
        };
        pairs.InTurn(runClient, runCurl);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        pairs.Add(client, tool);
    }
    if (pairs.Empty()) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size - offset));
    pairs.SetCounters(state, "client", "curl");
    const long peak = bench::StatusKb("VmHWM:");
    state.counters["peak_rss_kb"] = double(peak);
    state.counters["rss_growth_kb"] = double(peak - peers.rssBaselineKb);
    const std::string what =
        "download " + std::to_string(mib) + " MiB" + (resume ? " resumed" : "") + " to " + (disk ? "disk" : "tmpfs");
    bench::ReportRatio(what + ", CPU time client / curl", pairs.CpuRatio());
    bench::ReportRatio(what + ", wall time client / curl", pairs.WallRatio());
}

}  // namespace

// The headline figure (1 GB to tmpfs) last.
BENCHMARK(BM_Download)
    ->ArgNames({"mib", "disk", "resume"})
    ->Args({500, 1, 0})
    ->Args({500, 0, 1})
    ->Args({500, 0, 0})
    ->Args({1024, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

int main(int argc, char** argv) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    std::unique_ptr<Peers> peers(new Peers());
    g_peers = peers.get();
    bench::CleanupOnSignal& cleanup = bench::CleanupOnSignal::Instance();
    const std::string& root = peers->nginx->docroot();
    cleanup.AddPath(root.substr(0, root.rfind('/')));
    cleanup.AddProcess(peers->nginx->pid());
    const int rc = bench::RunWithRatios(argc, argv, {});
    g_peers = nullptr;
    peers.reset();  // stops nginx, removes every file
    cleanup.Forget();
    WSACleanup();
    return rc;
}
