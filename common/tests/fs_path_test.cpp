/*
 * Checks how paths are parsed into one generic form, how names are accepted or refused, and how
 * file operations on them report errors. The FsPath tests work on text and error records, mostly
 * as tables of input and expected result. The FsOps tests use real files in a TempDir and look at
 * the returned flag or the caught filesystem_error. That error holds a portable code in error and
 * the Windows code in system_error, where 0 means that no system call failed.
 */
#include "common/fs_path.h"

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"

using orvo_test::IsDir;
using orvo_test::TempDir;
using orvo_test::W;
using orvo_test::WriteFileBytes;
namespace fs = unicore::fs;

// A "." is dropped unless it is the whole path, while ".." stays after a name, so "a\..\b" becomes
// "a/../b". Directly after a root there is nothing above to go to, so "\..\..\x" loses both ".."
// and becomes "/x". A trailing separator goes too, except where it is the root of a drive, as in
// "C:\".
TEST(FsPath, ParsesIntoTheGenericForm) {
    struct Case {
        const wchar_t* source;
        const wchar_t* generic;
    } cases[] = {
        {L"C:\\Dir\\.\\Sub\\", L"C:/Dir/Sub"},
        {L"\\\\server\\share\\x", L"//server/share/x"},
        {L"a\\..\\b", L"a/../b"},
        {L"\\..", L"/"},
        {L"\\..\\..\\x", L"/x"},
        {L"C:\\..\\x", L"C:/x"},
        {L"", L""},
        {L".", L"."},
        {L".\\a", L"a"},
        {L"a\\.", L"a"},
        {L"C:", L"C:"},
        {L"C:a", L"C:a"},
        {L"C:\\", L"C:/"},
        {L"dev:", L"dev:"},
        {L"/usr/lib", L"/usr/lib"},
        {L"a/b\\c", L"a/b/c"},
        {L"..", L".."},
        {L"C:\\a?b", L"C:/a?b"},
        {L"C:\\a*b", L"C:/a*b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs::path(c.source, fs::native).string(), c.generic) << platform::Utf16ToUtf8(c.source);
    }
    EXPECT_EQ(fs::path(L"C:\\A\\b", fs::native).native_file_string(), L"C:\\A\\b");
}

TEST(FsPath, InvalidNamesAndSyntax) {
    try {
        fs::path(L"C:\\a:b", fs::native);
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_STREQ(e.message(), L"unicore::fs::path: invalid name \"a:b\" in path: \"C:\\a:b\"");
        EXPECT_EQ(e.error, fs::other_error);
        EXPECT_EQ(e.system_error, 0u);
        EXPECT_STREQ(e.what(), "unicore::fs::path: invalid name \"a:b\" in path: \"C:\\a:b\"");
    }
    // The reasons differ: a character Windows forbids, a blank or a dot at the end of a name, and
    // an empty name between two separators.
    for (const wchar_t* bad : {L"C:\\a|b", L"C:\\dir \\x", L"C:\\dir.\\x", L"a\\\\b", L"x\\a<b"}) {
        EXPECT_THROW(fs::path(bad, fs::native), fs::filesystem_error) << platform::Utf16ToUtf8(bad);
    }
    // Under a check other than native, "\" is no separator: the name holds it.
    EXPECT_THROW(fs::path(L"a\\b", fs::windows_name), fs::filesystem_error);
    // Two elements come out, "a\b" and "c", because "\" is an ordinary character here. A null
    // check function acts like no_check.
    EXPECT_EQ(fs::path(L"a\\b/c", fs::no_check).string(), L"a\\b/c");
    EXPECT_EQ(fs::path(L"a\\b/c", nullptr).string(), L"a\\b/c");
    // After "." comes a "\" that does not separate under windows_name: a syntax error.
    try {
        fs::path(L"./.\\x", fs::windows_name);
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_STREQ(e.message(), L"unicore::fs::path: invalid path syntax: \"./.\\x\"");
    }
}

// The checks do not simply grow stricter from one to the next. "dir." passes the POSIX check but
// not the Windows one, "a?b" does the reverse, and the empty name passes the portable check alone.
// A leading dot or hyphen fails the portable check, though "." and ".." pass.
TEST(FsPath, NameChecks) {
    struct Case {
        const wchar_t* name;
        bool windows, posix, portable;
    } cases[] = {
        {L"file.txt", true, true, true}, {L"", false, false, true},      {L".", true, true, true},
        {L"..", true, true, true},       {L"dir ", false, false, false}, {L"dir.", false, true, false},
        {L"a?b", true, false, false},    {L"a*b", true, false, false},   {L"a:b", false, false, false},
        {L".hidden", true, true, false}, {L"-x", true, true, false},     {L"\x0444", true, false, false},
        {L"a b", true, false, false},    {L"a|b", false, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = platform::Utf16ToUtf8(c.name);
        EXPECT_EQ(fs::windows_name(c.name), c.windows) << name;
        EXPECT_EQ(fs::native(c.name), c.windows) << name;
        EXPECT_EQ(fs::portable_posix_name(c.name), c.posix) << name;
        EXPECT_EQ(fs::portable_name(c.name), c.portable) << name;
    }
    EXPECT_EQ(std::wstring(fs::portable_posix_valid_chars).size(), 65u);
    // The length has to be passed because the list holds a zero character, at which a constructor
    // given the pointer alone would stop. The 39 characters match the 32 codes from 0 to 0x1F plus
    // seven of the characters Windows reserves, without "*" and "?".
    const std::wstring invalid(fs::windows_invalid_chars, fs::windows_invalid_chars_length);
    EXPECT_EQ(invalid.size(), 39u);
    EXPECT_EQ(invalid.find(L'*'), std::wstring::npos);
    EXPECT_EQ(invalid.find(L'?'), std::wstring::npos);
    EXPECT_NE(invalid.find(L'\0'), std::wstring::npos);
    EXPECT_NE(invalid.find(L'\x1F'), std::wstring::npos);
}

// A root's slash counts as an element of its own, so "C:/a" gives "C:/" and "C:/" in turn gives
// "C:". A lone name gives the empty path. The rows use no_check so that no name check can
// interfere.
TEST(FsPath, BranchPath) {
    struct Case {
        const wchar_t* path;
        const wchar_t* branch;
    } cases[] = {
        {L"C:/a/b", L"C:/a"},
        {L"C:/a", L"C:/"},
        {L"C:/", L"C:"},
        {L"a", L""},
        {L"a/b", L"a"},
        {L"/a", L"/"},
        {L"/", L""},
        {L"//server/share", L"//server/"},
        {L"//server", L""},
        {L"C:a", L"C:"},
        {L"/usr/lib/x", L"/usr/lib"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs::path(c.path, fs::no_check).branch_path().string(), c.branch) << platform::Utf16ToUtf8(c.path);
    }
}

// Several Windows codes fold into one portable code, for instance 2, 3 and 55 into 7. An unknown
// code such as 9999 gives 1.
TEST(FsPath, ErrorTable) {
    struct Row {
        DWORD code;
        int portable;
    } rows[] = {
        {5, 3},    {12, 3},   {32, 3},   {33, 3},   {212, 3},  {998, 3}, {19, 4},   {21, 5},   {25, 5},
        {30, 5},   {29, 5},   {1011, 5}, {1012, 5}, {1013, 5}, {267, 6}, {123, 6},  {2, 7},    {3, 7},
        {55, 7},   {2404, 9}, {2401, 9}, {142, 9},  {170, 9},  {80, 10}, {183, 10}, {145, 11}, {39, 13},
        {112, 13}, {14, 14},  {8, 14},   {4, 15},   {0, 1},    {87, 1},  {9999, 1},
    };
    for (const Row& row : rows) EXPECT_EQ(fs::lookup_error(row.code), row.portable) << row.code;
}

// The type of the last argument picks the constructor. A text with a plain number sets the
// portable code and leaves system_error at 0, whereas a DWORD is a Windows code from which both
// the text and the portable code are found.
TEST(FsPath, ErrorForms) {
    const fs::path p(L"C:\\A\\B", fs::native);
    fs::filesystem_error coded(L"op", p, L"some text", 8);
    EXPECT_STREQ(coded.message(), L"op: \"C:\\A\\B\": some text");
    EXPECT_EQ(coded.path1(), L"C:/A/B");
    EXPECT_EQ(coded.imp->path2, L"");
    EXPECT_EQ(coded.error, 8);
    EXPECT_EQ(coded.system_error, 0u);

    fs::filesystem_error system(L"op", p, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(system.message(), L"op: \"C:\\A\\B\": The system cannot find the path specified.");
    EXPECT_EQ(system.error, fs::not_found_error);
    EXPECT_EQ(system.system_error, 3u);

    fs::filesystem_error copy(system);
    EXPECT_EQ(copy.imp.get(), system.imp.get());  // copies share the record
    // A code without a system text yields an empty string, so the message below ends right after
    // the path and its colon.
    EXPECT_EQ(fs::system_message(123456), L"");
    fs::filesystem_error unknown(L"op", p, static_cast<DWORD>(123456));
    EXPECT_STREQ(unknown.message(), L"op: \"C:\\A\\B\": ");
    EXPECT_EQ(unknown.error, fs::system_error_code);

    // what() is the ANSI form of the message.
    fs::filesystem_error russian(L"op", L"\x0444\x0430\x0439\x043B");
    EXPECT_EQ(std::string(russian.what()), WideToAnsi(L"op: \x0444\x0430\x0439\x043B"));
}

TEST(FsOps, Exists) {
    TempDir dir;
    WriteFileBytes(dir.file("f.txt"), "x");
    EXPECT_TRUE(fs::exists(dir.wpath()));
    EXPECT_TRUE(fs::exists(dir.wpath() + L"\\f.txt"));
    EXPECT_FALSE(fs::exists(dir.wpath() + L"\\missing"));
    EXPECT_FALSE(fs::exists(dir.wpath() + L"\\missing\\deeper"));
    EXPECT_FALSE(fs::exists(dir.wpath() + L"\\f.txt\\under-a-file"));
    // Wildcards pass the name check and are then not found; "|" does not pass it.
    EXPECT_FALSE(fs::exists(dir.wpath() + L"\\a?b"));
    EXPECT_FALSE(fs::exists(dir.wpath() + L"\\a*b"));
    EXPECT_THROW(fs::exists(dir.wpath() + L"\\a|b"), fs::filesystem_error);
}

TEST(FsOps, ExistsInsideAnUnreadableFolderIsTrue) {
    if (::geteuid() == 0) GTEST_SKIP() << "access checks do not apply to root";
    TempDir dir;
    WriteFileBytes(dir.file("locked/f"), "x");
    // With mode 0 the folder can't be searched, so looking up "f" meets an access error. The mode
    // is restored at the end because "f" can't be removed from a closed folder.
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0), 0);
    EXPECT_TRUE(fs::exists(W(dir.file("locked/f"))));
    ::chmod(dir.file("locked").c_str(), 0700);
}

TEST(FsOps, ExistsBehindAFolderAnotherUserMayNotEnterIsTrue) {
    // The same check as above for a run as root: a child that drops to "nobody" meets the
    // access error instead of "not found".
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir dir;
    WriteFileBytes(dir.file("locked/f"), "x");
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0700), 0);
    const std::wstring inside = W(dir.file("locked/f"));
    const std::wstring missing = W(dir.file("locked/missing"));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit code 10 lies outside the 0 to 7 that the flags below can add up to, so a failed
        // switch stands out.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        int code = 0;
        try {
            if (!fs::exists(inside)) code |= 1;
            if (!fs::exists(missing)) code |= 2;  // not found cannot be told either
        } catch (...) {
            code |= 4;
        }
        // _exit skips destructors and exit handlers. A plain return would destroy dir and carry on
        // with the remaining tests beside the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(fs::exists(missing));  // the owner sees the truth
}

