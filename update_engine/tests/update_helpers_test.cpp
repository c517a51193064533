/*
 * Checks the small functions the update engine builds on: when an update is due, Russian plural
 * forms, message and object names, file times, map subtraction, and the writing and reading of
 * files that must survive a crash. Time tests pin the platform clock, which is shared state, and
 * give it back at their end. For the file functions the tests follow four names: the text is
 * written to ".tmp", a finished text becomes ".new", the old file moves to ".current", and ".new"
 * then takes the file's own name. Tests that lower a process limit run in child processes.
 */
#include "update_engine/base/update_helpers.h"

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"

#include "platform/base/clock.h"
#include "platform/base/utf.h"
#include "platform/files/files.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/child_process.h"
#include "tests/support/last_error.h"
#include "tests/support/temp_dir.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

using orvo_test::Exists;

pt::ptime At(int y, int mo, int d, int h, int mi, int s) {
    return pt::ptime(gr::date(y, mo, d), pt::time_duration(h, mi, s));
}

// Periods 0, 1 and 2 are daily, weekly and monthly; other numbers stand for an unknown period. A
// last time of not_a_date_time means that no update has been made yet.
struct DueCase {
    const char* label;
    pt::ptime last;
    int period;
    pt::ptime now;
    bool due;
};

// Daily and weekly count elapsed time, 24 and 168 hours, and are due at the exact second. Monthly
// goes by the calendar: the month must have changed and the day must be the 5th or later. After
// January 31, February 4 at 23:59:59 is too early and February 5 at 00:00 is due, but March 3 is
// not, although a whole month lies between.
TEST(UpdateHelpers, DueRule) {
    const pt::ptime last = At(2011, 1, 31, 23, 0, 0);
    const pt::ptime never(pt::not_a_date_time);
    // An absent stamp and a stamp in the future are decided before the period is looked at, so
    // they are due even for an unknown period. With a past stamp an unknown period does not become
    // due, not even after 10000 hours.
    const DueCase cases[] = {
        {"never updated, daily", never, 0, At(2011, 2, 1, 0, 0, 0), true},
        {"never updated, monthly", never, 2, At(2011, 2, 1, 0, 0, 0), true},
        {"never updated, unknown period", never, 9, At(2011, 2, 1, 0, 0, 0), true},
        {"stamp in the future, daily", last, 0, last - pt::seconds(1), true},
        {"stamp in the future, monthly", last, 2, At(2010, 12, 1, 0, 0, 0), true},
        {"stamp in the future, unknown period", last, 9, last - pt::hours(1), true},
        {"daily, same second", last, 0, last, false},
        {"daily, a second short", last, 0, last + pt::hours(24) - pt::seconds(1), false},
        {"daily, to the second", last, 0, last + pt::hours(24), true},
        {"daily, later", last, 0, last + pt::hours(500), true},
        {"weekly, a day", last, 1, last + pt::hours(24), false},
        {"weekly, a second short", last, 1, last + pt::hours(168) - pt::seconds(1), false},
        {"weekly, to the second", last, 1, last + pt::hours(168), true},
        {"monthly, next month 1st", last, 2, At(2011, 2, 1, 0, 0, 0), false},
        {"monthly, next month 4th", last, 2, At(2011, 2, 4, 23, 59, 59), false},
        {"monthly, next month 5th", last, 2, At(2011, 2, 5, 0, 0, 0), true},
        {"monthly, next month 28th", last, 2, At(2011, 2, 28, 12, 0, 0), true},
        {"monthly, two months on, 3rd", last, 2, At(2011, 3, 3, 0, 0, 0), false},
        {"monthly, same month, 30 days on", At(2011, 3, 1, 0, 0, 0), 2, At(2011, 3, 31, 0, 0, 0), false},
        {"monthly, same month next year", At(2011, 3, 1, 0, 0, 0), 2, At(2012, 3, 6, 0, 0, 0), true},
        {"monthly, December to January 5th", At(2011, 12, 20, 0, 0, 0), 2, At(2012, 1, 5, 0, 0, 0), true},
        {"monthly, December to January 4th", At(2011, 12, 20, 0, 0, 0), 2, At(2012, 1, 4, 23, 59, 59), false},
        {"unknown period", last, 7, last + pt::hours(10000), false},
        {"negative period", last, -1, last + pt::hours(10000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateUtil::IsDue(c.last, c.period, c.now), c.due) << c.label;
        // The same with the platform clock pinned at "now".
        const gr::date day = c.now.date();
        const pt::time_duration time = c.now.time_of_day();
        // The clock is set from separate parts in whole seconds; the cases have no fractions, so
        // nothing is lost on the way.
        platform::SetFakeLocalNow(day.year(), day.month(), day.day(), time.hours(), time.minutes(), time.seconds());
        EXPECT_EQ(UpdateUtil::LocalNow(), c.now) << c.label;
        // The form without a time argument reads the pinned clock and has to agree with the
        // explicit one.
        EXPECT_EQ(UpdateUtil::IsDue(c.last, c.period), c.due) << c.label << " (pinned clock)";
    }
    // The pinned time outlives the test unless it is cleared, and later tests would then see an
    // old date.
    platform::SetFakeNow(std::nullopt);
}

TEST(UpdateHelpers, LocalNowHasWholeSeconds) {
    platform::SetFakeLocalNow(2011, 3, 7, 9, 5, 0, 999);
    EXPECT_EQ(UpdateUtil::LocalNow(), At(2011, 3, 7, 9, 5, 0));
    // With the 999 milliseconds, 23:59:59.999 have passed since this stamp. Dropping the fraction
    // leaves a second short of a day; rounding up would make it due.
    EXPECT_FALSE(UpdateUtil::IsDue(At(2011, 3, 6, 9, 5, 1), 0));
    EXPECT_TRUE(UpdateUtil::IsDue(At(2011, 3, 6, 9, 5, 0), 0));
    platform::SetFakeNow(std::nullopt);
}

// The CLDR plural categories of Russian for integers.
const wchar_t* CldrRussian(unsigned long long n) {
    const unsigned i10 = n % 10, i100 = n % 100;
    // The last digit decides unless the last two are 11: 21 and 101 are "one", while 11 and 111
    // are "many".
    if (i10 == 1 && i100 != 11) return L"one";
    // 12 to 14 are exceptions in each hundred: 22 is "few", but 112 has the last two digits 12 and
    // is "many".
    if (i10 >= 2 && i10 <= 4 && !(i100 >= 12 && i100 <= 14)) return L"few";
    return L"many";
}

TEST(UpdateHelpers, RussianPluralFormsFollowCldr) {
    std::vector<unsigned> counts;
    // The form depends on the last two digits, so this range runs through the whole cycle twice.
    for (unsigned n = 0; n <= 200; ++n) counts.push_back(n);
    // Large bases repeat the exceptional endings. 4000000000 lies above the largest signed 32-bit
    // number, so a count that passed through a signed type would show up here.
    for (unsigned base : {100u, 200u, 1000u, 1100u, 10000u, 123400u, 4000000000u}) {
        for (unsigned end = 11; end <= 14; ++end) counts.push_back(base + end);
        for (unsigned end : {1u, 2u, 4u, 5u, 21u, 22u}) counts.push_back(base + end);
    }
    // The largest 32-bit count; it ends in 95 and so takes "many".
    counts.push_back(4294967295u);
    for (unsigned n : counts) {
        EXPECT_EQ(UpdateUtil::SelectPluralForm(n, L"one", L"few", L"many"), std::to_wstring(n) + L" " + CldrRussian(n))
            << n;
    }
    // The examples of the rule.
    const std::pair<unsigned, const wchar_t*> examples[] = {
        {0, L"0 many"},  {1, L"1 one"},    {2, L"2 few"},     {3, L"3 few"},      {4, L"4 few"},
        {5, L"5 many"},  {11, L"11 many"}, {12, L"12 many"},  {14, L"14 many"},   {21, L"21 one"},
        {22, L"22 few"}, {25, L"25 many"}, {101, L"101 one"}, {111, L"111 many"}, {112, L"112 many"},
    };
    for (const auto& c : examples) EXPECT_EQ(UpdateUtil::SelectPluralForm(c.first, L"one", L"few", L"many"), c.second);
}

TEST(UpdateHelpers, ExceptionText) {
    // The separating blank appears only between two non-empty parts, and an empty description
    // drops its label as well.
    EXPECT_EQ(UpdateUtil::FormatExceptionText(L"Ошибка.", L"timeout"), L"Ошибка. Exception description:timeout");
    EXPECT_EQ(UpdateUtil::FormatExceptionText(L"", L"timeout"), L"Exception description:timeout");
    EXPECT_EQ(UpdateUtil::FormatExceptionText(L"Ошибка.", L""), L"Ошибка.");
}

// The user is active for a second after an input event the shell reports.
TEST(UpdateHelpers, UserActiveAfterAnInputEvent) {
    // Holds only while no input event has reached the shell in this process, so nothing before it
    // may deliver one.
    EXPECT_FALSE(UpdateUtil::IsUserActive()) << "no input yet";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"UserActiveTest";
    ASSERT_TRUE(RegisterClassExW(&wc));
    // The window has no size and is not shown; it exists so that the notification icon has an
    // owner to send its messages to.
    HWND hwnd = CreateWindowExW(0, L"UserActiveTest", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    // Asks for the icon's mouse events as a window message, which gives the click below a
    // destination.
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = WM_APP + 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(platform::shell::Headless()->Deliver(platform::shell::HeadlessShell::Event::Click));
    // Nothing slow may come between the click and this check, because the active state lasts just
    // a second.
    EXPECT_TRUE(UpdateUtil::IsUserActive());
    DestroyWindow(hwnd);
}

// Processes exclude each other only if they open the same objects, so the names are compared
// literally. The "Global\" prefix is what Windows uses for names shared by all sessions.
TEST(UpdateHelpers, LockObjectNames) {
    EXPECT_EQ(UpdateUtil::GetUpdateAccessMutexName(), L"Global\\OrvoUpdateAccess");
    EXPECT_EQ(UpdateUtil::GetUpdateStartedEventName(), L"Global\\OrvoUpdateStarted");
    EXPECT_EQ(UpdateUtil::GetUpdateFinishedEventName(), L"Global\\OrvoUpdateFinished");
}

TEST(UpdateHelpers, TargetFullNameDropsTheFromVersion) {
    using UpdateServerLib::V3::PackageParsedName;
    using UpdateServerLib::V3::PackageVersion;
    // The from-version 11 does not appear, so a delta and a full package for version "12~b" give
    // the same name.
    EXPECT_EQ(
        UpdateUtil::GetTargetFullName(PackageParsedName("city", "msk", PackageVersion("12~b"), PackageVersion("11"))),
        L"city~msk-12~b");
    EXPECT_EQ(UpdateUtil::GetTargetFullName(PackageParsedName("shell", "", PackageVersion("3.0.1"))), L"shell-3.0.1");
}

TEST(UpdateHelpers, SafeWriteReplacesAndKeepsThePreviousContents) {
    orvo_test::TempDir dir;
    const std::wstring path = platform::Utf8ToUtf16(dir.file("infolist"));
    ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "one\ntwo\n"), platform::MoveResult::kMoved);
    // A line feed becomes CR LF on disk, and SafeReadFile turns it back, so callers work with
    // plain line feeds.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "one\r\ntwo\r\n");
    EXPECT_FALSE(Exists(dir.file("infolist.new")));
    ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "three\n"), platform::MoveResult::kMoved);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "three\r\n");
    // Holds the contents from before the latest write.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist.current")), "one\r\ntwo\r\n");
    EXPECT_FALSE(Exists(dir.file("infolist.new")));
    std::string text;
    ASSERT_TRUE(UpdateUtil::SafeReadFile(path, text));
    EXPECT_EQ(text, "three\n");
    // Backslash paths, an empty text and a lone CR.
    const std::wstring other = platform::Utf8ToUtf16(dir.path()) + L"\\other";
    ASSERT_EQ(UpdateUtil::SafeWriteFile(other, ""), platform::MoveResult::kMoved);
    ASSERT_TRUE(UpdateUtil::SafeReadFile(other, text));
    // A successful read of an empty file clears the string, which still held "three\n" from the
    // read above.
    EXPECT_EQ(text, "");
    ASSERT_EQ(UpdateUtil::SafeWriteFile(other, "a\rb\r\n"), platform::MoveResult::kMoved);
    // Each line feed gains a CR even if one already stands before it, and the lone CR is left
    // alone. Reading takes one CR away again, so the text survives the round trip unchanged.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("other")), "a\rb\r\r\n");
    ASSERT_TRUE(UpdateUtil::SafeReadFile(other, text));
    EXPECT_EQ(text, "a\rb\r\n");
}

