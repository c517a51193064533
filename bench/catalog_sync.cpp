// The catalog's synchronisation of 1,000 and 10,000 packages (version 2 also 50,000) with the
// test update server in both protocol versions, beside the server's own time to serve the same files to curl(1)
// (version 3: every .info file in one curl run; version 2: the same filtered info-list
// request), the two run in turn in every iteration; and the catalog reload of 1,000 and 10,000
// local info files in turn (a new engine's first reload, and the next one with nothing changed),
// with the heap the engine holds and the process's peak memory. Every ratio is the median of its
// pairs: synchronisation / curl (version 3 also in CPU time, where the server's share of the wall
// time does not hide the client's), and 10,000 / 1,000 for the reloads.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "common/fs_helpers.h"
#include "platform/base/utf.h"
#include "platform/files/crt_files.h"
#include "platform/messages/messages.h"
#include "server_access/protocol/protocol_v2.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"
#include "update_engine/engine.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/update_util_context_internal.h"

namespace {

std::string Name(int i) { return "pkg" + std::to_string(i) + "-1.0"; }

std::string Description(const std::string& fullName, int format) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info";
    if (format == 2) xml += " version=\"3\"";
    xml += "><full_name>" + fullName + "</full_name>";
    if (format == 2) xml += "<file_name>" + fullName + ".msiz</file_name>";
    xml +=
        "<title>Title</title><issue>1</issue><author>A</author><data_size>10</data_size>"
        "<description>A package of the benchmark.</description></package_info>\n";
    return orvo_test::SignWithTestKey(xml);
}

// One test update server per protocol and size, with its repository signed once.
struct Server {
    std::unique_ptr<orvo_test::TestUpdateServer> server;
    bool ok = false;
};

Server& ServerFor(const std::string& protocol, int count) {
    static std::map<std::string, Server> servers;
    Server& s = servers[protocol + "/" + std::to_string(count)];
    if (s.server) return s;
    orvo_test::UpdateServerOptions options;
    options.protocol = protocol;
    s.server.reset(new orvo_test::TestUpdateServer(options));
    for (int i = 0; i < count; ++i)
        s.server->WriteRepoFile(Name(i) + ".info", Description(Name(i), protocol == "2" ? 1 : 2));
    s.ok = s.server->Start();
    return s;
}

void ClearFolder(const std::wstring& folder) {
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::FilesOnly))
        _wremove((folder + entry.name).c_str());
}

void PumpUntil(const bool& done) {
    MSG msg;
    while (!done) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (!done) usleep(1000);
    }
}

// curl fetching what the synchronisation fetches from the same server: version 3 every .info
// file in one run (a connection per request, as the engine's client makes them: a kept-alive
// connection to the test server waits for delayed acknowledgements), version 2 the same
// filtered info-list request.
std::vector<std::string> CurlArgs(const std::string& protocol, int count, const orvo_test::TempDir& dir,
                                  const orvo_test::TestUpdateServer& server) {
    std::vector<std::string> args{"/usr/bin/curl", "-s", "--noproxy", "*", "-H", "Connection: close"};
    if (protocol == "2") {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back("pkg" + std::to_string(i));
        orvo_test::WriteFileBytes(dir.file("body"), UpdateServerLib::V2::MakeFilteredInfoListBody(names));
        for (const char* a : {"-o", "/dev/null", "--data-binary"}) args.push_back(a);
        args.push_back("@" + dir.file("body"));
        args.push_back(server.NarrowUrl("/filteredinfolist"));
    } else {
        std::string config = "url = \"" + server.NarrowUrl("/infolist?platform=win32") + "\"\noutput = \"/dev/null\"\n";
        for (int i = 0; i < count; ++i) {
            config += "url = \"" + server.NarrowUrl("/download/" + Name(i) + ".info") + "\"\noutput = \"/dev/null\"\n";
        }
        orvo_test::WriteFileBytes(dir.file("config"), config);
        args.push_back("-K");
        args.push_back(dir.file("config"));
    }
    return args;
}

// A synchronisation into an empty info folder and curl's fetch of the same files, in turn.
void BM_SynchronizeBesideCurl(benchmark::State& state, const std::string& protocol) {
    const int count = static_cast<int>(state.range(0));
    Server& s = ServerFor(protocol, count);
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    UpdateUtil::RegistryHelper::SetDefaultServers(false);
    UpdateUtil::RegistryHelper::SetUpdateServers(
        std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{s.server->Url()}));
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = 3600000;
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                         options);
    engine.Start();
    UpdateUtil::SynchronizeType last = UpdateUtil::Synchronized;
    bool done = false;
    auto connection = engine.GetPackagesInfoStorage()->GetSignaller().ConnectSynchronizeStateChanged(
        [&](UpdateUtil::SynchronizeType type) {
            last = type;
            if (type != UpdateUtil::Synchronizing) done = true;
        });
    orvo_test::TempDir dir("orvo-bench-curl");
    const std::vector<std::string> curl = CurlArgs(protocol, count, dir, *s.server);
    bench::PairedCosts pairs;
    for (auto _ : state) {
        bench::Cost ours, theirs;
        int code = 0;
        auto runOurs = [&] {
            ClearFolder(UpdateUtil::GetInfoDir());
            done = false;
            ours = bench::CostInProcess([&] {
                engine.GetPackagesInfoStorage()->Synchronize(false);
                PumpUntil(done);
            });
        };
        pairs.InTurn(runOurs, [&] { theirs = bench::RunTool(curl, &code); });
        if (last != UpdateUtil::Synchronized ||
            engine.GetPackagesInfoStorage()->GetSnapshot()->infoFiles->size() != size_t(count) || code != 0) {
            state.SkipWithError(code != 0 ? "curl failed" : "the synchronisation did not fetch every package");
            break;
        }
        pairs.Add(ours, theirs);
    }
    engine.Stop();
    if (pairs.Empty()) return;
    pairs.SetCounters(state, "sync", "curl");
    // The reference does less: curl throws its files away, the synchronisation saves, verifies
    // and flushes them.
    const std::string what = "synchronise " + std::to_string(count) + " packages, version " + protocol;
    const std::string doesLess = " [curl writes to /dev/null; ours saved to disk, verified, flushed]";
    bench::ReportRatio(what + ", wall time / curl" + doesLess, pairs.WallRatio());
    // The server's own time is in both walls alike; the CPU times are the two clients' alone.
    if (protocol == "3") bench::ReportRatio(what + ", CPU time / curl" + doesLess, pairs.CpuRatio());
}

