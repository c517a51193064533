// The compressed-integer encoder and decoder on value mixes of each encoded length (argument 0:
// all lengths mixed), beside a plain byte copy of the same encoded bytes (the floor of any
// reader or writer of them). Lower ratios are better; the last line is the decoder on the mix.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "common/binary_file.h"
#include "common/compressed_int.h"

namespace {

// 4096 values whose encodings are `length` bytes long (0: a mix of all lengths).
std::vector<uint32_t> Values(int length) {
    static const uint32_t low[] = {0, 0, 0x80, 0x4000, 0x200000, 0x10000000};
    static const uint32_t high[] = {0, 0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0xFFFFFFFF};
    std::mt19937 rng(7);
    std::vector<uint32_t> values(4096);
    for (size_t i = 0; i < values.size(); ++i) {
        int l = length ? length : static_cast<int>(1 + i % 5);
        values[i] = std::uniform_int_distribution<uint32_t>(low[l], high[l])(rng);
    }
    return values;
}

std::vector<uint8_t> Encoded(int length) {
    std::vector<uint8_t> stream;
    for (uint32_t v : Values(length)) {
        Stat::CompressedInt c = Stat::EncodeCompressedInt(v);
        stream.insert(stream.end(), c.first, c.first + c.length);
    }
    return stream;
}

void BM_Encode(benchmark::State& state) {
    const auto values = Values(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (uint32_t v : values) {
            Stat::CompressedInt c = Stat::EncodeCompressedInt(v);
            benchmark::DoNotOptimize(c.first);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_Decode(benchmark::State& state) {
    const auto values = Values(static_cast<int>(state.range(0)));
    unicore::file_vector_shared data(Encoded(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        unicore::vector_reader reader(data);
        uint32_t sum = 0;
        for (size_t i = 0; i < values.size(); ++i) sum += unicore::read_compressed_integral(reader);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

// The reader over bytes in memory (the filtered bundle's sizes).
void BM_DecodeInMemory(benchmark::State& state) {
    const std::vector<uint8_t> stream = Encoded(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const uint8_t* at = stream.data();
        const uint8_t* end = at + stream.size();
        uint32_t sum = 0;
        for (size_t i = 0; i < 4096; ++i) sum += unicore::read_compressed_integral(at, end);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4096));
}

// The reference: the encoded bytes of the same values copied as they are.
void BM_CopyEncoded(benchmark::State& state) {
    const std::vector<uint8_t> stream = Encoded(static_cast<int>(state.range(0)));
    std::vector<uint8_t> target(stream.size());
    for (auto _ : state) {
        std::memcpy(target.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4096));
}

const char kEncodeShortfall[] =
    "the reference does less: a byte copy of the encoded bytes, which works out no lengths and packs no values";
const char kDecodeShortfall[] =
    "the reference does less: a byte copy of the encoded bytes, which reads no lengths and unpacks no values";

BENCHMARK(BM_Encode)->DenseRange(0, 5);
BENCHMARK(BM_Decode)->DenseRange(0, 5);
BENCHMARK(BM_DecodeInMemory)->DenseRange(0, 5);
BENCHMARK(BM_CopyEncoded)->DenseRange(0, 5);

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(argc, argv,
                                {{"BM_Encode/1", "BM_CopyEncoded/1", kEncodeShortfall},
                                 {"BM_Encode/5", "BM_CopyEncoded/5", kEncodeShortfall},
                                 {"BM_Encode/0", "BM_CopyEncoded/0", kEncodeShortfall},
                                 {"BM_Decode/1", "BM_CopyEncoded/1", kDecodeShortfall},
                                 {"BM_Decode/5", "BM_CopyEncoded/5", kDecodeShortfall},
                                 {"BM_DecodeInMemory/0", "BM_CopyEncoded/0", kDecodeShortfall},
                                 {"BM_Decode/0", "BM_CopyEncoded/0", kDecodeShortfall}},
                                "ratio ");
}
