// SHA-256 of a 100 MB file by FileSha256Hex beside sha256sum(1) on the same file, and signature
// verifications per second of a small signed description.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "common/crypto_helpers.h"
#include "common/sign_verifier.h"
#include "common/signed_file.h"
#include "tests/support/fixture_signer.h"

namespace {

const size_t kFileSize = 100u * 1024u * 1024u;

// The 100 MB file of pseudo-random bytes, made once and removed at exit (the path is never
// destroyed, so the exit handler may still read it).
const std::string& BigFile() {
    static const std::string* path = [] {
        auto* p = new std::string("/tmp/orvo-bench-sha256-" + std::to_string(getpid()) + ".bin");
        std::ofstream out(*p, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        unsigned x = 12345;
        for (size_t written = 0; written < kFileSize; written += block.size()) {
            for (auto& c : block) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return p;
    }();
    static const bool cleanup = [] { return std::atexit([] { std::remove(path->c_str()); }) == 0; }();
    (void)cleanup;
    return *path;
}

std::string Sha256sum(const std::string& path) {
    std::string out;
    FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out.substr(0, 64);
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_FileSha256Hex(benchmark::State& state) {
    const std::string& path = BigFile();
    for (auto _ : state) benchmark::DoNotOptimize(SignUtility::FileSha256Hex(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_FileSha256Hex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sumTool(benchmark::State& state) {
    const std::string& path = BigFile();
    for (auto _ : state) benchmark::DoNotOptimize(Sha256sum(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Both on the same file in each iteration; "ratio" is our time over sha256sum's.
void BM_FileSha256HexVersusSha256sum(benchmark::State& state) {
    const std::string& path = BigFile();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const std::string a = SignUtility::FileSha256Hex(path);
        ours += Seconds(start);
        start = std::chrono::steady_clock::now();
        const std::string b = Sha256sum(path);
        theirs += Seconds(start);
        if (a != b) state.SkipWithError("hashes differ");
    }
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["sha256sum_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_FileSha256HexVersusSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A signed description, signed with the test key.
struct SignedFixture {
    std::string publicKeyHex;
    std::string text;
};

const SignedFixture& Fixture() {
    static const SignedFixture fixture = [] {
        const std::string payload = "<package_info version=\"3\">" + std::string(900, 'x') + "</package_info>\n";
        return SignedFixture{orvo_test::TestPublicKeyHex(), orvo_test::SignWithTestKey(payload)};
    }();
    return fixture;
}

void BM_VerifySignedDescription(benchmark::State& state) {
    const SignedFixture& f = Fixture();
    const SignUtility::CSignVerifier verifier(f.publicKeyHex);
    for (auto _ : state) {
        std::istringstream in(f.text);
        SignUtility::CSignedFileBase file(in, verifier);
        benchmark::DoNotOptimize(file.GetDataOffset());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // verifications per second
}
BENCHMARK(BM_VerifySignedDescription);

}  // namespace

BENCHMARK_MAIN();
