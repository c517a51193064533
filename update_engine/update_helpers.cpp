/*
 * Holds the engine's small helpers for due times, file access and text building. Failures are
 * reported by value: a time becomes not_a_date_time, a size becomes 0 and file calls return false.
 * IsDue builds on this by treating an unknown time as due. SafeWriteFile and SafeReadFile belong
 * together, sharing the ".new" side file and the line-end conversion, so a change to one needs the
 * matching change in the other.
 */
#include "update_engine/update_helpers.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace UpdateUtil {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

bool Exists(const std::string& osPath) {
    struct stat st;
    return stat(osPath.c_str(), &st) == 0;
}

bool ReadAll(const std::string& osPath, std::string& bytes) {
    FILE* f = std::fopen(osPath.c_str(), "rb");
    if (!f) return false;
    bytes.clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so the stream has to be asked
    // which it was before it is closed.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

pt::ptime LocalNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    try {
        // The date constructor throws on values out of range, and the caller then gets
        // not_a_date_time.
        return pt::ptime(gr::date(st.wYear, st.wMonth, st.wDay), pt::time_duration(st.wHour, st.wMinute, st.wSecond));
    } catch (...) {
        return pt::ptime(pt::not_a_date_time);
    }
}

bool IsDue(const pt::ptime& last, int period) { return IsDue(last, period, LocalNow()); }

bool IsDue(const pt::ptime& last, int period, const pt::ptime& now) {
    if (last.is_special() || now.is_special()) return true;
    // The last run lies in the future, so the clock was set back; without this line nothing would
    // be due until the clock caught up.
    if (now < last) return true;
    switch (period) {
    case PeriodDaily: return now >= last + pt::hours(24);
    case PeriodWeekly: return now >= last + pt::hours(168);
    // Goes by the calendar and not by elapsed time: after a run on 31 January, 4 February is not
    // due but 5 February is. A second run within the same month is never due.
    case PeriodMonthly: {
        const gr::date a = last.date(), b = now.date();
        const bool otherMonth = a.year() != b.year() || a.month() != b.month();
        return otherMonth && b.day() >= 5;
    }
    default: return false;
    }
}

pt::ptime GetFileTime(const std::wstring& path) {
    struct stat st;
    if (stat(platform::OsPath(path).c_str(), &st) != 0) return pt::ptime(pt::not_a_date_time);
    __time64_t t = st.st_mtime;
    struct tm local;
    if (_localtime64_s(&local, &t) != 0) return pt::ptime(pt::not_a_date_time);
    try {
        return pt::ptime_from_tm(local);
    } catch (...) {
        return pt::ptime(pt::not_a_date_time);
    }
}

unsigned long long GetFileSize(const std::wstring& path) {
    struct stat st;
    if (stat(platform::OsPath(path).c_str(), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_size);
}

bool SafeWriteFile(const std::wstring& path, const std::string& text) {
    const std::string target = platform::OsPath(path);
    const std::string fresh = target + ".new";
    const std::string current = target + ".current";
    // A write cut off between its two final renames leaves ".new" without a target. That rename is
    // finished first, because opening ".new" below would wipe the newer text.
    if (!Exists(target) && Exists(fresh)) {
        if (std::rename(fresh.c_str(), target.c_str()) == 0) unlink(current.c_str());
    }
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Every line feed gains a carriage return, even one that already has it: "a\r\n" is stored
        // as "a\r\r\n". SafeReadFile drops exactly one again, so the text comes back unchanged.
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    FILE* f = std::fopen(fresh.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The data must reach the disk before the renames give it the target's name. Each call stands
    // left of "&& ok" so that it runs, and the file gets closed, even after an earlier failure.
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        unlink(fresh.c_str());
        return false;
    }
    // The previous text stays behind as ".current".
    if (Exists(target)) std::rename(target.c_str(), current.c_str());
    return std::rename(fresh.c_str(), target.c_str()) == 0;
}

bool SafeReadFile(const std::wstring& path, std::string& text) {
    const std::string target = platform::OsPath(path);
    const std::string fresh = target + ".new";
    if (!Exists(target) && Exists(fresh)) std::rename(fresh.c_str(), target.c_str());
    std::string bytes;
    // Reads into a local buffer, so text keeps its old content when reading fails.
    if (!ReadAll(target, bytes)) return false;
    text.clear();
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return true;
}

std::wstring GetUpdateAccessMutexName() { return L"Global\\OrvoUpdateAccess"; }
std::wstring GetUpdateStartedEventName() { return L"Global\\OrvoUpdateStarted"; }
std::wstring GetUpdateFinishedEventName() { return L"Global\\OrvoUpdateFinished"; }

std::wstring SelectPluralForm(unsigned count, const std::wstring& one, const std::wstring& two,
                              const std::wstring& many) {
    const unsigned r100 = count % 100, r10 = count % 10;
    const std::wstring* form = &one;
    // The teens are tested first, since 111 ends in 1 but needs the third form (111 % 100 = 11).
    // Otherwise the last digit decides: 101 takes one, 22 takes two, 25 and 0 take many.
    if ((r100 >= 11 && r100 <= 19) || r10 == 0 || r10 >= 5) form = &many;
    else if (r10 >= 2) form = &two;
    return std::to_wstring(count) + L" " + *form;
}

std::wstring FormatExceptionText(const std::wstring& message, const std::wstring& exceptionText) {
    std::wstring text = message;
    if (!exceptionText.empty()) {
        // The blank is only a separator, so an empty message leads straight into the description.
        if (!text.empty()) text += L" ";
        text += L"Exception description:" + exceptionText;
    }
    return text;
}

std::wstring GetTargetFullName(const UpdateServerLib::V3::PackageParsedName& name) {
    // Works on a copy, so the caller's name keeps its delta mark and base version.
    UpdateServerLib::V3::PackageParsedName target = name;
    target.delta = false;
    target.fromVersion = UpdateServerLib::V3::PackageVersion();
    return target.GetFullNameW();
}

}  // namespace UpdateUtil
