#pragma once
// The XML form of an extensible file's schema: the data_structure element (inside a top-level
// metadata element, or at the top level) with up to one table_id, record_id and record_content
// section of field elements (attributes type, tag, agg; the text kept). The reader checks the
// schema rules and throws on the first broken one (unicore::exception "Non unique tag present",
// "Cannot use functions in table_id fields", "Cannot use functions in record_id fields",
// "Cannot use nonfunctional field in record_content fields", "Cannot use string field in
// record_content fields", "Cannot use sum as function of date field", "not found node:
// data_structure"; std::runtime_error "Invalid stat field description", "Unknown node inside
// data_structure", "Unknown field inside table_id", "Unknown attribute in field description",
// "Error in XML2StatCollectorSchema during XML parsing"; malformed UTF-8 as Utf8ToWideChecked).
// The writer escapes the XML special characters of tags and texts, so what it writes reads back
// as an equal schema.
#include <string>

#include <tinyxml.h>

#include "statistics/field_model.h"

namespace Stat {
namespace ExtStat {

struct FieldDescription {
    int type = 0;
    int aggregate = 0;
    std::wstring tag;
    std::wstring text;
};

SchemaPtr XML2StatCollectorSchema(const std::wstring& metadata);
FieldDescription ReadFieldDescription(const TiXmlElement& element);
FieldAttributesPtr CreateFieldAttributes(const FieldDescription& description);
std::wstring WriteDataStructureXml(const CommonAttributeFieldSet& schema);

}  // namespace ExtStat
}  // namespace Stat