// The states a process killed inside SafeWriteFile can leave behind.
TEST(UpdateHelpers, SafeWriteIsCrashSafeByConstruction) {
    orvo_test::TempDir dir;
    const std::wstring path = platform::Utf8ToUtf16(dir.file("infolist"));
    std::string text;
    ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "old\n"), platform::MoveResult::kMoved);

    // Killed while writing the new file: the old file stands, the torn new one is ignored and
    // then overwritten.
    orvo_test::WriteFileBytes(dir.file("infolist.new"), "to");
    // The file itself exists, so the read does not look to ".new" for its text.
    ASSERT_TRUE(UpdateUtil::SafeReadFile(path, text));
    EXPECT_EQ(text, "old\n");
    ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "newer\n"), platform::MoveResult::kMoved);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "newer\r\n");
    // The torn "to" must not end up here; the previous contents are those of the real file.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist.current")), "old\r\n");
    EXPECT_FALSE(Exists(dir.file("infolist.new")));

    // Killed between the two moves: the file is missing and the (flushed) new file complete; a
    // read restores it.
    ASSERT_EQ(rename(dir.file("infolist").c_str(), dir.file("infolist.new").c_str()), 0);
    ASSERT_TRUE(UpdateUtil::SafeReadFile(path, text));
    EXPECT_EQ(text, "newer\n");
    // The read did more than return the text: it moved the new file to its proper name, so reading
    // can change the folder.
    EXPECT_FALSE(Exists(dir.file("infolist.new")));

    // ... and so does a write, which then keeps the restored contents as the previous ones.
    ASSERT_EQ(rename(dir.file("infolist").c_str(), dir.file("infolist.new").c_str()), 0);
    ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "four\n"), platform::MoveResult::kMoved);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist")), "four\r\n");
    // Had the write not restored the file first, this would still be "old" from the earlier
    // replacement, and "newer" would be lost.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("infolist.current")), "newer\r\n");
}