// Unlike exists(), is_directory() treats a missing path as an error; false means that something
// other than a folder is there.
TEST(FsOps, IsDirectory) {
    TempDir dir;
    WriteFileBytes(dir.file("f"), "");
    EXPECT_TRUE(fs::is_directory(fs::path(dir.wpath(), fs::native)));
    EXPECT_FALSE(fs::is_directory(fs::path(W(dir.file("f")), fs::native)));
    try {
        fs::is_directory(fs::path(W(dir.file("missing")), fs::native));
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.who(), L"unicore::fs::is_directory");
        // The parent exists and just the last name is missing. A missing parent gives 3, as in
        // CreateDirectory.
        EXPECT_EQ(e.system_error, 2u);
        EXPECT_EQ(e.error, fs::not_found_error);
    }
}

// The result tells whether this call made the folder, so an existing folder gives false and no
// error.
TEST(FsOps, CreateDirectory) {
    TempDir dir;
    const fs::path sub(dir.wpath() + L"\\sub", fs::native);
    EXPECT_TRUE(fs::create_directory(sub));
    EXPECT_FALSE(fs::create_directory(sub));
    WriteFileBytes(dir.file("file"), "");
    try {
        fs::create_directory(fs::path(W(dir.file("file")), fs::native));
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.error, fs::not_directory_error);
        EXPECT_EQ(e.system_error, 0u);
        const std::wstring expected = L"unicore::fs::create_directory: \"" +
                                      fs::path(W(dir.file("file")), fs::native).native_file_string() +
                                      L"\": path exists and is not a directory";
        EXPECT_EQ(std::wstring(e.message()), expected);
    }
    try {
        fs::create_directory(fs::path(dir.wpath() + L"\\no\\sub", fs::native));
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.system_error, 3u);
        EXPECT_EQ(e.error, fs::not_found_error);
        EXPECT_NE(std::wstring(e.message()).find(L"The system cannot find the path specified."), std::wstring::npos);
        EXPECT_EQ(std::wstring(e.message()).find(L"unicore::fs::create_directory: \""), 0u);
    }
}

