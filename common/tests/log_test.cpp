// The logger is created once per process, so every scenario runs in a child process of its own
// (same sandbox, environment set by the parent) and the parent inspects the desktop log folder.
#include "common/log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iomanip>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using orvo_test::ChildProcess;

namespace {

// Logs during static initialisation when asked to (only the children of StaticInitRecord do).
struct StaticLogger {
    // Runs before main, because gStaticLogger is a global object. The parent sets the variable for
    // its child while it is already running, so its own copy of this constructor has finished
    // without logging.
    StaticLogger() {
        if (std::getenv("ORVO_TEST_STATIC_LOG")) OrvoLog::Log<1>(L"StaticInit") << L"before main";
    }
} gStaticLogger;

// Two names differ only in case, to show that categories are matched exactly, and one holds a
// blank. EmitMatrix writes two records for each, eight in all.
const char* const kCategories[] = {"Downloader", "downloader", "TrayWindow", "Registry Helper"};

std::string Desktop() { return platform::LocationPath(platform::Location::Desktop); }

std::string LogDir(const std::string& exe = "common_tests") { return Desktop() + "/" + exe + "_Log"; }

// A folder that can't be opened gives an empty list, just like an empty folder. The names come in
// the order of readdir, so callers compare sizes or sets.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
    return names;
}

using orvo_test::DecodeUtf16Le;

struct Line {
    std::wstring stamp, tid, level, category, message;
};

// An empty text gives false, so a missing field does not pass as digits.
bool AllOf(const std::wstring& s, const wchar_t* chars) {
    return !s.empty() && s.find_first_not_of(chars) == std::wstring::npos;
}

// "yyyy-Mon-dd hh:mm:ss (TID) LEVEL [category] message"
bool ParseLine(const std::wstring& line, Line* out) {
    static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    // The timestamp takes exactly 20 characters, as in "2011-Mar-07 09:05:00". The month stands at
    // 5 to 7, the dashes at 4 and 8, the blank at 11 and the colons at 14 and 17. This check keeps
    // the fixed positions below within the line.
    if (line.size() < 20) return false;
    std::wstring stamp = line.substr(0, 20);
    bool month = false;
    for (const wchar_t* m : kMonths) month = month || stamp.substr(5, 3) == m;
    if (!month || !AllOf(stamp.substr(0, 4), L"0123456789") || stamp[4] != L'-' || stamp[8] != L'-' ||
        !AllOf(stamp.substr(9, 2), L"0123456789") || stamp[11] != L' ' || !AllOf(stamp.substr(12, 2), L"0123456789") ||
        stamp[14] != L':' || !AllOf(stamp.substr(15, 2), L"0123456789") || stamp[17] != L':' ||
        !AllOf(stamp.substr(18, 2), L"0123456789")) {
        return false;
    }
    if (line.compare(20, 2, L" (") != 0) return false;
    size_t close = line.find(L')', 22);
    if (close == std::wstring::npos) return false;
    std::wstring tid = line.substr(22, close - 22);
    // The id is written with at least four upper-case hexadecimal digits: a short one is padded
    // with zeros, a longer one keeps its length.
    if (tid.size() < 4 || !AllOf(tid, L"0123456789ABCDEF")) return false;
    // After ")" come a blank, five characters of level and " [", so the category starts at close +
    // 9. The line must reach at least that position.
    if (line.size() < close + 10 || line[close + 1] != L' ') return false;
    std::wstring level = line.substr(close + 2, 5);
    // These are the two levels the child programs write, through Log<1> and Log<2>.
    if (level != L"INFO " && level != L"ERROR") return false;
    if (line.compare(close + 7, 2, L" [") != 0) return false;
    // The first "] " ends the category. A later one belongs to the message, which runs to the end
    // of the line.
    size_t bracket = line.find(L"] ", close + 9);
    if (bracket == std::wstring::npos) return false;
    *out = {stamp, tid, level, line.substr(close + 9, bracket - close - 9), line.substr(bracket + 2)};
    return true;
}