TEST(UpdateHelpers, SafeWriteAndReadFailures) {
    orvo_test::TempDir dir;
    // A recognisable value, to show below that a failed read leaves the caller's string as it was.
    std::string text = "kept";
    // No folder: nothing is left behind.
    EXPECT_EQ(UpdateUtil::SafeWriteFile(platform::Utf8ToUtf16(dir.file("missing/folder/file")), "x"),
              platform::MoveResult::kNotMoved);
    // Checked directly after the call, because later system calls may set the thread's last error
    // anew.
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    // The write does not create parent folders; the caller has to make them first.
    EXPECT_FALSE(Exists(dir.file("missing")));
    EXPECT_FALSE(UpdateUtil::SafeReadFile(platform::Utf8ToUtf16(dir.file("absent")), text));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(text, "kept");
    // A folder in place of the file cannot be read.
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    EXPECT_FALSE(UpdateUtil::SafeReadFile(platform::Utf8ToUtf16(dir.file("folder")), text));

    // A new file that cannot be written (its temporary name links to a device that is always
    // full): the old file is untouched.
    const std::wstring path = platform::Utf8ToUtf16(dir.file("list"));
    ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "old\n"), platform::MoveResult::kMoved);
    ASSERT_EQ(symlink("/dev/full", dir.file("list.tmp").c_str()), 0);
    EXPECT_EQ(UpdateUtil::SafeWriteFile(path, "new\n"), platform::MoveResult::kNotMoved);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("list")), "old\r\n");
    // The old file moves aside only once the new contents are complete, so a failure this early
    // makes no ".current".
    EXPECT_FALSE(Exists(dir.file("list.current")));
    ASSERT_TRUE(UpdateUtil::SafeReadFile(path, text));
    EXPECT_EQ(text, "old\n");
}

