#pragma once
// Wall clock: system (UTC) and local time as SYSTEMTIME and FILETIME, the CRT's 64-bit time
// functions, and a test hook that fixes "now".
//
// "Now" is the real clock unless it is fixed: platform::SetFakeNow (this process), or the
// environment variable ORVO_FAKE_NOW, read on every call, in one of the forms
//   "2011-03-07 09:05:00" / "2011-03-07T09:05:00[.123]"  local wall time
//   "@1299488700[.123]"                                   seconds since 1970-01-01 UTC
// A fixed clock stands still except for platform::AdvanceFakeNow. Local time follows the
// process's time zone (TZ).
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <optional>

#include "platform/base/types.h"

typedef int64_t __time64_t;
typedef int errno_t;

void GetSystemTime(LPSYSTEMTIME systemTime);
void GetLocalTime(LPSYSTEMTIME localTime);
void GetSystemTimeAsFileTime(LPFILETIME fileTime);

// FILETIME: 100-ns intervals since 1601-01-01. Conversions fail (FALSE, ERROR_INVALID_PARAMETER)
// for out-of-range fields or values.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Seconds since 1970-01-01 UTC; also stored into *t when t is not NULL.
__time64_t _time64(__time64_t* t);
// Local / UTC broken-down time; EINVAL (and every field -1) for a NULL argument or a time
// before 1970 or after 3000-12-31 23:59:59, as the CRT does.
errno_t _localtime64_s(struct tm* out, const __time64_t* t);
errno_t _gmtime64_s(struct tm* out, const __time64_t* t);
// Local broken-down time to seconds since 1970 UTC; -1 when out of range.
__time64_t _mktime64(struct tm* t);
// wcsftime is the C library's (<cwchar>); the formats the system uses (%d %m %Y %H %M %S) do not
// depend on the locale.

namespace platform {

// Milliseconds since 1970-01-01 UTC: the fixed time when one is set, else the real clock.
int64_t NowUnixMs();

// Fixes "now" at ms since 1970-01-01 UTC for this process (over ORVO_FAKE_NOW); nullopt
// returns to ORVO_FAKE_NOW or the real clock.
void SetFakeNow(std::optional<int64_t> unixMs);
// Fixes "now" at a local wall time (interpreted in the current time zone).
void SetFakeLocalNow(int year, int month, int day, int hour, int minute, int second, int ms = 0);
// Moves a fixed clock on (by ms, may be negative); does nothing for the real clock.
void AdvanceFakeNow(int64_t ms);

// Days since 1970-01-01 of a proleptic Gregorian date, and the date of such a day number.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

// Conversions between ms since 1970 UTC and FILETIME units.
ULONGLONG UnixMsToFileTime(int64_t unixMs);
int64_t FileTimeToUnixMs(ULONGLONG fileTime);

}  // namespace platform
