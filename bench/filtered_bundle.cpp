// The version-2 filtered info-list answer: parsing bundles of 1,000 to 100,000 signed
// descriptions (verification, XML reading) beside verifying the same signed blocks alone (the
// floor: the key loaded once, each block's signature checked over its payload where it lies),
// the two run in turn in every iteration; and parsing with saving to an info folder.
//
// The parse reads the descriptions on up to four threads (as many as there are cores), the
// floor on one: the wall-time ratio is what a caller waits, the CPU-time ratio the work done.
// The same is measured once more with the process held to two cores and to one (as a small CI
// machine has), printed before the headline.
//
// Counters: median times of both, the median of the per-iteration ratios parse / verify-only,
// the peak resident memory of the parse (the bundle included, over the bundle's size) and what
// the parsed descriptions alone hold (over the bundle's size; their texts are wide strings).
// Before them, the peak resident memory of the form that only saves the descriptions (into a
// folder on tmpfs) and keeps none, over the bundle's size, for 1,000 to 100,000.
// Lower ratios are better; the last line is the time ratio for 100,000 descriptions. Before
// the parse, a hostile answer (a count of millions and as many empty descriptions) in both
// forms: the peak memory it adds and the time it takes.
//
// The bundles repeat 1,000 distinct signed descriptions (signing is slow; verifying and parsing
// cost the same for a repeated block).
#include <malloc.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <crypto++/hex.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "common/compressed_int.h"
#include "common/sign_verifier.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/tests/protocol_v2_bundles.h"
#include "tests/support/fixture_signer.h"

namespace {

constexpr int kDistinct = 1000;

std::string Description(int index) {
    const std::string full = "package" + std::to_string(index) + "~ru-1." + std::to_string(index % 17);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\">"
           "<full_name>" +
           full + "</full_name><file_name>" + full +
           ".msiz</file_name>"
           "<title>Title " +
           std::to_string(index) +
           "</title><issue>1</issue><author>Author</author>"
           "<data_size>" +
           std::to_string(1000 + index) +
           "</data_size>"
           "<description>" +
           std::string(400, 'd') +
           "</description>"
           "<categories><category id=\"City\" description=\"Cities\"/></categories>"
           "<package_platforms><package_platform id=\"win32\"/></package_platforms>"
           "<package_languages><package_language id=\"ru\">RU</package_language></package_languages>"
           "</package_info>";
}

const std::vector<std::string>& SignedBlocks() {
    static const std::vector<std::string> blocks = [] {
        std::vector<std::string> b;
        for (int i = 0; i < kDistinct; ++i) b.push_back(orvo_test::SignWithTestKey(Description(i)));
        return b;
    }();
    return blocks;
}

// Built in room taken once: the copies a growing string leaves behind would stay resident in
// the heap and count against the peak measured after.
std::string MakeBundle(int count) {
    const std::vector<std::string>& blocks = SignedBlocks();
    std::string sizes = orvo_protocol_tests::CompressedInt(static_cast<uint32_t>(count));
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        sizes += orvo_protocol_tests::CompressedInt(static_cast<uint32_t>(blocks[i % kDistinct].size()));
        total += blocks[i % kDistinct].size();
    }
    std::string bundle;
    bundle.reserve(sizes.size() + total);
    bundle += sizes;
    for (int i = 0; i < count; ++i) bundle += blocks[i % kDistinct];
    return bundle;
}

// The floor: each block's signature checked with a key loaded once, over the payload in place.
class VerifyOnly {
public:
    explicit VerifyOnly(const std::string& publicKeyHex) {
        CryptoPP::StringSource key(publicKeyHex, true, new CryptoPP::HexDecoder);
        verifier_.AccessKey().Load(key);
    }
    // The number of blocks that verified.
    size_t Run(const std::string& bundle) const {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(bundle.data());
        const uint8_t* end = at + bundle.size();
        const uint32_t count = unicore::read_compressed_integral(at, end);
        std::vector<uint32_t> sizes(count);
        for (uint32_t& s : sizes) s = unicore::read_compressed_integral(at, end);
        size_t good = 0;
        std::string signature;
        for (uint32_t size : sizes) {
            const char* block = reinterpret_cast<const char*>(at);
            at += size;
            const char* lf = static_cast<const char*>(std::memchr(block, '\n', size));
            const char* value = std::strstr(block, "value=\"") + 7;
            const char* quote = static_cast<const char*>(std::memchr(value, '"', size_t(lf - value)));
            signature.clear();
            CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(value), size_t(quote - value), true,
                                   new CryptoPP::HexDecoder(new CryptoPP::StringSink(signature)));
            const char* payload = lf + 1;
            if (verifier_.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(payload),
                                        size_t(block + size - payload),
                                        reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size())) {
                ++good;
            }
        }
        return good;
    }