// A failed flush of the folder: after the last move the text stands and the answer says that it
// was not flushed; after the new contents' own move the last move's flush covers it.
TEST(UpdateHelpers, SafeWriteTellsAFailedFlushAfterItsLastMove) {
    struct Case {
        const char* name;
        int failing;  // which of the folder's flushes fails
        platform::MoveResult result;
    };
    const Case cases[] = {
        {"the new contents' flush", 1, platform::MoveResult::kMoved},
        {"the last move's flush", 2, platform::MoveResult::kMovedNotFlushed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so the first write is a first write again and no
        // ".current" is left from the case before.
        orvo_test::TempDir dir;
        const std::wstring path = platform::Utf8ToUtf16(dir.file("list"));
        ASSERT_EQ(UpdateUtil::SafeWriteFile(path, "old\n"), platform::MoveResult::kMoved);
        int flushes = 0;
        // Other folders stop at the comparison and are not counted. The chosen flush answers EIO,
        // the others 0 for success. Setting it after the first write keeps that write's flushes
        // out of the count.
        platform::SetFolderFlushFaultForTesting(
            [&](const std::string& folder) { return folder == dir.path() && ++flushes == c.failing ? EIO : 0; });
        EXPECT_EQ(UpdateUtil::SafeWriteFile(path, "new\n"), c.result);
        // The hook refers to local variables of this loop pass, so it has to be removed before
        // they go.
        platform::SetFolderFlushFaultForTesting(nullptr);
        // Replacing an existing file flushes its folder twice; another number would make the
        // "failing" positions in the table point at different steps.
        EXPECT_EQ(flushes, 2);
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("list")), "new\r\n");
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("list.current")), "old\r\n");
        EXPECT_FALSE(Exists(dir.file("list.new")));
        EXPECT_FALSE(Exists(dir.file("list.tmp")));
    }
}

