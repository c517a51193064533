/*
 * Checks the Win32 file calls against real files in a temporary folder that each test creates for
 * itself. A test usually prepares files with the support helpers, makes the Win32 call, and then
 * looks at three things: the returned value, the last error, and the bytes or names left on disk.
 * Two parameterised suites cover the tables of creation dispositions and share modes; the
 * remaining tests follow single calls through their success and failure cases. Handles matter to
 * the order of steps, because an open one restricts what later opens, moves and deletes of the
 * same file may do.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handles.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"
#include "tests/support/last_error.h"

using orvo_test::Exists;
using orvo_test::ReadFileBytes;
using orvo_test::RemoveTree;
using orvo_test::TempDir;
using orvo_test::W;
using orvo_test::WriteFileBytes;

namespace {

// Takes a narrow path as the support helpers produce it and widens it for CreateFileW. Passing
// flags replaces the default FILE_ATTRIBUTE_NORMAL instead of adding to it. The caller closes the
// returned handle.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(W(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

}  // namespace

// One row of the table: the starting state, the call, and the outcome expected from it. The fields
// opens and error are independent, since an open can succeed and still leave ERROR_ALREADY_EXISTS.
struct DispositionCase {
    const char* name;
    DWORD disposition;
    DWORD access;
    bool exists;
    bool opens;
    DWORD error;               // last error after the call
    const char* contentAfter;  // the file's bytes afterwards; nullptr: no file
};

class Dispositions : public testing::TestWithParam<DispositionCase> {};

TEST_P(Dispositions, OpenCreateAndReportAsWin32) {
    const DispositionCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("f.bin");
    if (c.exists) WriteFileBytes(path, "old");
    // An unlikely value is planted first, so a row that expects ERROR_SUCCESS passes only if the
    // successful open itself resets the last error.
    SetLastError(12345);
    HANDLE h = Open(path, c.access, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // Read before CloseHandle and the file helpers run, as those may change the last error.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(h));
    }
    // Only nullptr means that no file may be there; any other value requires the file to exist
    // with exactly those bytes.
    if (c.contentAfter) {
        EXPECT_EQ(ReadFileBytes(path), c.contentAfter);
    } else {
        EXPECT_FALSE(Exists(path));
    }
}

// CREATE_ALWAYS and OPEN_ALWAYS both report ERROR_ALREADY_EXISTS when they open a file that was
// there, which is how a caller tells a new file from an old one. CREATE_NEW refuses with
// ERROR_FILE_EXISTS instead. TRUNCATE_EXISTING needs write access: with GENERIC_READ alone it
// fails and "old" survives. The names become part of the test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, Dispositions,
    testing::Values(
        DispositionCase{"CreateNewMissing", CREATE_NEW, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"CreateNewExisting", CREATE_NEW, GENERIC_WRITE, true, false, ERROR_FILE_EXISTS, "old"},
        DispositionCase{"CreateAlwaysMissing", CREATE_ALWAYS, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"CreateAlwaysExisting", CREATE_ALWAYS, GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, ""},
        DispositionCase{"OpenExistingMissing", OPEN_EXISTING, GENERIC_READ, false, false, ERROR_FILE_NOT_FOUND,
                        nullptr},
        DispositionCase{"OpenExistingExisting", OPEN_EXISTING, GENERIC_READ, true, true, ERROR_SUCCESS, "old"},
        DispositionCase{"OpenAlwaysMissing", OPEN_ALWAYS, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"OpenAlwaysExisting", OPEN_ALWAYS, GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, "old"},
        DispositionCase{"TruncateMissing", TRUNCATE_EXISTING, GENERIC_WRITE, false, false, ERROR_FILE_NOT_FOUND,
                        nullptr},
        DispositionCase{"TruncateExisting", TRUNCATE_EXISTING, GENERIC_WRITE, true, true, ERROR_SUCCESS, ""},
        DispositionCase{"TruncateWithoutWrite", TRUNCATE_EXISTING, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER,
                        "old"}),
    [](const testing::TestParamInfo<DispositionCase>& info) { return std::string(info.param.name); });

// The errno for a missing file and for a missing folder before it is the same, ENOENT, which by
// itself maps to ERROR_FILE_NOT_FOUND. The open therefore has to tell the two apart, and it must
// not create the folder "no" even when it may create the file.
TEST(Files, MissingFolderOnTheWayIsPathNotFound) {
    TempDir dir;
    for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(CREATE_NEW)}) {
        EXPECT_EQ(Open(dir.file("no/f.bin"), GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
        EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    }
    EXPECT_EQ(Open(dir.file("no/f.bin"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
}

TEST(Files, InvalidNamesAndFolders) {
    TempDir dir;
    // These characters are legal in POSIX file names, so the refusal has to come from the Win32
    // layer and not from the file system.
    for (const char* name : {"a*b", "a?b", "a|b", "a<b", "a\"b"}) {
        EXPECT_EQ(Open(dir.file(name), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << name;
        EXPECT_LAST_ERROR(ERROR_INVALID_NAME) << name;
    }
    EXPECT_EQ(CreateFileW(L"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    // A folder at the name of a new file is something there already.
    EXPECT_EQ(Open(dir.path(), GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);
    // A folder opens only with backup semantics, and never for writing.
    EXPECT_EQ(Open(dir.path(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    HANDLE h = Open(dir.path(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// The folder and file are made through paths with backslashes and read back through one with
// slashes. If a backslash were kept as an ordinary character, a single oddly named entry would
// appear and the last check would fail.
TEST(Files, BackslashesSeparateElements) {
    TempDir dir;
    ASSERT_TRUE(CreateDirectoryW((dir.wpath() + L"\\sub").c_str(), nullptr));
    HANDLE h = CreateFileW((dir.wpath() + L"\\sub\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "xyz", 3, &written, nullptr));
    CloseHandle(h);
    EXPECT_EQ(ReadFileBytes(dir.file("sub/f.txt")), "xyz");
}

TEST(Files, AnsiPathsAreWindows1251) {
    TempDir dir;
    // "файл" in Windows-1251.
    std::string ansi = platform::Utf16ToUtf8(dir.wpath()) + "\\\xF4\xE0\xE9\xEB.txt";
    // Each of the four bytes is one Cyrillic letter: F4 is U+0444, which appears on disk as the
    // UTF-8 pair D1 84. The folder part of the path was converted to UTF-8, which agrees with
    // Windows-1251 only for ASCII, so this test needs a temporary folder with an ASCII path.
    HANDLE h = CreateFileA(ansi.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(Exists(dir.file("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt")));
    EXPECT_EQ(GetFileAttributesA(ansi.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA(ansi.c_str()));
}

// Two opens of one file, in order, and whether the second succeeds while the first is still open.
struct ShareCase {
    const char* name;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
};

class ShareModes : public testing::TestWithParam<ShareCase> {};

// Sharing is judged in both directions: the first handle must share what the second asks for, and
// the second must share what the first already holds. Opening again after the first handle is
// closed shows that a refusal came from the conflict and not from the arguments.
TEST_P(ShareModes, ConflictsAreSharingViolations) {
    const ShareCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("f.bin");
    WriteFileBytes(path, "data");
    HANDLE first = Open(path, c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second == INVALID_HANDLE_VALUE) {
        EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    } else {
        CloseHandle(second);
    }
    // Once the first handle is closed, anything opens.
    CloseHandle(first);
    second = Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
}

const DWORD RW = GENERIC_READ | GENERIC_WRITE;
const DWORD SR = FILE_SHARE_READ;
const DWORD SW = FILE_SHARE_WRITE;
const DWORD SD = FILE_SHARE_DELETE;

// In WriterBlockedByReadOnlySharing the first handle does not share writing, so the writer is
// refused. In ReaderMustShareWriteWithWriter the first handle does share reading, but the reader
// shares only reading while a writer is open, so it is refused as well; adding SW to the reader's
// own mode is what lets ReaderSharingWriteWithWriter through. FILE_READ_ATTRIBUTES asks for
// neither data nor deletion, so it passes even when both sides share nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, ShareModes,
    testing::Values(ShareCase{"ReadersSharingRead", GENERIC_READ, SR, GENERIC_READ, SR, true},
                    ShareCase{"WriterBlockedByReadOnlySharing", GENERIC_READ, SR | SD, GENERIC_WRITE, SR | SW, false},
                    ShareCase{"ReaderNotSharingReadBlockedByReader", GENERIC_READ, SR, GENERIC_READ, 0, false},
                    ShareCase{"ReaderMustShareWriteWithWriter", GENERIC_WRITE, SR | SW, GENERIC_READ, SR, false},
                    ShareCase{"ReaderSharingWriteWithWriter", GENERIC_WRITE, SR, GENERIC_READ, SR | SW, true},
                    ShareCase{"ExclusiveBlocksEverything", RW, 0, GENERIC_READ, SR | SW | SD, false},
                    ShareCase{"AttributesOnlyNeverConflicts", RW, 0, FILE_READ_ATTRIBUTES, 0, true},
                    ShareCase{"DeleteNeedsShareDelete", GENERIC_READ, SR, DELETE, SR | SW | SD, false},
                    ShareCase{"DeleteWithShareDelete", GENERIC_READ, SR | SD, DELETE, SR | SW | SD, true}),
    [](const testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// The share check has to come before the truncation. If the file were emptied as part of opening
// it, the call would still fail, but the reader's data would be lost.
TEST(Files, CreateAlwaysOnASharedReadFileFailsWithoutTruncating) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    WriteFileBytes(path, "keep");
    HANDLE reader = Open(path, GENERIC_READ, SR | SD, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(path, GENERIC_WRITE, SR, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadFileBytes(path), "keep");
    CloseHandle(reader);
}

TEST(Files, DeleteRespectsShareDelete) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    WriteFileBytes(path, "data");
    // Renaming a file takes the same permission as deleting it, so a handle without
    // FILE_SHARE_DELETE blocks both calls.
    HANDLE noDelete = Open(path, GENERIC_READ, SR, OPEN_EXISTING);
    EXPECT_FALSE(DeleteFileW(W(path).c_str()));
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(W(path).c_str(), W(dir.file("g.bin")).c_str(), 0));
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    CloseHandle(noDelete);

    // With delete sharing the name disappears at once, while the data lives on until this handle
    // is closed.
    HANDLE sharing = Open(path, GENERIC_READ, SR | SD, OPEN_EXISTING);
    EXPECT_TRUE(DeleteFileW(W(path).c_str()));
    EXPECT_FALSE(Exists(path));
    // The open handle still reads the data.
    char buf[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(sharing, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "data");
    CloseHandle(sharing);
}

TEST(Files, ShortReadAtEndIsNoError) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    WriteFileBytes(path, std::string(100, 'x'));
    HANDLE h = Open(path, GENERIC_READ, SR, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[10];
    // Starts at a value no read here can return, so the checks show that the call writes the
    // count.
    DWORD got = 99;
    EXPECT_EQ(SetFilePointer(h, 95, nullptr, FILE_BEGIN), 95u);
    // Of 100 bytes, 5 remain after position 95, so a request for 10 succeeds with 5. The next read
    // starts at the end and succeeds with 0. Callers recognise the end of a file by that count,
    // not by a failure, and a position far beyond the end behaves the same way.
    EXPECT_TRUE(ReadFile(h, buf, 10, &got, nullptr));
    EXPECT_EQ(got, 5u);
    EXPECT_TRUE(ReadFile(h, buf, 10, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SetFilePointer(h, 500, nullptr, FILE_BEGIN), 500u);
    EXPECT_TRUE(ReadFile(h, buf, 10, &got, nullptr));
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
}

TEST(Files, PositionedIoAndSizes) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    HANDLE h = Open(path, RW, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
    // The distance is signed and counted from the end: 10 - 4 = 6. The read below then takes the
    // last four digits and leaves the pointer at 10.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    char buf[4];
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "6789");
    // Moves from 10 back to 2, so the write replaces the digits 2 and 3 and leaves the rest alone.
    EXPECT_EQ(SetFilePointer(h, -8, nullptr, FILE_CURRENT), 2u);
    EXPECT_TRUE(WriteFile(h, "ab", 2, &n, nullptr));
    // Writing past the end fills the gap with zeros.
    EXPECT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
    EXPECT_TRUE(WriteFile(h, "Z", 1, &n, nullptr));
    EXPECT_EQ(GetFileSize(h, nullptr), 13u);
    // The length has to be given, since a plain literal would stop at the first zero byte. Ten
    // bytes of text, zeros at 10 and 11 and the Z at 12 make 13. The helper reads the file
    // although h is still open and shares nothing.
    EXPECT_EQ(ReadFileBytes(path), std::string("01ab456789\0\0Z", 13));
    // A negative position fails and leaves the pointer alone.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_LAST_ERROR(ERROR_NEGATIVE_SEEK);
    // A move by 0 from the current position is the way to ask where the pointer is; 13 is where
    // the last write ended.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 13u);
    // SetEndOfFile cuts at the pointer.
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    EXPECT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 4);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    EXPECT_EQ(ReadFileBytes(path), "01ab");
}

TEST(Files, SixtyFourBitPointer) {
    TempDir dir;
    HANDLE h = Open(dir.file("big.bin"), RW, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The high half goes in and comes back through this variable. With 1 here and 16 as the low
    // half, the position is 4294967296 + 16.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    EXPECT_TRUE(SetEndOfFile(h));  // sparse 4 GiB + 16
    DWORD sizeHigh = 0;
    // The return value holds only the low 32 bits; the size is complete only together with
    // sizeHigh.
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 16u);
    EXPECT_EQ(sizeHigh, 1u);
    LARGE_INTEGER to, now;
    to.QuadPart = -16;
    // The size is 0x100000010, so 16 bytes before the end is exactly 0x100000000. The Ex form
    // takes and returns the position as one 64-bit number.
    EXPECT_TRUE(SetFilePointerEx(h, to, &now, FILE_END));
    EXPECT_EQ(now.QuadPart, 0x100000000LL);
    // Without the high part the position must fit 32 bits.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

// Both handles refer to the same file and share reading and writing, so they can be open together.
// What each may do depends on the access it was opened with: the reader cannot write or cut the
// file, and the writer cannot read it.
TEST(Files, AccessIsCheckedPerHandle) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    WriteFileBytes(path, "abc");
    HANDLE reader = Open(path, GENERIC_READ, SR | SW, OPEN_EXISTING);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    HANDLE writer = Open(path, GENERIC_WRITE, SR | SW, OPEN_EXISTING);
    char c;
    EXPECT_FALSE(ReadFile(writer, &c, 1, &n, nullptr));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    CloseHandle(writer);
    CloseHandle(reader);
    // A closed handle is gone.
    EXPECT_FALSE(CloseHandle(reader));
    // No handle has been opened since the close, so the old value cannot have been given to
    // another object, and using it must fail.
    EXPECT_FALSE(ReadFile(reader, &c, 1, &n, nullptr));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

TEST(Files, AppendOnlyWritesAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    WriteFileBytes(path, "one;");
    // The handle has the right to append but not general write access. Nothing moves the pointer
    // before the write, yet the bytes must land after "one;" and not over it.
    HANDLE h = Open(path, FILE_APPEND_DATA, SR, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "two;", 4, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(ReadFileBytes(path), "one;two;");
}

// The file is visible under its name for as long as the handle is open; closing the only handle
// removes it without a call to DeleteFileW.
TEST(Files, DeleteOnClose) {
    TempDir dir;
    const std::string path = dir.file("tmp.bin");
    HANDLE h = Open(path, RW, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Exists(path));
    CloseHandle(h);
    EXPECT_FALSE(Exists(path));
}

TEST(Files, ReadOnlyFiles) {
    TempDir dir;
    const std::string path = dir.file("ro.txt");
    // The attribute applies to later opens: the call that creates the file still gets its write
    // handle.
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(W(path).c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Open(path, GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(W(path).c_str()));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    // The attribute has to be cleared first, because DeleteFileW refuses a read-only file.
    EXPECT_TRUE(SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(W(path).c_str()));
}

TEST(Files, AttributesAndErrors) {
    TempDir dir;
    WriteFileBytes(dir.file("f.txt"), "x");
    EXPECT_EQ(GetFileAttributesW(dir.wpath().c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(W(dir.file("f.txt")).c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // Only a missing last element counts as a missing file. A missing folder before it, or a plain
    // file used as a folder as in "f.txt/x", makes the path itself wrong. Forbidden characters are
    // reported as a bad name, not as something that was not found.
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir.file("missing"), ERROR_FILE_NOT_FOUND}, {dir.file("missing/x"), ERROR_PATH_NOT_FOUND},
        {dir.file("f.txt/x"), ERROR_PATH_NOT_FOUND}, {dir.file("a?b"), ERROR_INVALID_NAME},
        {dir.file("a*b"), ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFileAttributesW(W(c.path).c_str()), INVALID_FILE_ATTRIBUTES) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

// Follows one folder from creation to removal. An existing name blocks creation whether it belongs
// to a folder or a file, and only the last element of a path is created, so "a\b" fails while "a"
// is missing.
TEST(Files, Directories) {
    TempDir dir;
    const std::wstring sub = dir.wpath() + L"\\sub";
    EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    WriteFileBytes(dir.file("file"), "");
    EXPECT_FALSE(CreateDirectoryW(W(dir.file("file")).c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW((dir.wpath() + L"\\a\\b").c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CreateDirectoryW((dir.wpath() + L"\\file\\b").c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);

    WriteFileBytes(dir.file("sub/x"), "");
    // The folder still holds x, so it must stay. The removal further down succeeds only because x
    // has been deleted before it.
    EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
    EXPECT_LAST_ERROR(ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(W(dir.file("file")).c_str()));
    EXPECT_LAST_ERROR(ERROR_DIRECTORY);
    // Each removal call handles its own kind: RemoveDirectoryW refuses a file with
    // ERROR_DIRECTORY, and DeleteFileW refuses a folder with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileW(sub.c_str()));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteFileW((sub + L"\\x").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(sub.c_str()));
    EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

TEST(Files, MoveFileEx) {
    TempDir dir;
    const std::wstring a = W(dir.file("a")), b = W(dir.file("b"));
    WriteFileBytes(dir.file("a"), "A");
    WriteFileBytes(dir.file("b"), "B");
    // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move, and its contents must
    // stay as they were. A POSIX rename would replace it silently.
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadFileBytes(dir.file("b")), "B");
    EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadFileBytes(dir.file("b")), "A");
    EXPECT_FALSE(Exists(dir.file("a")));
    // The move above has used up the source, so this one fails on a missing file even though
    // replacing is allowed.
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);

    // A replaced target that is open without delete sharing stays.
    WriteFileBytes(dir.file("a"), "A2");
    HANDLE h = Open(dir.file("b"), GENERIC_READ, SR, OPEN_EXISTING);
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    CloseHandle(h);

    // Folders move, but are never replaced.
    ASSERT_TRUE(CreateDirectoryW(W(dir.file("d1")).c_str(), nullptr));
    EXPECT_TRUE(MoveFileExW(W(dir.file("d1")).c_str(), W(dir.file("d2")).c_str(), 0));
    // The source is still there, because the move refused by the open handle left it in place. The
    // error is therefore about the folder at the target and not about a missing source.
    EXPECT_FALSE(MoveFileExW(a.c_str(), W(dir.file("d2")).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
}

TEST(Files, CreateHardLink) {
    TempDir dir;
    WriteFileBytes(dir.file("src"), "one file");
    // The new name comes first and the existing file second, the reverse of MoveFileExW and
    // CopyFileW.
    ASSERT_TRUE(CreateHardLinkW(W(dir.file("second")).c_str(), W(dir.file("src")).c_str(), nullptr));
    EXPECT_EQ(ReadFileBytes(dir.file("second")), "one file");
    struct stat a, b;
    ASSERT_EQ(::stat(dir.file("src").c_str(), &a), 0);
    ASSERT_EQ(::stat(dir.file("second").c_str(), &b), 0);
    // Equal inode numbers show one file under two names; a copy would have the same bytes but
    // another inode.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // A link to nothing is linked itself.
    ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dir.file("dangling").c_str()), 0);
    // Following the symbolic link would fail, as its target does not exist. Success means that the
    // link itself received the second name.
    EXPECT_TRUE(CreateHardLinkW(W(dir.file("dangling2")).c_str(), W(dir.file("dangling")).c_str(), nullptr));

    WriteFileBytes(dir.file("taken"), "taken");
    ASSERT_TRUE(CreateDirectoryW(W(dir.file("folder")).c_str(), nullptr));
    // Each row fails for one reason: the new name is taken, the source is a folder, the source is
    // missing, or the folder for the new name is missing.
    const struct {
        const char* name;
        const char* existing;
        DWORD error;
    } refused[] = {
        {"taken", "src", ERROR_ALREADY_EXISTS},
        {"folder2", "folder", ERROR_ACCESS_DENIED},
        {"third", "missing", ERROR_FILE_NOT_FOUND},
        {"no/such/third", "src", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CreateHardLinkW(W(dir.file(c.name)).c_str(), W(dir.file(c.existing)).c_str(), nullptr));
        EXPECT_LAST_ERROR(c.error);
    }
    // The refused link must not have replaced the file that already had the name.
    EXPECT_EQ(ReadFileBytes(dir.file("taken")), "taken");
}

TEST(Files, CopyFile) {
    TempDir dir;
    WriteFileBytes(dir.file("src"), std::string(200000, 'q'));
    WriteFileBytes(dir.file("dst"), "old");
    // TRUE forbids overwriting. The refusal is ERROR_FILE_EXISTS here, while MoveFileExW reports
    // ERROR_ALREADY_EXISTS for a taken target.
    EXPECT_FALSE(CopyFileW(W(dir.file("src")).c_str(), W(dir.file("dst")).c_str(), TRUE));
    EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadFileBytes(dir.file("dst")), "old");
    EXPECT_TRUE(CopyFileW(W(dir.file("src")).c_str(), W(dir.file("dst")).c_str(), FALSE));
    // All 200000 bytes are compared, so a copy that stops after a first block or keeps part of the
    // old contents is noticed.
    EXPECT_EQ(ReadFileBytes(dir.file("dst")), std::string(200000, 'q'));
    EXPECT_FALSE(CopyFileW(W(dir.file("none")).c_str(), W(dir.file("dst2")).c_str(), FALSE));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

TEST(Files, FileTimes) {
    TempDir dir;
    HANDLE h = Open(dir.file("t"), RW, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2011-03-07 09:05:00 UTC
    FILETIME when = platform::FileTimeFromUnix(1299488700, 0);
    // A null pointer leaves that time alone, so only the last write time is set. FILETIME counts
    // units of 100 nanoseconds: 1299488700 seconds become 12994887000000000 units, and adding the
    // epoch offset checked below gives 129439623000000000.
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    FILETIME written;
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    EXPECT_EQ(written.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(written.dwHighDateTime, when.dwHighDateTime);
    int64_t sec = 0;
    long nsec = 0;
    // Converts the value read back from the file, so the check covers the way through the file
    // system as well as the two conversions.
    platform::UnixFromFileTime(written, &sec, &nsec);
    EXPECT_EQ(sec, 1299488700);
    // The FILETIME epoch: 1970-01-01 is 116444736000000000 units after 1601-01-01.
    FILETIME epoch = platform::FileTimeFromUnix(0, 0);
    // The high half must be widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_EQ((static_cast<uint64_t>(epoch.dwHighDateTime) << 32) | epoch.dwLowDateTime, 116444736000000000ULL);
    CloseHandle(h);
}

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
// Without an overlapped structure the byte count is required: leaving it out is a caller bug the
// checked builds stop at, as are missing outputs of the path conversion.
TEST(Files, CallerBugsAbortInCheckedBuilds) {
    // In this style the child process starts the test program afresh instead of continuing from a
    // fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("f.bin");
    WriteFileBytes(path, "abc");
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[3];
    // Each death test's child runs this test again up to its statement, with a folder of its own,
    // and dies there: it removes its folder first (the open handle stays usable).
    const auto dies = [&dir](auto&& callerBug) {
        RemoveTree(dir.path());
        callerBug();
    };
    // The expected text is matched against what the child prints to standard error, so changing
    // the wording of the checked condition breaks the test. The parent does not run the statement
    // itself; its handle and folder remain for the next checks.
    EXPECT_DEATH(dies([&] { ReadFile(h, buf, 3, nullptr, nullptr); }), "DCHECK failed: numberOfBytesRead != nullptr");
    EXPECT_DEATH(dies([&] { WriteFile(h, buf, 3, nullptr, nullptr); }),
                 "DCHECK failed: numberOfBytesWritten != nullptr");
    // A valid error output is passed so that osPath is the only output missing.
    DWORD error = 0;
    EXPECT_DEATH(dies([&] { platform::FileOsPath(L"a", nullptr, &error); }), "DCHECK failed: osPath != nullptr");
    CloseHandle(h);
}
#endif
