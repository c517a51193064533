/*
 * Checks how a collector schema is read from metadata XML and written back as XML. Outcome reduces
 * a read to one string, either the field counts of the three sections or the kind and text of the
 * exception, so the rules fit in a table. The field reader is also called directly, on elements
 * built in memory that the XML parser would not let through. The remaining tests run a read, write
 * and read again, and require the second schema to equal the first.
 */
#include "statistics/schema_xml.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"

using namespace Stat::ExtStat;

namespace {

// On success gives the number of fields in table_id, record_id and record_content, in that order,
// with 0 for a section that is absent. The unicore handler stands first so that such an exception
// keeps its own prefix even if it is a std::exception too.
std::string Outcome(const std::wstring& metadata) {
    try {
        SchemaPtr schema = XML2StatCollectorSchema(metadata);
        return "ok " + std::to_string(schema->GetTableId()->Size()) + "/" +
               std::to_string(schema->GetRecordId()->Size()) + "/" + std::to_string(schema->GetRecordContent()->Size());
    } catch (const unicore::exception& e) {
        return std::string("unicore: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("std: ") + e.what();
    }
}

// Wraps the sections in the usual metadata element. The first case of Rules does without it, to
// show that data_structure may be the root itself.
std::wstring Ds(const std::wstring& inner) {
    return L"<metadata><data_structure>" + inner + L"</data_structure></metadata>";
}

}  // namespace

// The sections may come in any order and each may be missing, but a second table_id or even an XML
// comment between them is an unknown node. Tags must be unique over all sections together. A
// missing tag counts as an empty one, so a single field may lack it but two may not.
TEST(SchemaXmlTest, Rules) {
    // An unknown function such as "avg" reads as no function at all. That makes it acceptable in
    // table_id, where real functions are refused, and an error in record_content, where every
    // field needs one. The type limits it further: a datetime takes max but not sum, and a string
    // cannot be content even with max.
    struct Case {
        const char* name;
        std::wstring metadata;
        const char* outcome;
    } cases[] = {
        {"root data_structure",
         L"<data_structure><table_id><field type=\"uint\" tag=\"a\"/></table_id></data_structure>", "ok 1/0/0"},
        {"empty", Ds(L""), "ok 0/0/0"},
        {"all three",
         Ds(L"<record_content><field type=\"uint\" tag=\"c\" agg=\"sum\"/></record_content>"
            L"<table_id><field type=\"string\" tag=\"a\"/></table_id>"
            L"<record_id><field tag=\"b\" type=\"date\"/></record_id>"),
         "ok 1/1/1"},
        {"no data_structure", L"<metadata><other/></metadata>", "unicore: not found node: data_structure"},
        {"not XML", L"<metadata>", "std: Error in XML2StatCollectorSchema during XML parsing"},
        {"two table_id", Ds(L"<table_id/><table_id/>"), "std: Unknown node inside data_structure"},
        {"comment", Ds(L"<!-- x -->"), "std: Unknown node inside data_structure"},
        {"content without agg", Ds(L"<record_content><field type=\"uint\" tag=\"c\"/></record_content>"),
         "unicore: Cannot use nonfunctional field in record_content fields"},
        {"content unknown agg", Ds(L"<record_content><field type=\"uint\" tag=\"c\" agg=\"avg\"/></record_content>"),
         "unicore: Cannot use nonfunctional field in record_content fields"},
        {"table_id max", Ds(L"<table_id><field type=\"uint\" tag=\"a\" agg=\"max\"/></table_id>"),
         "unicore: Cannot use functions in table_id fields"},
        {"record_id min", Ds(L"<record_id><field type=\"uint\" tag=\"a\" agg=\"min\"/></record_id>"),
         "unicore: Cannot use functions in record_id fields"},
        {"table_id unknown agg", Ds(L"<table_id><field type=\"uint\" tag=\"a\" agg=\"avg\"/></table_id>"), "ok 1/0/0"},
        {"datetime sum", Ds(L"<record_content><field type=\"datetime\" tag=\"c\" agg=\"sum\"/></record_content>"),
         "unicore: Cannot use sum as function of date field"},
        {"datetime max", Ds(L"<record_content><field type=\"datetime\" tag=\"c\" agg=\"max\"/></record_content>"),
         "ok 0/0/1"},
        {"string content", Ds(L"<record_content><field type=\"string\" tag=\"c\" agg=\"max\"/></record_content>"),
         "unicore: Cannot use string field in record_content fields"},
        {"duplicate tag across sections",
         Ds(L"<table_id><field type=\"uint\" tag=\"x\"/></table_id>"
            L"<record_content><field type=\"uint\" tag=\"x\" agg=\"sum\"/></record_content>"),
         "unicore: Non unique tag present"},
        {"two empty tags", Ds(L"<table_id><field type=\"uint\"/><field type=\"int\"/></table_id>"),
         "unicore: Non unique tag present"},
        {"other element in record_id", Ds(L"<record_id><fld type=\"uint\" tag=\"a\"/></record_id>"),
         "std: Unknown field inside table_id"},
        {"other attribute", Ds(L"<table_id><field type=\"uint\" tag=\"a\" size=\"1\"/></table_id>"),
         "std: Unknown attribute in field description"},
        {"repeated type", Ds(L"<table_id><field type=\"uint\" type=\"int\" tag=\"a\"/></table_id>"),
         "std: Error in XML2StatCollectorSchema during XML parsing"},
        {"unknown type", Ds(L"<table_id><field type=\"long\" tag=\"a\"/></table_id>"),
         "std: Invalid stat field description"},
        {"no type", Ds(L"<table_id><field tag=\"a\"/></table_id>"), "std: Invalid stat field description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix is compared as well, so a rule that starts throwing the other kind of
        // exception fails here even if its text is unchanged.
        EXPECT_EQ(Outcome(c.metadata), c.outcome);
    }
}

namespace {

// Gives an element the attributes in the order given, repeated names too: TinyXML's own setter
// replaces a value of the same name, so each is added under a stand-in name and then renamed (a
// copy of the element would drop the repeated ones again).
void AddAttributes(TiXmlElement& field, const std::vector<std::pair<const char*, const char*>>& attributes) {
    for (size_t i = 0; i < attributes.size(); ++i) {
        // The index keeps the placeholder names distinct, so each search below finds just the
        // attribute added in this round.
        const std::string placeholder = "attribute" + std::to_string(i);
        field.SetAttribute(placeholder, attributes[i].second);
        for (TiXmlAttribute* a = field.FirstAttribute(); a; a = a->Next()) {
            // The walk can go on after the rename, because no other attribute has the
            // placeholder's name.
            if (a->NameTStr() == placeholder) a->SetName(attributes[i].first);
        }
    }
}

}  // namespace

TEST(SchemaXmlTest, RepeatedAttributeIsRefusedByTheFieldReader) {
    // TinyXML itself refuses a repeated attribute in a document; the field reader refuses one in
    // an element built otherwise too.
    TiXmlElement plain("field");
    // The counterpart to the cases below: a field built in the same way without repeats is
    // accepted, so their refusal is due to the repeat and not to how the element was made.
    AddAttributes(plain, {{"type", "uint"}, {"tag", "a"}, {"agg", "sum"}});
    EXPECT_EQ(ReadFieldDescription(plain).type, FieldUint);
    EXPECT_EQ(ReadFieldDescription(plain).tag, L"a");
    TiXmlElement other("fields");
    EXPECT_THROW(ReadFieldDescription(other), std::runtime_error);
    // The repeat alone is refused, whether or not the values agree, and for each of the three
    // attributes.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> attributes;
    } cases[] = {
        {"type twice", {{"type", "uint"}, {"type", "int"}, {"tag", "a"}}},
        {"type twice, same value", {{"type", "uint"}, {"tag", "a"}, {"type", "uint"}}},
        {"tag twice", {{"type", "uint"}, {"tag", "a"}, {"tag", "b"}}},
        {"agg twice", {{"type", "uint"}, {"tag", "a"}, {"agg", "sum"}, {"agg", "max"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlElement field("field");
        AddAttributes(field, c.attributes);
        size_t count = 0;
        for (const TiXmlAttribute* a = field.FirstAttribute(); a; a = a->Next()) ++count;
        // Had the repeats been merged, the element would be an ordinary field and the case would
        // prove nothing. "type twice" has to hold 3 attributes here, not 2.
        ASSERT_EQ(count, c.attributes.size()) << "the element holds the repeated attribute";
        try {
            ReadFieldDescription(field);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // A second occurrence gets the same message as an attribute the reader does not know.
            EXPECT_STREQ(e.what(), "Unknown attribute in field description");
        }
    }
}

// The writer brings attributes into the order type, tag, agg, whatever their order in the input,
// and leaves out record_id, which has no fields. A field without text is written as an opening and
// a closing tag.
TEST(SchemaXmlTest, WriterOutputReadsBackEqual) {
    const std::wstring metadata =
        Ds(L"<table_id><field type=\"string\" tag=\"город\">Название &amp; &lt;код&gt;</field></table_id>"
           L"<record_content><field agg=\"max\" type=\"time\" tag=\"t\"/><field type=\"int\" tag=\"a&quot;b\" "
           L"agg=\"min\"/>"
           L"</record_content>");
    SchemaPtr schema = XML2StatCollectorSchema(metadata);
    const std::wstring written = WriteDataStructureXml(*schema);
    EXPECT_EQ(written,
              L"<data_structure><table_id><field type=\"string\" tag=\"город\">Название &amp; &lt;код&gt;</field>"
              L"</table_id><record_content><field type=\"time\" tag=\"t\" agg=\"max\"></field>"
              L"<field type=\"int\" tag=\"a&quot;b\" agg=\"min\"></field></record_content></data_structure>");
    // The writer's output has data_structure as its root, without metadata around it, and the
    // reader takes it as it is.
    SchemaPtr back = XML2StatCollectorSchema(written);
    // Compare gives 0 for equal field sets.
    EXPECT_EQ(CommonAttributeFieldSet::Compare(*schema, *back), 0);
    // The entities must be decoded exactly once after passing through both writer and reader.
    EXPECT_EQ(back->GetTableId()->Fields()[0]->GetText(), L"Название & <код>");
}

// A section left out reads back as one with no fields, so nothing is lost by not writing the empty
// ones.
TEST(SchemaXmlTest, OnlyContentFieldsWriteOnlyTheirSection) {
    SchemaPtr schema =
        XML2StatCollectorSchema(Ds(L"<record_content><field type=\"uint\" tag=\"c\" agg=\"sum\"/></record_content>"));
    EXPECT_EQ(WriteDataStructureXml(*schema),
              L"<data_structure><record_content><field type=\"uint\" tag=\"c\" agg=\"sum\"></field></record_content>"
              L"</data_structure>");
}

TEST(SchemaXmlTest, WhatTheReaderAcceptsIsWrittenBackEqual) {
    struct Case {
        const char* name;
        std::wstring text;  // of the field, as the reader gives it
        std::wstring tag;
        std::wstring metadata;
    };
    // Both arguments go into the XML unescaped: inside is raw attribute text and text is raw
    // element content. The type and function are fixed, as datetime with max is valid content.
    const auto Field = [](const std::wstring& inside, const std::wstring& text) {
        return Ds(L"<record_content><field type=\"datetime\" agg=\"max\" " + inside + L">" + text +
                  L"</field></record_content>");
    };
    // TinyXML condenses literal white space in text by default, so the cases enter blanks as
    // character references: 32 is a blank, 9 a tab, 11 a vertical tab and 12 a form feed. The
    // writer must put such text in a form that survives the second read, including leading,
    // doubled and trailing blanks. Text of white space alone is already empty after the first
    // read.
    const Case cases[] = {
        {"a stray ampersand before a node leaves a trailing blank", L"=time\" ", L"\nl\nfield",
         Field(L"tag=\n\"\nl\nfield\"", L"=time\" &<\"/tag\nastx\">text")},
        {"blanks and a tab from references", L" a  b\tc ", L" t ",
         Field(L"tag=\" t \"", L"&#32;a&#32;&#32;b&#9;c&#32;")},
        {"a form feed and a vertical tab", L"a\fb\v", L"t", Field(L"tag=\"t\"", L"a&#12;b&#11;")},
        {"white space alone is no text", L"", L"t", Field(L"tag=\"t\"", L"&#32;&#9;")},
        {"plain words", L"a b c", L"t", Field(L"tag=\"t\"", L"a b c")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaPtr schema = XML2StatCollectorSchema(c.metadata);
        // A reference into the schema, valid only as long as schema is held.
        const auto& read = *schema->GetRecordContent()->Fields()[0];
        EXPECT_EQ(read.GetText(), c.text);
        EXPECT_EQ(read.GetTag(), c.tag);
        SchemaPtr back = XML2StatCollectorSchema(WriteDataStructureXml(*schema));
        EXPECT_EQ(CommonAttributeFieldSet::Compare(*schema, *back), 0);
        // Text and tag are compared with the expected values again, so a change that Compare did
        // not notice would still show.
        EXPECT_EQ(back->GetRecordContent()->Fields()[0]->GetText(), c.text);
        EXPECT_EQ(back->GetRecordContent()->Fields()[0]->GetTag(), c.tag);
    }
}