// Writes a file larger than the process may write: the write of the new contents fails.
ORVO_TEST_CHILD(SafeWriteBeyondFileSizeLimit) {
    const std::wstring path = platform::Utf8ToUtf16(args.at(0));
    // The old contents are written before the limit is lowered. Each failing step returns its own
    // number, which tells the parent where the child stopped.
    if (UpdateUtil::SafeWriteFile(path, "old\n") != platform::MoveResult::kMoved) return 10;
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // SafeWriteFile can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    // The write of 100000 bytes breaks off at 4096. Lowering the hard limit cannot be undone
    // without privileges, which is a reason to do this in a child.
    limit.rlim_cur = limit.rlim_max = 4096;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    if (UpdateUtil::SafeWriteFile(path, std::string(100000, 'x')) != platform::MoveResult::kNotMoved) return 12;
    // The caller must also find a reason in the last error, not just the failed result.
    if (GetLastError() == ERROR_SUCCESS) return 13;
    return 0;
}

TEST(UpdateHelpers, SafeWriteFailingMidwayKeepsTheOldFile) {
    orvo_test::TempDir dir;
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("SafeWriteBeyondFileSizeLimit", {dir.file("list")});
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("list")), "old\r\n");
    EXPECT_FALSE(Exists(dir.file("list.new")));
    // The failure came before the old file was moved aside, so there are no previous contents to
    // keep.
    EXPECT_FALSE(Exists(dir.file("list.current")));
    std::string text;
    ASSERT_TRUE(UpdateUtil::SafeReadFile(platform::Utf8ToUtf16(dir.file("list")), text));
    EXPECT_EQ(text, "old\n");
}

// The very first write of a file, killed by the file-size limit (SIGXFSZ) in the middle of
// writing the text: there is neither the file nor its previous contents yet.
ORVO_TEST_CHILD(SafeFirstWriteKilledMidway) {
    const std::wstring path = platform::Utf8ToUtf16(args.at(0));
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 4096;
    // The signal keeps its default action here, so passing the limit kills the process inside the
    // write instead of returning an error.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    struct rlimit noCore = {0, 0};
    // The default action of SIGXFSZ also writes a core dump; a limit of 0 keeps it from being left
    // behind.
    setrlimit(RLIMIT_CORE, &noCore);
    static_cast<void>(UpdateUtil::SafeWriteFile(path, std::string(100000, 'x')));
    return 12;  // not reached: the signal ends the process
}