// Splits the file into lines, each checked against the line format.
std::vector<Line> ReadLines(const std::string& path) {
    std::string bytes = orvo_test::ReadFileBytes(path);
    EXPECT_EQ(0u, bytes.size() % 2);
    std::wstring text = DecodeUtf16Le(bytes);
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        // Only the pair "\r\n" ends a record. A lone "\n" is part of the message, as EmitFormat
        // shows, and must not split it.
        size_t end = text.find(L"\r\n", pos);
        EXPECT_NE(std::wstring::npos, end) << "unterminated line";
        // The ASSERT macros need a function that returns void, so the failure is reported above
        // and the loop is left here. Without this break, pos would be computed from npos.
        if (end == std::wstring::npos) break;
        std::wstring line = text.substr(pos, end - pos);
        Line parsed;
        if (ParseLine(line, &parsed)) {
            lines.push_back(parsed);
        } else {
            ADD_FAILURE() << "malformed line: " << platform::Utf16ToUtf8(line);
        }
        pos = end + 2;
    }
    return lines;
}

std::string Expected(const char* date, pid_t pid) { return std::string(date) + "_" + std::to_string(pid) + ".log"; }

typedef std::set<std::pair<std::wstring, std::wstring>> LevelCategories;

// A set forgets order and repetition, so the rules test also compares the number of lines to catch
// a record written twice.
LevelCategories Written(const std::vector<Line>& lines) {
    LevelCategories out;
    for (const auto& l : lines) out.insert({l.level, l.category});
    return out;
}

// Gives each test an empty desktop and a fixed clock, so the date in the log's file name is known
// beforehand. Settings reach the children through the environment, which is why the variables are
// cleared on both sides of a test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"ORVO_FAKE_NOW", "ORVO_MODULE_PATH", "ORVO_TEST_STATIC_LOG"}) unsetenv(v);
        orvo_test::RemoveTree(Desktop());
        setenv("ORVO_FAKE_NOW", "2011-03-07 09:05:00", 1);
    }
    void TearDown() override {
        for (const char* v : {"ORVO_FAKE_NOW", "ORVO_MODULE_PATH", "ORVO_TEST_STATIC_LOG"}) unsetenv(v);
    }

    // Runs a child; returns its pid after checking it ended with 0.
    pid_t Run(const std::string& child, const std::vector<std::string>& args = {}) {
        ChildProcess p = ChildProcess::Start(child, args);
        pid_t pid = p.pid();
        EXPECT_EQ(0, p.Wait()) << child;
        // Callers need the pid because it is part of the log file's name.
        return pid;
    }
};

}  // namespace

ORVO_TEST_CHILD(EmitMatrix) {
    for (const char* cat : kCategories) {
        std::wstring wide = AnsiToWide(cat);
        OrvoLog::Log<1>(wide) << L"info " << wide;
        OrvoLog::Log<2>(wide.c_str()) << "error " << cat;
    }
    return 0;
}

ORVO_TEST_CHILD(EmitFormat) {
    OrvoLog::Log<1>(L"TrayWindow") << L"Showing the icon.";
    // The escaped bytes are ANSI text and must arrive as Cyrillic. Numbers and a narrow string
    // follow in the same record to mix the inserters.
    OrvoLog::Log<2>(L"Downloader") << "\xCF\xF0\xE8\xE2\xE5\xF2" << L' ' << 42 << L" " << -7 << std::string(" end");
    OrvoLog::Log<1>(L"Multi") << L"first\nsecond";
    // Null texts of either width add nothing, and the "ok" after them shows that the stream still
    // accepts text.
    const wchar_t* nullText = nullptr;
    const char* nullNarrow = nullptr;
    OrvoLog::Log<1>(L"Nulls") << nullText << nullNarrow << L"ok";
    // Manipulators last for the rest of the record, so 255 is written as "ff" and then, after
    // uppercase, as "FF".
    OrvoLog::Log<1>(L"Hex") << std::hex << 255 << std::uppercase << L' ' << 255;
    return 0;
}

ORVO_TEST_CHILD(EmitAcrossMidnight) {
    // The clock starts one second before midnight, and 2000 milliseconds later it shows 00:00:01
    // on the next day.
    platform::SetFakeLocalNow(2011, 3, 7, 23, 59, 59);
    OrvoLog::Log<1>(L"Clock") << L"before";
    platform::AdvanceFakeNow(2000);
    OrvoLog::Log<1>(L"Clock") << L"after";
    return 0;
}

