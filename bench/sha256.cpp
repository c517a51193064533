// SHA-256 of a 1 GB file by FileSha256Hex beside openssl dgst -sha256 (which uses the
// processor's SHA instructions, as ours does) and, as a second figure, sha256sum (which uses
// none, so that comparison flatters), each pair run in turn in every iteration on the same file
// on tmpfs; and signature verifications per second of a small signed description.
//
// Counters: median wall and CPU times of each side and the median of the per-iteration ratios
// ours / tool. Lower ratios are better; the last line is the ratio to openssl.
//
// The file lives in a folder of this run on tmpfs, removed at the end, also when a signal ends
// the program.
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

#include "bench/bench_support.h"
#include "common/crypto_helpers.h"
#include "common/sign_verifier.h"
#include "common/signed_file.h"
#include "tests/support/fixture_signer.h"

namespace {

const size_t kFileSize = 1024u * 1024u * 1024u;

struct BigFile {
    bench::RunFolder folder{"/dev/shm", "orvo-bench-sha256"};
    std::string path;
    std::string error;

    BigFile() {
        if (folder.path().empty()) {
            error = "no folder on tmpfs";
            return;
        }
        path = folder.file("big.bin");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        unsigned x = 12345;
        for (size_t written = 0; written < kFileSize; written += block.size()) {
            for (auto& c : block) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!out) error = "cannot write the file";
    }
};

BigFile* g_file = nullptr;

// The tool's hex digest: the first 64 characters of its output.
std::string ToolDigest(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    const size_t eq = out.find("= ");
    return eq == std::string::npos ? out.substr(0, 64) : out.substr(eq + 2, 64);
}

// Argument 0: openssl dgst -sha256; 1: sha256sum.
void BM_FileSha256HexVersusTool(benchmark::State& state) {
    if (!g_file || !g_file->error.empty()) {
        state.SkipWithError(g_file ? g_file->error.c_str() : "no file");
        return;
    }
    const std::string& path = g_file->path;
    const bool openssl = state.range(0) == 0;
    const std::vector<std::string> tool = openssl
                                              ? std::vector<std::string>{"/usr/bin/openssl", "dgst", "-sha256", path}
                                              : std::vector<std::string>{"/usr/bin/sha256sum", path};
    const std::string expected =
        ToolDigest(openssl ? "/usr/bin/openssl dgst -sha256 '" + path + "'" : "/usr/bin/sha256sum '" + path + "'");
    bench::PairedCosts pairs;
    for (auto _ : state) {
        std::string digest;
        bench::Cost ours, theirs;
        int code = 0;
        auto runOurs = [&] { ours = bench::CostInProcess([&] { digest = SignUtility::FileSha256Hex(path); }); };
        auto runTool = [&] { theirs = bench::RunTool(tool, &code); };
        pairs.InTurn(runOurs, runTool);
        if (digest != expected || code != 0) {
            state.SkipWithError("the digests differ or the tool failed");
            return;
        }
        pairs.Add(ours, theirs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kFileSize));
    pairs.SetCounters(state, "ours", "tool");
    const std::string name = openssl ? "openssl dgst -sha256" : "sha256sum";
    bench::ReportRatio("SHA-256 of 1 GiB, CPU time FileSha256Hex / " + name, pairs.CpuRatio());
    bench::ReportRatio("SHA-256 of 1 GiB, wall time FileSha256Hex / " + name, pairs.WallRatio());
}
// sha256sum first, so that the openssl ratio is the last line.
BENCHMARK(BM_FileSha256HexVersusTool)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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

int main(int argc, char** argv) {
    std::unique_ptr<BigFile> file(new BigFile());
    g_file = file.get();
    const int rc = bench::RunWithRatios(argc, argv, {});
    g_file = nullptr;
    file.reset();
    return rc;
}
