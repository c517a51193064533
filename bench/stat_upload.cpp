// The statistics upload: merging extensible files of 10k to 40k distinct records (the growth from
// 10k to 40k shows whether the merge stays near-linear), and the upload of 1,000 statistics
// files (organisation views, extensible files in four groups, database usage) run in turn with
// gzip(1) of the same source bytes, the median of the pairs reported; with the container's size,
// gzip's output size and the peak memory of the process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <set>

#include "bench/bench_support.h"
#include "common/strings.h"
#include "statistics/ext_stat_file.h"
#include "statistics/schema_xml.h"
#include "statistics/stat_upload.h"

namespace {

// Together 1,000 files, the number the report texts below state in words; a change here needs
// those texts changed too.
const int kOrgFiles = 400, kXStatFiles = 400, kDbFiles = 200;

// On disk, as the statistics folder is; removed when the program ends.
const std::string& Root() {
    // Both statics are set once, in this order: the folder must exist before the lambda that makes
    // its three subfolders asks for its path.
    static const bench::RunFolder folder("/var/tmp", "orvo-bench-stat");
    static const bool made = [] {
        const std::string& r = folder.path();
        return std::system(("mkdir -p '" + r + "/template' '" + r + "/Stat' '" + r + "/StatUL'").c_str()) == 0;
    }();
    (void)made;
    return folder.path();
}

// Widens byte by byte without decoding, so it holds for ASCII paths only.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void WriteBytes(const std::string& path, const Stat::ByteVector& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An organisation-view file of the version the main application writes.
Stat::ByteVector OrgFile(unsigned seed) {
    // The entries carry each block's names and size, data the blocks themselves in the same order,
    // so a block's place in data is the sum of the sizes before it.
    Stat::ByteVector entries, data;
    Stat::ByteWriter e(entries), d(data);
    for (int b = 0; b < 8; ++b) {
        Stat::ByteVector block;
        Stat::ByteWriter w(block);
        // Room for the block's checksum, which can be written only when the block is complete and
        // covers the bytes from 4 on.
        w.WriteU32(0);
        // The step grows with b, so later blocks hold fewer keys: seed 8 gives 1, 4, ... 1999 (667
        // keys) for b = 0 and 1, 11, ... 1991 (200 keys) for b = 7. Seeds equal modulo 7 give the
        // same keys.
        for (unsigned key = seed % 7; key < 2000; key += 3 + b) {
            w.WriteCompressed(key);
            w.WriteCompressed(key * seed % 50);
            w.WriteCompressed(1);
            w.WriteCompressed(seed);
        }
        w.Cut();
        Stat::ByteWriter(block).WriteU32(Stat::RangeCrc32(block, 4, static_cast<uint32_t>(block.size() - 4)));
        Stat::WriteCompactWideString(e, L"Город " + std::to_wstring(b));
        Stat::WriteNarrowString(e, "city" + std::to_string(b));
        e.WriteCompressed(static_cast<uint32_t>(block.size()));
        d.Write(block.data(), static_cast<uint32_t>(block.size()));
    }
    e.Cut();
    d.Cut();
    Stat::ByteVector file;
    Stat::ByteWriter f(file);
    f.Write("#OS:O:v1#", 9);
    // The first size counts the four bytes of the entries' checksum along with the entries: 200
    // bytes of entries are written as 204. The data size has no such addition, as each block
    // carries its own checksum inside.
    f.WriteU32(static_cast<uint32_t>(entries.size()) + 4);
    f.WriteU32(static_cast<uint32_t>(data.size()));
    f.WriteU32(Stat::RangeCrc32(entries, 0, static_cast<uint32_t>(entries.size())));
    f.Write(entries.data(), static_cast<uint32_t>(entries.size()));
    f.Write(data.data(), static_cast<uint32_t>(data.size()));
    return file;
}

const Stat::ExtStat::SchemaPtr& ViewsSchema() {
    // Parsed once and shared by all the extensible files. The city picks the table, (org, day) the
    // record; where two records meet on one id, views are to be summed and the later last kept.
    static const Stat::ExtStat::SchemaPtr schema = Stat::ExtStat::XML2StatCollectorSchema(
        L"<data_structure><table_id><field type=\"string\" tag=\"city\"/></table_id>"
        L"<record_id><field type=\"uint\" tag=\"org\"/><field type=\"date\" tag=\"day\"/></record_id>"
        L"<record_content><field type=\"uint\" tag=\"views\" agg=\"sum\"/>"
        L"<field type=\"datetime\" tag=\"last\" agg=\"max\"/></record_content></data_structure>");
    return schema;
}

// An extensible file of tables x records, the record ids (org, day) drawn from org and day.
template <class Org, class Day>
void XStatFile(const std::string& path, unsigned tables, unsigned records, Org org, Day day, unsigned seed) {
    using namespace Stat::ExtStat;
    const SchemaPtr& schema = ViewsSchema();
    StatFile file(Wide(path), CREATE_ALWAYS, "org.views", schema);
    for (unsigned t = 0; t < tables; ++t) {
        FieldSetPtr key = CreateFieldSet(schema->GetTableId());
        VARIANT city;
        VariantInit(&city);
        city.vt = VT_BSTR;
        // The variant owns this string until VariantClear below frees it; the numeric and date
        // variants in the record loop own no memory and need no clearing.
        city.bstrVal = SysAllocString((L"Город " + std::to_wstring(t)).c_str());
        key->SetValue(L"city", city);
        VariantClear(&city);
        for (unsigned r = 0; r < records; ++r) {
            FieldSetPtr rid = CreateFieldSet(schema->GetRecordId()), rc = CreateFieldSet(schema->GetRecordContent());
            VARIANT v;
            VariantInit(&v);
            // One variant fills four fields: the org number serves as the views count too, and the
            // day as the last date, so the type has to be switched between the two pairs.
            v.vt = VT_UINT;
            v.uintVal = org(r);
            rid->SetValue(L"org", v);
            rc->SetValue(L"views", v);
            v.vt = VT_DATE;
            // The seed becomes seconds past midnight: seed 2 on day 40000 gives 40000 + 2/86400.
            // Files of different seeds share record ids only if the "date" field disregards the
            // time of day, while "last" can still differ between them.
            v.date = day(r) + (seed % 86400) / 86400.0;
            rid->SetValue(L"day", v);
            rc->SetValue(L"last", v);
            file.AddRecord(key, rid, rc);
        }
    }
    file.Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>");
}

// 200 records a file, with distinct ids inside each table, since 50 consecutive org numbers cannot
// repeat modulo 120. Files overlap by design of the numbers: seeds 12 apart start 372 % 120 = 12
// orgs later with the days in step, so 38 of 50 ids coincide. A city can have at most 120 x 3 =
// 360 ids in all, however many files are merged.
void XStatFile(const std::string& path, unsigned seed) {
    XStatFile(
        path, 4, 50, [seed](unsigned r) { return (seed * 31 + r) % 120; }, [](unsigned r) { return 40000.0 + r % 3; },
        seed);
}

// City names and issue dates are the same in every file; only the run count and the first run
// vary. The month stays within 1 to 9, which the literal zero before it relies on: seed 8 gives
// 01.09.2010.
std::string DbFile(unsigned seed) {
    std::string xml = "<stat_bd_usage>";
    for (int c = 0; c < 5; ++c) {
        xml += "<bd_usage><city_name>city" + std::to_string(c) + "</city_name>";
        for (int d = 0; d < 4; ++d) {
            xml += "<stat_data issue_date=\"2010." + std::to_string(d) + "\" run_count=\"" + std::to_string(seed % 9) +
                   "\" activity=\"3\" first_run=\"01.0" + std::to_string(1 + seed % 9) +
                   ".2010\" last_run=\"02.02.2010\"/>";
        }
        xml += "</bd_usage>";
    }
    return xml + "</stat_bd_usage>";
}

// The 1,000 source files, made once; their total size.
size_t Template() {
    static const size_t total = [] {
        const std::string t = Root() + "/template/";
        for (int i = 0; i < kOrgFiles; ++i)
            WriteBytes(t + "org_view_new_" + std::to_string(i) + ".bin", OrgFile(i + 1));
        for (int i = 0; i < kXStatFiles; ++i) {
            // The letter puts 100 files in each of four groups: i = 5 gives xs_new_gb_5.xstat.
            XStatFile(
                t + "xs_new_g" + std::string(1, static_cast<char>('a' + i % 4)) + "_" + std::to_string(i) + ".xstat",
                i);
        }
        for (int i = 0; i < kDbFiles; ++i) {
            std::ofstream(t + "bd_usage_new_" + std::to_string(i) + ".xml") << DbFile(i);
        }
        // The joined file lies beside the template folder, not in it, so the pattern does not pick
        // up its own output and the later copies into Stat leave it out.
        std::system(("cat '" + t + "'* > '" + Root() + "/all_sources.bin'").c_str());
        std::ifstream all(Root() + "/all_sources.bin", std::ios::binary | std::ios::ate);
        return static_cast<size_t>(all.tellg());
    }();
    return total;
}

double PeakMegabytes() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes. It is the high-water mark of the whole process so far,
    // so it includes making the files and any benchmark run before; child processes such as gzip
    // are not counted.
    return usage.ru_maxrss / 1024.0;
}