ORVO_TEST_CHILD(EmitFromThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. With i it
        // makes each of the 8 * 200 = 1600 messages unique.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                OrvoLog::Log<1>(L"Worker") << L"thread " << t << L" record " << i << L" " << std::wstring(50, L'x');
            }
        });
    }
    for (auto& th : threads) th.join();
    return 0;
}

// A different exit code for each failed step tells the parent where the child stopped, since Run
// compares the code with 0.
ORVO_TEST_CHILD(NoExecutableName) {
    try {
        OrvoLog::ExeFileName();
        return 3;
    } catch (const unicore::exception& e) {
        if (std::string(e.what()) != "Error in ExeFileName - can't find module name") return 4;
    }
    // Records neither throw nor write.
    OrvoLog::Log<1>(L"TrayWindow") << L"lost";
    OrvoLog::Log<2>(L"TrayWindow") << L"lost";
    if (OrvoLog::is_enabled(OrvoLog::ERROR, L"TrayWindow")) return 5;
    if (!OrvoLog::Logger::instance().file_path().empty()) return 6;
    return 0;
}

ORVO_TEST_CHILD(StaticInitRecord) {
    OrvoLog::Log<1>(L"Main") << L"in main";
    return 0;
}

TEST_F(LoggerTest, NoLogFolderMeansNoFile) {
    Run("EmitMatrix");
    // The logger does not create its folder. Without one that the user has made, the desktop stays
    // empty.
    EXPECT_TRUE(ListDir(Desktop()).empty());
    // A folder of another program does not count.
    platform::EnsureDirectory(LogDir("other_program"));
    Run("EmitMatrix");
    EXPECT_TRUE(ListDir(LogDir("other_program")).empty());
    EXPECT_EQ(1u, ListDir(Desktop()).size());
}

