/*
 * Checks the clock layer's Windows-style calls against times the tests choose. A time is injected
 * either through the ORVO_FAKE_NOW variable or through the platform's hook functions, then read
 * back as SYSTEMTIME, FILETIME, Unix milliseconds or struct tm. Both sources are process-wide
 * state, so the fixture clears them before and after each test. The fixture also fixes the zone at
 * three hours east of UTC, which is why the instant 1299477900 appears as 09:05 local and 06:05
 * UTC throughout.
 */
#include "platform/base/clock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

namespace {

// A fixed time zone without tzdata: three hours east of UTC, no DST.
class ClockTest : public ::testing::Test {
protected:
    // POSIX zone strings count hours west of Greenwich, so "MSK-3" means UTC+3. tzset must follow
    // setenv for the C library to pick up the new zone.
    void SetUp() override {
        setenv("TZ", "MSK-3", 1);
        tzset();
        unsetenv("ORVO_FAKE_NOW");
        platform::SetFakeNow(std::nullopt);
    }
    // A fake time left behind would freeze the clock for whatever test runs next in the process.
    void TearDown() override {
        platform::SetFakeNow(std::nullopt);
        unsetenv("ORVO_FAKE_NOW");
    }
};

// wcsftime returns the length without the terminator, or 0 when the text does not fit in 128
// units, so an overlong result comes back as an empty string.
std::wstring Format(const wchar_t* format, const struct tm& t) {
    wchar_t buf[128];
    size_t n = wcsftime(buf, 128, format, &t);
    return std::wstring(buf, n);
}

}  // namespace

// The variable's date form is read as local time: 09:05 local minus 3 hours gives hour 6 in UTC,
// still on the same Monday.
TEST_F(ClockTest, EnvironmentFixesLocalWallTime) {
    setenv("ORVO_FAKE_NOW", "2011-03-07 09:05:00", 1);
    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    EXPECT_EQ(2011, local.wYear);
    EXPECT_EQ(3, local.wMonth);
    EXPECT_EQ(7, local.wDay);
    EXPECT_EQ(1, local.wDayOfWeek);  // a Monday
    EXPECT_EQ(9, local.wHour);
    EXPECT_EQ(5, local.wMinute);
    EXPECT_EQ(0, local.wSecond);
    EXPECT_EQ(6, utc.wHour);
    EXPECT_EQ(1, utc.wDayOfWeek);

    __time64_t now = _time64(nullptr);
    // 15040 days of 86400 s plus 21900 s (6:05:00) make 1299477900.
    EXPECT_EQ(1299477900, now);
    struct tm t;
    ASSERT_EQ(0, _localtime64_s(&t, &now));
    EXPECT_EQ(L"07.03.2011", Format(L"%d.%m.%Y", t));
}

// The @ form counts Unix seconds and ignores the zone, while the date form is local. Both accept a
// fraction, so .25 adds 250 ms and .5 adds 500 ms.
TEST_F(ClockTest, EnvironmentForms) {
    struct Case {
        const char* value;
        int64_t ms;
    };
    const Case cases[] = {
        {"@1299477900", 1299477900000LL},
        {"@1299477900.25", 1299477900250LL},
        {"2011-03-07T09:05:00.5", 1299477900500LL},
        {"2011-03-07 09:05:00", 1299477900000LL},
    };
    for (const auto& c : cases) {
        setenv("ORVO_FAKE_NOW", c.value, 1);
        EXPECT_EQ(c.ms, platform::NowUnixMs()) << c.value;
    }
    // A malformed value leaves the real clock.
    setenv("ORVO_FAKE_NOW", "yesterday", 1);
    // The bound lies in September 2020, far beyond the faked 2011 instants, so a leftover fake
    // value could not pass.
    EXPECT_GT(platform::NowUnixMs(), 1600000000000LL);
}

// The hook wins over the variable while it is set, and clearing it uncovers the variable again:
// @1000 seconds reads as 1000000 ms.
TEST_F(ClockTest, FunctionHookOverridesAndAdvances) {
    setenv("ORVO_FAKE_NOW", "@1000", 1);
    platform::SetFakeLocalNow(2011, 3, 7, 23, 59, 59, 900);
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_EQ(7, st.wDay);
    EXPECT_EQ(900, st.wMilliseconds);
    // 23:59:59.900 plus 200 ms is 00:00:00.100, so the day has to carry from 7 to 8.
    platform::AdvanceFakeNow(200);  // past midnight
    GetLocalTime(&st);
    EXPECT_EQ(8, st.wDay);
    EXPECT_EQ(0, st.wHour);
    EXPECT_EQ(100, st.wMilliseconds);
    platform::SetFakeNow(std::nullopt);
    EXPECT_EQ(1000000, platform::NowUnixMs());  // back to the environment
}

TEST_F(ClockTest, FileTimeRoundTrips) {
    struct Case {
        SYSTEMTIME st;
        ULONGLONG ft;
    };
    // FILETIME counts 100 ns ticks from 1601, which makes the first row 0. The second is the Unix
    // epoch plus 3 days of 864000000000 ticks each. The third covers a leap day with milliseconds.
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ULL},
        {{1970, 1, 0, 4, 0, 0, 0, 0}, 116444736000000000ULL + 3ULL * 864000000000ULL},
        {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ULL},
        {{2011, 3, 1, 7, 6, 5, 0, 0}, platform::UnixMsToFileTime(1299477900000LL)},
    };
    for (const auto& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(c.ft, (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) << c.st.wYear;
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // The whole structure is compared, so the weekday in each table row must be the true one;
        // FileTimeToSystemTime computes it from the date.
        EXPECT_EQ(0, std::memcmp(&c.st, &back, sizeof(back))) << c.st.wYear;
    }
    // 2011 is not a leap year, so 29 February has to be refused rather than carried into March.
    SYSTEMTIME bad = {2011, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(1299477900000LL, platform::FileTimeToUnixMs(platform::UnixMsToFileTime(1299477900000LL)));
}

// A local FILETIME is the UTC count shifted by the zone's 3 hours. FileTimeToSystemTime applies no
// zone itself, so hour 9 shows that the shift is already in the value.
TEST_F(ClockTest, LocalFileTimeUsesTheZone) {
    FILETIME utc;
    ULONGLONG v = platform::UnixMsToFileTime(1299477900000LL);
    utc.dwLowDateTime = static_cast<DWORD>(v);
    utc.dwHighDateTime = static_cast<DWORD>(v >> 32);
    FILETIME local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    EXPECT_EQ(9, st.wHour);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(0, CompareFileTime(&utc, &back));
    EXPECT_EQ(-1, CompareFileTime(&utc, &local));
}

TEST_F(ClockTest, CrtRangeChecks) {
    struct tm t;
    // One second before the epoch and the first second of year 3001 in UTC: the values just
    // outside the accepted range at either end.
    __time64_t values[] = {-1, 32535216000LL};
    for (__time64_t v : values) {
        EXPECT_EQ(EINVAL, _localtime64_s(&t, &v));
        // A refused time also fills the structure with -1, so stale fields cannot pass for a
        // result.
        EXPECT_EQ(-1, t.tm_year);
    }
    EXPECT_EQ(EINVAL, _localtime64_s(&t, nullptr));
    // The last accepted second is read through the UTC function, because the +3 zone would show it
    // as 3001.
    __time64_t last = 32535215999LL;
    ASSERT_EQ(0, _gmtime64_s(&t, &last));
    EXPECT_EQ(3000 - 1900, t.tm_year);
    EXPECT_EQ(L"3000-12-31 23:59:59", Format(L"%Y-%m-%d %H:%M:%S", t));
}