// A failure is only printed; the caller goes on.
void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// Carries the medians from one size's run to the next, as the benchmark function is entered
// separately for each record count.
std::map<int64_t, double>& MergeSeconds() {
    static std::map<int64_t, double> seconds;
    return seconds;
}

// Two files of one group, each of n distinct records in one table, the second with the same
// record ids as the first: n records appended, then n aggregated.
void BM_MergeDistinctRecords(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const std::string t = Root() + "/distinct" + std::to_string(n) + "/";
    Run("mkdir -p '" + t + "'");
    for (unsigned f = 1; f <= 2; ++f) {
        XStatFile(
            t + "xs_new_d_" + std::to_string(f) + ".xstat", 1, n, [](unsigned r) { return r; },
            [](unsigned r) { return 40000.0 + r % 7; }, f);
    }
    const Stat::StatDirs dirs(Wide(Root() + "/StatUL"), Wide(Root() + "/Stat") + L"\\");
    std::vector<double> cpu;
    size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The merge result stays in Stat, so each iteration clears the folder and copies the two
        // sources back, with the timer stopped.
        Run("rm -f '" + Root() + "/Stat/'* && cp '" + t + "'* '" + Root() + "/Stat/'");
        std::set<std::wstring> group = {L"xs_new_d_1.xstat", L"xs_new_d_2.xstat"};
        state.ResumeTiming();
        const bench::Cost cost = bench::CostInProcess([&] {
            const std::wstring result =
                Stat::MergeXStatGroup(dirs, group, L"<metadata>$$DATA_STRUCTURE$$</metadata>", L"_All_XS_1.xstat");
            if (result.empty()) state.SkipWithError("no merge result");
        });
        cpu.push_back(cost.cpu);
        state.PauseTiming();
        // Both files hold the same single city, so the first entry's block has all the records.
        // The counter should read n, not 2n: the second file's ids are aggregated into the
        // first's.
        auto merged = Stat::ExtStat::OpenStatFile(dirs.statDir + L"\\_All_XS_1.xstat");
        merged->Entries().front()->block->ParseRecords();
        records = merged->Entries().front()->block->Records().size();
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["cpu_s"] = bench::Median(cpu);
    MergeSeconds()[n] = bench::Median(cpu);
    // Needs both sizes run in this process; with only one selected no ratio is reported. The
    // count() tests come first because operator[] would insert a zero. Four times the records cost
    // 4 times as much in a linear merge and 16 times in a quadratic one.
    if (MergeSeconds().count(10000) && MergeSeconds().count(40000) && MergeSeconds()[10000] > 0) {
        bench::ReportRatio("merge CPU, 40k distinct records / 10k (goal under 5)",
                           MergeSeconds()[40000] / MergeSeconds()[10000]);
    }
}
BENCHMARK(BM_MergeDistinctRecords)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The upload of the 1,000 files and gzip(1) of their bytes, run in turn in every iteration; the
// time reported is the upload's, the ratios are the medians of the pairs.
void BM_UploadBesideGzip(benchmark::State& state) {
    // Needed for more than the size: it makes the template files and the joined file that gzip
    // reads.
    const size_t sources = Template();
    const Stat::StatDirs dirs(Wide(Root() + "/StatUL"), Wide(Root() + "/Stat") + L"\\");
    const std::string all = Root() + "/all_sources.bin";
    size_t container = 0;
    bench::PairedCosts pairs;
    for (auto _ : state) {
        Run("rm -f '" + Root() + "/Stat/'* && cp '" + Root() + "/template/'* '" + Root() + "/Stat/'");
        bench::Cost ours, reference;
        int code = 0;
        // Each side only leaves its cost in a variable, and the pair is added afterwards, so the
        // order in which the two run does not matter to the pairing.
        pairs.InTurn(
            [&] {
                ours = bench::CostInProcess([&] {
                    // The callback keeps just the size of the bytes handed to it; if it is called
                    // again, the last size stands.
                    Stat::UploadStatistics(
                        dirs,
                        [&](const Stat::ByteVector& bytes, const std::wstring&, HANDLE) { container = bytes.size(); },
                        nullptr);
                });
            },
            [&] {
                reference = bench::RunTool({"/usr/bin/gzip", "-c", all}, &code);
            });
        if (code != 0) state.SkipWithError("gzip failed");
        pairs.Add(ours, reference);
        // Manual timing takes only this value, so the copying above and the gzip run stay out of
        // the reported time.
        state.SetIterationTime(ours.wall);
    }
    // One more gzip run, outside the measured pairs, puts the output on disk so that its size can
    // be read.
    Run("/usr/bin/gzip -c '" + all + "' > '" + Root() + "/all_sources.gz'");
    std::ifstream packed(Root() + "/all_sources.gz", std::ios::binary | std::ios::ate);
    state.counters["source_bytes"] = static_cast<double>(sources);
    state.counters["container_bytes"] = static_cast<double>(container);
    state.counters["gzip_bytes"] = static_cast<double>(packed.tellg());
    state.counters["peak_MB"] = PeakMegabytes();
    pairs.SetCounters(state, "upload", "gzip");
    const char* shortfall =
        "the reference does less: gzip packs the files' raw bytes, joined in one file beforehand; the upload reads "
        "and parses the 1,000 files, merges them and packs the merged files into checksummed containers";
    bench::ReportRatio("upload of 1,000 files / gzip(1) of the same bytes, wall (goal under 1.5)", pairs.WallRatio(),
                       shortfall);
    bench::ReportRatio("upload of 1,000 files / gzip(1) of the same bytes, CPU", pairs.CpuRatio(), shortfall);
}
// An odd number of iterations gives the median a middle pair.
BENCHMARK(BM_UploadBesideGzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, {}, "statistics upload: "); }
