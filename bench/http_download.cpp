// Download of a 200 MB file from nginx on loopback into a file, by the own HTTP client (whole and
// resumed from the middle) and by curl(1) for comparison. Counters: throughput relative to curl,
// the process's peak resident memory and how much it grew during the downloads (it must not
// grow with the file size).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "platform/network/sockets.h"
#include "server_access/http_requester.h"

#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t kFileSize = 200u * 1024u * 1024u;

struct Fixture {
    orvo_test::NginxServer nginx;
    orvo_test::TempDir out{"orvo-bench-dl"};
    bool ok = false;
    long rssBaselineKb = 0;
    double curlSeconds = 0;

    Fixture() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
        std::string path = nginx.FilePath("big.bin");
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            for (size_t done = 0; done < kFileSize; done += block.size()) f.write(block.data(), std::streamsize(block.size()));
        }
        ok = nginx.Start();
        rssBaselineKb = bench::StatusKb("VmRSS:");
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void ReportMemory(benchmark::State& state, Fixture& f) {
    long peak = bench::StatusKb("VmHWM:");
    state.counters["peak_rss_kb"] = double(peak);
    state.counters["rss_growth_kb"] = double(peak - f.rssBaselineKb);
}

void BM_CurlDownload(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string target = f.out.file("curl.bin");
    std::string url = f.nginx.NarrowUrl("/big.bin");
    double seconds = 0;
    for (auto _ : state) {
        ::unlink(target.c_str());
        auto start = std::chrono::steady_clock::now();
        pid_t pid = orvo_test::peer::Spawn({"/usr/bin/curl", "-s", "--noproxy", "*", "-o", target, url},
                                           f.out.file("curl.log"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (FileSize(target) != off_t(kFileSize)) state.SkipWithError("curl download incomplete");
    }
    f.curlSeconds = seconds / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void Download(benchmark::State& state, bool resume) {
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string target = f.out.file(resume ? "resumed.bin" : "client.bin");
    std::wstring wideTarget(target.begin(), target.end());
    AtlHttpClient::up_server_descr server(f.nginx.Url(""), AtlHttpClient::up_proxy_descr());
    double seconds = 0;
    size_t transferred = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(target.c_str());
        DWORD offset = 0;
        if (resume) {
            // The first half is already there.
            std::ifstream in(f.nginx.FilePath("big.bin"), std::ios::binary);
            std::ofstream o(target, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (size_t done = 0; done < kFileSize / 2; done += block.size()) {
                in.read(&block[0], std::streamsize(block.size()));
                o.write(block.data(), std::streamsize(block.size()));
            }
            offset = DWORD(kFileSize / 2);
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        try {
            AtlHttpClient::FileWriteListener listener(wideTarget, nullptr, false);
            AtlHttpClient::CUpdHttpRequest request;
            request.GetFromServer(server, L"/big.bin", nullptr, &listener, offset);
            AtlHttpClient::CUpdHttpRequest::FlushListener(&listener, request);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        transferred += kFileSize - offset;
        if (FileSize(target) != off_t(kFileSize)) state.SkipWithError("download incomplete");
    }
    state.SetBytesProcessed(int64_t(transferred));
    if (f.curlSeconds > 0 && seconds > 0) {
        double clientRate = double(transferred) / seconds;
        double curlRate = double(kFileSize) / f.curlSeconds;
        state.counters["throughput_vs_curl"] = clientRate / curlRate;
    }
    ReportMemory(state, f);
}

void BM_ClientDownload(benchmark::State& state) { Download(state, false); }
void BM_ClientResumedDownload(benchmark::State& state) { Download(state, true); }

}  // namespace

BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientResumedDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