private:
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier_;
};

// Holds the calling thread (and the threads it makes) to the first `cores` CPUs it may use, for
// its lifetime; 0 leaves it alone.
class CoreLimit {
public:
    explicit CoreLimit(int cores) {
        if (cores <= 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t limited;
        CPU_ZERO(&limited);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &limited);
                ++taken;
            }
        }
        active_ = sched_setaffinity(0, sizeof limited, &limited) == 0;
    }
    ~CoreLimit() {
        if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
    }

private:
    cpu_set_t saved_;
    bool active_ = false;
};

// The form that keeps no descriptions (what the catalog synchronisation uses): its peak resident
// memory, the bundle included, over the bundle's size. The files go to tmpfs, whose pages are not
// the process's resident memory, so the figure is the reading's own. Argument: the number of
// descriptions.
void BM_SaveFilteredBundle(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SignedBlocks();
    // The verifier is the caller's, made once for many readings: not part of the figure.
    const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    const bench::RunFolder folder("/dev/shm", "orvo-bench-bundle");
    if (folder.path().empty()) {
        state.SkipWithError("no folder on /dev/shm");
        return;
    }
    const std::wstring wide = folder.wpath() + L"/";
    // A first small reading, on as many threads, brings in the code, tables and thread heaps
    // every reading uses (some hundred kB of resident pages, paid once per process), so that the
    // figure is what a reading of this size adds.
    const std::string warmUp = MakeBundle(300);
    UpdateServerLib::V2::SaveFilteredInfoListAnswer(warmUp.data(), warmUp.size(), &verifier, wide);
    malloc_trim(0);
    const long before = bench::StatusKb("VmRSS:");
    const std::string bundle = MakeBundle(count);
    std::vector<double> memory, wall;
    for (auto _ : state) {
        size_t saved = 0;
        bench::ResetPeakMemory();
        const bench::Cost cost = bench::CostInProcess([&] {
            saved = UpdateServerLib::V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, wide);
        });
        memory.push_back(double(bench::StatusKb("VmHWM:") - before) * 1024.0 / double(bundle.size()));
        wall.push_back(cost.wall);
        if (saved != size_t(count)) {
            state.SkipWithError("descriptions lost");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["bundle_kb"] = double(bundle.size()) / 1024.0;
    state.counters["save_wall_ms"] = 1000 * bench::Median(wall);
    state.counters["peak_over_bundle"] = bench::Median(memory);
    bench::ReportRatio(
        "filtered bundle of " + std::to_string(count) + ", peak resident memory of the saving form / bundle size",
        bench::Median(memory));
}
// First, so that its ratios come before the headline.
BENCHMARK(BM_SaveFilteredBundle)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A hostile answer: a count of about four million, then as many empty descriptions (4 MB in
// all). Argument: 0 the saving form (into a folder on tmpfs), 1 the keeping form. Counters: the
// peak resident memory the reading adds, in MB, and its wall time.
void BM_HostileBundle(benchmark::State& state) {
    const bool keeping = state.range(0) != 0;
    const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    const bench::RunFolder folder("/dev/shm", "orvo-bench-hostile");
    if (folder.path().empty()) {
        state.SkipWithError("no folder on /dev/shm");
        return;
    }
    const std::wstring wide = folder.wpath() + L"/";
    constexpr uint32_t kCount = (4u << 20) - 4;  // a four-byte count
    std::string bundle = orvo_protocol_tests::CompressedInt(kCount);
    bundle.resize(bundle.size() + kCount, '\0');
    malloc_trim(0);
    const long before = bench::StatusKb("VmRSS:");
    std::vector<double> memory, wall;
    for (auto _ : state) {
        bench::ResetPeakMemory();
        const bench::Cost cost = bench::CostInProcess([&] {
            try {
                if (keeping) {
                    UpdateServerLib::V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L"");
                } else {
                    UpdateServerLib::V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, wide);
                }
            } catch (const std::exception&) {
                // refused: what it cost until then is the figure
            }
        });
        memory.push_back(double(bench::StatusKb("VmHWM:") - before) / 1024.0);
        wall.push_back(cost.wall);
        malloc_trim(0);
    }
    state.counters["peak_mb"] = bench::Median(memory);
    state.counters["wall_s"] = bench::Median(wall);
    const std::string form = keeping ? "keeping" : "saving";
    bench::ReportRatio("hostile bundle (4 MB of empty descriptions), " + form + " form, peak MB added",
                       bench::Median(memory));
    bench::ReportRatio("hostile bundle (4 MB of empty descriptions), " + form + " form, seconds", bench::Median(wall));
}
BENCHMARK(BM_HostileBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Arguments: the number of descriptions, the cores the process is held to (0: all).
void BM_ParseBundleVersusVerifyOnly(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int cores = static_cast<int>(state.range(1));
    const CoreLimit limit(cores);
    SignedBlocks();
    malloc_trim(0);
    const long before = bench::StatusKb("VmRSS:");
    const std::string bundle = MakeBundle(count);
    const std::string publicKeyHex = orvo_test::TestPublicKeyHex();
    const SignUtility::CSignVerifier verifier(publicKeyHex);
    const VerifyOnly floor(publicKeyHex);
    bench::PairedCosts pairs;
    std::vector<double> memory, result;
    for (auto _ : state) {
        bench::Cost p, v;
        size_t parsed = 0, verified = 0;
        auto runParse = [&] {
            bench::ResetPeakMemory();
            std::vector<UpdateServerLib::V3::PackageInfo> infos;
            p = bench::CostInProcess([&] {
                infos = UpdateServerLib::V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L"");
            });
            memory.push_back(double(bench::StatusKb("VmHWM:") - before) * 1024.0 / double(bundle.size()));
            // What the result itself holds: the resident growth while it lives, the heap trimmed.
            malloc_trim(0);
            result.push_back(double(bench::StatusKb("VmRSS:") - before) * 1024.0 / double(bundle.size()) - 1.0);
            parsed = infos.size();
        };
        auto runVerify = [&] { v = bench::CostInProcess([&] { verified = floor.Run(bundle); }); };
        pairs.InTurn(runParse, runVerify);
        if (parsed != size_t(count) || verified != size_t(count)) {
            state.SkipWithError("descriptions lost");
            return;
        }
        pairs.Add(p, v);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["bundle_kb"] = double(bundle.size()) / 1024.0;
    pairs.SetCounters(state, "parse", "verify_only");
    state.counters["peak_over_bundle"] = bench::Median(memory);
    state.counters["result_over_bundle"] = bench::Median(result);
    const std::string what = "filtered bundle of " + std::to_string(count) +
                             (cores > 0 ? " on " + std::to_string(cores) + " core" + (cores > 1 ? "s" : "") : "");
    if (cores == 0) {
        bench::ReportRatio(what + ", peak resident memory of the parse / bundle size", bench::Median(memory));
    }
    bench::ReportRatio(what + ", parse / verification alone", pairs.WallRatio());
}
BENCHMARK(BM_ParseBundleVersusVerifyOnly)
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_ParseAndSaveFilteredBundle(benchmark::State& state) {
    const std::string bundle = MakeBundle(kDistinct);
    const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    const bench::RunFolder folder("/tmp", "orvo-bench-bundle");
    if (folder.path().empty()) {
        state.SkipWithError("no folder in /tmp");
        return;
    }
    const std::wstring wide = folder.wpath() + L"/";
    for (auto _ : state) {
        const auto infos =
            UpdateServerLib::V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, wide);
        benchmark::DoNotOptimize(infos.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDistinct);
}
BENCHMARK(BM_ParseAndSaveFilteredBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, {}); }
