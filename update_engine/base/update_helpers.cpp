#include "update_engine/base/update_helpers.h"

#include <algorithm>
#include <ctime>

#include "common/fallback.h"
#include "common/strings.h"
#include "platform/base/clock.h"
#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/files/replace_file.h"
#include "platform/base/utf.h"
#include "platform/messages/timers.h"
#include "platform/shell/shell.h"

namespace UpdateUtil {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

bool ReadAll(HANDLE file, std::string& bytes) {
    bytes.clear();
    char buffer[8192];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) return false;
        if (read == 0) return true;
        bytes.append(buffer, read);
    }
}

const wchar_t kCategory[] = L"Update Helpers";

// A process killed between the two moves of SafeWriteFile left path missing and fresh complete:
// fresh takes its place. Whether it did (its folder flushed or not).
bool AdoptFresh(const std::wstring& path, const std::wstring& fresh) {
    if (PathFileExistsW(path.c_str()) || !PathFileExistsW(fresh.c_str())) return false;
    return platform::MoveFileDurably(fresh, path, MOVEFILE_REPLACE_EXISTING) != platform::MoveResult::kNotMoved;
}

}  // namespace

pt::ptime LocalNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    // The date's own checks throw std::out_of_range (a clock outside the date's years).
    return OrvoCommon::OrFallback<std::out_of_range>(
        kCategory, L"read the local time", pt::ptime(pt::not_a_date_time), [&] {
            return pt::ptime(gr::date(st.wYear, st.wMonth, st.wDay),
                             pt::time_duration(st.wHour, st.wMinute, st.wSecond));
        });
}

bool IsDue(const pt::ptime& last, int period) { return IsDue(last, period, LocalNow()); }

bool IsDue(const pt::ptime& last, int period, const pt::ptime& now) {
    if (last.is_special() || now.is_special()) return true;
    if (now < last) return true;
    switch (period) {
    case PeriodDaily: return now >= last + pt::hours(24);
    case PeriodWeekly: return now >= last + pt::hours(168);
    case PeriodMonthly: {
        const gr::date a = last.date(), b = now.date();
        const bool otherMonth = a.year() != b.year() || a.month() != b.month();
        return otherMonth && b.day() >= 5;
    }
    default: return false;
    }
}

pt::ptime GetFileTime(const std::wstring& path) {
    struct _stat64 st;
    if (_wstat64(path.c_str(), &st) != 0) return pt::ptime(pt::not_a_date_time);
    __time64_t t = st.st_mtim.tv_sec;
    struct tm local;
    if (_localtime64_s(&local, &t) != 0) return pt::ptime(pt::not_a_date_time);
    return OrvoCommon::OrFallback<std::out_of_range>(kCategory, L"read a file time", pt::ptime(pt::not_a_date_time),
                                                     [&] { return pt::ptime_from_tm(local); });
}

unsigned long long GetFileSize(const std::wstring& path) {
    struct _stat64 st;
    if (_wstat64(path.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_size);
}

platform::MoveResult SafeWriteFile(const std::wstring& path, const std::string& text) {
    const std::wstring fresh = path + L".new";
    const std::wstring current = path + L".current";
    // The text is written under this name and becomes "new" only when complete, so that "new"
    // is always whole: the recovery below may then adopt it whenever path is missing, also
    // after a crash during the very first write (no path and no "current" yet).
    const std::wstring partial = path + L".tmp";
    if (AdoptFresh(path, fresh)) DeleteFileW(current.c_str());
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    // The new contents are whole on the disk as "new" before they take the place of the old ones,
    // so a crash leaves the old file or the new one, never a torn one. A "new" whose folder flush
    // failed is flushed with the last move.
    if (platform::ReplaceFileDurably(fresh, partial, bytes) == platform::MoveResult::kNotMoved) {
        return platform::MoveResult::kNotMoved;
    }
    MoveFileExW(path.c_str(), current.c_str(), MOVEFILE_REPLACE_EXISTING);
    return platform::MoveFileDurably(fresh, path, MOVEFILE_REPLACE_EXISTING);
}

bool SafeReadFile(const std::wstring& path, std::string& text) {
    AdoptFresh(path, path + L".new");
    std::string bytes;
    {
        platform::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file || !ReadAll(file.Get(), bytes)) return false;
    }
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
    if ((r100 >= 11 && r100 <= 19) || r10 == 0 || r10 >= 5) form = &many;
    else if (r10 >= 2) form = &two;
    return std::to_wstring(count) + L" " + *form;
}

std::wstring FormatExceptionText(const std::wstring& message, const std::wstring& exceptionText) {
    std::wstring text = message;
    if (!exceptionText.empty()) {
        if (!text.empty()) text += L" ";
        text += L"Exception description:" + exceptionText;
    }
    return text;
}

std::wstring GetTargetFullName(const UpdateServerLib::V3::PackageParsedName& name) {
    UpdateServerLib::V3::PackageParsedName target = name;
    target.delta = false;
    target.fromVersion = UpdateServerLib::V3::PackageVersion();
    return target.GetFullNameW();
}

bool IsUserActive() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) return false;
    return GetTickCount() - info.dwTime < 1000;
}

}  // namespace UpdateUtil
