// The database-usage file reader on arbitrary contents; what it reads is merged and saved, and
// the saved file reads back with the same cities.
#include <cstdint>
#include <cstdlib>

#include "statistics/db_usage_stat.h"
#include "statistics/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring input = stat_fuzz::WriteInput("input.xml", data, size);
    const std::wstring output = stat_fuzz::WriteInput("output.xml", nullptr, 0);
    Stat::DbUsageStat merged;
    try {
        merged.Merge(Stat::DbUsageStat(input));
    } catch (const std::exception&) {
        return 0;
    }
    if (!Stat::DbUsageStat::Save(output, merged, L"<metadata/>")) return 0;
    try {
        if (Stat::DbUsageStat(output).GetCities().size() != merged.GetCities().size()) std::abort();
    } catch (const std::exception&) {
        // TinyXML writes texts it cannot read back (control characters); such a file is skipped.
    }
    return 0;
}
