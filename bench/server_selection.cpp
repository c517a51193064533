// Server selection and the request policy. A selection over 20 local servers of which one
// answers fast (the others after 2 s), beside that server's own answer time (one probe of it
// alone); and one successful version-3 list request through the request policy, beside the bare
// protocol call.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/loopback_server.h"
#include "server_access/protocol/curl_requester.h"
#include "server_access/protocol/protocol_v3.h"
#include "server_access/servers/server_connection.h"

namespace {

using bench::DelayedServer;
using bench::Seconds;

// The engine root as the selection needs it: the configured servers, no proxy, no reports.
class BenchHost : public UpdateUtil::IServerAccessHost {
public:
    explicit BenchHost(std::vector<std::wstring> servers) : servers_(std::move(servers)) {}
    std::vector<std::wstring> GetConfiguredServers() override { return servers_; }
    bool ReadOldClientProxy(UpdateUtil::OldClientProxyOptions&) override { return false; }
    std::wstring GetNeedAuthText() override { return std::wstring(); }
    void ReportConnectError(const AtlHttpClient::up_server_descr&, const std::wstring&) override {}
    void ReportAuthError(const AtlHttpClient::up_server_descr&, const std::wstring&) override {}
    // Runs the function at once on the calling thread, since the benchmark has no main-thread
    // queue to post to; it has finished by the time this returns.
    void PostToMainThread(const std::function<void()>& fn) override { fn(); }
    UpdateUtil::ProxyRequestFunction GetProxyRequestFunction() override { return UpdateUtil::ProxyRequestFunction(); }

private:
    std::vector<std::wstring> servers_;
};

// GetProtocol hands its callable one of two connection kinds, so both overloads must exist. The
// benchmarks call it only to make the selection happen and drop the 1 or 2 it returns.
struct KindOf {
    int operator()(UpdateUtil::ServerConnectionV2&) const { return 1; }
    int operator()(UpdateUtil::ServerConnectionV3&) const { return 2; }
};

void BM_SelectionOverTwentyServers(benchmark::State& state) {
    // Declared before the host and the connection, so destroyed after them: the servers keep
    // listening for as long as the connection exists.
    std::vector<std::unique_ptr<DelayedServer>> servers;
    std::vector<std::wstring> urls;
    for (int i = 0; i < 20; ++i) {
        // Server 13 answers after 20 ms, the other 19 after 2000 ms. Trying them one by one in
        // list order would wait 13 x 2 s = 26 s before reaching it, so a sequential selection
        // would show at once in the ratio.
        servers.emplace_back(new DelayedServer(i == 13 ? 20 : 2000));
        urls.push_back(servers.back()->Url());
    }
    const std::wstring fast = urls[13];
    BenchHost host(urls);
    UpdateUtil::ServerConnection connection(&host);
    double selection = 0, alone = 0;
    for (auto _ : state) {
        // Drops the server chosen in the previous iteration; otherwise the timed call could find
        // one already selected and measure no selection.
        connection.ResetCurrentServer();
        auto start = std::chrono::steady_clock::now();
        connection.GetProtocol(KindOf(), nullptr);
        selection += Seconds(start);
        // The ratio only makes sense if the selection ended at the server that is then probed
        // alone.
        if (connection.Executor().GetCurrentServer().server_url != fast) {
            state.SkipWithError("the fast server did not win");
            break;
        }
        start = std::chrono::steady_clock::now();
        UpdateServerLib::Curl::Ping(fast, UpdateServerLib::ProxyParams(), [] { return false; });
        alone += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["selection_ms"] = 1000 * selection / n;
    state.counters["fast_alone_ms"] = 1000 * alone / n;
    // If the very first selection picks another server, the loop ends before any probe and alone
    // is still 0; the ratio is then given as 0 instead of dividing by it.
    state.counters["ratio"] = alone > 0 ? selection / alone : 0;
    bench::ReportRatio("selection over 20 servers / the fast server alone", alone > 0 ? selection / alone : 0,
                       "the reference does less: one probe of the fast server; the selection probes all 20 "
                       "servers and takes the first that answers");
}
// The time the library prints covers a selection plus a lone probe; the counters hold them apart.
// Real time is used because the work is mostly waiting, which costs little CPU.
BENCHMARK(BM_SelectionOverTwentyServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One server, selected once; each iteration asks for its package list bare and through the
// policy, one after the other, so that both see the same machine load.
void BM_PolicyBesideBareInfoList(benchmark::State& state) {
    // No added delay, so that the server's wait does not hide the small cost of the policy.
    DelayedServer listServer(0);
    BenchHost host({listServer.Url()});
    UpdateUtil::ServerConnection connection(&host);
    // Selects the server before the loop, which the next line relies on and which keeps the
    // selection out of both timings.
    connection.GetProtocol(KindOf(), nullptr);
    const AtlHttpClient::up_server_descr server = connection.Executor().GetCurrentServer();
    // Works through the connection's own executor, so it uses the server selected above and must
    // not outlive the connection.
    UpdateUtil::ServerConnectionV3 set(&connection.Executor());
    const UpdateServerLib::V3::InfoListFilter filter;
    double bare = 0, policy = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(UpdateServerLib::GetInfoList(server, filter, nullptr));
        bare += Seconds(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(set.GetInfoList(nullptr));
        policy += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    // Seconds summed over the loop, turned into microseconds per call: 0.4 s over 2000 iterations
    // gives 200.
    state.counters["bare_us"] = 1e6 * bare / n;
    state.counters["policy_us"] = 1e6 * policy / n;
    state.counters["ratio"] = bare > 0 ? policy / bare : 0;
    bench::ReportRatio("list request through the request policy / the bare protocol call", bare > 0 ? policy / bare : 0,
                       "the reference does less: the bare call; through the policy the request also takes the "
                       "current server and runs under its repeat and error handling");
}
BENCHMARK(BM_PolicyBesideBareInfoList)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

// The list of benchmark pairs is empty because each benchmark times both of its sides itself and
// reports its own ratio.
int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, {}); }
