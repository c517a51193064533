// Merging 1,000 statistics files (organisation views, extensible files in four groups, database
// usage) and packing the upload container, beside gzip(1) of the same source bytes; with the
// container's size, gzip's output size and the peak memory of the process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "common/strings.h"
#include "statistics/ext_stat_file.h"
#include "statistics/schema_xml.h"
#include "statistics/stat_upload.h"

namespace {

const int kOrgFiles = 400, kXStatFiles = 400, kDbFiles = 200;

std::string Root() {
    static const std::string root = [] {
        std::string r = "/tmp/orvo-bench-stat-" + std::to_string(getpid());
        std::system(("mkdir -p '" + r + "/template' '" + r + "/Stat' '" + r + "/StatUL'").c_str());
        std::atexit([] { std::system(("rm -rf '/tmp/orvo-bench-stat-" + std::to_string(getpid()) + "'").c_str()); });
        return r;
    }();
    return root;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void WriteBytes(const std::string& path, const Stat::ByteVector& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An organisation-view file of the version the main application writes.
Stat::ByteVector OrgFile(unsigned seed) {
    Stat::ByteVector entries, data;
    Stat::ByteWriter e(entries), d(data);
    for (int b = 0; b < 8; ++b) {
        Stat::ByteVector block;
        Stat::ByteWriter w(block);
        w.WriteU32(0);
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
    f.WriteU32(static_cast<uint32_t>(entries.size()) + 4);
    f.WriteU32(static_cast<uint32_t>(data.size()));
    f.WriteU32(Stat::RangeCrc32(entries, 0, static_cast<uint32_t>(entries.size())));
    f.Write(entries.data(), static_cast<uint32_t>(entries.size()));
    f.Write(data.data(), static_cast<uint32_t>(data.size()));
    return file;
}

void XStatFile(const std::string& path, unsigned seed) {
    using namespace Stat::ExtStat;
    static const SchemaPtr schema = XML2StatCollectorSchema(
        L"<data_structure><table_id><field type=\"string\" tag=\"city\"/></table_id>"
        L"<record_id><field type=\"uint\" tag=\"org\"/><field type=\"date\" tag=\"day\"/></record_id>"
        L"<record_content><field type=\"uint\" tag=\"views\" agg=\"sum\"/>"
        L"<field type=\"datetime\" tag=\"last\" agg=\"max\"/></record_content></data_structure>");
    StatFile file(Wide(path), CREATE_ALWAYS, "org.views", schema);
    for (unsigned t = 0; t < 4; ++t) {
        FieldSetPtr key = CreateFieldSet(schema->GetTableId());
        VARIANT city;
        VariantInit(&city);
        city.vt = VT_BSTR;
        city.bstrVal = SysAllocString((L"Город " + std::to_wstring(t)).c_str());
        key->SetValue(L"city", city);
        VariantClear(&city);
        for (unsigned r = 0; r < 50; ++r) {
            FieldSetPtr rid = CreateFieldSet(schema->GetRecordId()), rc = CreateFieldSet(schema->GetRecordContent());
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_UINT;
            v.uintVal = (seed * 31 + r) % 120;
            rid->SetValue(L"org", v);
            rc->SetValue(L"views", v);
            v.vt = VT_DATE;
            v.date = 40000 + r % 3 + (seed % 86400) / 86400.0;
            rid->SetValue(L"day", v);
            rc->SetValue(L"last", v);
            file.AddRecord(key, rid, rc);
        }
    }
    file.Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>");
}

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
            XStatFile(
                t + "xs_new_g" + std::string(1, static_cast<char>('a' + i % 4)) + "_" + std::to_string(i) + ".xstat",
                i);
        }
        for (int i = 0; i < kDbFiles; ++i) {
            std::ofstream(t + "bd_usage_new_" + std::to_string(i) + ".xml") << DbFile(i);
        }
        std::system(("cat '" + t + "'* > '" + Root() + "/all_sources.bin'").c_str());
        std::ifstream all(Root() + "/all_sources.bin", std::ios::binary | std::ios::ate);
        return static_cast<size_t>(all.tellg());
    }();
    return total;
}

double PeakMegabytes() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

void BM_MergeAndPack(benchmark::State& state) {
    const size_t sources = Template();
    const Stat::StatDirs dirs(Wide(Root() + "/StatUL"), Wide(Root() + "/Stat") + L"\\");
    size_t container = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::system(("rm -f '" + Root() + "/Stat/'* && cp '" + Root() + "/template/'* '" + Root() + "/Stat/'").c_str());
        state.ResumeTiming();
        Stat::UploadStatistics(
            dirs, [&](const Stat::ByteVector& bytes, const std::wstring&, HANDLE) { container = bytes.size(); },
            nullptr);
    }
    state.counters["source_bytes"] = static_cast<double>(sources);
    state.counters["container_bytes"] = static_cast<double>(container);
    state.counters["peak_MB"] = PeakMegabytes();
}
BENCHMARK(BM_MergeAndPack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Gzip1SameBytes(benchmark::State& state) {
    Template();
    const std::string out = Root() + "/all_sources.gz";
    for (auto _ : state) {
        std::system(("gzip -6 -c '" + Root() + "/all_sources.bin' > '" + out + "'").c_str());
    }
    std::ifstream packed(out, std::ios::binary | std::ios::ate);
    state.counters["gzip_bytes"] = static_cast<double>(packed.tellg());
}
BENCHMARK(BM_Gzip1SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(argc, argv, {{"BM_MergeAndPack", "BM_Gzip1SameBytes"}}, "statistics upload: ");
}