// Missing parents are made along with the last folder. The result is false when nothing had to be
// made, which includes the empty path.
TEST(FsOps, CreateDirectories) {
    TempDir dir;
    ASSERT_TRUE(IsDir(dir.path()));
    const fs::path abc(dir.wpath() + L"\\A\\B\\C", fs::native);
    EXPECT_TRUE(fs::create_directories(abc));
    EXPECT_TRUE(IsDir(dir.file("A/B/C")));
    EXPECT_FALSE(fs::create_directories(abc));  // all exist: nothing to do
    EXPECT_FALSE(fs::create_directories(fs::path()));
    // The wide-text entry point.
    fs::create_directories(dir.wpath() + L"\\X\\Y\\");
    EXPECT_TRUE(IsDir(dir.file("X/Y")));

    WriteFileBytes(dir.file("file"), "");
    try {
        fs::create_directories(W(dir.file("file")));
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.error, fs::not_directory_error);
        EXPECT_NE(std::wstring(e.message()).find(L"path exists and is not a directory"), std::wstring::npos);
        EXPECT_EQ(e.who(), L"unicore::fs::create_directories");
    }
    // An ancestor that is a file ends the walk up with the same error.
    EXPECT_THROW(fs::create_directories(W(dir.file("file/a/b"))), fs::filesystem_error);
    EXPECT_THROW(fs::create_directories(dir.wpath() + L"\\bad|name"), fs::filesystem_error);
}

TEST(FsOps, CreateDirectoriesStopsAtAMissingRoot) {
    // A drive-like root that does not exist is its own parent; the walk up must end there with
    // the system error instead of recursing for ever. A removed current folder makes every
    // relative creation fail with "path not found".
    TempDir dir;
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(::mkdir(dir.file("gone").c_str(), 0755), 0);
    ASSERT_EQ(::chdir(dir.file("gone").c_str()), 0);
    // The process now stands in a folder that no longer has a name, and nothing can be created in
    // it.
    ASSERT_EQ(::rmdir(dir.file("gone").c_str()), 0);
    try {
        fs::create_directories(L"Q:\\x\\y");
        // ADD_FAILURE lets the test go on, whereas FAIL would return from it and skip the chdir
        // back to the saved folder.
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.system_error, 3u);
        // The path in the error shows where the walk ended: from Q:/x/y through Q:/x and Q:/ up to
        // Q:.
        EXPECT_EQ(e.path1(), L"Q:");
    }
    ASSERT_EQ(::chdir(saved), 0);
}
