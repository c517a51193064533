// The catalog's synchronisation of 1,000 and 10,000 packages with the test update server in
// both protocol versions, beside the server's own time to serve the same files to curl(1)
// (version 3: every .info file in one curl run over one connection; version 2: the same
// filtered info-list request), and a catalog reload of 1,000 and 10,000 local info files with
// the heap the snapshot holds and the process's peak memory. Ratios: synchronisation / curl,
// and 10,000 / 1,000 for every pair.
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
#include "server_access/protocol_v2.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"
#include "update_engine/engine.h"
#include "update_engine/repository_layout.h"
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

void BM_Synchronize(benchmark::State& state, const std::string& protocol) {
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
    for (auto _ : state) {
        state.PauseTiming();
        ClearFolder(UpdateUtil::GetInfoDir());
        done = false;
        state.ResumeTiming();
        engine.GetPackagesInfoStorage()->Synchronize(false);
        PumpUntil(done);
    }
    if (last != UpdateUtil::Synchronized ||
        engine.GetPackagesInfoStorage()->GetSnapshot()->infoFiles->size() != size_t(count)) {
        state.SkipWithError("the synchronisation did not fetch every package");
    }
    engine.Stop();
}

// curl fetching what the synchronisation fetches, from the same server.
void BM_ServerServes(benchmark::State& state, const std::string& protocol) {
    const int count = static_cast<int>(state.range(0));
    Server& s = ServerFor(protocol, count);
    if (!s.ok) {
        state.SkipWithError("the test update server did not start");
        return;
    }
    orvo_test::TempDir dir("orvo-bench-curl");
    // A connection per request, as the engine's client makes them (a kept-alive connection to
    // the test server waits for delayed acknowledgements).
    std::vector<std::string> args{"/usr/bin/curl", "-s", "--noproxy", "*", "-H", "Connection: close"};
    if (protocol == "2") {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back("pkg" + std::to_string(i));
        orvo_test::WriteFileBytes(dir.file("body"), UpdateServerLib::V2::MakeFilteredInfoListBody(names));
        for (const char* a : {"-o", "/dev/null", "--data-binary"}) args.push_back(a);
        args.push_back("@" + dir.file("body"));
        args.push_back(s.server->NarrowUrl("/filteredinfolist"));
    } else {
        std::string config =
            "url = \"" + s.server->NarrowUrl("/infolist?platform=win32") + "\"\noutput = \"/dev/null\"\n";
        for (int i = 0; i < count; ++i) {
            config +=
                "url = \"" + s.server->NarrowUrl("/download/" + Name(i) + ".info") + "\"\noutput = \"/dev/null\"\n";
        }
        orvo_test::WriteFileBytes(dir.file("config"), config);
        args.push_back("-K");
        args.push_back(dir.file("config"));
    }
    for (auto _ : state) {
        pid_t pid = orvo_test::peer::Spawn(args, dir.file("curl.log"));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
}

void BM_CatalogReload(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ClearFolder(UpdateUtil::GetInfoDir());
    const std::string folder = platform::OsPath(UpdateUtil::GetInfoDir());
    for (int i = 0; i < count; ++i) orvo_test::WriteFileBytes(folder + Name(i) + ".info", Description(Name(i), 2));
    UpdateUtil::EngineOptions options;
    options.catalog.reminderFirstWait = 3600000;
    UpdateUtil::UpdateUtilContext engine(UpdateUtil::UpdateUtilCallbacks(), UpdateUtil::ProxyRequestFunction(),
                                         options);
    const size_t before = mallinfo2().uordblks;
    for (auto _ : state) engine.GetPackagesInfoStorage()->ReloadAndNotify();
    const size_t held = mallinfo2().uordblks;
    if (engine.GetPackagesInfoStorage()->GetSnapshot()->infoFiles->size() != size_t(count)) {
        state.SkipWithError("the reload missed files");
    }
    state.counters["snapshot_kb"] = double(held > before ? held - before : 0) / 1024.0;
    state.counters["peak_rss_kb"] = double(bench::StatusKb("VmHWM:"));
    engine.Stop();
    ClearFolder(UpdateUtil::GetInfoDir());
}

}  // namespace

// Each size is a benchmark of its own name, so the ratios can name it.
int main(int argc, char** argv) {
    orvo_test::UseTestKey();
    for (int count : {1000, 10000}) {
        const std::string n = std::to_string(count);
        benchmark::RegisterBenchmark(("CatalogReload_" + n).c_str(),
                                     [](benchmark::State& state) {
                                         bench::ResetPeakMemory();
                                         BM_CatalogReload(state);
                                     })
            ->Arg(count)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    for (const char* protocol : {"3", "2"}) {
        for (int count : {1000, 10000}) {
            const std::string suffix = std::string("V") + protocol + "_" + std::to_string(count);
            const std::string p = protocol;
            benchmark::RegisterBenchmark(("Synchronize" + suffix).c_str(),
                                         [p](benchmark::State& state) { BM_Synchronize(state, p); })
                ->Arg(count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(2);
            benchmark::RegisterBenchmark(("ServerServes" + suffix).c_str(),
                                         [p](benchmark::State& state) { BM_ServerServes(state, p); })
                ->Arg(count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(2);
        }
    }
    return bench::RunWithRatios(argc, argv,
                                {{"SynchronizeV3_1000", "ServerServesV3_1000"},
                                 {"SynchronizeV3_10000", "ServerServesV3_10000"},
                                 {"SynchronizeV2_1000", "ServerServesV2_1000"},
                                 {"SynchronizeV2_10000", "ServerServesV2_10000"},
                                 {"SynchronizeV3_10000", "SynchronizeV3_1000"},
                                 {"SynchronizeV2_10000", "SynchronizeV2_1000"},
                                 {"CatalogReload_10000", "CatalogReload_1000"}},
                                "ratio ");
}