TEST(UpdateHelpers, ATornFirstWriteIsNeverAdopted) {
    orvo_test::TempDir dir;
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("SafeFirstWriteKilledMidway", {dir.file("list")});
    // Death by a signal is reported as 128 plus its number; with 25, the number on x86 Linux, that
    // is 153.
    ASSERT_EQ(child.Wait(), 128 + SIGXFSZ);
    // Nothing complete was written: there is no value, and the torn text never becomes one.
    EXPECT_FALSE(Exists(dir.file("list.new")));
    std::string text = "kept";
    EXPECT_FALSE(UpdateUtil::SafeReadFile(platform::Utf8ToUtf16(dir.file("list")), text));
    EXPECT_EQ(text, "kept");
    EXPECT_FALSE(Exists(dir.file("list")));
    // The next write replaces the torn leftover.
    ASSERT_EQ(UpdateUtil::SafeWriteFile(platform::Utf8ToUtf16(dir.file("list")), "first\n"),
              platform::MoveResult::kMoved);
    ASSERT_TRUE(UpdateUtil::SafeReadFile(platform::Utf8ToUtf16(dir.file("list")), text));
    EXPECT_EQ(text, "first\n");
    EXPECT_FALSE(Exists(dir.file("list.new")));
    EXPECT_FALSE(Exists(dir.file("list.tmp")));
}

TEST(UpdateHelpers, SubtractPackageMaps) {
    typedef std::map<std::string, int> Map;
    // Keys alone decide what is removed: "b" goes although its values, 2 and 20, differ. "z"
    // exists just in the second map and has no effect.
    const auto a = std::make_shared<Map>(Map{{"a", 1}, {"b", 2}, {"c", 3}});
    const auto b = std::make_shared<Map>(Map{{"b", 20}, {"z", 26}});
    const auto difference = UpdateUtil::SubtractPackageMaps(a, b);
    EXPECT_EQ(*difference, (Map{{"a", 1}, {"c", 3}}));
    // The difference is a new map, and the first one keeps its three entries, so other holders of
    // that pointer see no change.
    EXPECT_NE(difference, a);
    EXPECT_EQ(a->size(), 3u);
    // With nothing to subtract, the same pointer comes back instead of a copy, so a caller that
    // changes the result would change its input too.
    EXPECT_EQ(UpdateUtil::SubtractPackageMaps(a, std::shared_ptr<Map>()), a);
    EXPECT_EQ(UpdateUtil::SubtractPackageMaps(a, std::make_shared<Map>()), a);
    const auto empty = std::make_shared<Map>();
    EXPECT_EQ(UpdateUtil::SubtractPackageMaps(empty, b), empty);
    // A null first map stays null, while a map minus itself gives an empty map, so callers must
    // tell these two results apart.
    EXPECT_EQ(UpdateUtil::SubtractPackageMaps(std::shared_ptr<Map>(), b), nullptr);
    EXPECT_TRUE(UpdateUtil::SubtractPackageMaps(a, a)->empty());
}

TEST(UpdateHelpers, FileTimeAndSize) {
    orvo_test::TempDir dir;
    const std::wstring path = platform::Utf8ToUtf16(dir.file("f"));
    EXPECT_TRUE(UpdateUtil::GetFileTime(path).is_not_a_date_time());
    // A file that does not exist has size 0, just like an empty one; the time tells them apart.
    EXPECT_EQ(UpdateUtil::GetFileSize(path), 0u);
    orvo_test::WriteFileBytes(dir.file("f"), "12345");
    EXPECT_EQ(UpdateUtil::GetFileSize(path), 5u);
    const pt::ptime written = UpdateUtil::GetFileTime(path);
    // A special value would make the differences below meaningless, so the test stops here if
    // there is no real time.
    ASSERT_FALSE(written.is_special());
    // Compared with local time: a file time in UTC would miss the 60-second margin wherever the
    // zone has an offset.
    const pt::ptime now = pt::second_clock::local_time();
    EXPECT_LE((now - written).total_seconds(), 60);
    EXPECT_GE((now - written).total_seconds(), -60);
}

}  // namespace
