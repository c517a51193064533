// Restoring a package from a delta beside copying the same bytes with cp(1), at 20 MB and
// 200 MB, with the restore's peak memory growth (which must not grow with the file); and the
// .msi check against its .sign beside sha256sum(1) on the same file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/crypto_helpers.h"
#include "common/strings.h"
#include "tests/support/delta_writer.h"
#include "tests/support/fixture_signer.h"
#include "update_engine/delta_file.h"
#include "update_engine/sign_file.h"

namespace {

using orvo_test::DiffCommand;

const size_t kMb = 1024 * 1024;

struct Fixture {
    std::string dir, source, delta, output, sign;
};

// A pseudo-random source, and a delta whose target is the source in 32767-byte copies with a
// 100-byte literal after every megabyte and a run repeating the last bytes; both written as
// files, the target only through its hash.
const Fixture& FixtureOf(size_t megabytes) {
    static std::map<size_t, Fixture> fixtures;
    auto found = fixtures.find(megabytes);
    if (found != fixtures.end()) return found->second;
    Fixture f;
    f.dir = "/tmp/orvo-bench-delta-" + std::to_string(getpid()) + "-" + std::to_string(megabytes);
    std::system(("mkdir -p '" + f.dir + "'").c_str());
    f.source = f.dir + "/a-1.msi";
    f.delta = f.dir + "/a-2-from-1.delta";
    f.output = f.dir + "/a-2.msi";
    f.sign = f.dir + "/a-2.sign";
    const size_t size = megabytes * kMb;
    std::string target;  // only its hash is kept: built and hashed per megabyte below
    std::vector<DiffCommand> commands;
    {
        std::ofstream out(f.source, std::ios::binary | std::ios::trunc);
        std::string block(kMb, '\0');
        uint64_t x = 88172645463325252ull;
        for (size_t at = 0; at < size; at += kMb) {
            for (size_t i = 0; i < kMb; i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&block[i], &x, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string literal(100, 'L');
    for (size_t at = 0; at < size; at += kMb) {
        for (size_t done = 0; done < kMb; done += 32767) {
            commands.push_back(DiffCommand::FromSource(static_cast<uint32_t>(at + done),
                                                       static_cast<uint32_t>(std::min<size_t>(32767, kMb - done))));
        }
        commands.push_back(DiffCommand::Bytes(literal));
    }
    const std::string diff = orvo_test::WriteDiff(commands);
    orvo_test::DeltaHeader header;
    header.fullName = "a-2-from-1";
    header.sourcePackage = "a-1";
    header.sourceSize = std::to_string(size);
    header.sourceHash = SignUtility::FileSha256Hex(f.source);
    header.targetSize = std::to_string(size + (size / kMb) * literal.size());
    header.targetHash = std::string(64, '0');
    {
        std::ofstream out(f.delta, std::ios::binary | std::ios::trunc);
        out << orvo_test::MakeDeltaFile(header, diff);
    }
    // Build the expected target by the same commands, streaming (source copies and literals).
    {
        std::ifstream in(f.source, std::ios::binary);
        std::ofstream out(f.output, std::ios::binary | std::ios::trunc);
        std::string block(kMb, '\0');
        for (size_t at = 0; at < size; at += kMb) {
            in.read(&block[0], kMb);
            out.write(block.data(), kMb);
            out.write(literal.data(), static_cast<std::streamsize>(literal.size()));
        }
    }
    header.targetHash = SignUtility::FileSha256Hex(f.output);
    {
        std::ofstream out(f.delta, std::ios::binary | std::ios::trunc);
        out << orvo_test::MakeDeltaFile(header, diff);
        std::ofstream sign(f.sign, std::ios::binary | std::ios::trunc);
        sign << orvo_test::SignWithTestKey("<data_file size=\"" + header.targetSize +
                                           "\" hash=\"sha256\" hash_value=\"" + header.targetHash + "\"/>");
    }
    std::remove(f.output.c_str());
    static bool cleanup = std::atexit([] {
                              for (const auto& entry : fixtures)
                                  std::system(("rm -rf '" + entry.second.dir + "'").c_str());
                          }) == 0;
    (void)cleanup;
    return fixtures.emplace(megabytes, f).first->second;
}

// Restores in a child process; the child's peak resident memory growth in kB (-1 on failure).
long RestoreInChild(const Fixture& f) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        bench::ResetPeakMemory();
        const long before = bench::StatusKb("VmRSS:");
        long growth = -1;
        try {
            const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
            UpdateServerLib::CDeltaFile(AnsiToWide(f.delta), verifier)
                .Restore(AnsiToWide(f.source), AnsiToWide(f.output));
            growth = bench::StatusKb("VmHWM:") - before;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "restore failed: %s\n", e.what());
        }
        if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return growth;
}

void RestoreFromDelta(benchmark::State& state, size_t megabytes) {
    const Fixture& f = FixtureOf(megabytes);
    long peak = 0;
    for (auto _ : state) {
        const long growth = RestoreInChild(f);
        if (growth < 0) state.SkipWithError("restore failed");
        peak = std::max(peak, growth);
    }
    state.counters["peak_growth_kb"] = static_cast<double>(peak);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabytes * kMb));
}

void CopyWithCp(benchmark::State& state, size_t megabytes) {
    const Fixture& f = FixtureOf(megabytes);
    const std::string command = "cp '" + f.source + "' '" + f.output + ".cp'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabytes * kMb));
}

void RestoreFromDelta20MB(benchmark::State& state) { RestoreFromDelta(state, 20); }
void RestoreFromDelta200MB(benchmark::State& state) { RestoreFromDelta(state, 200); }
void CopyWithCp20MB(benchmark::State& state) { CopyWithCp(state, 20); }
void CopyWithCp200MB(benchmark::State& state) { CopyWithCp(state, 200); }
BENCHMARK(RestoreFromDelta20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CopyWithCp20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RestoreFromDelta200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CopyWithCp200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void MsiCheck(benchmark::State& state) {
    const Fixture& f = FixtureOf(200);
    if (RestoreInChild(f) < 0) state.SkipWithError("restore failed");
    const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    const UpdateServerLib::CSignFile sign(AnsiToWide(f.sign), verifier);
    for (auto _ : state) {
        if (!sign.CheckFile(AnsiToWide(f.output))) state.SkipWithError("check failed");
    }
}
BENCHMARK(MsiCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void Sha256sumOfTheMsi(benchmark::State& state) {
    const Fixture& f = FixtureOf(200);
    if (RestoreInChild(f) < 0) state.SkipWithError("restore failed");
    const std::string command = "sha256sum '" + f.output + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
}
BENCHMARK(Sha256sumOfTheMsi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(argc, argv,
                                {{"RestoreFromDelta20MB", "CopyWithCp20MB"},
                                 {"RestoreFromDelta200MB", "CopyWithCp200MB"},
                                 {"MsiCheck", "Sha256sumOfTheMsi"}});
}
