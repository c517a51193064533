// Restoring a package from a delta beside cp(1) copying the same bytes, at 20 MB and 200 MB, with
// the restore's peak memory growth (which must not grow with the file); and the .msi check
// against its .sign beside sha256sum(1) on the same file. Ours and the reference run in turn in
// every iteration, on tmpfs; each ratio is the median of the pairs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/crypto_helpers.h"
#include "common/strings.h"
#include "tests/support/delta_writer.h"
#include "tests/support/fixture_signer.h"
#include "update_engine/download/delta_file.h"
#include "update_engine/files/sign_file.h"

namespace {

using orvo_test::DiffCommand;

const size_t kMb = 1024 * 1024;

// The run's files, on tmpfs, so that the disk of a shared machine does not decide the figures.
bench::RunFolder* g_folder = nullptr;

struct Fixture {
    std::string source, delta, output, sign, copy;
};

// A pseudo-random source, and a delta whose target is the source in 32767-byte copies with a
// 100-byte literal after every megabyte; both written as files, the target only through its hash.
const Fixture& FixtureOf(size_t megabytes) {
    static std::map<size_t, Fixture> fixtures;
    auto found = fixtures.find(megabytes);
    if (found != fixtures.end()) return found->second;
    Fixture f;
    const std::string prefix = g_folder->file(std::to_string(megabytes) + "MB-");
    f.source = prefix + "a-1.msi";
    f.delta = prefix + "a-2-from-1.delta";
    f.output = prefix + "a-2.msi";
    f.sign = prefix + "a-2.sign";
    f.copy = prefix + "a-1.copy";
    const size_t size = megabytes * kMb;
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
    // The expected target by the same commands, streaming (source copies and literals).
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
    return fixtures.emplace(megabytes, f).first->second;
}

// Restores in a child process: its cost, and its peak resident memory growth in kB in growth (-1
// on failure).
bench::Cost RestoreInChild(const Fixture& f, long& growth) {
    growth = -1;
    int fds[2];
    if (pipe(fds) != 0) return bench::Cost();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        bench::ResetPeakMemory();
        const long before = bench::StatusKb("VmRSS:");
        long grown = -1;
        try {
            const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
            UpdateServerLib::CDeltaFile(AnsiToWide(f.delta), verifier)
                .Restore(AnsiToWide(f.source), AnsiToWide(f.output));
            grown = bench::StatusKb("VmHWM:") - before;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "restore failed: %s\n", e.what());
        }
        if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    bench::Cost cost;
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        cost.wall = bench::Seconds(start);
        cost.cpu = bench::CpuSeconds(usage);
    }
    return cost;
}

// The .msi check against its .sign and sha256sum of the same file, in turn.
void BM_MsiCheckBesideSha256sum(benchmark::State& state) {
    const Fixture& f = FixtureOf(200);
    long growth = -1;
    RestoreInChild(f, growth);
    if (growth < 0) {
        state.SkipWithError("restore failed");
        return;
    }
    const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    const UpdateServerLib::CSignFile sign(AnsiToWide(f.sign), verifier);
    const std::vector<std::string> tool{"/usr/bin/sha256sum", f.output};
    bench::PairedCosts pairs;
    for (auto _ : state) {
        bench::Cost ours, theirs;
        bool ok = false;
        int code = 0;
        pairs.InTurn([&] { ours = bench::CostInProcess([&] { ok = sign.CheckFile(AnsiToWide(f.output)); }); },
                     [&] { theirs = bench::RunTool(tool, &code); });
        if (!ok || code != 0) {
            state.SkipWithError(ok ? "sha256sum failed" : "check failed");
            return;
        }
        pairs.Add(ours, theirs);
    }
    std::remove(f.output.c_str());
    pairs.SetCounters(state, "check", "sha256sum");
    bench::ReportRatio("check of a 200 MB .msi against its .sign, wall time / sha256sum", pairs.WallRatio());
}
BENCHMARK(BM_MsiCheckBesideSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

// Argument: megabytes. A restore and a cp of the source in turn per iteration.
void BM_RestoreBesideCp(benchmark::State& state) {
    const size_t megabytes = size_t(state.range(0));
    const Fixture& f = FixtureOf(megabytes);
    const std::vector<std::string> cp{"/bin/cp", f.source, f.copy};
    bench::PairedCosts pairs;
    long peak = 0;
    for (auto _ : state) {
        std::remove(f.output.c_str());
        std::remove(f.copy.c_str());
        bench::Cost ours, theirs;
        long growth = -1;
        int code = 0;
        pairs.InTurn([&] { ours = RestoreInChild(f, growth); }, [&] { theirs = bench::RunTool(cp, &code); });
        if (growth < 0 || code != 0) {
            state.SkipWithError(growth < 0 ? "restore failed" : "cp failed");
            return;
        }
        peak = std::max(peak, growth);
        pairs.Add(ours, theirs);
    }
    std::remove(f.output.c_str());
    std::remove(f.copy.c_str());
    pairs.SetCounters(state, "restore", "cp");
    state.counters["peak_growth_kb"] = static_cast<double>(peak);
    static std::map<size_t, long> peaks;
    peaks[megabytes] = peak;
    if (peaks.count(20) && peaks.count(200) && peaks[20] > 0) {
        bench::ReportRatio("restore, peak memory growth 200 MB / 20 MB (flat: 1)", double(peaks[200]) / peaks[20]);
    }
    bench::ReportRatio("restore " + std::to_string(megabytes) + " MB from a delta, wall time restore / cp",
                       pairs.WallRatio(),
                       "the reference does less: cp copies the new file's bytes; the restore verifies the delta's "
                       "signature, unpacks its difference, follows its commands and hashes the output");
}
BENCHMARK(BM_RestoreBesideCp)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<bench::RunFolder> folder(new bench::RunFolder("/dev/shm", "orvo-bench-delta"));
    if (folder->path().empty()) {
        std::fprintf(stderr, "no folder in /dev/shm\n");
        return 1;
    }
    g_folder = folder.get();
    // The headline (200 MB restored beside cp) last.
    const int rc = bench::RunWithRatios(argc, argv, {});
    g_folder = nullptr;
    return rc;
}