// Each case builds the folder afresh, runs EmitMatrix and compares both the file names and the
// records. A missing log.cfg lets everything through, but one that is empty or malformed lets
// nothing through, because no category has levels then.
TEST_F(LoggerTest, Log_cfgRules) {
    const LevelCategories all = {{L"INFO ", L"Downloader"},      {L"ERROR", L"Downloader"},
                                 {L"INFO ", L"downloader"},      {L"ERROR", L"downloader"},
                                 {L"INFO ", L"TrayWindow"},      {L"ERROR", L"TrayWindow"},
                                 {L"INFO ", L"Registry Helper"}, {L"ERROR", L"Registry Helper"}};
    LevelCategories allButDownloader = all;
    allButDownloader.erase({L"INFO ", L"Downloader"});
    allButDownloader.erase({L"ERROR", L"Downloader"});
    struct Case {
        const char* name;
        // Keeps a missing file apart from an empty one, which both have an empty cfg.
        bool present;
        std::string cfg;
        LevelCategories written;
    };
    const Case cases[] = {
        {"absent", false, "", all},
        {"only Downloader ERROR", true, "Downloader {ERROR}", {{L"ERROR", L"Downloader"}}},
        {"default INFO ERROR, Downloader none", true, "{INFO ERROR}\r\nDownloader {}\r\n", allButDownloader},
        {"later default wins",
         true,
         "{*}\n{ERROR}",
         {{L"ERROR", L"Downloader"},
          {L"ERROR", L"downloader"},
          {L"ERROR", L"TrayWindow"},
          {L"ERROR", L"Registry Helper"}}},
        {"empty file", true, "", {}},
        {"exact names", true, "downloader {ERROR}", {{L"ERROR", L"downloader"}}},
        {"name with blank", true, "Registry Helper {INFO }", {{L"INFO ", L"Registry Helper"}}},
        {"malformed: name only", true, "Downloader", {}},
        {"malformed: lower-case level", true, "{*} Downloader {error}", {}},
        {"malformed: INFO without blank", true, "{INFO}", {}},
        {"UTF-8 BOM is not white space", true, "\xEF\xBB\xBF{ERROR}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvo_test::RemoveTree(Desktop());
        platform::EnsureDirectory(LogDir());
        if (c.present) orvo_test::WriteFileBytes(LogDir() + "/log.cfg", c.cfg);
        pid_t pid = Run("EmitMatrix");
        std::string file = LogDir() + "/" + Expected("07.03.2011", pid);
        std::vector<std::string> names = ListDir(LogDir());
        std::set<std::string> expectedNames;
        if (c.present) expectedNames.insert("log.cfg");
        // The log file appears with the first record that is written, so a case without records
        // must leave no file behind.
        if (!c.written.empty()) expectedNames.insert(Expected("07.03.2011", pid));
        EXPECT_EQ(expectedNames, std::set<std::string>(names.begin(), names.end()));
        if (!c.written.empty()) {
            auto lines = ReadLines(file);
            EXPECT_EQ(c.written, Written(lines));
            EXPECT_EQ(c.written.size(), lines.size());
        }
    }
}

TEST_F(LoggerTest, UnreadableConfigMeansEverything) {
    // A log.cfg that is a folder cannot be read as a file: every record is written.
    platform::EnsureDirectory(LogDir() + "/log.cfg");
    pid_t pid = Run("EmitMatrix");
    EXPECT_EQ(8u, ReadLines(LogDir() + "/" + Expected("07.03.2011", pid)).size());
}

TEST_F(LoggerTest, ConfigLargerThanTheBoundIsNotReadAndSaysSo) {
    // The same rules, padded with blanks to the bound and one byte past it.
    const std::string rules = "Downloader {ERROR}";
    // The bound of 1048576 bytes is inclusive. A file of exactly that size is read and its rule
    // applies, while one more byte makes the logger refuse it.
    for (size_t size : {size_t(1024 * 1024), size_t(1024 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        orvo_test::RemoveTree(Desktop());
        platform::EnsureDirectory(LogDir());
        // The grammar skips blanks after the last "}", so the padding changes the size of the file
        // but not its meaning.
        orvo_test::WriteFileBytes(LogDir() + "/log.cfg", rules + std::string(size - rules.size(), ' '));
        pid_t pid = Run("EmitMatrix");
        auto lines = ReadLines(LogDir() + "/" + Expected("07.03.2011", pid));
        if (size == 1024 * 1024) {
            EXPECT_EQ(LevelCategories({{L"ERROR", L"Downloader"}}), Written(lines));
            continue;
        }
        // Refused: every level, as without a readable file, and the first line tells why.
        ASSERT_EQ(9u, lines.size());
        EXPECT_EQ(L"ERROR", lines[0].level);
        EXPECT_EQ(L"Logger", lines[0].category);
        EXPECT_EQ(L"log.cfg is larger than 1048576 bytes and was not read: every level of every category is written",
                  lines[0].message);
    }
}

TEST_F(LoggerTest, LineFormatAndBytes) {
    platform::EnsureDirectory(LogDir());
    pid_t pid = Run("EmitFormat");
    std::string file = LogDir() + "/" + Expected("07.03.2011", pid);
    std::string bytes = orvo_test::ReadFileBytes(file);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ('2', bytes[0]);  // the year's first digit, no byte-order mark
    EXPECT_EQ('\0', bytes[1]);
    // The length is given because the text holds zero bytes: "\r" and "\n" take two bytes each in
    // UTF-16.
    EXPECT_EQ(std::string("\r\0\n\0", 4), bytes.substr(bytes.size() - 4));

    // The main thread's id is the process id here.
    wchar_t tid[16];
    std::swprintf(tid, 16, L"%04X", static_cast<unsigned>(pid));
    std::wstring text = DecodeUtf16Le(bytes);
    std::wstring expected = std::wstring(L"2011-Mar-07 09:05:00 (") + tid +
                            L") INFO  [TrayWindow] Showing the icon.\r\n" + L"2011-Mar-07 09:05:00 (" + tid +
                            L") ERROR [Downloader] Привет 42 -7 end\r\n" + L"2011-Mar-07 09:05:00 (" + tid +
                            L") INFO  [Multi] first\nsecond\r\n" + L"2011-Mar-07 09:05:00 (" + tid +
                            L") INFO  [Nulls] ok\r\n" + L"2011-Mar-07 09:05:00 (" + tid + L") INFO  [Hex] ff FF\r\n";
    EXPECT_EQ(platform::Utf16ToUtf8(expected), platform::Utf16ToUtf8(text));
}

// Only the user reads the log, whatever the umask; the folder the user made keeps its mode.
TEST_F(LoggerTest, LogFileIsTheUsersOnlyAndTheFolderStaysAsMade) {
    struct Case {
        mode_t folder;
        mode_t umask;
    };
    // The umask of 0 removes no permission bits, so 0600 can't come from the umask there. The
    // folder modes differ as well, to show that the logger changes none of them.
    const Case cases[] = {{0755, 022}, {0777, 0}, {0700, 077}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "folder " << c.folder << ", umask " << c.umask);
        orvo_test::RemoveTree(LogDir());
        platform::EnsureDirectory(LogDir());
        ASSERT_EQ(0, ::chmod(LogDir().c_str(), c.folder));
        // The child inherits the umask. It is set back right after the run, before anything else
        // is created.
        const mode_t previous = ::umask(c.umask);
        const pid_t pid = Run("EmitFormat");
        ::umask(previous);
        struct stat file, folder;
        ASSERT_EQ(0, ::stat((LogDir() + "/" + Expected("07.03.2011", pid)).c_str(), &file));
        EXPECT_EQ(0600u, file.st_mode & 07777);
        ASSERT_EQ(0, ::stat(LogDir().c_str(), &folder));
        EXPECT_EQ(c.folder, folder.st_mode & 07777);
    }
}

TEST_F(LoggerTest, FileKeepsItsDateAcrossMidnight) {
    platform::EnsureDirectory(LogDir());
    pid_t pid = Run("EmitAcrossMidnight");
    auto lines = ReadLines(LogDir() + "/" + Expected("07.03.2011", pid));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"2011-Mar-07 23:59:59", lines[0].stamp);
    EXPECT_EQ(L"2011-Mar-08 00:00:01", lines[1].stamp);
    // The name is fixed when the file is first used, so the record after midnight goes into the
    // same file.
    EXPECT_EQ(1u, ListDir(LogDir()).size());
}

TEST_F(LoggerTest, ExecutableNameComesFromTheModulePath) {
    // The folder's name is the last part of this path without ".exe". The date below shows that
    // the day comes first in the file name.
    setenv("ORVO_MODULE_PATH", "/opt/Orvo Tray/OrvoTrayNotify.exe", 1);
    setenv("ORVO_FAKE_NOW", "2026-12-31 10:00:00", 1);
    platform::EnsureDirectory(LogDir("OrvoTrayNotify"));
    platform::EnsureDirectory(LogDir());  // the real executable's folder is not used
    pid_t pid = Run("EmitMatrix");
    EXPECT_EQ(8u, ReadLines(LogDir("OrvoTrayNotify") + "/" + Expected("31.12.2026", pid)).size());
    EXPECT_TRUE(ListDir(LogDir()).empty());
}

// A file stands where the log folder should be. Run expects exit code 0, so the failed writes must
// not reach the code that logs, and the file must keep its contents.
TEST_F(LoggerTest, LogItemThatIsAFileLosesRecordsQuietly) {
    orvo_test::WriteFileBytes(LogDir(), "not a folder");
    Run("EmitMatrix");
    EXPECT_EQ("not a folder", orvo_test::ReadFileBytes(LogDir()));
}

TEST_F(LoggerTest, UnknownExecutableNameSwitchesLoggingOff) {
    platform::EnsureDirectory(LogDir());
    // This is the folder an empty executable name would lead to. It exists so that a record
    // written there by mistake would be seen.
    platform::EnsureDirectory(Desktop() + "/_Log");
    setenv("ORVO_MODULE_PATH", "", 1);  // the module path cannot be read
    Run("NoExecutableName");
    setenv("ORVO_MODULE_PATH", ("/" + std::string(300, 'a') + ".exe").c_str(), 1);  // truncated at 260
    Run("NoExecutableName");
    EXPECT_TRUE(ListDir(LogDir()).empty());
    EXPECT_TRUE(ListDir(Desktop() + "/_Log").empty());
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
    platform::EnsureDirectory(LogDir());
    pid_t pid = Run("EmitFromThreads");
    auto lines = ReadLines(LogDir() + "/" + Expected("07.03.2011", pid));
    ASSERT_EQ(1600u, lines.size());
    std::set<std::wstring> tids;
    std::set<std::wstring> messages;
    for (const auto& l : lines) {
        tids.insert(l.tid);
        messages.insert(l.message);
        EXPECT_EQ(std::wstring(50, L'x'), l.message.substr(l.message.size() - 50));
    }
    EXPECT_EQ(8u, tids.size());
    // As many different messages as lines means that no record was lost, doubled or mixed with
    // another.
    EXPECT_EQ(1600u, messages.size());
}

TEST_F(LoggerTest, RecordDuringStaticInitialisation) {
    platform::EnsureDirectory(LogDir());
    // Makes gStaticLogger in the child write its record, which must come before the one from main.
    setenv("ORVO_TEST_STATIC_LOG", "1", 1);
    pid_t pid = Run("StaticInitRecord");
    auto lines = ReadLines(LogDir() + "/" + Expected("07.03.2011", pid));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"StaticInit", lines[0].category);
    EXPECT_EQ(L"Main", lines[1].category);
}

