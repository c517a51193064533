/*
 * Runs the path, size, reading, listing and deleting helpers against real files in a TempDir.
 * Files are often created through a narrow path with slashes and then used through a wide one with
 * backslashes, so the path conversion is tested along the way. The helpers report failure in
 * different ways: by a false or enum result, by an exception whose type and text ThrownText turns
 * into one string, by an empty list, or, when deleting, by doing nothing. The checks on what still
 * exists afterwards therefore matter as much as the results.
 */
#include "common/fs_helpers.h"

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/files/files.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"

using orvo_test::Exists;
using orvo_test::IsDir;
using orvo_test::ReadFileBytes;
using orvo_test::TempDir;
using orvo_test::W;
using orvo_test::WriteFileBytes;

namespace {

// A unicore::exception gives its bare text and another standard exception gets the "other: "
// prefix, so one expected string states both type and message. The narrower handler must stand
// first, as the second would catch both.
template <class F>
std::string ThrownText(F f) {
    try {
        f();
    } catch (const unicore::exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no exception";
}

}  // namespace

TEST(CreateDirectoriesRecursive, CreatesEveryMissingParent) {
    TempDir dir;
    EXPECT_TRUE(CreateDirectoriesRecursive(dir.wpath() + L"\\A\\B\\C"));
    EXPECT_TRUE(IsDir(dir.file("A/B/C")));
    EXPECT_TRUE(CreateDirectoriesRecursive(dir.wpath() + L"\\A\\B\\C"));  // exists: true
    EXPECT_TRUE(CreateDirectoriesRecursive(dir.wpath() + L"/D/E/"));      // trailing separator
    EXPECT_TRUE(IsDir(dir.file("D/E")));
}

TEST(CreateDirectoriesRecursive, EndsWithFalseWhenAnAncestorIsAFile) {
    TempDir dir;
    WriteFileBytes(dir.file("A"), "file");
    // A exists but is a file, so B can never be made below it; the call has to give up with false
    // and leave A as it was.
    EXPECT_FALSE(CreateDirectoriesRecursive(dir.wpath() + L"\\A\\B\\C"));
    EXPECT_FALSE(CreateDirectoriesRecursive(dir.wpath() + L"\\A"));  // the path itself is a file
    EXPECT_EQ(ReadFileBytes(dir.file("A")), "file");
    EXPECT_FALSE(CreateDirectoriesRecursive(L""));
    // '|' is not allowed in Windows names, so the path is refused although a POSIX file system
    // would accept it.
    EXPECT_FALSE(CreateDirectoriesRecursive(dir.wpath() + L"\\bad|name\\x"));
}

TEST(CreateDirectoriesForFile, CreatesTheFolderOfTheFile) {
    TempDir dir;
    EXPECT_TRUE(CreateDirectoriesForFile(dir.wpath() + L"\\A\\B\\file.dat"));
    EXPECT_TRUE(IsDir(dir.file("A/B")));
    // Only the folder part is created; the last component is taken as a file name and left to the
    // caller.
    EXPECT_FALSE(Exists(dir.file("A/B/file.dat")));
    EXPECT_FALSE(CreateDirectoriesForFile(L"file.dat"));  // a bare name: the empty folder text
    EXPECT_FALSE(Exists("file.dat"));
}

TEST(PathParts, FileNameAndDirectory) {
    // The extension is dropped along with the folder, from the last dot on: "y.tar.gz" gives
    // "y.tar". A path that ends in a separator gives an empty name.
    EXPECT_EQ(GetFileNameOfPath("C:\\A\\b.txt"), "b");
    EXPECT_EQ(GetFileNameOfPath("/x/y.tar.gz"), "y.tar");
    EXPECT_EQ(GetFileNameOfPath("noext"), "noext");
    EXPECT_EQ(GetFileNameOfPath("C:\\A\\"), "");
    // The last separator is kept, so a file name can be appended directly. A drive colon counts as
    // one too: "C:b.txt" gives "C:".
    EXPECT_EQ(GetDirectoryOfPath(L"C:\\A\\b.txt"), L"C:\\A\\");
    EXPECT_EQ(GetDirectoryOfPath(L"/x/y/z"), L"/x/y/");
    EXPECT_EQ(GetDirectoryOfPath(L"b.txt"), L"");
    EXPECT_EQ(GetDirectoryOfPath(L"C:b.txt"), L"C:");
}

TEST(GetFileSizeByPath, SizesAndFailures) {
    TempDir dir;
    WriteFileBytes(dir.file("f"), std::string(777, 'x'));
    EXPECT_EQ(GetFileSizeByPath(dir.file("f")), 777);
    EXPECT_EQ(GetFileSizeByPath(W(dir.file("f"))), 777);
    WriteFileBytes(dir.file("empty"), "");
    EXPECT_EQ(GetFileSizeByPath(W(dir.file("empty"))), 0);

    const std::string missing = dir.file("missing");
    EXPECT_EQ(ThrownText([&] { GetFileSizeByPath(missing); }),
              WideToAnsi(L"Невозможно получить размер файла: ") + missing);
    // A wide path is converted to ANSI for the text.
    const std::wstring russian = dir.wpath() + L"\\\x0444\x0430\x0439\x043B";
    EXPECT_EQ(ThrownText([&] { GetFileSizeByPath(russian); }),
              WideToAnsi(L"Невозможно получить размер файла: ") + WideToAnsi(russian));
    // The run-time library's record holds 32-bit sizes: 2 GB do not fit.
    int fd = ::open(dir.file("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The size is one more than 0x7FFFFFFF, the largest signed 32-bit value. ftruncate sets it
    // without writing 2 GB of data.
    ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0);
    ::close(fd);
    EXPECT_THROW(GetFileSizeByPath(W(dir.file("big"))), unicore::exception);
}

TEST(ReadWholeFile, BytesUnchanged) {
    TempDir dir;
    // A byte order mark, CR LF, a NUL and 0xFF: text-mode reading, C-string handling or decoding
    // would change or cut one of them.
    const std::string bytes = std::string("\xEF\xBB\xBF", 3) + "text\r\n" + std::string(1, '\0') + "\xFF";
    WriteFileBytes(dir.file("f"), bytes);
    EXPECT_EQ(ReadWholeFile(W(dir.file("f"))), bytes);
    WriteFileBytes(dir.file("empty"), "");
    EXPECT_EQ(ReadWholeFile(W(dir.file("empty"))), "");
    WriteFileBytes(dir.file("big"), std::string(300000, 'z'));
    EXPECT_EQ(ReadWholeFile(W(dir.file("big"))).size(), 300000u);
}

TEST(ReadWholeFile, FilesPastTheBoundAreRefusedUnread) {
    TempDir dir;
    // The bound is inclusive: a file of exactly kMaxSmallFileSize bytes is read, and one byte more
    // is refused.
    WriteFileBytes(dir.file("bound"), std::string(kMaxSmallFileSize, 'm'));
    EXPECT_EQ(ReadWholeFile(W(dir.file("bound"))).size(), size_t(kMaxSmallFileSize));
    // A sparse file: refused by its size, before any byte is read.
    WriteFileBytes(dir.file("large.mark"), "x");
    ASSERT_EQ(truncate(dir.file("large.mark").c_str(), 200LL * 1024 * 1024), 0);
    EXPECT_EQ(ThrownText([&] { ReadWholeFile(W(dir.file("large.mark"))); }),
              WideToAnsi(L"Файл больше 1048576 байт: ") + dir.file("large.mark"));
    WriteFileBytes(dir.file("past"), std::string(kMaxSmallFileSize + 1, 'm'));
    EXPECT_THROW(ReadWholeFile(W(dir.file("past"))), unicore::exception);
    // A caller may name another bound.
    EXPECT_EQ(ReadWholeFile(W(dir.file("past")), kMaxSmallFileSize + 1).size(), size_t(kMaxSmallFileSize + 1));
}

TEST(ReadWholeFile, FilesOfFourGigabytesAreNotReadAsTheirLowBits) {
    TempDir dir;
    WriteFileBytes(dir.file("huge"), "hello");
    // Sparse: 4 GB of nothing before the five bytes would be read as those bytes alone.
    ASSERT_EQ(truncate(dir.file("huge").c_str(), 0x100000005LL), 0);
    // 0x100000005 cut to 32 bits is 5, which would pass the bound. The "other: " prefix shows that
    // this failure is no unicore::exception, unlike the one for the size bound.
    EXPECT_EQ(ThrownText([&] { ReadWholeFile(W(dir.file("huge"))); }), "other: file_size() failed");
}

TEST(ReadWholeFile, MissingOrLockedFilesGiveInvalidHandle) {
    TempDir dir;
    EXPECT_EQ(ThrownText([&] { ReadWholeFile(W(dir.file("missing"))); }), "other: invalid handle");
    WriteFileBytes(dir.file("locked"), "x");
    // Share mode 0 lets no one else open the file while this handle is open, so the read fails
    // just as for a missing file.
    HANDLE exclusive =
        CreateFileW(W(dir.file("locked")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ThrownText([&] { ReadWholeFile(W(dir.file("locked"))); }), "other: invalid handle");
    CloseHandle(exclusive);
    // Once the handle is closed the same call succeeds, so the lock alone caused the failure.
    EXPECT_EQ(ReadWholeFile(W(dir.file("locked"))), "x");
}

TEST(TryReadWholeFile, TellsTheSizeBoundFromOtherFailures) {
    TempDir dir;
    WriteFileBytes(dir.file("f"), std::string("a\0b", 3));
    WriteFileBytes(dir.file("past"), std::string(kMaxSmallFileSize + 1, 'm'));
    WriteFileBytes(dir.file("locked"), "x");
    HANDLE exclusive =
        CreateFileW(W(dir.file("locked")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    // name is the file to read, bound the size limit passed in, and bytes what the output string
    // must hold afterwards, also when the read is refused.
    struct Case {
        const char* name;
        uint32_t bound;
        WholeFileRead result;
        std::string bytes;
    };
    const Case cases[] = {
        {"f", kMaxSmallFileSize, WholeFileRead::Read, std::string("a\0b", 3)},
        {"past", kMaxSmallFileSize, WholeFileRead::TooLarge, ""},
        {"past", kAnyFileSize, WholeFileRead::Read, std::string(kMaxSmallFileSize + 1, 'm')},
        {"missing", kMaxSmallFileSize, WholeFileRead::Unreadable, ""},
        {"locked", kMaxSmallFileSize, WholeFileRead::Unreadable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content shows whether the output is cleared: the TooLarge and Unreadable rows
        // expect an empty string.
        std::string bytes = "stale";
        EXPECT_EQ(TryReadWholeFile(W(dir.file(c.name)), &bytes, c.bound), c.result);
        // Compared inside EXPECT_TRUE, so a mismatch does not print strings of more than a
        // megabyte.
        EXPECT_TRUE(bytes == c.bytes);
    }
    // The handle has to stay open through the loop, because the "locked" row depends on it.
    CloseHandle(exclusive);
}

// A folder with two files and one subfolder whose names all end in .info, so a name pattern cannot
// tell files from folders and the kind has to. gtest builds a new fixture object for each test, so
// each one gets its own folder.
class EnumSubFilesTest : public testing::Test {
protected:
    void SetUp() override {
        // b.info is written before a.info, while the tests expect a.info first, so the listing may
        // not simply follow the order of creation.
        WriteFileBytes(dir.file("b.info"), "22");
        WriteFileBytes(dir.file("a.info"), "1");
        // WriteFileBytes creates the missing sub.info folder too. inner.info must not turn up in
        // the results, as the listing does not go into subfolders.
        WriteFileBytes(dir.file("sub.info/inner.info"), "");
    }
    // Joins tail to the test folder as the search pattern and keeps only the names, in the order
    // EnumSubFiles returns them.
    std::vector<std::wstring> Names(int kind, const wchar_t* tail = L"\\*") {
        std::vector<std::wstring> names;
        for (const auto& entry : EnumFiles::EnumSubFiles(dir.wpath() + tail, kind)) names.push_back(entry.name);
        return names;
    }
    TempDir dir;
};

TEST_F(EnumSubFilesTest, Kinds) {
    typedef std::vector<std::wstring> Names_;
    // Windows searches for "*" also report "." and ".."; the listing has to leave them out.
    EXPECT_EQ(Names(EnumFiles::AllEntries), (Names_{L"a.info", L"b.info", L"sub.info"}));
    EXPECT_EQ(Names(EnumFiles::FilesOnly), (Names_{L"a.info", L"b.info"}));
    EXPECT_EQ(Names(EnumFiles::DirectoriesOnly), (Names_{L"sub.info"}));
    // A kind that selects nothing gives an empty list, not an exception.
    EXPECT_EQ(Names(3), Names_{});
    EXPECT_EQ(Names(-1), Names_{});
    EXPECT_EQ(Names(EnumFiles::FilesOnly, L"\\*.info"), (Names_{L"a.info", L"b.info"}));
    EXPECT_EQ(Names(EnumFiles::AllEntries, L"\\*.none"), Names_{});
    // A missing folder looks the same to the caller as a pattern without matches.
    EXPECT_EQ(Names(EnumFiles::AllEntries, L"\\missing\\*"), Names_{});
}

TEST_F(EnumSubFilesTest, Records) {
    auto list = EnumFiles::EnumSubFiles(dir.wpath() + L"\\*", EnumFiles::AllEntries);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].attrib, 0u);  // a plain file: "normal" is 0
    EXPECT_EQ(list[1].size, 2u);
    // 0x10 is the Windows directory attribute. It is masked out because other bits may be set as
    // well.
    EXPECT_EQ(list[2].attrib & 0x10, 0x10u);
    // The bound rules out a zero or unset time without tying the test to the clock.
    EXPECT_GT(list[1].time_write, 1000000000);
    auto narrow = EnumFiles::EnumSubFiles(platform::Utf16ToUtf8(dir.wpath()) + "\\*.info", EnumFiles::FilesOnly);
    ASSERT_EQ(narrow.size(), 2u);
    EXPECT_STREQ(narrow[1].name, "b.info");
}

TEST_F(EnumSubFilesTest, EmptyPatternThrows) {
    const std::string text = WideToAnsi(L"Пустой pattern в вызове EnumFiles::EnumSubFiles");
    EXPECT_EQ(ThrownText([] { EnumFiles::EnumSubFiles(std::wstring(), 0); }), text);
    // The text is the same for both overloads and with another second argument, so the empty
    // pattern decides the outcome.
    EXPECT_EQ(ThrownText([] { EnumFiles::EnumSubFiles(std::string(), 5); }), text);
}

TEST(ScopedTempFiles, DeletesWhatItStillHolds) {
    TempDir dir;
    WriteFileBytes(dir.file("a"), "");
    WriteFileBytes(dir.file("b"), "");
    WriteFileBytes(dir.file("kept"), "");
    {
        ScopedTempFiles temp;
        temp.AddFile(W(dir.file("a")));
        // The second deletion of a finds nothing, as does the one of missing. b is added after
        // both, so its removal shows that a failure does not stop the rest.
        temp.AddFile(W(dir.file("a")));
        temp.AddFile(W(dir.file("missing")));  // failures are ignored
        temp.AddFile(W(dir.file("b")));
    }
    EXPECT_FALSE(Exists(dir.file("a")));
    EXPECT_FALSE(Exists(dir.file("b")));
    {
        ScopedTempFiles temp;
        temp.AddFile(W(dir.file("kept")));
        // After Release the destructor has nothing left to delete, so files that are to be kept
        // must be released before the scope ends.
        temp.Release();
    }
    EXPECT_TRUE(Exists(dir.file("kept")));
}

TEST(DeletePathTree, DeletesTreesWithEitherSeparator) {
    TempDir dir;
    WriteFileBytes(dir.file("t1/a/b/c.txt"), "c");
    WriteFileBytes(dir.file("t2/x"), "x");
    WriteFileBytes(dir.file("single.txt"), "s");
    DeletePathTree(dir.path() + "/t1");
    EXPECT_FALSE(Exists(dir.file("t1")));
    std::string backslashes = dir.path() + "/t2";
    for (char& c : backslashes) {
        // With the separators swapped the path must still lead to the same tree.
        if (c == '/') c = '\\';
    }
    DeletePathTree(backslashes);
    EXPECT_FALSE(Exists(dir.file("t2")));
    DeletePathTree(dir.path() + "/single.txt");
    EXPECT_FALSE(Exists(dir.file("single.txt")));
    DeletePathTree(dir.path() + "/missing");  // nothing visible
    EXPECT_TRUE(Exists(dir.path()));
}

TEST(DeletePathTree, RefusesPathsItCannotPassWhole) {
    TempDir dir;
    WriteFileBytes(dir.file("a1/f"), "");
    WriteFileBytes(dir.file("a2/f"), "");
    WriteFileBytes(dir.file("x/f"), "");
    // One file in each folder that a refused call might have hit; they are checked together at the
    // end, after all the calls.
    const std::string kept[] = {dir.file("a1/f"), dir.file("a2/f"), dir.file("x/f")};
    // The empty path, then the root in three spellings: a slash, backslashes and a "." component.
    DeletePathTree("");
    DeletePathTree("/");
    DeletePathTree("\\\\");
    DeletePathTree("/./");
    DeletePathTree(dir.path() + "/a*");  // would widen to a1 and a2
    DeletePathTree(dir.path() + "/a?");
    DeletePathTree(dir.path() + "/x/f/../..");                     // would name the parent
    // Cut at the NUL, the path would name the existing folder x and x/f would be lost.
    DeletePathTree(std::string(dir.path() + "/x") + '\0' + "/y");  // a NUL would cut the path
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
    // From here "x" names an existing folder, so the call below is refused for being relative and
    // not for finding nothing. The old working folder is restored before the checks.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    DeletePathTree("x");  // relative
    ASSERT_EQ(::chdir(saved), 0);
    for (const std::string& path : kept) EXPECT_TRUE(Exists(path)) << path;
}

TEST(DeletePathTree, LongPaths) {
    TempDir dir;
    // Build a folder whose path is exactly 258 bytes (fits the 260-byte list with its two NULs)
    // and one of 259 bytes (does not fit: refused rather than cut).
    std::string base = dir.path() + "/";
    // The sizes are unsigned: with a base longer than 258 bytes the subtractions below would wrap
    // to a huge count.
    ASSERT_LT(base.size(), 200u);
    std::string fits = base + std::string(258 - base.size(), 'f');
    std::string tooLong = base + std::string(259 - base.size(), 'g');
    ASSERT_EQ(fits.size(), 258u);
    ASSERT_EQ(tooLong.size(), 259u);
    WriteFileBytes(fits + "/inner", "");
    WriteFileBytes(tooLong + "/inner", "");
    DeletePathTree(fits);
    EXPECT_FALSE(Exists(fits));
    DeletePathTree(tooLong);
    EXPECT_TRUE(Exists(tooLong + "/inner"));
}
