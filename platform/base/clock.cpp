/*
 * Supplies the current time and converts between Unix milliseconds, FILETIME, SYSTEMTIME and
 * struct tm. The functions that report the current time start from platform::NowUnixMs, so a fixed
 * clock affects them all alike. UTC dates are computed here with day-number arithmetic, while
 * local time relies on the C library's zone rules, reached through the locked wrappers. The fixed
 * time is process-wide state held in two atomics.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sandbox.h"

namespace {

// The C library reloads its time-zone rules inside mktime and localtime_r under a lock of its own
// that the thread sanitizer cannot see; every time-zone conversion here goes through one lock of
// ours, so the conversions are ordered for it as they are for the library.
std::mutex& TimeZoneMutex() {
    // Allocated and never deleted, so the mutex remains usable by code that still converts times
    // during static destruction.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

time_t LockedMktime(struct tm* t) {
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    return mktime(t);
}

struct tm* LockedLocaltime(const time_t* t, struct tm* out) {
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    return localtime_r(t, out);
}

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;
constexpr int64_t kMaxCrtTime = 32535215999LL;  // 3000-12-31 23:59:59 UTC

// gFakeMs has meaning only while gHasFake is true.
std::atomic<bool> gHasFake{false};
std::atomic<int64_t> gFakeMs{0};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m counts from 1 and must lie in 1 to 12, since it indexes the table.
int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds down where plain division rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. Times
// before 1970 depend on it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Local wall time -> ms since 1970 UTC through the C library's time zone rules.
int64_t LocalToUnixMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    struct tm t;
    std::memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value makes mktime work out for itself whether daylight saving applies on that
    // date.
    t.tm_isdst = -1;
    time_t s = LockedMktime(&t);
    return static_cast<int64_t>(s) * 1000 + ms;
}

// ORVO_FAKE_NOW, parsed; false when unset or malformed.
bool EnvFakeNow(int64_t* ms) {
    const std::optional<std::string> setting = platform::EnvironmentSetting("fake_now");
    if (!setting || setting->empty()) return false;
    const char* v = setting->c_str();
    if (v[0] == '@') {
        char* end = nullptr;
        double seconds = std::strtod(v + 1, &end);
        // Rejects an "@" with no number after it, and text left over behind the number.
        if (end == v + 1 || *end) return false;
        *ms = static_cast<int64_t>(seconds * 1000.0 + (seconds < 0 ? -0.5 : 0.5));
        return true;
    }
    int y, mo, d, h, mi, s, frac = 0;
    char sep;
    int consumed = 0;
    // %n is not counted in the result, so a full match is 7; consumed then tells where an optional
    // fraction starts.
    if (std::sscanf(v, "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7) return false;
    if (sep != ' ' && sep != 'T') return false;
    const char* rest = v + consumed;
    if (*rest == '.') {
        int digits = 0;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
            // Digits past the third are read but dropped, and the loop below fills up short
            // fractions: ".1234" gives 123, ".5" gives 500.
            if (digits < 3) frac = frac * 10 + (*rest - '0');
        }
        for (; digits < 3; ++digits) frac *= 10;
    }
    if (*rest) return false;
    *ms = LocalToUnixMs(y, mo, d, h, mi, s, frac);
    return true;
}

void UnixMsToSystemTime(int64_t ms, bool local, SYSTEMTIME* st) {
    int64_t seconds = FloorDiv(ms, 1000);
    // In 0 to 999 even before 1970, because seconds was rounded down: ms -1 is second -1 plus 999
    // ms.
    int millis = static_cast<int>(ms - seconds * 1000);
    if (local) {
        time_t t = static_cast<time_t>(seconds);
        struct tm tm;
        LockedLocaltime(&t, &tm);
        st->wYear = static_cast<WORD>(tm.tm_year + 1900);
        st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
        st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
        st->wDay = static_cast<WORD>(tm.tm_mday);
        st->wHour = static_cast<WORD>(tm.tm_hour);
        st->wMinute = static_cast<WORD>(tm.tm_min);
        st->wSecond = static_cast<WORD>(tm.tm_sec);
    } else {
        int64_t days = FloorDiv(seconds, 86400);
        // Rounding days down keeps this in 0 to 86399, so the hour, minute and second below cannot
        // be negative.
        int64_t rem = seconds - days * 86400;
        int64_t y;
        unsigned m, d;
        platform::CivilFromDays(days, &y, &m, &d);
        st->wYear = static_cast<WORD>(y);
        st->wMonth = static_cast<WORD>(m);
        st->wDay = static_cast<WORD>(d);
        // The added 7 offsets a negative remainder: day -5 gives (-5 + 7 + 4) % 7 = 6, a Saturday.
        st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
        st->wHour = static_cast<WORD>(rem / 3600);
        st->wMinute = static_cast<WORD>(rem / 60 % 60);
        st->wSecond = static_cast<WORD>(rem % 60);
    }
    st->wMilliseconds = static_cast<WORD>(millis);
}

int64_t LocalOffsetMs(int64_t utcMs) {
    time_t t = static_cast<time_t>(FloorDiv(utcMs, 1000));
    struct tm tm;
    LockedLocaltime(&t, &tm);
    // tm_gmtoff is in seconds, positive east of Greenwich, and includes daylight saving at that
    // instant: UTC+3 gives 10800000.
    return static_cast<int64_t>(tm.tm_gmtoff) * 1000;
}

void SetTm(struct tm* out, int value) {
    out->tm_sec = out->tm_min = out->tm_hour = out->tm_mday = out->tm_mon = out->tm_year = value;
    out->tm_wday = out->tm_yday = out->tm_isdst = value;
}

}  // namespace

namespace platform {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that January and February belong to the year before and the leap
    // day comes last in its year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // From March on, five months in a row make 153 days; the formula gives 0 for March 1, 31 for
    // April 1 and 61 for May 1.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
    z += 719468;
    // The adjustment makes the division round down for negative day numbers, which keeps doe in 0
    // to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 it gives 145999 / 365 = 399 where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0; 10 and 11 are January and February, which is why the year
    // goes up by one for them below.
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

int64_t NowUnixMs() {
    // A time set in the process wins over the environment setting, and the real clock comes last.
    if (gHasFake.load()) return gFakeMs.load();
    int64_t ms;
    if (EnvFakeNow(&ms)) return ms;
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SetFakeNow(std::optional<int64_t> unixMs) {
    if (unixMs) {
        // The value is stored before the flag, so a thread that sees the flag go up also finds the
        // new time.
        gFakeMs.store(*unixMs);
        gHasFake.store(true);
    } else {
        gHasFake.store(false);
    }
}

void SetFakeLocalNow(int year, int month, int day, int hour, int minute, int second, int ms) {
    SetFakeNow(LocalToUnixMs(year, month, day, hour, minute, second, ms));
}

void AdvanceFakeNow(int64_t ms) {
    if (gHasFake.load()) {
        gFakeMs.fetch_add(ms);
        return;
    }
    int64_t env;
    // Turns the environment's time into a process-wide fixed one. Later changes to the setting are
    // then ignored until SetFakeNow(nullopt).
    if (EnvFakeNow(&env)) SetFakeNow(env + ms);
}

ULONGLONG UnixMsToFileTime(int64_t unixMs) { return static_cast<ULONGLONG>(unixMs * 10000 + kEpochDiff100ns); }

int64_t FileTimeToUnixMs(ULONGLONG fileTime) {
    // Part milliseconds round down on both sides of 1970: one unit before the epoch gives -1.
    return FloorDiv(static_cast<int64_t>(fileTime) - kEpochDiff100ns, 10000);
}

}  // namespace platform

void GetSystemTime(LPSYSTEMTIME systemTime) {
    if (systemTime) UnixMsToSystemTime(platform::NowUnixMs(), false, systemTime);
}

void GetLocalTime(LPSYSTEMTIME localTime) {
    if (localTime) UnixMsToSystemTime(platform::NowUnixMs(), true, localTime);
}

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
    if (!fileTime) return;
    // The clock is read once and then split, so both halves belong to the same instant.
    ULONGLONG v = platform::UnixMsToFileTime(platform::NowUnixMs());
    fileTime->dwLowDateTime = static_cast<DWORD>(v);
    fileTime->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

static ULONGLONG ToU64(const FILETIME* ft) {
    return static_cast<ULONGLONG>(ft->dwHighDateTime) << 32 | ft->dwLowDateTime;
}

static void FromU64(ULONGLONG v, FILETIME* ft) {
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    // Values with the top bit set are refused, which keeps the signed arithmetic on FILETIME
    // values within range here.
    if (!fileTime || !systemTime || (fileTime->dwHighDateTime & 0x80000000u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = ToU64(fileTime);
    // A day has 864000000000 units of 100 ns; the remainder is the time of day.
    int64_t days1601 = static_cast<int64_t>(v / 864000000000ULL);
    ULONGLONG rem = v % 864000000000ULL;
    // Shifts the day count from 1601 to 1970 by adding -134774, the day number of 1601-01-01.
    int64_t days = days1601 + platform::DaysFromCivil(1601, 1, 1);
    int64_t y;
    unsigned m, d;
    platform::CivilFromDays(days, &y, &m, &d);
    systemTime->wYear = static_cast<WORD>(y);
    systemTime->wMonth = static_cast<WORD>(m);
    systemTime->wDay = static_cast<WORD>(d);
    systemTime->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);  // 1601-01-01 was a Monday
    systemTime->wHour = static_cast<WORD>(rem / 36000000000ULL);
    systemTime->wMinute = static_cast<WORD>(rem / 600000000ULL % 60);
    systemTime->wSecond = static_cast<WORD>(rem / 10000000ULL % 60);
    systemTime->wMilliseconds = static_cast<WORD>(rem / 10000ULL % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
    // The month is checked before DaysInMonth uses it as an index. wDayOfWeek is not looked at, so
    // a wrong weekday does not fail the call.
    if (!st || !fileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t days = platform::DaysFromCivil(st->wYear, st->wMonth, st->wDay) - platform::DaysFromCivil(1601, 1, 1);
    // 1601-01-02 00:00:01 becomes 864000000000 + 10000000 units.
    ULONGLONG v = static_cast<ULONGLONG>(days) * 864000000000ULL + static_cast<ULONGLONG>(st->wHour) * 36000000000ULL +
                  static_cast<ULONGLONG>(st->wMinute) * 600000000ULL +
                  static_cast<ULONGLONG>(st->wSecond) * 10000000ULL +
                  static_cast<ULONGLONG>(st->wMilliseconds) * 10000ULL;
    FromU64(v, fileTime);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    if (!fileTime || !localFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = ToU64(fileTime);
    // The offset in force at the given instant, not the present one, so a summer time stamp
    // converted in winter keeps its summer offset.
    int64_t offset = LocalOffsetMs(platform::FileTimeToUnixMs(v));
    FromU64(static_cast<ULONGLONG>(static_cast<int64_t>(v) + offset * 10000), localFileTime);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
    if (!localFileTime || !fileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = ToU64(localFileTime);
    // The offset that holds at the resulting UTC instant (two steps settle DST edges).
    int64_t asUtc = platform::FileTimeToUnixMs(v);
    int64_t offset = LocalOffsetMs(asUtc);
    // Take a zone going from +1 to +2 at 01:00 UTC and local time 01:30. Read as UTC it gives +2;
    // looking again at 23:30 UTC gives +1, so the result is 00:30 UTC.
    offset = LocalOffsetMs(asUtc - offset);
    FromU64(static_cast<ULONGLONG>(static_cast<int64_t>(v) - offset * 10000), fileTime);
    return TRUE;
}

// Neither pointer may be null. Both halves are joined first, so the comparison is a plain unsigned
// 64-bit one.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    ULONGLONG x = ToU64(a);
    ULONGLONG y = ToU64(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

__time64_t _time64(__time64_t* t) {
    // Rounds down, so a clock fixed 1 ms before 1970 reads -1 and not 0.
    __time64_t now = FloorDiv(platform::NowUnixMs(), 1000);
    if (t) *t = now;
    return now;
}

errno_t _localtime64_s(struct tm* out, const __time64_t* t) {
    if (!out) return EINVAL;
    // The null test must come before the range tests that read *t. On failure out is filled with
    // -1 so that no stale date is left in it.
    if (!t || *t < 0 || *t > kMaxCrtTime) {
        SetTm(out, -1);
        return EINVAL;
    }
    time_t v = static_cast<time_t>(*t);
    if (!LockedLocaltime(&v, out)) {
        SetTm(out, -1);
        return EINVAL;
    }
    return 0;
}

errno_t _gmtime64_s(struct tm* out, const __time64_t* t) {
    if (!out) return EINVAL;
    if (!t || *t < 0 || *t > kMaxCrtTime) {
        SetTm(out, -1);
        return EINVAL;
    }
    time_t v = static_cast<time_t>(*t);
    if (!gmtime_r(&v, out)) {
        SetTm(out, -1);
        return EINVAL;
    }
    return 0;
}

__time64_t _mktime64(struct tm* t) {
    if (!t) return -1;
    time_t v = LockedMktime(t);
    // Covers mktime's own failure value of -1 as well as real times before 1970. mktime may
    // already have normalised the fields of *t by then.
    if (v < 0 || v > kMaxCrtTime) return -1;
    return static_cast<__time64_t>(v);
}
