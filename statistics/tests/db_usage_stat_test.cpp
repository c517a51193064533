/*
 * Tests a class that keeps usage records by city and issue date. The fixture writes XML text into
 * a temporary directory, the class reads it through its path constructor, and the tests check the
 * resulting map, the refusal messages and the file that Save makes. Merging is tested on objects
 * filled with Add, without files.
 */
#include "statistics/db_usage_stat.h"

#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "tests/support/temp_dir.h"

using Stat::DbUsageStat;

namespace {

std::string Ansi(const wchar_t* text) { return WideToAnsi(text); }

class DbUsageStatTest : public ::testing::Test {
protected:
    // Widens the path one char at a time, which is right only while the temporary path is plain
    // ASCII.
    std::wstring Put(const std::string& name, const std::string& xml) {
        orvo_test::WriteFileBytes(dir.file(name), xml);
        const std::string p = dir.file(name);
        return std::wstring(p.begin(), p.end());
    }
    orvo_test::TempDir dir;
};

// An empty activity leaves the attribute out instead of writing an empty one. Nothing is escaped
// here, so callers must pass text without XML special characters.
std::string Data(const std::string& date, int runs, const std::string& activity, const std::string& first,
                 const std::string& last) {
    return "<stat_data issue_date=\"" + date + "\" run_count=\"" + std::to_string(runs) + "\"" +
           (activity.empty() ? "" : " activity=\"" + activity + "\"") + " first_run=\"" + first + "\" last_run=\"" +
           last + "\"/>";
}

}  // namespace

TEST_F(DbUsageStatTest, ReadsCitiesAndKeepsTheFirstRecordOfADate) {
    // The city comes in two elements and must end as one entry with two dates. The second 2010.01
    // record (9 runs, activity 9) is ignored, so the 3 runs of the first one stay and its absent
    // activity reads as 0.
    const std::wstring path =
        Put("a.xml", "<stat_bd_usage><bd_usage><city_name>" + Ansi(L"Москва") + "</city_name>" +
                         Data("2010.01", 3, "", "01.01.2010", "02.01.2010") + Data("2010.01", 9, "9", "x", "y") +
                         "</bd_usage><bd_usage><city_name>" + Ansi(L"Москва") + "</city_name>" +
                         Data("2010.02", 1, "4", "a", "b") + "</bd_usage></stat_bd_usage>");
    DbUsageStat stat(path);
    const auto& city = stat.GetCities().at(Ansi(L"Москва"));
    ASSERT_EQ(city.size(), 2u);
    EXPECT_EQ(city.at("2010.01").run_count, 3u);
    EXPECT_EQ(city.at("2010.01").activity, 0u);
    EXPECT_EQ(city.at("2010.02").activity, 4u);
}

TEST_F(DbUsageStatTest, MergeRules) {
    DbUsageStat a, b;
    a.Add("c", {"d", 1, 2, "01.02.2010", "01.02.2010"});
    // The run counts 1 and 4294967295 add up to 2^32 and wrap to 0. The dates are picked so that
    // text order would give the wrong answer: 05.01.2010 is the earlier date but sorts after
    // 01.02.2010 as text.
    b.Add("c", {"d", 4294967295u, 3, "05.01.2010", "05.01.2010"});
    b.Add("other", {"d", 7, 7, "1", "2"});
    // Copies are taken before either merge, so both directions start from the same data and must
    // give the same result.
    DbUsageStat ab = a, ba = b;
    ab.Merge(b);
    ba.Merge(a);
    for (const DbUsageStat* merged : {&ab, &ba}) {
        const DbUsageStat::StatData& d = merged->GetCities().at("c").at("d");
        EXPECT_EQ(d.run_count, 0u);
        EXPECT_EQ(d.activity, 5u);
        EXPECT_EQ(d.first_run, "05.01.2010");
        EXPECT_EQ(d.last_run, "01.02.2010");
        EXPECT_EQ(merged->GetCities().at("other").at("d").run_count, 7u);
    }
}

TEST_F(DbUsageStatTest, RefusedFiles) {
    struct Case {
        const char* name;
        std::string xml;
        std::wstring reason;
    } cases[] = {
        {"other root", "<stat/>", L"не найден элемент stat_bd_usage"},
        {"not xml", "<stat_bd_usage>", L"ошибка xml"},
        {"no city", "<stat_bd_usage><bd_usage/></stat_bd_usage>", L"не найден элемент city_name"},
        {"no run_count",
         "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" first_run=\"1\" "
         "last_run=\"1\"/></bd_usage></stat_bd_usage>",
         L"не найден атрибут run_count"},
        {"no first_run",
         "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" run_count=\"1\" "
         "last_run=\"1\"/></bd_usage></stat_bd_usage>",
         L"не найден атрибут first_run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Put("bad.xml", c.xml);
        try {
            DbUsageStat stat(path);
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const unicore::exception& e) {
            EXPECT_EQ(std::string(e.what()), Ansi(L"Ошибка при разборе файла db-статистики - ") + WideToAnsi(path) +
                                                 ": " + WideToAnsi(c.reason));
        }
    }
    // Put creates the file "x"; the suffix turns its path into that of a neighbour nobody wrote.
    EXPECT_THROW(DbUsageStat(Put("x", "") + L"missing"), std::runtime_error);
}

TEST_F(DbUsageStatTest, SaveWritesTheHeaderThenTheCitiesAndReadsBack) {
    DbUsageStat stat;
    stat.Add(Ansi(L"Омск"), {"2010.03", 5, 6, "a&b", "c"});
    const std::string out = dir.file("all.xml");
    ASSERT_TRUE(DbUsageStat::Save(std::wstring(out.begin(), out.end()), stat, L"<metadata><uid>u</uid></metadata>"));
    const std::string text = orvo_test::ReadFileBytes(out);
    EXPECT_LT(text.find("<metadata>"), text.find("<bd_usage>"));
    EXPECT_NE(text.find("issue_date=\"2010.03\" run_count=\"5\" activity=\"6\" first_run=\"a&amp;b\" last_run=\"c\""),
              std::string::npos);
    DbUsageStat back(std::wstring(out.begin(), out.end()));
    EXPECT_EQ(back.GetCities().at(Ansi(L"Омск")).at("2010.03").first_run, "a&b");
    // A header that is not well-formed XML makes Save return false, not throw.
    EXPECT_FALSE(DbUsageStat::Save(std::wstring(out.begin(), out.end()), stat, L"<unclosed>"));
}
