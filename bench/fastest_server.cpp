// The fastest-server lookup over 8 local servers whose answers come after different delays: the
// time until the lookup returns its winner beside the fastest server's own answer time (one
// probe of it alone), and their ratio.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/loopback_server.h"
#include "server_access/curl_requester.h"
#include "server_access/fastest_server.h"
#include "server_access/protocol_v3.h"

namespace {

using bench::DelayedServer;
using bench::Seconds;

void BM_LookupVersusFastestAnswer(benchmark::State& state) {
    // Delays 30, 60, ... 240 ms; the list starts with the slowest.
    std::vector<std::unique_ptr<DelayedServer>> servers;
    std::vector<std::wstring> urls;
    for (int i = 8; i >= 1; --i) {
        servers.emplace_back(new DelayedServer(30 * i));
        urls.push_back(servers.back()->Url());
    }
    const std::wstring fastest = urls.back();
    double lookup = 0, alone = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const UpdateServerLib::FastestServerResult r =
            UpdateServerLib::FindFastestServer(urls, AtlHttpClient::up_proxy_descr(), nullptr);
        lookup += Seconds(start);
        if (r.url != fastest) {
            // A loaded machine can delay the fastest server's answer past the next one's (30 ms
            // later); say which one won.
            static std::string error;
            error = r.url.empty() ? std::string("no server won")
                                  : "the fastest server did not win: " + std::string(r.url.begin(), r.url.end());
            state.SkipWithError(error.c_str());
            break;
        }
        start = std::chrono::steady_clock::now();
        UpdateServerLib::Curl::Ping(fastest, UpdateServerLib::ProxyParams(), [] { return false; });
        alone += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["winner_ms"] = 1000 * lookup / n;
    state.counters["fastest_alone_ms"] = 1000 * alone / n;
    state.counters["ratio"] = alone > 0 ? lookup / alone : 0;
}
BENCHMARK(BM_LookupVersusFastestAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
