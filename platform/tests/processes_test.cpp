// Starting programs: command-line splitting and quoting, program lookup, arguments, folder and
// environment of the child, waiting, exit codes and reaping.
#include "platform/kernel/processes.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/kernel/sync.h"
#include "platform/messages/timers.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"
#include "tests/support/last_error.h"

using platform::QuoteCommandLineArgument;
using platform::SplitCommandLine;

namespace {

using Args = std::vector<std::wstring>;

// Runs the command line, waits for the child and returns its exit code.
DWORD RunAndWait(const std::wstring& commandLine, LPCWSTR folder = nullptr, LPVOID environment = nullptr,
                 DWORD flags = 0) {
    // CreateProcessW takes a writable command line while the caller's string is const, so a copy
    // is handed over.
    std::wstring writable = commandLine;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, &writable[0], nullptr, nullptr, FALSE, flags, environment, folder, &si, &pi))
        << GetLastError();
    // After a failed start pi is still zeroed. The value returned then differs from the small exit
    // codes the callers expect, so their comparison fails as well.
    if (!pi.hProcess) return 0xFFFFFFFFu;
    // The limit of 60 seconds turns a hanging child into a failed expectation instead of a blocked
    // run. The exit code is read only afterwards, because a running process would report
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// Returns the lines without their newlines. A file that cannot be opened gives an empty list, so a
// child that wrote nothing shows up as a failed comparison.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The script is started directly as a program, so it needs both the interpreter line in front and
// the executable bits.
void WriteScript(const std::string& path, const std::string& body) {
    orvo_test::WriteFileBytes(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

}  // namespace

TEST(ProcessesTest, SplitsCommandLinesLikeTheRuntime) {
    struct Case {
        std::wstring line;
        Args args;
    };
    // Backslashes count only before a quote: three and a quote give one backslash and a literal
    // quote, while four and a quote give two backslashes and open a quoted part. A doubled quote
    // inside a quoted part is one literal quote and the part goes on, so a"b"" c d is the single
    // argument ab" c d.
    const std::vector<Case> cases = {
        {L"prog", {L"prog"}},
        {L"  prog  a  ", {L"prog", L"a"}},
        {L"\"C:\\Program Files\\orvo.exe\" -show_updates", {L"C:\\Program Files\\orvo.exe", L"-show_updates"}},
        {L"\"/opt/orvo/orvo.exe\"", {L"/opt/orvo/orvo.exe"}},
        {L"p \"abc\" d e", {L"p", L"abc", L"d", L"e"}},
        {L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
        {L"p a\\\\\\\"b c d", {L"p", L"a\\\"b", L"c", L"d"}},
        {L"p a\\\\\\\\\"b c\" d e", {L"p", L"a\\\\b c", L"d", L"e"}},
        {L"p a\"b\"\" c d", {L"p", L"ab\" c d"}},
        {L"p \"\" x", {L"p", L"", L"x"}},
        {L"p\ta\tb", {L"p", L"a", L"b"}},
        {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
        {L"p trailing\\", {L"p", L"trailing\\"}},
        {L"C:\\dir\\\"x\" y", {L"C:\\dir\\x", L"y"}},  // backslashes are plain in the program name
        {L"", {}},
    };
    for (const Case& c : cases) {
        // All cases share one loop, so the trace names the command line that failed.
        SCOPED_TRACE(platform::Utf16ToUtf8(c.line));
        EXPECT_EQ(SplitCommandLine(c.line), c.args);
    }
}

TEST(ProcessesTest, QuotingRoundTrips) {
    // The samples are those a naive quoting would lose: an empty argument vanishes unless quoted,
    // and a backslash at the end can swallow the closing quote.
    const Args samples = {L"plain",
                          L"",
                          L"two words",
                          L"quote\"inside",
                          L"trailing\\",
                          L"trailing space\\",
                          L"\\\\server\\share\\",
                          L"a\\\"b",
                          L"tab\there",
                          L"\u0416\u0443\u043a"};
    // A program name comes first because the first word is split by other rules, with plain
    // backslashes; the samples must be split as arguments.
    std::wstring line = L"prog";
    for (const std::wstring& s : samples) line += L" " + QuoteCommandLineArgument(s);
    Args expected{L"prog"};
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(SplitCommandLine(line), expected);
    EXPECT_EQ(QuoteCommandLineArgument(L"plain"), L"plain");
    // The last backslash is doubled, since a single one before the closing quote would make that
    // quote literal. The argument without special characters above stays unquoted.
    EXPECT_EQ(QuoteCommandLineArgument(L"a b\\"), L"\"a b\\\\\"");
}

TEST(ProcessesTest, ChildGetsItsArgumentsFolderAndEnvironment) {
    orvo_test::TempDir dir;
    std::string out = dir.file("out.txt");
    std::string script = dir.file("echo-args");
    // The script writes one argument per line, then its folder, then the variable. The first
    // redirection truncates the file and the later ones append, so a second run leaves only its
    // own output.
    WriteScript(script, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\npwd >> '" + out +
                            "'\nprintf '%s\\n' \"$ORVO_CHILD_VALUE\" >> '" + out + "'\nexit 7\n");
    std::wstring line = L"\"" + platform::Utf8ToUtf16(script) +
                        L"\" -show_updates \"two words\" "
                        L"q\\\"uote \u0416";
    // A wide environment block: "name=value" strings and an empty one.
    std::wstring block =
        std::wstring(L"ORVO_CHILD_VALUE=\u043f\u0440\u0438") + L'\0' + L"PATH=/usr/bin:/bin" + L'\0' + L'\0';
    std::wstring folder = dir.wpath();
    EXPECT_EQ(RunAndWait(line, folder.c_str(), &block[0], CREATE_UNICODE_ENVIRONMENT), 7u);
    // The escaped quote arrives as a plain one, and the Cyrillic argument and variable arrive as
    // UTF-8 whatever the encoding of the call.
    EXPECT_EQ(Lines(out), (std::vector<std::string>{"-show_updates", "two words", "q\"uote", "\xD0\x96", dir.path(),
                                                    "\xD0\xBF\xD1\x80\xD0\xB8"}));
    // An ANSI block is Windows-1251.
    std::string ansi = std::string("ORVO_CHILD_VALUE=\xEF\xF0\xE8") + '\0' + '\0';
    // Without CREATE_UNICODE_ENVIRONMENT the block is read as bytes: EF F0 E8 must become the same
    // three letters as in the wide block, D0 BF D1 80 D0 B8 in UTF-8.
    EXPECT_EQ(RunAndWait(line, folder.c_str(), &ansi[0]), 7u);
    EXPECT_EQ(Lines(out).back(), "\xD0\xBF\xD1\x80\xD0\xB8");
}

TEST(ProcessesTest, ProgramLookup) {
    orvo_test::TempDir dir;
    std::string marker = dir.file("ran");
    WriteScript(dir.file("orvo.exe"), "echo ok > '" + marker + "'\n");
    // Backslashes are folder separators, and ".exe" is tried for a name without extension.
    std::wstring windowsStyle = dir.wpath() + L"\\orvo";
    for (wchar_t& c : windowsStyle) {
        if (c == L'/') c = L'\\';
    }
    // The file is named orvo.exe and the path has no forward slash left, so the run succeeds only
    // if both the separators are converted and the extension is added.
    EXPECT_EQ(RunAndWait(L"\"" + windowsStyle + L"\""), 0u);
    EXPECT_EQ(Lines(marker), (std::vector<std::string>{"ok"}));

    // A bare name is looked up in PATH.
    EXPECT_EQ(RunAndWait(L"sh -c \"exit 4\""), 4u);

    std::wstring missing = L"\"" + dir.wpath() + L"/missing.exe\" -show_updates";
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    // The last error is cleared before each failing call, so a value left by an earlier call
    // cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, &missing[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(pi.hProcess, nullptr);

    // A file that exists without executable bits must be told apart from a missing one.
    orvo_test::WriteFileBytes(dir.file("notexec"), "#!/bin/sh\n");
    chmod(dir.file("notexec").c_str(), 0644);
    std::wstring notExec = L"\"" + platform::Utf8ToUtf16(dir.file("notexec")) + L"\"";
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, &notExec[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);

    std::wstring sh = L"sh -c true";
    SetLastError(0);
    // The program itself can be found here; only the start folder is wrong, and the caller gets
    // that as an error of its own instead of a child that fails later.
    EXPECT_FALSE(CreateProcessW(nullptr, &sh[0], nullptr, nullptr, FALSE, 0, nullptr, L"/no/such/folder", &si, &pi));
    EXPECT_LAST_ERROR(ERROR_DIRECTORY);

    // The application name, when given, is the program; the command line only gives argv.
    std::wstring args = L"ignored -c \"exit 9\"";
    // The word "ignored" only fills argv[0] and is not looked up, while the remaining words reach
    // /bin/sh as arguments, hence exit code 9.
    ASSERT_TRUE(CreateProcessW(L"/bin/sh", &args[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(ProcessesTest, ChildrenAreReapedWithoutAnyWait) {
    std::wstring line = L"sh -c \"exit 0\"";
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    DWORD pid = pi.dwProcessId;
    // The id is compared while the handle is open, because the handle is closed right after.
    EXPECT_EQ(GetProcessId(pi.hProcess), pid);
    // As the tray does: both handles closed at once, never waited for.
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::string proc = "/proc/" + std::to_string(pid);
    bool gone = false;
    // Polls for at most 5000 rounds of 2 ms, about 10 seconds, until the kernel has no entry for
    // the process.
    for (int i = 0; i < 5000 && !gone; ++i) {
        struct stat st;
        gone = stat(proc.c_str(), &st) != 0;  // a zombie would keep its /proc entry
        if (!gone) Sleep(2);
    }
    EXPECT_TRUE(gone);
}

TEST(ProcessesTest, StillActiveUntilTerminated) {
    std::wstring line = L"sleep 600";
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    // While the process runs, its exit code is the STILL_ACTIVE marker, and a wait of zero
    // milliseconds only polls.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
    HANDLE both[] = {pi.hThread, pi.hProcess};
    // TRUE asks for all handles, so this returns only when the thread handle is signalled along
    // with the process handle.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    SetLastError(0);
    // A process that has ended cannot be terminated again, and the refusal is reported as denied
    // access.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(ProcessesTest, DescriptorsAreInheritedOnlyWhenAskedFor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // without close-on-exec
    orvo_test::TempDir dir;
    std::string out = dir.file("fds.txt");
    // The shell replaces $$ by its own process id, so the listing shows the descriptors of the
    // started program. The redirection truncates the file, so the second pass does not see the
    // first one's lines.
    std::wstring line = L"sh -c \"ls /proc/$$/fd > '" + platform::Utf8ToUtf16(out) + L"'\"";
    for (BOOL inherit : {FALSE, TRUE}) {
        SCOPED_TRACE(inherit);
        std::wstring writable = line;
        STARTUPINFOW si{};
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(nullptr, &writable[0], nullptr, nullptr, inherit, 0, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::vector<std::string> listed = Lines(out);
        bool hasPipe = std::find(listed.begin(), listed.end(), std::to_string(fds[0])) != listed.end();
        EXPECT_EQ(hasPipe, inherit == TRUE);
        // Standard error is listed whatever the inherit flag says. This also proves that the
        // listing worked, so a missing pipe is not just an empty file.
        EXPECT_NE(std::find(listed.begin(), listed.end(), "2"), listed.end());
    }
    close(fds[0]);
    close(fds[1]);
}
