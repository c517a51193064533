#include "update_engine/update_helpers.h"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/utf.h"
#include "tests/support/temp_dir.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

pt::ptime At(int y, int mo, int d, int h, int mi, int s) {
    return pt::ptime(gr::date(y, mo, d), pt::time_duration(h, mi, s));
}

struct DueCase {
    const char* label;
    pt::ptime last;
    int period;
    pt::ptime now;
    bool due;
};

TEST(UpdateHelpers, DueRule) {
    const pt::ptime last = At(2011, 1, 31, 23, 0, 0);
    const DueCase cases[] = {
        {"never updated", pt::ptime(pt::not_a_date_time), 1, At(2011, 2, 1, 0, 0, 0), true},
        {"clock went back", last, 1, last - pt::seconds(1), true},
        {"daily, a second short", last, 0, last + pt::hours(24) - pt::seconds(1), false},
        {"daily, to the second", last, 0, last + pt::hours(24), true},
        {"weekly, six days", last, 1, last + pt::hours(167), false},
        {"weekly, seven days", last, 1, last + pt::hours(168), true},
        {"monthly, next month 1st", last, 2, At(2011, 2, 1, 0, 0, 0), false},
        {"monthly, next month 4th", last, 2, At(2011, 2, 4, 23, 59, 59), false},
        {"monthly, next month 5th", last, 2, At(2011, 2, 5, 0, 0, 0), true},
        {"monthly, same month", At(2011, 3, 1, 0, 0, 0), 2, At(2011, 3, 30, 0, 0, 0), false},
        {"monthly, same month next year", At(2011, 3, 1, 0, 0, 0), 2, At(2012, 3, 6, 0, 0, 0), true},
        {"unknown period", last, 7, last + pt::hours(10000), false},
        {"same time", last, 0, last, false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateUtil::IsDue(c.last, c.period, c.now), c.due) << c.label;
}

TEST(UpdateHelpers, DueRuleUsesThePlatformClock) {
    platform::SetFakeLocalNow(2011, 3, 7, 9, 5, 0);
    EXPECT_EQ(UpdateUtil::LocalNow(), At(2011, 3, 7, 9, 5, 0));
    EXPECT_TRUE(UpdateUtil::IsDue(At(2011, 3, 6, 9, 5, 0), 0));
    EXPECT_FALSE(UpdateUtil::IsDue(At(2011, 3, 6, 9, 5, 1), 0));
    platform::SetFakeNow(std::nullopt);
}

TEST(UpdateHelpers, RussianPluralForms) {
    const std::pair<unsigned, const wchar_t*> cases[] = {
        {0, L"0 many"}, {1, L"1 one"},    {2, L"2 two"},     {3, L"3 two"},     {4, L"4 two"},
        {5, L"5 many"}, {11, L"11 many"}, {12, L"12 many"},  {14, L"14 many"},  {21, L"21 one"},
        {22, L"22 two"}, {25, L"25 many"}, {101, L"101 one"}, {111, L"111 many"}, {112, L"112 many"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateUtil::SelectPluralForm(c.first, L"one", L"two", L"many"), c.second);
}

TEST(UpdateHelpers, ExceptionText) {
    EXPECT_EQ(UpdateUtil::FormatExceptionText(L"Ошибка.", L"timeout"), L"Ошибка. Exception description:timeout");
    EXPECT_EQ(UpdateUtil::FormatExceptionText(L"", L"timeout"), L"Exception description:timeout");
    EXPECT_EQ(UpdateUtil::FormatExceptionText(L"Ошибка.", L""), L"Ошибка.");
}

TEST(UpdateHelpers, LockObjectNames) {
    EXPECT_EQ(UpdateUtil::GetUpdateAccessMutexName(), L"Global\\OrvoUpdateAccess");
    EXPECT_EQ(UpdateUtil::GetUpdateStartedEventName(), L"Global\\OrvoUpdateStarted");
    EXPECT_EQ(UpdateUtil::GetUpdateFinishedEventName(), L"Global\\OrvoUpdateFinished");
}

TEST(UpdateHelpers, TargetFullNameDropsTheFromVersion) {
    using UpdateServerLib::V3::PackageParsedName;
    using UpdateServerLib::V3::PackageVersion;
    EXPECT_EQ(UpdateUtil::GetTargetFullName(PackageParsedName("city", "msk", PackageVersion("12~b"), PackageVersion("11"))),
              L"city~msk-12~b");
    EXPECT_EQ(UpdateUtil::GetTargetFullName(PackageParsedName("shell", "", PackageVersion("3.0.1"))), L"shell-3.0.1");
}

TEST(UpdateHelpers, SafeWriteKeepsThePreviousFileAndRecovers) {
    orvo_test::TempDir dir;
    const std::wstring path = platform::Utf8ToUtf16(dir.file("infolist"));
    ASSERT_TRUE(UpdateUtil::SafeWriteFile(path, "one\ntwo\n"));
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "one\r\ntwo\r\n");
    ASSERT_TRUE(UpdateUtil::SafeWriteFile(path, "three\n"));
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "three\r\n");
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist.current")), "one\r\ntwo\r\n");
    std::string text;
    ASSERT_TRUE(UpdateUtil::SafeReadFile(path, text));
    EXPECT_EQ(text, "three\n");

    // Killed between the two moves: the file is missing, ".new" complete.
    ASSERT_EQ(rename(dir.file("infolist").c_str(), dir.file("infolist.new").c_str()), 0);
    ASSERT_TRUE(UpdateUtil::SafeReadFile(path, text));
    EXPECT_EQ(text, "three\n");
    ASSERT_EQ(rename(dir.file("infolist").c_str(), dir.file("infolist.new").c_str()), 0);
    ASSERT_TRUE(UpdateUtil::SafeWriteFile(path, "four\n"));
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "four\r\n");
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist.current")), "three\r\n");

    EXPECT_FALSE(UpdateUtil::SafeWriteFile(platform::Utf8ToUtf16(dir.file("missing/folder/file")), "x"));
    EXPECT_FALSE(UpdateUtil::SafeReadFile(platform::Utf8ToUtf16(dir.file("absent")), text));
}

TEST(UpdateHelpers, FileTimeAndSize) {
    orvo_test::TempDir dir;
    const std::wstring path = platform::Utf8ToUtf16(dir.file("f"));
    EXPECT_TRUE(UpdateUtil::GetFileTime(path).is_not_a_date_time());
    EXPECT_EQ(UpdateUtil::GetFileSize(path), 0u);
    orvo_test::WriteFileBytes(dir.file("f"), "12345");
    EXPECT_EQ(UpdateUtil::GetFileSize(path), 5u);
    const pt::ptime written = UpdateUtil::GetFileTime(path);
    ASSERT_FALSE(written.is_special());
    const pt::ptime now = pt::second_clock::local_time();
    EXPECT_LE((now - written).total_seconds(), 60);
    EXPECT_GE((now - written).total_seconds(), -60);
}

}  // namespace
