/*
 * Tests a statistics file made of a format id, a schema and tables of records. Files come either
 * from Make, which writes rows through StatFile itself, or from BuildXStatFile, which lets a test
 * choose the raw bytes of keys and records. They are then opened, merged and written again, and
 * Dump turns the tables into one line of text to compare. Opening a file does not parse the
 * records of its tables; ParseRecords does that later, so damage inside a record shows up only
 * then or in a merge.
 */
#include "statistics/ext_stat_file.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "statistics/schema_xml.h"
#include "statistics/tests/stat_test_util.h"
#include "tests/support/log_files.h"

using namespace Stat;
using namespace Stat::ExtStat;
using stat_test::BstrVariant;

namespace {

// A table is keyed by city and a record within it by org. On a merge views are added and low keeps
// the smaller value, which is what the expected texts below rest on.
const wchar_t kSchemaXml[] =
    L"<data_structure><table_id><field type=\"string\" tag=\"city\"/></table_id>"
    L"<record_id><field type=\"uint\" tag=\"org\"/></record_id>"
    L"<record_content><field type=\"uint\" tag=\"views\" agg=\"sum\"/><field type=\"int\" tag=\"low\" agg=\"min\"/>"
    L"</record_content></data_structure>";

// One flat record. Rows with the same city end up in the same table of the file.
struct Row {
    std::wstring city;
    unsigned org;
    unsigned views;
    int low;
};

class ExtStatFileTest : public ::testing::Test {
protected:
    std::wstring W(const std::string& name) {
        const std::string p = dir.file(name);
        return std::wstring(p.begin(), p.end());
    }

    // A file written by this code from rows.
    std::wstring Make(const std::string& name, const std::vector<Row>& rows, const std::string& id = "org.test",
                      const std::wstring& schemaXml = kSchemaXml) {
        SchemaPtr schema = XML2StatCollectorSchema(schemaXml);
        {
            // The inner scope destroys the writer before the path is returned, so a test never
            // opens the file while its writer still exists.
            StatFile file(W(name), CREATE_ALWAYS, id, schema);
            for (const Row& r : rows) Add(file, schema, r);
            // The schema gets into the file by way of the $$DATA_STRUCTURE$$ marker in this
            // header, and a later open takes it from there.
            file.Write(L"<metadata><identity/>$$DATA_STRUCTURE$$</metadata>");
        }
        return W(name);
    }

    // Builds one field set from each of the three parts of the schema. The tags are fixed here, so
    // a schema given to Make must have city, org, views and low in the same parts.
    static void Add(StatFile& file, const SchemaPtr& schema, const Row& r) {
        FieldSetPtr key = CreateFieldSet(schema->GetTableId());
        // The temporary BstrVariant lives until the end of this statement, so its VARIANT stays
        // valid for the whole SetValue call.
        key->SetValue(L"city", BstrVariant(r.city.c_str()).get());
        FieldSetPtr rid = CreateFieldSet(schema->GetRecordId());
        rid->SetValue(L"org", stat_test::UintVariant(r.org));
        FieldSetPtr rc = CreateFieldSet(schema->GetRecordContent());
        rc->SetValue(L"views", stat_test::UintVariant(r.views));
        rc->SetValue(L"low", stat_test::IntVariant(r.low));
        file.AddRecord(key, rid, rc);
    }

    // Gives text such as "[6] 1=10/-1 2=5/3;": the length of the city name, then org=views/low for
    // each record, in stored order. Only the length is printed, so cities of equal length look the
    // same.
    static std::string Dump(const StatFile& file) {
        std::string out;
        for (const StatFile::EntryPtr& e : file.Entries()) {
            VARIANT city = e->key->Values()->GetValue(L"city");
            out += "[" + std::to_string(SysStringLen(city.bstrVal)) + "]";
            // The VARIANT carries a BSTR that belongs to the caller and would leak without this.
            VariantClear(&city);
            // Records are available only after parsing. Dump also runs on files that have just
            // been merged into, and there this call must leave the merged records as they are.
            e->block->ParseRecords();
            for (const StatFile::Record& r : e->block->Records()) {
                out += " " + std::to_string(r.first->GetValue(L"org").uintVal) + "=" +
                       std::to_string(r.second->GetValue(L"views").uintVal) + "/" +
                       std::to_string(r.second->GetValue(L"low").intVal);
            }
            out += ";";
        }
        return out;
    }

