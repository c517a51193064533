// CRC-32 of the statistics code (Crc32) beside zlib's crc32 on the same buffers; after the
// benchmarks a line gives the time ratio of the two on a 1 MiB buffer (below 1: ours is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "common/crc32.h"

namespace {

// The seed is fixed, so equal sizes give equal bytes in every call and both checksums see the same
// data.
std::vector<uint8_t> Buffer(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 2463534242u;
    for (uint8_t& b : data) {
        // Xorshift step: a zero state would stay zero for good, so the seed must be nonzero; these
        // shifts then never bring it to zero.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return data;
}

uint32_t Ours(const std::vector<uint8_t>& data) {
    Crc32 crc;
    crc.Update(data.data(), data.size());
    return crc.Final();
}

uint32_t Zlib(const std::vector<uint8_t>& data) {
    // The inner call with Z_NULL returns zlib's starting value. The length must fit uInt; the
    // largest buffer here is 1 MiB.
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

void BM_Crc32(benchmark::State& state) {
    const auto data = Buffer(static_cast<size_t>(state.range(0)));
    // The buffer is filled before the loop and stays out of the timing; DoNotOptimize keeps the
    // unused checksum from being dropped.
    for (auto _ : state) benchmark::DoNotOptimize(Ours(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto data = Buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Zlib(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);

// Best of several timed rounds, in seconds per call.
template <class F>
double BestSeconds(F f, int calls) {
    double best = 1e9;
    // Interruptions only lengthen a round, so the minimum is the steadiest figure.
    for (int round = 0; round < 7; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / calls);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto data = Buffer(1 << 20);
    // Checked before the timing, since a ratio between differing results would mean nothing; a
    // mismatch exits with 1.
    if (Ours(data) != Zlib(data)) {
        std::printf("crc32: results differ from zlib\n");
        return 1;
    }
    const double ours = BestSeconds([&] { return Ours(data); }, 200);
    const double zlib = BestSeconds([&] { return Zlib(data); }, 200);
    // MB here is 10^6 bytes: 1,048,576 bytes in 0.001 s print as 1048.6 MB/s.
    std::printf("crc32 1 MiB: Crc32 %.1f MB/s, zlib crc32 %.1f MB/s, time ratio Crc32/zlib %.2f (lower is better)\n",
                (1 << 20) / ours / 1e6, (1 << 20) / zlib / 1e6, ours / zlib);
    return 0;
}
