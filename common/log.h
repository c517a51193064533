#pragma once
// Diagnostic log. A record is a short-lived object built from a category name, filled with <<,
// and written as one line when it is destroyed:
//     OrvoLog::Log<1>(L"TrayWindow") << L"Showing the icon: " << count;   // INFO
//     OrvoLog::Log<2>(L"Downloader") << "narrow ANSI text";               // ERROR
// The log is written only when an item named after the executable (without its extension) plus
// "_Log" exists on the user's desktop; "log.cfg" in it chooses the levels per category (see
// common/log_config.h). File: "<dd.mm.yyyy>_<pid>.log" in that folder, UTF-16LE without a
// byte-order mark, lines ending in CR LF. Logging never throws into its callers.
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/exceptions.h"
#include "common/strings.h"

namespace OrvoLog {

enum lvl { TRACE = 0, INFO = 1, ERROR = 2, FATAL = 3 };

// All four levels ("*" in log.cfg); made once, on first use.
const std::set<lvl>& all_levels();

// "TRACE", "INFO " (one trailing blank), "ERROR", "FATAL"; throws unicore::exception
// "lvl_name cant find name for log level" for any other value.
const wchar_t* lvl_name(lvl level);

// The single logger of the process, created on first use (from any thread, also during static
// initialisation) and never destroyed.
class Logger {
public:
    static Logger& instance();

    // The log file, "" when the process does not log.
    const std::wstring& file_path() const { return path; }

    // Empties the levels and puts back the default entry "" with the empty set.
    void reset_levels();
    // The levels of the category's entry, or of the default entry "" when it has none.
    const std::set<lvl>& levels_for(const std::wstring& category) const;
    // Sets the category's entry; returns the previous levels_for(category).
    std::set<lvl> set_levels(const std::set<lvl>& levels, const std::wstring& category);

    // The log file path from the desktop, the executable name and the local date; "" when the
    // log folder does not exist or the executable name is unknown.
    static std::wstring log_file_path();
    // Reads and applies log.cfg (or "{*}" when it is not readable); nothing without the folder.
    void load_config();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();

    std::wstring path;
    std::map<std::wstring, std::set<lvl>> levels;
};

// The process-wide mutex that serialises the writing of records.
std::mutex& log_mutex();

bool is_enabled(lvl level, const std::wstring& category);
bool is_enabled(lvl level, const wchar_t* category);

// timestamp_text + " (" + thread_id_text + ") " + level name + " [" + category + "] " + message
// + "\r\n".
std::wstring format_line(const std::wstring& level_name, const std::wstring& category, const std::wstring& message);
// Local time now, e.g. "2011-Mar-07 09:05:00".
std::wstring timestamp_text();
// The current thread id in upper-case hex, at least four digits, e.g. "0A4C".
std::wstring thread_id_text();
// Appends the line (UTF-16LE) to the log file when the category's level is on; a file that
// cannot be opened loses the record.
void write_record(lvl level, const std::wstring& category, const std::wstring& line);

// A wide string stream with the enabled flag and category of a record.
class LogStream : public std::wostringstream {
public:
    LogStream(bool enabled_, const wchar_t* category_);
    virtual ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    LogStream& operator<<(const std::wstring& text);
    LogStream& operator<<(const wchar_t* text);
    // Narrow text in the ANSI code page.
    LogStream& operator<<(const char* text);
    LogStream& operator<<(const std::string& text);
    // Anything else, with the wide stream's default formatting; narrow text in any other form
    // (char*, char arrays, string views, a single char) is converted from the ANSI code page as
    // above, and wide pointers and arrays go as wide text.
    template <typename T>
    LogStream& operator<<(const T& value) {
        if constexpr (std::is_convertible_v<const T&, const char*>) {
            return *this << static_cast<const char*>(value);
        } else if constexpr (std::is_convertible_v<const T&, const wchar_t*>) {
            return *this << static_cast<const wchar_t*>(value);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return *this << std::string(std::string_view(value));
        } else if constexpr (std::is_same_v<T, char>) {
            return *this << std::string(1, value);
        } else {
            if (enabled) {
                try {
                    static_cast<std::wostream&>(*this) << value;
                } catch (...) {}
            }
            return *this;
        }
    }

    const bool enabled;
    const std::wstring category;
};

// A record of level N (1 INFO, 2 ERROR), written when it is destroyed.
template <int N>
class Log : public LogStream {
    static_assert(N == INFO || N == ERROR, "only INFO and ERROR records exist");

public:
    explicit Log(const wchar_t* category_) : LogStream(is_enabled(static_cast<lvl>(N), category_), category_) {}
    explicit Log(const std::wstring& category_) : Log(category_.c_str()) {}
    ~Log() override;
};

// Builds and writes the line of a finished record; never throws.
void finish_record(lvl level, const std::wstring& category, const std::wstring& text) noexcept;

template <int N>
Log<N>::~Log() {
    if (enabled) finish_record(static_cast<lvl>(N), category, str());
}

// The file name of the running executable without folder and extension; throws
// unicore::exception "Error in ExeFileName - can't find module name" when it cannot be read.
std::wstring ExeFileName();

}  // namespace OrvoLog
