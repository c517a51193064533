// The extensible file reader on arbitrary contents: open, parse every table, merge into a new
// file and write it; the result reads back with the same id and schema.
#include <cstdint>
#include <cstdlib>

#include "statistics/ext_stat_file.h"
#include "statistics/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Stat::ExtStat::StatFile;
    const std::wstring input = stat_fuzz::WriteInput("input.xstat", data, size);
    const std::wstring output = stat_fuzz::WriteInput("output.xstat", nullptr, 0);
    std::string id;
    Stat::ExtStat::SchemaPtr schema;
    try {
        std::shared_ptr<StatFile> source = Stat::ExtStat::OpenStatFile(input);
        for (const auto& entry : source->Entries()) entry->block->ParseRecords();
        if (!source->Schema()) return 0;
        StatFile result(output, CREATE_ALWAYS, source->FormatId(), source->Schema());
        if (!result.Merge(*source)) std::abort();
        if (result.Entries().empty()) return 0;
        result.Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>");
        id = result.FormatId();
        schema = result.Schema();
    } catch (const std::exception&) {
        return 0;
    }
    std::shared_ptr<StatFile> back = Stat::ExtStat::OpenStatFile(output);
    if (back->FormatId() != id || Stat::ExtStat::CommonAttributeFieldSet::Compare(*back->Schema(), *schema) != 0) {
        std::abort();
    }
    return 0;
}
