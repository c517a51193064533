// The organisation-view file reader on arbitrary contents: open (either version), walk every
// block, merge into a result and write it; the result reads back with as many blocks.
#include <cstdint>
#include <cstdlib>

#include "statistics/fuzz/fuzz_file.h"
#include "statistics/org_stat_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring input = stat_fuzz::WriteInput("input.bin", data, size);
    const std::wstring output = stat_fuzz::WriteInput("output.bin", nullptr, 0);
    size_t blocks = 0;
    try {
        Stat::OrgStatFile source(input, OPEN_EXISTING, true);
        for (const auto& block : source.Blocks()) block->Records();
        Stat::OrgStatFile result(output, OPEN_EXISTING);
        result.Merge(source);
        blocks = result.Blocks().size();
        result.Write(source.Metadata());
    } catch (const std::exception&) {
        return 0;
    }
    Stat::OrgStatFile back(output, OPEN_EXISTING, true);
    if (back.Blocks().size() != blocks) std::abort();
    return 0;
}