// A disabled record still knows its category but collects no text, so str() stays empty whatever
// is inserted.
ORVO_TEST_CHILD(DisabledRecord) {
    OrvoLog::Log<2> record(L"Anything");
    if (record.enabled) return 3;
    if (record.category != L"Anything") return 4;
    record << L"text" << "narrow" << 42 << std::wstring(L"more");
    return record.str().empty() ? 0 : 5;
}

TEST_F(LoggerTest, DisabledRecordCollectsNothing) {
    // No log folder: every record is disabled and its inserters do nothing.
    Run("DisabledRecord");
    platform::EnsureDirectory(LogDir());
    // The folder now exists, but the rule allows INFO alone and the child's record is an ERROR, so
    // it is disabled again.
    orvo_test::WriteFileBytes(LogDir() + "/log.cfg", "Anything {INFO }");
    Run("DisabledRecord");
    EXPECT_EQ(1u, ListDir(LogDir()).size());
}

TEST(LoggerText, ThreadIdAndTimestamp) {
    wchar_t tid[16];
    std::swprintf(tid, 16, L"%04X", static_cast<unsigned>(GetCurrentThreadId()));
    EXPECT_EQ(tid, OrvoLog::thread_id_text());
    platform::SetFakeLocalNow(2011, 3, 7, 9, 5, 0);
    EXPECT_EQ(L"2011-Mar-07 09:05:00", OrvoLog::timestamp_text());
    platform::SetFakeLocalNow(1999, 12, 31, 23, 4, 5);
    EXPECT_EQ(L"1999-Dec-31 23:04:05", OrvoLog::timestamp_text());
    // Hands the clock back to the real time. The line below then has a timestamp that can't be
    // predicted, so the check starts after the ")" of the thread id.
    platform::SetFakeNow(std::nullopt);
    std::wstring line = OrvoLog::format_line(L"INFO ", L"Cat", L"msg");
    EXPECT_EQ(L" INFO  [Cat] msg\r\n", line.substr(line.find(L')') + 1));
}

