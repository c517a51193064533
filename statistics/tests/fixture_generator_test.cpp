// The independent generator (stat_fixtures.py) writes files from the published layouts; this
// code reads them, merges and writes, and the generator reads back what was written.
#include <string>

#include <gtest/gtest.h>

#include "statistics/ext_stat_file.h"
#include "statistics/org_stat_file.h"
#include "statistics/tests/stat_test_util.h"

using namespace Stat;

namespace {

// Every test starts with a TempDir of its own holding the files the script writes. A failed ASSERT
// in SetUp keeps the test body from running, so no test opens files that were never made.
class FixtureGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(stat_test::RunFixtures({"write", dir.path()}), 0); }
    // Widens char by char, which is correct for ASCII only, so the fixture names have to stay
    // ASCII.
    std::wstring W(const std::string& name) {
        const std::string p = dir.file(name);
        return std::wstring(p.begin(), p.end());
    }
    orvo_test::TempDir dir;
};

// Puts a blank before every record, the first included, so the expected strings in the test begin
// with one.
std::string Records(OrgStatFile::DataBlock& block) {
    std::string out;
    for (const OrgStatFile::CountersRecord& r : block.Records()) {
        out += " " + std::to_string(r.key) + "," + std::to_string(r.counter1) + "," + std::to_string(r.counter2) + "," +
               std::to_string(r.counter3);
    }
    return out;
}

}  // namespace

TEST_F(FixtureGeneratorTest, OrganisationViewFilesBothWays) {
    {
        // The inner scope destroys all three OrgStatFile objects before the script opens all.bin.
        OrgStatFile one(W("org_view_new_1.bin"), OPEN_EXISTING);
        ASSERT_EQ(one.Blocks().size(), 2u);
        EXPECT_EQ(Records(*one.FindBlock(L"Москва", "msk")), " 1,10,20,30 3,1,1,1");
        EXPECT_EQ(Records(*one.FindBlock(L"Киев", "kv")), " 7,7,7,7");
        OrgStatFile result(W("all.bin"), CREATE_ALWAYS);
        OrgStatFile two(W("org_view_new_2.bin"), OPEN_EXISTING);
        // Blocks pair up by both of their keys and records by their number. Record 3 of Москва|msk
        // has 1,1,1 here and ends as 3,4,5, so the second file adds 2,3,4.
        result.Merge(one);
        result.Merge(two);
        result.Write(L"<metadata><uid>u</uid></metadata>");
    }
    EXPECT_EQ(stat_test::DescribeWithFixtures(dir.file("all.bin"), dir),
              "org v2 metadata=<metadata><uid>u</uid></metadata>\n"
              "block Москва|msk 1,10,20,30 2,5,5,5 3,3,4,5\n"
              "block Киев|kv 7,7,7,7\n"
              "block Москва|spb 9,1,2,3\n");
}

TEST_F(FixtureGeneratorTest, ExtensibleFilesBothWays) {
    {
        std::shared_ptr<ExtStat::StatFile> target = ExtStat::OpenStatFile(W("xs_new_fx_1.xstat"));
        std::shared_ptr<ExtStat::StatFile> other = ExtStat::OpenStatFile(W("xs_new_fx_2.xstat"));
        EXPECT_EQ(target->FormatId(), "Org.Fixture");
        ASSERT_EQ(target->Entries().size(), 1u);
        // The target is source and destination at once: other is folded into it, and Write
        // replaces the file it was opened from. That is why the description below reads
        // xs_new_fx_1.xstat. The Tver table comes from other, as the target had a single entry.
        ASSERT_TRUE(target->HasSameDataStructure(*other));
        ASSERT_TRUE(target->Merge(*other));
        ASSERT_TRUE(target->Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>"));
    }
    // views summed, delta the minimum, last and stamp the maximum; every second kept exactly.
    EXPECT_EQ(stat_test::DescribeWithFixtures(dir.file("xs_new_fx_1.xstat"), dir),
              "xstat id=Org.Fixture\n"
              "schema table_id=string:city\n"
              "schema record_id=uint:org,date:day\n"
              "schema record_content=uint:views:sum,int:delta:min,time:last:max,datetime:stamp:max\n"
              "table Москва : 100,40000 => 7,-9,36000,40000/43201 ; 101,40000 => 1,2,3600,40001/1\n"
              "table Tver : 5,39999 => 2,0,86399,39999/86399\n");
}
