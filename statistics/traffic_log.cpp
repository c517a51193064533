/*
 * Formats a download record as wide text, converts it to UTF-8 and appends it to the log in one
 * call. AppendDownloadRecord holds a process-wide mutex from reading the clock to the end of the
 * write, so records stand in the order in which their times were taken. A refused name or an
 * unavailable time leaves its element empty, and the record is written all the same.
 */
#include "statistics/traffic_log.h"

#include <ctime>
#include <mutex>

#include "common/binary_file.h"
#include "common/strings.h"
#include "platform/base/clock.h"
#include "common/log.h"
#include "platform/com/variant.h"

namespace Stat {

namespace {

// A function-local static is constructed on first use, and C++ makes that safe when several
// threads arrive together.
std::mutex& TrafficLogMutex() {
    static std::mutex mutex;
    return mutex;
}

// The name as it is (no escaping); one holding a line break or another control character would
// break the one-line record, so it is refused and the element stays empty.
std::wstring NameText(const std::string& ansi) {
    const std::wstring name = AnsiToWide(ansi);
    for (wchar_t c : name) {
        // The cast matters where wchar_t is signed: a negative value would otherwise count as
        // below 0x20.
        if (static_cast<uint32_t>(c) < 0x20 || c == 0x7F) {
            OrvoLog::Log<2>(L"Statistics") << L"Traffic log: refusing a name with a control character";
            return std::wstring();
        }
    }
    return name;
}

}  // namespace

std::wstring DownloadRecordLine(const std::string& packageName, const std::string& fileName, uint32_t bytesBegin,
                                uint32_t bytesEnd, const std::wstring& timeText) {
    return L"<record_download><pkg_name>" + NameText(packageName) + L"</pkg_name><file_name>" + NameText(fileName) +
           L"</file_name><bytes_begin>" + std::to_wstring(bytesBegin) + L"</bytes_begin><bytes_end>" +
           std::to_wstring(bytesEnd) + L"</bytes_end><time>" + timeText + L"</time></record_download>\n";
}

std::wstring CurrentLocalTimeText() {
    const __time64_t now = _time64(nullptr);
    struct tm local = {};
    if (_localtime64_s(&local, &now) != 0) return std::wstring();
    SYSTEMTIME t = {};
    // struct tm counts years from 1900 and months from 0, so March 2011 arrives as 111 and 2.
    t.wYear = static_cast<WORD>(local.tm_year + 1900);
    t.wMonth = static_cast<WORD>(local.tm_mon + 1);
    t.wDay = static_cast<WORD>(local.tm_mday);
    t.wHour = static_cast<WORD>(local.tm_hour);
    t.wMinute = static_cast<WORD>(local.tm_min);
    t.wSecond = static_cast<WORD>(local.tm_sec);
    double date = 0;
    BSTR text = nullptr;
    if (!SystemTimeToVariantTime(&t, &date) || FAILED(VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, &text))) {
        return std::wstring();
    }
    // The string is copied by its stored length before the BSTR, which belongs to this function,
    // is freed.
    std::wstring out(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

}  // namespace Stat

void AppendDownloadRecord(std::wstring path, const std::string& packageName, const std::string& fileName,
                          uint32_t bytesBegin, uint32_t bytesEnd) {
    std::lock_guard<std::mutex> lock(Stat::TrafficLogMutex());
    const std::string line =
        WideToUtf8(Stat::DownloadRecordLine(packageName, fileName, bytesBegin, bytesEnd, Stat::CurrentLocalTimeText()));
    // OPEN_ALWAYS keeps existing records and creates a missing file. Without write sharing a
    // second writer's open would fail, hence the mutex around it.
    unicore::file_write_win32 file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    const uint32_t size = static_cast<uint32_t>(line.size());
    if (file.append(line.data(), size) != size) throw std::runtime_error("can't write data");
}
