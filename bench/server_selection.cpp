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
#include "server_access/curl_requester.h"
#include "server_access/protocol_v3.h"
#include "server_access/server_connection.h"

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
    void PostToMainThread(const std::function<void()>& fn) override { fn(); }
    UpdateUtil::ProxyRequestFunction GetProxyRequestFunction() override { return UpdateUtil::ProxyRequestFunction(); }

private:
    std::vector<std::wstring> servers_;
};

struct KindOf {
    int operator()(UpdateUtil::ServerConnectionV2&) const { return 1; }
    int operator()(UpdateUtil::ServerConnectionV3&) const { return 2; }
};

void BM_SelectionOverTwentyServers(benchmark::State& state) {
    std::vector<std::unique_ptr<DelayedServer>> servers;
    std::vector<std::wstring> urls;
    for (int i = 0; i < 20; ++i) {
        servers.emplace_back(new DelayedServer(i == 13 ? 20 : 2000));
        urls.push_back(servers.back()->Url());
    }
    const std::wstring fast = urls[13];
    BenchHost host(urls);
    UpdateUtil::ServerConnection connection(&host);
    double selection = 0, alone = 0;
    for (auto _ : state) {
        connection.ResetCurrentServer();
        auto start = std::chrono::steady_clock::now();
        connection.GetProtocol(KindOf(), nullptr);
        selection += Seconds(start);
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
    state.counters["ratio"] = alone > 0 ? selection / alone : 0;
}
BENCHMARK(BM_SelectionOverTwentyServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One server, selected once; then each iteration asks for its package list.
struct ListFixture {
    DelayedServer server{0};
    BenchHost host{{server.Url()}};
    UpdateUtil::ServerConnection connection{&host};
    ListFixture() { connection.GetProtocol(KindOf(), nullptr); }
};

void BM_BareInfoList(benchmark::State& state) {
    ListFixture f;
    const AtlHttpClient::up_server_descr server = f.connection.Executor().GetCurrentServer();
    const UpdateServerLib::V3::InfoListFilter filter;
    for (auto _ : state) benchmark::DoNotOptimize(UpdateServerLib::GetInfoList(server, filter, nullptr));
}
BENCHMARK(BM_BareInfoList)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PolicyInfoList(benchmark::State& state) {
    ListFixture f;
    UpdateUtil::ServerConnectionV3 set(&f.connection.Executor());
    for (auto _ : state) benchmark::DoNotOptimize(set.GetInfoList(nullptr));
}
BENCHMARK(BM_PolicyInfoList)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(argc, argv, {{"BM_PolicyInfoList", "BM_BareInfoList"}});
}
