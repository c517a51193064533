#pragma once
// Small helpers of the update engine: the due rule of the update schedule, file times and
// sizes, the crash-safe replacement of a small file, the names of the update lock's global
// objects, the Russian plural rule and the text of a failure with its exception.
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/files/replace_file.h"
#include "server_access/protocol/package_name.h"

namespace UpdateUtil {

// Update periods: 0 daily, 1 weekly, 2 monthly.
enum UpdatePeriod { PeriodDaily = 0, PeriodWeekly = 1, PeriodMonthly = 2 };

// The current local time in whole seconds (the platform clock, which tests can fix).
boost::posix_time::ptime LocalNow();

// Due when last is not-a-date-time or in the future, or, daily after 24 hours, weekly after
// 168 hours, monthly in a later calendar month from its 5th day on; never for other periods.
bool IsDue(const boost::posix_time::ptime& last, int period);
bool IsDue(const boost::posix_time::ptime& last, int period, const boost::posix_time::ptime& now);

// The file's last modification time as local time of whole seconds; not-a-date-time when the
// file cannot be examined.
boost::posix_time::ptime GetFileTime(const std::wstring& path);
// The file's size in bytes, 0 when it does not exist.
unsigned long long GetFileSize(const std::wstring& path);

// Replaces path with text (LF written as CR LF) through path + ".new" (written whole by
// platform::ReplaceFileDurably through path + ".tmp"), keeping the previous contents as
// path + ".current"; a missing path with a complete ".new" is restored first. kMoved when path
// holds the text with its folder flushed; kMovedNotFlushed when it holds the text but the
// flush failed; kNotMoved (the last error set) when the text is not in path's place: path is as
// it was, or, when only the last move failed, missing beside a complete ".new", which takes its
// place at the next read or write.
[[nodiscard]] platform::MoveResult SafeWriteFile(const std::wstring& path, const std::string& text);
// Reads path (CR LF read as LF), restoring it from path + ".new" first when it is missing.
bool SafeReadFile(const std::wstring& path, std::string& text);

// Names of the global objects of the update lock.
std::wstring GetUpdateAccessMutexName();
std::wstring GetUpdateStartedEventName();
std::wstring GetUpdateFinishedEventName();

// The count in decimal, a blank and the Russian form for one (1, 21, 101), for two (2-4, 22) or
// for many (0, 5-20, 25, 111).
std::wstring SelectPluralForm(unsigned count, const std::wstring& one, const std::wstring& two,
                              const std::wstring& many);

// message [+ " "] + "Exception description:" + exception text, when the exception text is not empty.
std::wstring FormatExceptionText(const std::wstring& message, const std::wstring& exceptionText);

// True when the user's last input (GetLastInputInfo) lies less than one second back by
// GetTickCount; false also when the system cannot say.
bool IsUserActive();

// The full name of the whole package the (possibly delta) package leads to: name, description
// and version, without the from-version.
std::wstring GetTargetFullName(const UpdateServerLib::V3::PackageParsedName& name);

// The entries of a whose key b does not hold, as a new shared map; a itself when either map is
// null or empty.
template <class Map>
std::shared_ptr<Map> SubtractPackageMaps(const std::shared_ptr<Map>& a, const std::shared_ptr<Map>& b) {
    if (!a || !b || a->empty() || b->empty()) return a;
    auto result = std::make_shared<typename std::remove_const<Map>::type>();
    for (const auto& entry : *a) {
        if (b->find(entry.first) == b->end()) result->insert(entry);
    }
    return result;
}

}  // namespace UpdateUtil