    // The prefix of the result tells which handler caught the exception, so a test pins its type
    // as well as its text. Handlers are tried in order; keep the specific one ahead of
    // std::exception.
    static std::string OpenOutcome(const std::wstring& path, DWORD disposition = OPEN_ALWAYS) {
        try {
            StatFile file(path, disposition, std::string(), SchemaPtr());
            return "ok " + std::to_string(file.Entries().size());
        } catch (const unicore::exception& e) {
            return std::string("unicore: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("std: ") + e.what();
        }
    }

    orvo_test::TempDir dir;
};

}  // namespace

TEST_F(ExtStatFileTest, MissingFileOpensEmptyAndStaysEmpty) {
    std::shared_ptr<StatFile> file = OpenStatFile(W("new.xstat"));
    EXPECT_TRUE(file->Entries().empty());
    EXPECT_FALSE(file->Schema());
    // Without a schema Write reports success but puts nothing into the file, which stays at zero
    // bytes.
    EXPECT_TRUE(file->Write(L"<metadata/>"));
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("new.xstat")), "");
    std::shared_ptr<StatFile> other = OpenStatFile(Make("other.xstat", {{L"a", 1, 1, 1}}));
    EXPECT_FALSE(file->HasSameDataStructure(*other));
    // A file without a schema cannot be merged in either direction; both calls return false and do
    // not throw.
    EXPECT_FALSE(file->Merge(*other));
    EXPECT_FALSE(other->Merge(*file));
    file.reset();
    // By now the file exists but is empty, so an open that expects an existing file runs out of
    // bytes.
    EXPECT_EQ(OpenOutcome(W("new.xstat"), OPEN_EXISTING), "std: read beyond EOF");
}

TEST_F(ExtStatFileTest, WriteReadsBackWithTheSchemaInTheMetadata) {
    const std::wstring path = Make("a.xstat", {{L"Москва", 1, 10, -1}, {L"Москва", 2, 5, 3}, {L"Тверь", 1, 1, 1}});
    std::shared_ptr<StatFile> file = OpenStatFile(path);
    EXPECT_EQ(file->FormatId(), "org.test");
    EXPECT_EQ(CommonAttributeFieldSet::Compare(*file->Schema(), *XML2StatCollectorSchema(kSchemaXml)), 0);
    // The two rows of the first city share one table, and tables and records come back in the
    // order they were written.
    EXPECT_EQ(Dump(*file), "[6] 1=10/-1 2=5/3;[5] 1=1/1;");
}

