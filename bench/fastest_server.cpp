// The fastest-server lookup over 1, 5, 20 and 50 local servers: the time until the lookup returns
// its winner beside the fastest server's own answer time (one probe of it alone), run in turn,
// and the median of their ratios (lower is better; the last line is the one for 50 servers).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/loopback_server.h"
#include "server_access/protocol/curl_requester.h"
#include "server_access/protocol/protocol_v3.h"
#include "server_access/servers/fastest_server.h"

namespace {

// Argument: the number of servers. The fastest answers "/ping" after 30 ms and stands last in
// the list; the others answer after 300 ms, so they are still running when the winner is known.
// Each iteration runs the lookup and a probe of the fastest server alone, in turn.
void BM_LookupVersusFastestAnswer(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<bench::DelayedServer>> servers;
    std::vector<std::wstring> urls;
    for (int i = 1; i < count; ++i) {
        servers.emplace_back(new bench::DelayedServer(300));
        urls.push_back(servers.back()->Url());
    }
    servers.emplace_back(new bench::DelayedServer(30));
    urls.push_back(servers.back()->Url());
    const std::wstring fastest = urls.back();
    bench::PairedCosts pairs;
    for (auto _ : state) {
        bench::Cost l, a;
        std::wstring winner;
        auto runLookup = [&] {
            l = bench::CostInProcess([&] {
                winner = UpdateServerLib::FindFastestServer(urls, AtlHttpClient::up_proxy_descr(), nullptr).url;
            });
        };
        auto runAlone = [&] {
            a = bench::CostInProcess(
                [&] { UpdateServerLib::Curl::Ping(fastest, UpdateServerLib::ProxyParams(), [] { return false; }); });
        };
        pairs.InTurn(runLookup, runAlone);
        if (winner != fastest) {
            static std::string error;
            error = winner.empty() ? std::string("no server won")
                                   : "the fastest server did not win: " + std::string(winner.begin(), winner.end());
            state.SkipWithError(error.c_str());
            return;
        }
        pairs.Add(l, a);
    }
    // CPU times are the whole process's, the loopback servers' thread included.
    pairs.SetCounters(state, "lookup", "alone");
    bench::ReportRatio("lookup over " + std::to_string(count) + " servers / the fastest server alone",
                       pairs.WallRatio(),
                       "the reference does less: one probe of the fastest server; the lookup probes every server "
                       "(two probes each) and watches its stop event");
}
BENCHMARK(BM_LookupVersusFastestAnswer)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

}  // namespace

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, {}); }
