// The version-2 filtered info-list answer: parse rate of a bundle of 1,000 signed descriptions
// (verification, XML reading), without and with saving them to an info folder.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "common/compressed_int.h"
#include "common/sign_verifier.h"
#include "server_access/protocol_v2.h"
#include "tests/support/fixture_signer.h"

namespace {

constexpr int kDescriptions = 1000;

struct BundleFixture {
    std::string publicKeyHex;
    std::string bundle;
};

std::string Compressed(uint32_t value) {
    const Stat::CompressedInt c = Stat::EncodeCompressedInt(value);
    return std::string(reinterpret_cast<const char*>(c.first), c.length);
}

std::string Description(int index) {
    const std::string full = "package" + std::to_string(index) + "~ru-1." + std::to_string(index % 17);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\">"
           "<full_name>" + full + "</full_name><file_name>" + full + ".msiz</file_name>"
           "<title>Title " + std::to_string(index) + "</title><issue>1</issue><author>Author</author>"
           "<data_size>" + std::to_string(1000 + index) + "</data_size>"
           "<description>" + std::string(400, 'd') + "</description>"
           "<categories><category id=\"City\" description=\"Cities\"/></categories>"
           "<package_platforms><package_platform id=\"win32\"/></package_platforms>"
           "<package_languages><package_language id=\"ru\">RU</package_language></package_languages>"
           "</package_info>";
}

const BundleFixture& Fixture() {
    static const BundleFixture fixture = [] {
        std::vector<std::string> blocks;
        for (int i = 0; i < kDescriptions; ++i) blocks.push_back(orvo_test::SignWithTestKey(Description(i)));
        BundleFixture f;
        f.publicKeyHex = orvo_test::TestPublicKeyHex();
        f.bundle = Compressed(kDescriptions);
        for (const auto& b : blocks) f.bundle += Compressed(static_cast<uint32_t>(b.size()));
        for (const auto& b : blocks) f.bundle += b;
        return f;
    }();
    return fixture;
}

void BM_ParseFilteredBundle(benchmark::State& state) {
    const BundleFixture& f = Fixture();
    const SignUtility::CSignVerifier verifier(f.publicKeyHex);
    for (auto _ : state) {
        const auto infos =
            UpdateServerLib::V2::ParseFilteredInfoListAnswer(f.bundle.data(), f.bundle.size(), &verifier, L"");
        if (infos.size() != static_cast<size_t>(kDescriptions)) state.SkipWithError("descriptions lost");
        benchmark::DoNotOptimize(infos.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDescriptions);  // descriptions/s
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bundle.size()));
}
BENCHMARK(BM_ParseFilteredBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAndSaveFilteredBundle(benchmark::State& state) {
    const BundleFixture& f = Fixture();
    const SignUtility::CSignVerifier verifier(f.publicKeyHex);
    char folder[] = "/tmp/orvo-bench-bundle-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string narrow = std::string(folder) + "/";
    const std::wstring wide(narrow.begin(), narrow.end());
    for (auto _ : state) {
        const auto infos =
            UpdateServerLib::V2::ParseFilteredInfoListAnswer(f.bundle.data(), f.bundle.size(), &verifier, wide);
        benchmark::DoNotOptimize(infos.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDescriptions);
    if (std::system(("rm -rf '" + std::string(folder) + "'").c_str()) != 0) state.SkipWithError("clean-up failed");
}
BENCHMARK(BM_ParseAndSaveFilteredBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
