#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/files/folders.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"

using orvo_test::Exists;
using orvo_test::ReadFileBytes;
using orvo_test::TempDir;
using orvo_test::WriteFileBytes;

namespace {

int Delete(const std::wstring& list, FILEOP_FLAGS flags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI) {
    SHFILEOPSTRUCTW op = {};
    op.wFunc = FO_DELETE;
    op.pFrom = list.c_str();  // list.c_str() has the second NUL when the text ends in one
    op.fFlags = flags;
    return SHFileOperationW(&op);
}

std::wstring List1(const std::string& utf8) { return platform::Utf8ToUtf16(utf8) + std::wstring(1, L'\0'); }

}  // namespace

TEST(SpecialFolders, FollowTheSandbox) {
    const std::string root = platform::SandboxRoot();
    ASSERT_FALSE(root.empty());
    struct Case {
        int csidl;
        platform::Location location;
    } cases[] = {
        {CSIDL_DESKTOPDIRECTORY, platform::Location::Desktop},
        {CSIDL_COMMON_APPDATA, platform::Location::CommonAppData},
        {CSIDL_APPDATA, platform::Location::AppData},
        {CSIDL_LOCAL_APPDATA, platform::Location::LocalAppData},
    };
    for (const Case& c : cases) {
        wchar_t path[MAX_PATH];
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << c.csidl;
        const std::string utf8 = platform::Utf16ToUtf8(path);
        EXPECT_EQ(utf8, platform::LocationPath(c.location));
        EXPECT_EQ(utf8.compare(0, root.size(), root), 0) << utf8;
    }
    EXPECT_EQ(CSIDL_DESKTOPDIRECTORY, 0x10);
    EXPECT_EQ(CSIDL_COMMON_APPDATA, 0x23);
    wchar_t path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x77, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST(SpecialFolders, CreatedOnlyWhenAsked) {
    const std::string desktop = platform::LocationPath(platform::Location::Desktop);
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path), S_OK);
    EXPECT_FALSE(Exists(desktop));
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
    EXPECT_TRUE(Exists(desktop));
    EXPECT_TRUE(PathFileExistsW(path));
    wchar_t special[MAX_PATH];
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, special, CSIDL_COMMON_APPDATA, TRUE));
    EXPECT_TRUE(PathFileExistsW(special));
    EXPECT_TRUE(PathFileExistsW((std::wstring(special) + L"\\").c_str()));
    EXPECT_FALSE(PathFileExistsW((std::wstring(special) + L"\\none").c_str()));
    EXPECT_FALSE(PathFileExistsW(L""));
}

TEST(ShellDelete, RemovesATreeWithoutFollowingLinks) {
    TempDir dir, outside;
    WriteFileBytes(dir.file("tree/a/b/c.txt"), "c");
    WriteFileBytes(dir.file("tree/top.txt"), "t");
    WriteFileBytes(outside.file("keep.txt"), "k");
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("tree/a/link").c_str()), 0);
    EXPECT_EQ(Delete(List1(dir.path() + "\\tree")), 0);
    EXPECT_FALSE(Exists(dir.file("tree")));
    EXPECT_EQ(ReadFileBytes(outside.file("keep.txt")), "k");
}

TEST(ShellDelete, ListsFilesWildcardsAndMissingItems) {
    TempDir dir;
    WriteFileBytes(dir.file("one"), "");
    WriteFileBytes(dir.file("two"), "");
    WriteFileBytes(dir.file("x.tmp"), "");
    WriteFileBytes(dir.file("Y.TMP"), "");
    WriteFileBytes(dir.file("d.tmp/inner"), "");
    WriteFileBytes(dir.file("keep.dat"), "");
    std::wstring list = platform::Utf8ToUtf16(dir.file("one")) + L'\0' + platform::Utf8ToUtf16(dir.file("two")) + L'\0';
    EXPECT_EQ(Delete(list), 0);
    EXPECT_FALSE(Exists(dir.file("one")));
    EXPECT_FALSE(Exists(dir.file("two")));
    EXPECT_EQ(Delete(List1(dir.path() + "/*.tmp"), FOF_SILENT | FOF_FILESONLY), 0);
    EXPECT_FALSE(Exists(dir.file("x.tmp")));
    EXPECT_FALSE(Exists(dir.file("Y.TMP")));
    EXPECT_TRUE(Exists(dir.file("d.tmp/inner")));
    EXPECT_EQ(Delete(List1(dir.path() + "/*.tmp")), 0);
    EXPECT_FALSE(Exists(dir.file("d.tmp")));
    EXPECT_TRUE(Exists(dir.file("keep.dat")));
    EXPECT_EQ(Delete(List1(dir.path() + "/missing")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Delete(std::wstring(1, L'\0')), ERROR_INVALID_PARAMETER);
}

TEST(ShellDelete, RefusesTheRootAndOtherOperations) {
    EXPECT_EQ(Delete(List1("/")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Delete(std::wstring(L"\\\\") + L'\0'), ERROR_ACCESS_DENIED);
    SHFILEOPSTRUCTW op = {};
    op.wFunc = FO_COPY;
    op.pFrom = L"x\0";
    EXPECT_EQ(SHFileOperationW(&op), ERROR_NOT_SUPPORTED);
}

TEST(ShellDelete, AnsiPaths) {
    TempDir dir;
    WriteFileBytes(dir.file("\xD0\xB4\xD0\xB0/f"), "");  // "да" in UTF-8
    std::string list = dir.path() + "\\\xE4\xE0";        // the same name in Windows-1251
    list.push_back('\0');
    list.push_back('\0');
    SHFILEOPSTRUCTA op = {};
    op.wFunc = FO_DELETE;
    op.pFrom = list.c_str();
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    EXPECT_EQ(SHFileOperationA(&op), 0);
    EXPECT_FALSE(Exists(dir.file("\xD0\xB4\xD0\xB0")));
}

TEST(SpecialFolders, ItemIdListsAndTheShellAllocator) {
    LPITEMIDLIST list = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_APPDATA, &list), S_OK);
    ASSERT_NE(list, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListW(list, path));
    EXPECT_EQ(platform::Utf16ToUtf8(path), platform::LocationPath(platform::Location::CommonAppData));
    IMalloc* allocator = nullptr;
    ASSERT_EQ(SHGetMalloc(&allocator), S_OK);
    allocator->Free(list);
    allocator->Release();
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 0x77, &list), E_INVALIDARG);
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));
}