// Every form of narrow text goes through the ANSI conversion (Windows-1251 here); the generic
// inserter would lose Cyrillic silently.
TEST(LoggerText, EveryNarrowTextIsAnsi) {
    const std::string ansi = WideToAnsi(L"Привет");
    // The array is filled with zeros and at most 15 characters are copied, so a terminator
    // remains.
    char array[16] = {0};
    ansi.copy(array, sizeof(array) - 1);
    char* pointer = array;
    const char* constPointer = array;
    const std::string_view view(ansi);
    const char letter = WideToAnsi(L"ж")[0];
    wchar_t wide[] = L"мир";
    wchar_t* widePointer = wide;
    // The stream is built directly with its enabled flag set, so the text is collected whatever
    // the logger's configuration says.
    OrvoLog::LogStream s(true, L"Cat");
    s << array << L"|" << pointer << L"|" << constPointer << L"|" << view << L"|" << ansi << L"|" << letter << L"|"
      << wide << L"|" << widePointer << L"|" << 42;
    EXPECT_EQ(L"Привет|Привет|Привет|Привет|Привет|ж|мир|мир|42", s.str());
    char* none = nullptr;
    s << none;  // nothing, no crash
    EXPECT_EQ(L"Привет|Привет|Привет|Привет|Привет|ж|мир|мир|42", s.str());
}
