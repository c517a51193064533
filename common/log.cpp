/*
 * Turns finished log records into lines of a per-process file and holds the table of levels that
 * decides which categories write. The single Logger fixes its file path and then loads its levels
 * while it is being made, so both are in place before the first record asks for them. A record
 * collects text in a LogStream; finish_record then formats the line, write_record checks path and
 * level, and append_line encodes and appends it under the shared mutex. An empty path turns the
 * whole log off.
 */
#include "common/log.h"

// The logger's own failures fall back without a record: a record of them would re-enter the
// logger (its construction, or the record being written). What each fallback means is said where
// it stands or in the header.
#include <cstdio>
#include <cwchar>

#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "common/log_config.h"
#include "platform/base/clock.h"
#include "platform/files/crt_files.h"
#include "platform/files/folders.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"

namespace OrvoLog {

namespace {

struct LevelName {
    lvl level;
    const wchar_t* name;
};

// The names also become the level symbols that the log.cfg parser matches, so changing one changes
// what the file accepts. The blank in "INFO " pads it to five characters, which keeps the category
// column aligned.
constexpr LevelName kLevelNames[] = {{TRACE, L"TRACE"}, {INFO, L"INFO "}, {ERROR, L"ERROR"}, {FATAL, L"FATAL"}};

// desktop + "\" + ExeFileName + "_Log", or "" when the desktop or the executable name is unknown.
std::wstring log_folder() {
    wchar_t desktop[MAX_PATH] = {0};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop))) {
        return std::wstring();
    }
    try {
        return std::wstring(desktop) + L"\\" + ExeFileName() + L"_Log";
    } catch (...) {
        return std::wstring();  // no executable name: the process does not log
    }
}

// The whole file, one byte per wide character; a file larger than kMaxSmallFileSize is not read.
WholeFileRead read_bytes_as_text(const std::wstring& path, std::wstring* text) {
    std::string bytes;
    const WholeFileRead read = TryReadWholeFile(path, &bytes);
    text->clear();
    text->reserve(bytes.size());
    // Going through unsigned char keeps high bytes positive: 0xE9 becomes U+00E9, where a signed
    // char would be sign-extended to U+FFE9.
    for (unsigned char byte : bytes) text->push_back(static_cast<wchar_t>(byte));
    return read;
}

// Appends one finished line (UTF-16LE) to the log file; the record is lost when it cannot be opened.
void append_line(const std::wstring& file, const std::wstring& line) {
    std::string bytes;
    bytes.reserve(line.size() * 2);
    // Low byte first, whatever the machine's order: L'A' (0x0041) is stored as 41 00. Encoding
    // happens before the lock is taken, so other threads wait only for the file work.
    for (wchar_t unit : line) {
        uint32_t u = static_cast<uint32_t>(unit);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
    }
    // Declared before the file object and therefore released after it, so that opening, writing
    // and closing one line cannot interleave with another thread's.
    std::lock_guard<std::mutex> lock(log_mutex());
    // Only the user reads it: it names servers, folders and packages.
    const platform::ScopedCrtFile out(platform::OpenOwnerOnlyForAppend(file.c_str()));
    if (!out) return;
    std::fwrite(bytes.data(), 1, bytes.size(), out.Get());
}

}  // namespace

const std::set<lvl>& all_levels() {
    static const std::set<lvl>* levels = new std::set<lvl>{TRACE, INFO, ERROR, FATAL};
    return *levels;
}

const wchar_t* lvl_name(lvl level) {
    for (const auto& row : kLevelNames) {
        if (row.level == level) return row.name;
    }
    throw unicore::exception("lvl_name cant find name for log level");
}

std::mutex& log_mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: usable until the process ends
    return *mutex;
}

// The path is computed once, so the file keeps the date on which the logger was made even when the
// process runs past midnight.
Logger::Logger() {
    // The default entry with no levels means that nothing is written until a configuration is
    // applied.
    levels[std::wstring()] = std::set<lvl>();
    try {
        path = log_file_path();
    } catch (...) {
        path.clear();
    }
}

Logger& Logger::instance() {
    // Created once, thread-safely, and never destroyed.
    static Logger* logger = [] {
        Logger* l = new Logger();
        try {
            l->load_config();
        } catch (...) {
            // Drops whatever was applied before the failure; with only the empty default entry
            // left, every category is off.
            l->reset_levels();
        }
        return l;
    }();
    return *logger;
}

std::wstring Logger::log_file_path() {
    std::wstring folder = log_folder();
    // Mode 0 asks only whether the name exists. Nothing here creates it, so logging starts only
    // for a user who has made it beforehand.
    if (folder.empty() || _waccess(folder.c_str(), 0) != 0) return std::wstring();
    std::wostringstream name;
    __time64_t now = 0;
    _time64(&now);
    struct tm local;
    wchar_t date[128] = {0};
    if (_localtime64_s(&local, &now) == 0) {
        size_t n = wcsftime(date, 128, L"%d.%m.%Y", &local);
        // wcsftime returns 0 when the text does not fit and leaves the buffer undefined; the
        // terminator then lands at index 0 and the date part is empty.
        date[n < 128 ? n : 0] = 0;
    }
    name << date << L"_" << GetCurrentProcessId() << L".log";
    return folder + L"\\" + name.str();
}

