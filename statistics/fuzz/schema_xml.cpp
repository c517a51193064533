// The schema reader on arbitrary metadata text; a schema it accepts is written and read back
// equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/strings.h"
#include "statistics/schema_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring metadata = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    Stat::ExtStat::SchemaPtr schema;
    try {
        schema = Stat::ExtStat::XML2StatCollectorSchema(metadata);
    } catch (const std::exception&) {
        return 0;
    }
    Stat::ExtStat::SchemaPtr back =
        Stat::ExtStat::XML2StatCollectorSchema(Stat::ExtStat::WriteDataStructureXml(*schema));
    if (Stat::ExtStat::CommonAttributeFieldSet::Compare(*schema, *back) != 0) std::abort();
    return 0;
}
