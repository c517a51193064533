/*
 * Turns schema metadata into a checked field set, and a field set back into XML.
 * XML2StatCollectorSchema parses the text, finds the data_structure element and walks its
 * sections. Each field passes through ReadFieldDescription, the tag and section checks, and
 * CreateFieldAttributes, in that order, and the three lists become one CommonAttributeFieldSet. A
 * broken rule throws, so no partly read schema is returned. WriteDataStructureXml goes the other
 * way, building each section from its fields.
 */
#include "statistics/schema_xml.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/exceptions.h"
#include "common/strings.h"
#include "common/xml_text.h"
#include "statistics/xml_escape.h"

namespace Stat {
namespace ExtStat {

namespace {

// The values index lists, seen and names in XML2StatCollectorSchema, so their order must match the
// order of the names there.
enum Section { TableId, RecordId, RecordContent };

const TiXmlElement* FindDataStructure(const TiXmlDocument& document) {
    const TiXmlElement* metadata = document.FirstChildElement("metadata");
    // Once a metadata element exists, only its own children are searched; a data_structure beside
    // it is not found. The element returned belongs to the document and lives no longer than it.
    const TiXmlNode* parent = metadata ? static_cast<const TiXmlNode*>(metadata) : &document;
    const TiXmlElement* found = parent->FirstChildElement("data_structure");
    if (!found) throw unicore::exception("not found node: data_structure");
    return found;
}

void CheckField(Section section, const FieldDescription& d) {
    // An aggregate of 0 means no function. Both id sections demand 0, and record_content demands
    // something else.
    if (section == TableId && d.aggregate != 0) throw unicore::exception("Cannot use functions in table_id fields");
    if (section == RecordId && d.aggregate != 0) throw unicore::exception("Cannot use functions in record_id fields");
    if (section == RecordContent) {
        if (d.aggregate == 0) throw unicore::exception("Cannot use nonfunctional field in record_content fields");
        if (d.type == FieldString) throw unicore::exception("Cannot use string field in record_content fields");
        // Only the sum is refused for the date and time types; their other functions pass.
        if ((d.type == FieldDate || d.type == FieldTime || d.type == FieldTimeStamp) && d.aggregate == AggregateSum) {
            throw unicore::exception("Cannot use sum as function of date field");
        }
    }
}

std::wstring FieldXml(const IFieldAttributes& field) {
    std::wstring out = L"<field type=\"" + AnsiToWide(FieldTypeName(field.GetType())) + L"\"";
    out += L" tag=\"" + Stat::EscapeXml(field.GetTag()) + L"\"";
    // Left out for 0, which is also what the reader assumes when the attribute is missing.
    if (field.GetAggregate() != 0) out += L" agg=\"" + AnsiToWide(AggregateName(field.GetAggregate())) + L"\"";
    out += L">" + Stat::EscapeXml(field.GetText()) + L"</field>";
    return out;
}

std::wstring SectionXml(const wchar_t* name, const AttributeFieldSetPtr& fields) {
    std::wstring body;
    if (fields) {
        for (const FieldAttributesPtr& field : fields->Fields()) body += FieldXml(*field);
    }
    // A null or empty section writes no element at all. Nothing is lost, as the reader gives a
    // missing section an empty list.
    if (body.empty()) return body;
    return std::wstring(L"<") + name + L">" + body + L"</" + name + L">";
}

}  // namespace

FieldDescription ReadFieldDescription(const TiXmlElement& element) {
    if (element.ValueStr() != "field") throw std::runtime_error("Unknown field inside table_id");
    FieldDescription d;
    bool typeSeen = false, tagSeen = false, aggSeen = false;
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
        const std::string name = a->NameTStr();
        // Attributes may come in any order but each only once: a second type, tag or agg matches
        // no accepting branch and ends in the throw.
        if (!typeSeen && name == "type") {
            d.type = FieldTypeByName(a->ValueStr());
            typeSeen = true;
        } else if (!tagSeen && name == "tag") {
            d.tag = Utf8ToWideChecked(a->ValueStr());
            tagSeen = true;
        } else if (aggSeen || name != "agg") {
            throw std::runtime_error("Unknown attribute in field description");
        } else {
            d.aggregate = AggregateByName(a->ValueStr());
            aggSeen = true;
        }
    }
    // A text of white space alone is no text, as the XML reader itself drops such a text node.
    if (const char* text = element.GetText()) {
        d.text = Utf8ToWideChecked(text);
        // Only a text that is all white space is cleared: "   " becomes empty, while "  a" keeps
        // its leading spaces.
        if (std::all_of(d.text.begin(), d.text.end(), IsXmlSpace)) d.text.clear();
    }
    return d;
}

// Picks the attribute class by type; a type without a case here throws.
FieldAttributesPtr CreateFieldAttributes(const FieldDescription& d) {
    switch (d.type) {
    case FieldString: return std::make_shared<StringFieldAttributes>(d.tag, d.aggregate, d.text);
    case FieldUint: return std::make_shared<UintFieldAttributes>(d.tag, d.aggregate, d.text);
    case FieldInt: return std::make_shared<IntFieldAttributes>(d.tag, d.aggregate, d.text);
    case FieldDate: return std::make_shared<DateFieldAttributes>(d.tag, d.aggregate, d.text);
    case FieldTime: return std::make_shared<TimeFieldAttributes>(d.tag, d.aggregate, d.text);
    case FieldTimeStamp: return std::make_shared<TimeStampFieldAttributes>(d.tag, d.aggregate, d.text);
    default: throw std::runtime_error("Invalid stat field description");
    }
}

SchemaPtr XML2StatCollectorSchema(const std::wstring& metadata) {
    TiXmlDocument document;
    // The text has just been converted to UTF-8, so the parser is told that encoding.
    OrvoCommon::ParseXmlText(document, WideToUtf8(metadata), TIXML_ENCODING_UTF8);
    if (document.Error()) throw std::runtime_error("Error in XML2StatCollectorSchema during XML parsing");
    const TiXmlElement* structure = FindDataStructure(document);
    // Shared by all three sections, so a tag used in table_id cannot come again in record_content.
    // A missing tag counts as an empty one, so at most one field can go without.
    std::set<std::wstring> tags;
    std::vector<FieldAttributesPtr> lists[3];
    bool seen[3] = {false, false, false};
    static const char* const names[3] = {"table_id", "record_id", "record_content"};
    // This visits nodes of every kind, so a comment here is compared with the section names too
    // and not skipped.
    for (const TiXmlNode* node = structure->FirstChild(); node; node = node->NextSibling()) {
        int section = -1;
        for (int s = 0; s < 3 && section < 0; ++s) {
            // A section already seen no longer matches, so a second table_id is refused like an
            // unknown node. The sections may come in any order.
            if (!seen[s] && node->ValueStr() == names[s]) section = s;
        }
        if (section < 0) throw std::runtime_error("Unknown node inside data_structure");
        seen[section] = true;
        // Only elements are visited, so text and comments between the fields are passed over.
        for (const TiXmlElement* field = node->FirstChildElement(); field; field = field->NextSiblingElement()) {
            const FieldDescription d = ReadFieldDescription(*field);
            if (!tags.insert(d.tag).second) throw unicore::exception("Non unique tag present");
            CheckField(static_cast<Section>(section), d);
            lists[section].push_back(CreateFieldAttributes(d));
        }
    }
    return std::make_shared<CommonAttributeFieldSet>(std::make_shared<AttributeFieldSet>(lists[TableId]),
                                                     std::make_shared<AttributeFieldSet>(lists[RecordId]),
                                                     std::make_shared<AttributeFieldSet>(lists[RecordContent]));
}

std::wstring WriteDataStructureXml(const CommonAttributeFieldSet& schema) {
    return L"<data_structure>" + SectionXml(L"table_id", schema.GetTableId()) +
           SectionXml(L"record_id", schema.GetRecordId()) + SectionXml(L"record_content", schema.GetRecordContent()) +
           L"</data_structure>";
}

}  // namespace ExtStat
}  // namespace Stat