void Logger::load_config() {
    std::wstring folder = log_folder();
    if (folder.empty() || _waccess(folder.c_str(), 0) != 0) return;
    std::wstring cfg = folder + L"\\log.cfg";
    std::wstring text;
    const WholeFileRead read =
        _waccess(cfg.c_str(), 4) != 0 ? WholeFileRead::Unreadable : read_bytes_as_text(cfg, &text);
    // "{*}" is an entry with an empty category and all levels, so a missing log.cfg enables
    // everything. A file that is read but does not parse does the opposite: apply_config ignores
    // it and the default entry stays empty.
    if (read != WholeFileRead::Read) text = L"{*}";
    apply_config(*this, config_entries(text));
    // Written straight to the file: the logger is still being made, so no record can be built.
    if (read == WholeFileRead::TooLarge && !path.empty()) {
        append_line(path, format_line(lvl_name(ERROR), L"Logger",
                                      L"log.cfg is larger than " + std::to_wstring(kMaxSmallFileSize) +
                                          L" bytes and was not read: every level of every category is written"));
    }
}

void Logger::reset_levels() {
    levels.clear();
    levels[std::wstring()] = std::set<lvl>();
}

// The match is exact, and a category's own entry replaces the default instead of adding to it:
// with ERROR as default and only INFO for "Net", "Net" does not write ERROR. The reference points
// into the map, so reset_levels invalidates it.
const std::set<lvl>& Logger::levels_for(const std::wstring& category) const {
    auto it = levels.find(category);
    if (it != levels.end()) return it->second;
    static const std::set<lvl>* none = new std::set<lvl>();
    auto def = levels.find(std::wstring());
    return def != levels.end() ? def->second : *none;
}

std::set<lvl> Logger::set_levels(const std::set<lvl>& newLevels, const std::wstring& category) {
    // Must be a copy taken first, because the next line may overwrite the very set that levels_for
    // refers to. For a category without an entry this is the default's set.
    std::set<lvl> previous = levels_for(category);
    levels[category] = newLevels;
    return previous;
}

bool is_enabled(lvl level, const std::wstring& category) {
    try {
        return Logger::instance().levels_for(category).count(level) != 0;
    } catch (...) {
        return false;
    }
}

bool is_enabled(lvl level, const wchar_t* category) {
    try {
        // A null category counts as "", the default entry; building a wstring from a null pointer
        // would be undefined.
        return is_enabled(level, std::wstring(category ? category : L""));
    } catch (...) {
        return false;
    }
}

std::wstring timestamp_text() {
    static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t buf[64];
    // The month is range-checked because it indexes the table. Fixed English names keep the text
    // independent of the locale.
    const wchar_t* month = now.wMonth >= 1 && now.wMonth <= 12 ? kMonths[now.wMonth - 1] : L"???";
    std::swprintf(buf, 64, L"%04u-%ls-%02u %02u:%02u:%02u", static_cast<unsigned>(now.wYear), month,
                  static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
                  static_cast<unsigned>(now.wSecond));
    return buf;
}

std::wstring thread_id_text() {
    wchar_t buf[16];
    std::swprintf(buf, 16, L"%04X", static_cast<unsigned>(GetCurrentThreadId()));
    return buf;
}

std::wstring format_line(const std::wstring& level_name, const std::wstring& category, const std::wstring& message) {
    return timestamp_text() + L" (" + thread_id_text() + L") " + level_name + L" [" + category + L"] " + message +
           L"\r\n";
}

void write_record(lvl level, const std::wstring& category, const std::wstring& line) {
    Logger& logger = Logger::instance();
    if (logger.file_path().empty()) return;
    // Checked again although the record tested its level when it was built: levels may have
    // changed since, and direct callers have made no test.
    if (!is_enabled(level, category)) return;
    append_line(logger.file_path(), line);
}

// Runs from the destructor of Log, where an escaping exception would end the process; a failure in
// formatting or writing costs only this record.
void finish_record(lvl level, const std::wstring& category, const std::wstring& text) noexcept {
    try {
        write_record(level, category, format_line(lvl_name(level), category, text));
    } catch (...) {}
}

LogStream::LogStream(bool enabled_, const wchar_t* category_)
    : std::wostringstream(std::ios_base::out), enabled(enabled_), category(category_ ? category_ : L"") {}

LogStream::~LogStream() = default;

LogStream& LogStream::operator<<(const std::wstring& text) {
    // The cast selects the standard stream's operator; without it this overload would call itself
    // without end.
    if (enabled) static_cast<std::wostream&>(*this) << text;
    return *this;
}

LogStream& LogStream::operator<<(const wchar_t* text) {
    if (enabled && text) static_cast<std::wostream&>(*this) << text;
    return *this;
}

LogStream& LogStream::operator<<(const char* text) {
    if (enabled && text) static_cast<std::wostream&>(*this) << AnsiToWide(text);
    return *this;
}

// Passing c_str() ends the text at its first zero character.
LogStream& LogStream::operator<<(const std::string& text) { return *this << text.c_str(); }

std::wstring ExeFileName() {
    wchar_t path[MAX_PATH] = {0};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A return value equal to the buffer size means the path was cut off, and a cut path could
    // yield a wrong name.
    if (n == 0 || n == MAX_PATH) throw unicore::exception("Error in ExeFileName - can't find module name");
    wchar_t name[_MAX_FNAME] = {0};
    // Parts that are not wanted need a null pointer together with size 0, or the call fails.
    // "C:\Apps\Tool.exe" gives "Tool", hence the log folder "Tool_Log".
    if (_wsplitpath_s(path, nullptr, 0, nullptr, 0, name, _MAX_FNAME, nullptr, 0) != 0) {
        throw unicore::exception("Error in ExeFileName - can't find module name");
    }
    return name;
}

}  // namespace OrvoLog
