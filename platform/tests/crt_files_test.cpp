/*
 * Runs the Windows C run-time's file functions against real files in a temporary folder, and its
 * path splitting and joining on plain strings. Paths are passed with Windows separators, and
 * several functions are checked in both the wide and the narrow form, the latter taking
 * Windows-1251 bytes. Failures are checked through errno or the returned code. Tests usually set
 * errno to 0 before a call that should fail, because a successful call does not reset it.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"

using orvo_test::TempDir;
using orvo_test::W;
using orvo_test::WriteFileBytes;

namespace {

// One path and the four parts expected from it. A missing part is an empty string, and the parts
// joined in order give the path back.
struct SplitCase {
    const wchar_t* path;
    const wchar_t* drive;
    const wchar_t* dir;
    const wchar_t* fname;
    const wchar_t* ext;
};

}  // namespace

// The folder runs through the last separator of either kind and keeps it. The extension starts at
// the last dot after that separator, so "a.b.c" splits into "a.b" and ".c", "dir.d\name" has no
// extension, and ".hidden" is all extension. A share path has no drive; its server name belongs to
// the folder.
TEST(SplitPath, Components) {
    const SplitCase cases[] = {
        {L"C:\\A\\b.txt", L"C:", L"\\A\\", L"b", L".txt"},
        {L"b.txt", L"", L"", L"b", L".txt"},
        {L"/a/b/c", L"", L"/a/b/", L"c", L""},
        {L"C:/mixed\\sep/f", L"C:", L"/mixed\\sep/", L"f", L""},
        {L"a.b.c", L"", L"", L"a.b", L".c"},
        {L".hidden", L"", L"", L"", L".hidden"},
        {L"dir\\", L"", L"dir\\", L"", L""},
        {L"C:", L"C:", L"", L"", L""},
        {L"C:file.ext", L"C:", L"", L"file", L".ext"},
        {L"\\\\server\\share\\f.x", L"", L"\\\\server\\share\\", L"f", L".x"},
        {L"dir.d\\name", L"", L"dir.d\\", L"name", L""},
        {L"", L"", L"", L"", L""},
    };
    for (const SplitCase& c : cases) {
        wchar_t drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
        ASSERT_EQ(_wsplitpath_s(c.path, drive, _MAX_DRIVE, dir, _MAX_DIR, fname, _MAX_FNAME, ext, _MAX_EXT), 0)
            << platform::Utf16ToUtf8(c.path);
        EXPECT_STREQ(drive, c.drive);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(fname, c.fname);
        EXPECT_STREQ(ext, c.ext);
    }
}

// A null buffer with size 0 means that the caller does not want that part. Either one without the
// other is refused with EINVAL.
TEST(SplitPath, OptionalBuffersAndErrors) {
    wchar_t drive[8], dir[8];
    // Only drive and folder, as the folder-of-a-file helpers ask.
    EXPECT_EQ(_wsplitpath_s(L"C:\\A\\b.txt", drive, 8, dir, 8, nullptr, 0, nullptr, 0), 0);
    EXPECT_STREQ(drive, L"C:");
    EXPECT_STREQ(dir, L"\\A\\");
    // A component that does not fit: ERANGE and every buffer empty.
    wchar_t small[3];
    wchar_t name[16];
    // The folder "\long\" needs 6 units and a terminator but gets 3. The drive and name would have
    // fitted, yet they are emptied too, so a caller never sees a partial split.
    EXPECT_EQ(_wsplitpath_s(L"C:\\long\\n.e", drive, 8, small, 3, name, 16, nullptr, 0), ERANGE);
    EXPECT_STREQ(drive, L"");
    EXPECT_STREQ(small, L"");
    EXPECT_STREQ(name, L"");
    // Buffer and size must agree.
    EXPECT_EQ(_wsplitpath_s(L"a", drive, 0, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);
    EXPECT_EQ(_wsplitpath_s(L"a", nullptr, 3, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);
    EXPECT_EQ(_wsplitpath_s(nullptr, drive, 8, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);
}

// The parts come back in the same single-byte encoding as the path, not in UTF-8.
TEST(SplitPath, NarrowForm) {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    // "C:\Папка\файл.log" in Windows-1251.
    ASSERT_EQ(_splitpath_s("C:\\\xCF\xE0\xEF\xEA\xE0\\\xF4\xE0\xE9\xEB.log", drive, sizeof(drive), dir, sizeof(dir),
                           fname, sizeof(fname), ext, sizeof(ext)),
              0);
    EXPECT_STREQ(drive, "C:");
    EXPECT_STREQ(dir, "\\\xCF\xE0\xEF\xEA\xE0\\");
    EXPECT_STREQ(fname, "\xF4\xE0\xE9\xEB");
    EXPECT_STREQ(ext, ".log");
}

// The colon after the drive, the separator after the folder and the dot before the extension are
// added only where missing: "C" becomes "C:", and "\A\" stays as it is. An added separator is a
// backslash, and null parts count as empty.
TEST(MakePath, JoinsParts) {
    struct Case {
        const wchar_t *drive, *dir, *fname, *ext, *expected;
    } cases[] = {
        {L"C:", L"\\A", L"b", L"txt", L"C:\\A\\b.txt"},  {L"C", L"\\A\\", L"b", L".txt", L"C:\\A\\b.txt"},
        {L"", L"/x/", L"f", nullptr, L"/x/f"},           {nullptr, L"dir", nullptr, nullptr, L"dir\\"},
        {L"C:", L"\\A\\", nullptr, nullptr, L"C:\\A\\"}, {nullptr, nullptr, nullptr, nullptr, L""},
    };
    for (const Case& c : cases) {
        wchar_t out[_MAX_PATH];
        ASSERT_EQ(_wmakepath_s(out, _MAX_PATH, c.drive, c.dir, c.fname, c.ext), 0);
        EXPECT_STREQ(out, c.expected);
    }
    // Starts non-empty so that the clearing on failure shows. "C:\AB\" needs 7 units with its
    // terminator and the buffer has 4.
    wchar_t tiny[4] = L"zzz";
    EXPECT_EQ(_wmakepath_s(tiny, 4, L"C:", L"\\AB", nullptr, nullptr), ERANGE);
    EXPECT_STREQ(tiny, L"");
    EXPECT_EQ(_wmakepath_s(nullptr, 4, L"C:", nullptr, nullptr, nullptr), EINVAL);
    char narrow[32];
    EXPECT_EQ(_makepath_s(narrow, sizeof(narrow), "D:", "\\x", "y", "z"), 0);
    EXPECT_STREQ(narrow, "D:\\x\\y.z");
}

// The mode is a bit mask: 0 asks for existence, 2 for writing, 4 for reading and 6 for both. 1 is
// not a valid bit here and gives EINVAL even though the file exists.
TEST(Access, Modes) {
    TempDir dir;
    WriteFileBytes(dir.file("f"), "1");
    WriteFileBytes(dir.file("ro"), "1");
    // The attribute must act on the file's real permissions, since _waccess below has to refuse
    // writing but still allow reading.
    ASSERT_TRUE(SetFileAttributesW(W(dir.file("ro")).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(_waccess(W(dir.file("f")).c_str(), 0), 0);
    EXPECT_EQ(_waccess(W(dir.file("f")).c_str(), 6), 0);
    EXPECT_EQ(_waccess(dir.wpath().c_str(), 0), 0);  // a folder exists too
    // The backslash has to be taken as a folder separator here, not as part of a file name.
    EXPECT_EQ(_waccess((dir.wpath() + L"\\f").c_str(), 4), 0);
    EXPECT_EQ(_waccess(W(dir.file("ro")).c_str(), 4), 0);
    errno = 0;
    EXPECT_EQ(_waccess(W(dir.file("ro")).c_str(), 2), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(_waccess(W(dir.file("missing")).c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(_waccess(W(dir.file("f")).c_str(), 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_access((platform::Utf16ToUtf8(dir.wpath()) + "\\f").c_str(), 0), 0);
}

// The record type decides which files can be described: st_size in _stat is 32 bits wide, while
// _stat64 holds the full size.
TEST(Stat, SizesModesAndTheThirtyTwoBitLimit) {
    TempDir dir;
    WriteFileBytes(dir.file("f.bin"), std::string(1234, 'x'));
    struct _stat st;
    ASSERT_EQ(_wstat(W(dir.file("f.bin")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1234);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
    EXPECT_TRUE(st.st_mode & _S_IREAD);
    EXPECT_TRUE(st.st_mode & _S_IWRITE);
    EXPECT_GT(st.st_mtime, 1000000000);  // the usual spelling of the time fields works

    ASSERT_EQ(_wstat(dir.wpath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFDIR);
    // A folder reports size 0, whatever the host file system says about it.
    EXPECT_EQ(st.st_size, 0);

    errno = 0;
    EXPECT_EQ(_wstat(W(dir.file("missing")).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_stat((platform::Utf16ToUtf8(dir.wpath()) + "\\f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1234);

    // A sparse file of 2 GiB: beyond the 32-bit record, fine for the 64-bit one.
    int fd = ::open(dir.file("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data. 0x80000000 is 2147483648, one more than a signed
    // 32-bit size can hold, so _wstat must fail rather than return a negative size.
    ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(_wstat(W(dir.file("big")).c_str(), &st), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    struct _stat64 st64;
    ASSERT_EQ(_wstat64(W(dir.file("big")).c_str(), &st64), 0);
    EXPECT_EQ(st64.st_size, 0x80000000LL);
}

// Files are created with b before A, so the expected list shows that the search sorts its results.
// The folder sub.info comes into being with the file inside it and matches the pattern like a file
// does.
TEST(CrtFind, RecordsAndOrder) {
    TempDir dir;
    WriteFileBytes(dir.file("b.info"), "12");
    WriteFileBytes(dir.file("A.info"), "1");
    WriteFileBytes(dir.file("sub.info/x"), "");
    _wfinddata_t data;
    intptr_t h = _wfindfirst((dir.wpath() + L"\\*.info").c_str(), &data);
    ASSERT_NE(h, -1);
    std::vector<std::wstring> names;
    std::vector<unsigned> attribs;
    std::vector<_fsize_t> sizes;
    // _wfindfirst has already filled the first record, so the body runs before the first
    // _wfindnext.
    do {
        names.push_back(data.name);
        attribs.push_back(data.attrib);
        sizes.push_back(data.size);
    } while (_wfindnext(h, &data) == 0);
    // Running out of matches is reported as ENOENT, which tells the normal end of a search from a
    // real error.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_findclose(h), 0);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"A.info", L"b.info", L"sub.info"}));
    EXPECT_EQ(attribs, (std::vector<unsigned>{_A_NORMAL, _A_NORMAL, _A_SUBDIR}));
    // Index 1 is b.info after sorting, the file with two bytes.
    EXPECT_EQ(sizes[1], 2u);
    EXPECT_GT(data.time_write, 1000000000);

    errno = 0;
    EXPECT_EQ(_wfindfirst((dir.wpath() + L"\\*.none").c_str(), &data), -1);
    EXPECT_EQ(errno, ENOENT);
    // A missing folder gives the same code as a folder without matches, so callers cannot tell the
    // two apart.
    EXPECT_EQ(_wfindfirst((dir.wpath() + L"\\missing\\*").c_str(), &data), -1);
    EXPECT_EQ(errno, ENOENT);

    _finddata_t narrow;
    h = _findfirst64i32((platform::Utf16ToUtf8(dir.wpath()) + "\\b.*").c_str(), &narrow);
    ASSERT_NE(h, -1);
    EXPECT_STREQ(narrow.name, "b.info");
    EXPECT_EQ(_findclose(h), 0);
}

// The steps build on each other: the folder can be removed only once it is empty, so the first
// _wrmdir fails while f.txt exists and the last succeeds after the file was renamed and removed.
TEST(CrtWrappers, OpenRemoveAndFolders) {
    TempDir dir;
    const std::wstring sub = dir.wpath() + L"\\sub";
    EXPECT_EQ(_wmkdir(sub.c_str()), 0);
    EXPECT_EQ(_wmkdir(sub.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    FILE* f = _wfopen((sub + L"\\f.txt").c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hi", f);
    std::fclose(f);
    f = _wfopen((sub + L"\\f.txt").c_str(), L"rt");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    // Three bytes are asked for and two arrive, so the file holds exactly what was written.
    EXPECT_EQ(std::fread(buf, 1, 3, f), 2u);
    std::fclose(f);
    EXPECT_EQ(_wrmdir(sub.c_str()), -1);
    EXPECT_EQ(_wrename((sub + L"\\f.txt").c_str(), (sub + L"\\g.txt").c_str()), 0);
    EXPECT_EQ(_wremove((sub + L"\\g.txt").c_str()), 0);
    EXPECT_EQ(_wremove((sub + L"\\g.txt").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_wrmdir(sub.c_str()), 0);
}

TEST(CrtWrappers, AnsiForms) {
    TempDir dir;
    // "папка" and "файл" in Windows-1251.
    const std::string folder = dir.path() + "\\\xEF\xE0\xEF\xEA\xE0";
    // The narrow call has to convert the Windows-1251 name to the UTF-8 one on disk; the steps
    // below depend on both naming the same folder.
    EXPECT_EQ(_mkdir(folder.c_str()), 0);
    // The same folder and file named in UTF-8, which bypasses the conversion. The _unlink below
    // finds the file only if its Windows-1251 name converts to these bytes.
    WriteFileBytes(dir.file("\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB"), "x");
    EXPECT_EQ(_unlink((folder + "\\\xF4\xE0\xE9\xEB").c_str()), 0);
    EXPECT_EQ(_rmdir(folder.c_str()), 0);
    EXPECT_EQ(_rmdir(folder.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}