TEST_F(ExtStatFileTest, MergeAddsTablesAndAggregatesRecords) {
    // The ids differ only in letter case, which must not prevent the merge.
    const std::wstring a = Make("a.xstat", {{L"Москва", 1, 10, -1}, {L"Москва", 2, 5, 3}}, "Org.Test");
    const std::wstring b =
        Make("b.xstat", {{L"Москва", 1, 7, -4}, {L"Москва", 3, 1, 0}, {L"Омск", 9, 9, 9}}, "org.test");
    std::shared_ptr<StatFile> target = OpenStatFile(a), other = OpenStatFile(b);
    ASSERT_TRUE(target->HasSameDataStructure(*other));
    ASSERT_TRUE(target->Merge(*other));
    // Org 1 is in both files: 10 + 7 = 17 and min(-1, -4) = -4. Org 2 is only in the target and
    // stays, org 3 is appended to the table, and the new city becomes a new table at the end.
    EXPECT_EQ(Dump(*target), "[6] 1=17/-4 2=5/3 3=1/0;[4] 9=9/9;");
    EXPECT_EQ(Dump(*other), "[6] 1=7/-4 3=1/0;[4] 9=9/9;");  // the other file's records are not changed
    ASSERT_TRUE(target->Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>"));
    // Drops the merged object, so the next check can only pass on what reached the disk.
    target.reset();
    EXPECT_EQ(Dump(*OpenStatFile(a)), "[6] 1=17/-4 2=5/3 3=1/0;[4] 9=9/9;");
}

TEST_F(ExtStatFileTest, AKeyTwiceIsCountedAsTheDataSays) {
    // A target holding table "k" twice: a record merged into it is copied into each table, so a
    // later merge adds to each copy once.
    const ByteVector k = stat_test::FromHex("02 01 6B"), one = stat_test::FromHex("01 01 00 00 00 00");
    orvo_test::WriteFileBytes(dir.file("twice.xstat"),
                              stat_test::BuildXStatFile("org.test", kSchemaXml, {{k, one}, {k, one}}));
    std::shared_ptr<StatFile> target = OpenStatFile(W("twice.xstat"));
    ASSERT_EQ(target->Entries().size(), 2u);
    std::shared_ptr<StatFile> five = OpenStatFile(Make("five.xstat", {{L"k", 2, 5, 0}}));
    std::shared_ptr<StatFile> three = OpenStatFile(Make("three.xstat", {{L"k", 2, 3, 0}}));
    ASSERT_TRUE(target->Merge(*five));
    ASSERT_TRUE(target->Merge(*three));
    // Each copy of org 2 gets 5 + 3 = 8. If both tables held the same record object, the second
    // merge would add 3 to it twice and show 11.
    EXPECT_EQ(Dump(*target), "[1] 1=1/0 2=8/0;[1] 1=1/0 2=8/0;");
    EXPECT_EQ(Dump(*five), "[1] 2=5/0;");
}

TEST_F(ExtStatFileTest, DifferentKindsDoNotMerge) {
    const std::wstring a = Make("a.xstat", {{L"a", 1, 1, 1}});
    std::wstring otherTag = kSchemaXml;
    // Swaps the 12 characters that end the city field for a version with the text x. The tags stay
    // the same, so Add still works and only the text of the field tells the schemas apart.
    otherTag.replace(otherTag.find(L"tag=\"city\"/>"), 12, L"tag=\"city\">x</field>");
    const std::wstring b = Make("b.xstat", {{L"a", 1, 1, 1}}, "org.test", otherTag);
    const std::wstring c = Make("c.xstat", {{L"a", 1, 1, 1}}, "org.other");
    std::shared_ptr<StatFile> fa = OpenStatFile(a), fb = OpenStatFile(b), fc = OpenStatFile(c);
    EXPECT_FALSE(fa->HasSameDataStructure(*fb));
    EXPECT_FALSE(fa->Merge(*fb));
    // Here the schemas are equal and the format id alone stops the merge.
    EXPECT_FALSE(fa->Merge(*fc));
    EXPECT_EQ(Dump(*fa), "[1] 1=1/1;");
}

TEST_F(ExtStatFileTest, RefusedAndDamagedFiles) {
    // The log checks run only where a log folder could be enabled; the other checks do not depend
    // on it.
    const bool logging = orvo_test::EnableLogFolder();
    const std::wstring good = Make("good.xstat", {{L"a", 1, 1, 1}, {L"b", 2, 2, 2}});
    const std::string bytes = orvo_test::ReadFileBytes(dir.file("good.xstat"));
    struct Case {
        const char* name;
        std::string content;
        const char* outcome;
    } cases[] = {
        {"bad magic", "#OS:O:v1#" + bytes.substr(9), "unicore: wrong file"},
        {"short", bytes.substr(0, 12), "unicore: wrong file"},
        {"bad header crc", bytes.substr(0, 17) + "\x01\x02\x03\x04" + bytes.substr(21), "unicore: wrong file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvo_test::WriteFileBytes(dir.file("case.xstat"), c.content);
        EXPECT_EQ(OpenOutcome(W("case.xstat")), c.outcome);
    }
    // The last block's CRC spoiled: that table alone is dropped.
    orvo_test::WriteFileBytes(dir.file("block.xstat"),
                              bytes.substr(0, bytes.size() - 1) + std::string(1, bytes.back() ^ 1));
    EXPECT_EQ(OpenOutcome(W("block.xstat")), "ok 1");
    if (logging) {
        // Dropped silently.
        EXPECT_EQ(orvo_test::ReadLogFiles().find(L"read a table of a statistics file"), std::wstring::npos);
    }
}

TEST_F(ExtStatFileTest, FormatIdAndSchemaChecks) {
    const bool logging = orvo_test::EnableLogFolder();
    // Writing accepts an id with a digit; it is the open that refuses it.
    const std::wstring digit = Make("digit.xstat", {{L"a", 1, 1, 1}}, "stat2");
    EXPECT_EQ(OpenOutcome(digit), "unicore: nonvalid format id in file");
    // This schema has record content but neither a table id nor a record id, and that is refused.
    // A schema with no fields at all does open, as the next test shows.
    orvo_test::WriteFileBytes(
        dir.file("broken.xstat"),
        stat_test::BuildXStatFile("org.test",
                                  L"<data_structure><record_content><field type=\"uint\" tag=\"x\"/>"
                                  L"</record_content></data_structure>",
                                  {}));
    const std::wstring broken = W("broken.xstat");
    EXPECT_EQ(OpenOutcome(broken), "unicore: wrong file");
    if (logging) {
        EXPECT_EQ(orvo_test::ReadLogFiles().find(L"read the schema of a statistics file"), std::wstring::npos);
    }
    try {
        // The file carries org.test, so asking for org.other when opening it is refused.
        StatFile expected(Make("x.xstat", {{L"a", 1, 1, 1}}), OPEN_EXISTING, "org.other", SchemaPtr());
        FAIL();
    } catch (const unicore::exception& e) {
        EXPECT_STREQ(e.what(), "wrong file");
    }
}

TEST_F(ExtStatFileTest, EmptySchemaRecordsCannotLoopForever) {
    const std::wstring empty = L"<data_structure></data_structure>";
    // With no fields in the schema a record takes up zero bytes, so reading would never get
    // through the three bytes given here. ParseRecords has to notice this and throw.
    orvo_test::WriteFileBytes(dir.file("loop.xstat"),
                              stat_test::BuildXStatFile("org.empty", empty, {{ByteVector(), {1, 2, 3}}}));
    std::shared_ptr<StatFile> loop = OpenStatFile(W("loop.xstat"));
    ASSERT_EQ(loop->Entries().size(), 1u);
    EXPECT_THROW(loop->Entries()[0]->block->ParseRecords(), std::runtime_error);
    // The target has the same id and schema as the source, so the merge passes the check of kinds
    // and gets as far as parsing.
    StatFile target(W("t.xstat"), CREATE_ALWAYS, "org.empty", XML2StatCollectorSchema(empty));
    EXPECT_THROW(target.Merge(*loop), std::runtime_error);
    EXPECT_TRUE(target.Entries().empty());
}

TEST_F(ExtStatFileTest, ADamagedRecordMakesTheMergeAddNothing) {
    std::shared_ptr<StatFile> target = OpenStatFile(Make("a.xstat", {{L"a", 1, 1, 1}}));
    // Table "a" (key 02 01 61) with a good record (org 1, views 5, low 5), then table "z" whose
    // record stops inside its content.
    const ByteVector goodRecord = stat_test::FromHex("01 05 05 00 00 00");
    orvo_test::WriteFileBytes(
        dir.file("b.xstat"),
        stat_test::BuildXStatFile("org.test", kSchemaXml,
                                  {{stat_test::FromHex("02 01 61"), goodRecord},
                                   {stat_test::FromHex("02 01 7A"), stat_test::FromHex("02 02 01")}}));
    std::shared_ptr<StatFile> source = OpenStatFile(W("b.xstat"));
    // The open keeps both tables, because the damage lies within a record and not in the block
    // around it.
    ASSERT_EQ(source->Entries().size(), 2u);
    ASSERT_TRUE(target->HasSameDataStructure(*source));
    EXPECT_THROW(target->Merge(*source), std::runtime_error);
    // Table "a" could be merged before table "z" fails, and that would leave 1=6/1 here. The old
    // 1=1/1 shows that nothing is changed until the whole source has been parsed.
    EXPECT_EQ(Dump(*target), "[1] 1=1/1;");
}

TEST_F(ExtStatFileTest, RecordsAreFoundByIdAmongManyAsByALinearSearch) {
    // A table read with the id 2 twice: a record with that id aggregates into both.
    const ByteVector k = stat_test::FromHex("02 01 6B");
    // Three records with ids 2, 5 and 2, each with views 1 and low 0. The model below starts from
    // the same rows.
    const ByteVector records = stat_test::FromHex("02 01 00 00 00 00  05 01 00 00 00 00  02 01 00 00 00 00");
    orvo_test::WriteFileBytes(dir.file("read.xstat"),
                              stat_test::BuildXStatFile("org.test", kSchemaXml, {{k, records}}));
    std::shared_ptr<StatFile> target = OpenStatFile(W("read.xstat"));
    // What a search over every table and record gives, record by record.
    struct Table {
        std::wstring city;
        std::vector<Row> rows;
    };
    std::vector<Table> model = {{L"k", {{L"k", 2, 1, 0}, {L"k", 5, 1, 0}, {L"k", 2, 1, 0}}}};
    // The plain rule the merge must match: a row goes into every table of its city and into every
    // record with its org, and is appended where no record matches.
    auto add = [&model](const Row& r) {
        std::vector<Table*> tables;
        for (Table& t : model) {
            if (t.city == r.city) tables.push_back(&t);
        }
        if (tables.empty()) {
            model.push_back({r.city, {}});
            // Pointers into the model stay valid because it does not grow again before they are
            // used.
            tables.push_back(&model.back());
        }
        for (Table* t : tables) {
            bool matched = false;
            for (Row& own : t->rows) {
                if (own.org != r.org) continue;
                own.views += r.views;
                own.low = std::min(own.low, r.low);
                matched = true;
            }
            if (!matched) t->rows.push_back(r);
        }
    };
    // Many records: ids repeat, tables interleave.
    std::vector<Row> rows;
    for (unsigned i = 0; i < 3000; ++i) {
        // Since 1009 is prime and does not divide 7919, the ids run through all 1009 values before
        // repeating. As 1009 leaves 1 when divided by 3, the next use of an id falls on another
        // remainder of i % 3, so ids recur both within a table and across the two. The cast comes
        // before the subtraction because 0 - 6 would wrap in unsigned arithmetic.
        rows.push_back({i % 3 ? L"k" : L"mm", (i * 7919) % 1009, i % 11, static_cast<int>(i % 13) - 6});
        add(rows.back());
    }
    ASSERT_TRUE(target->Merge(*OpenStatFile(Make("many.xstat", rows))));
    // A second merge into the grown table: id 2 must still be found in both of its records, adding
    // 100 to each and lowering low to -50.
    ASSERT_TRUE(target->Merge(*OpenStatFile(Make("two.xstat", {{L"k", 2, 100, -50}}))));
    add({L"k", 2, 100, -50});
    std::string want;
    for (const Table& t : model) {
        want += "[" + std::to_string(t.city.size()) + "]";
        for (const Row& r : t.rows) {
            want += " " + std::to_string(r.org) + "=" + std::to_string(r.views) + "/" + std::to_string(r.low);
        }
        want += ";";
    }
    EXPECT_EQ(Dump(*target), want);
}