// Local descriptions of 1,000 and 10,000 packages, each in a folder of its own that is renamed
// into the info folder's place for its reload.
struct ReloadFolders {
    std::string info;                 // the info folder (OS path, no trailing separator)
    std::map<int, std::string> sets;  // count -> its folder while it is not in place
};

ReloadFolders* g_reloadFolders = nullptr;

ReloadFolders& Folders() {
    static ReloadFolders folders = [] {
        ReloadFolders f;
        f.info = platform::OsPath(UpdateUtil::GetInfoDir());
        while (!f.info.empty() && f.info.back() == '/') f.info.pop_back();
        for (int count : {1000, 10000}) {
            const std::string folder = f.info + "-" + std::to_string(count);
            for (int i = 0; i < count; ++i)
                orvo_test::WriteFileBytes(folder + "/" + Name(i) + ".info", Description(Name(i), 2));
            f.sets[count] = folder;
        }
        return f;
    }();
    g_reloadFolders = &folders;
    return folders;
}

struct ReloadCost {
    double cold = 0;  // a new engine's first reload: every description verified
    double warm = 0;  // the next reload, with nothing changed
    double heldKb = 0;
};

ReloadCost ReloadOf(int count) {
    ReloadFolders& f = Folders();
    ReloadCost cost;
    orvo_test::RemoveTree(f.info);
    if (std::rename(f.sets[count].c_str(), f.info.c_str()) != 0) return cost;
    {
        const size_t before = mallinfo2().uordblks;
        UpdateUtil::EngineOptions options;
        options.catalog.reminderFirstWait = 3600000;
        UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                             options);
        cost.cold = bench::CostInProcess([&] { engine.GetPackagesInfoStorage()->ReloadAndNotify(); }).wall;
        cost.warm = bench::CostInProcess([&] { engine.GetPackagesInfoStorage()->ReloadAndNotify(); }).wall;
        const size_t held = mallinfo2().uordblks;
        cost.heldKb = double(held > before ? held - before : 0) / 1024.0;
        if (engine.GetPackagesInfoStorage()->GetSnapshot()->infoFiles->size() != size_t(count)) cost.cold = 0;
        engine.Stop();
    }
    std::rename(f.info.c_str(), f.sets[count].c_str());
    return cost;
}

// The reload of 1,000 and of 10,000 local descriptions in turn; the ratio of each pair.
void BM_CatalogReload(benchmark::State& state) {
    bench::PairedCosts cold, warm;
    double heldKb = 0;
    for (auto _ : state) {
        ReloadCost small, large;
        cold.InTurn([&] { small = ReloadOf(1000); }, [&] { large = ReloadOf(10000); });
        if (small.cold <= 0 || large.cold <= 0) {
            state.SkipWithError("the reload missed files");
            return;
        }
        bench::Cost a, b;
        a.wall = large.cold, b.wall = small.cold;
        cold.Add(a, b);
        a.wall = large.warm, b.wall = small.warm;
        warm.Add(a, b);
        heldKb = std::max(heldKb, large.heldKb);
    }
    warm.SetCounters(state, "again_10000", "again_1000");
    cold.SetCounters(state, "reload_10000", "reload_1000");
    state.counters["again_ratio"] = warm.WallRatio();
    state.counters["engine_heap_kb"] = heldKb;
    state.counters["peak_rss_kb"] = double(bench::StatusKb("VmHWM:"));
    bench::ReportRatio("first catalog reload, 10,000 / 1,000 descriptions (linear: 10)", cold.WallRatio());
    bench::ReportRatio("repeated catalog reload, 10,000 / 1,000 descriptions (linear: 10)", warm.WallRatio());
}

}  // namespace

// The headline (version 2 at 10,000 packages) last.
int main(int argc, char** argv) {
    orvo_test::UseTestKey();
    benchmark::RegisterBenchmark("CatalogReload", BM_CatalogReload)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    // Version 2 also at 50,000 packages (fewer pairs: each takes some seconds), before its
    // headline.
    for (const char* protocol : {"3", "2"}) {
        const std::string p = protocol;
        const std::vector<int> counts = p == "2" ? std::vector<int>{1000, 50000, 10000} : std::vector<int>{1000, 10000};
        for (int count : counts) {
            benchmark::RegisterBenchmark((std::string("SynchronizeBesideCurl_V") + protocol).c_str(),
                                         [p](benchmark::State& state) { BM_SynchronizeBesideCurl(state, p); })
                ->Arg(count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(count >= 50000               ? 5
                             : count >= 10000 && p == "3" ? 5
                                                          : 7);
        }
    }
    const int rc = bench::RunWithRatios(argc, argv, {});
    if (g_reloadFolders) {
        for (const auto& set : g_reloadFolders->sets) orvo_test::RemoveTree(set.second);
    }
    return rc;
}
