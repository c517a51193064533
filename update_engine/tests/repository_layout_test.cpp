/*
 * Checks the paths that UpdateUtil builds below the sandbox's common application-data folder, and
 * which of those paths exist on disk after a call. Expected texts are spelled out from Base(), and
 * IsFolder and Exists then look at the disk through platform::OsPath. The tests share the state
 * they touch: the Nubo tree, the stored save path and the registry value for the main
 * application's root. A test that expects a folder to be absent, or a setting to be unset,
 * therefore depends on what ran before it in the same sandbox. The last test needs a broken base
 * folder, so it runs its calls in a child process.
 */
#include "update_engine/settings/repository_layout.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/exceptions.h"
#include "common/registry_access.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "update_engine/settings/registry_helper.h"

namespace {

using UpdateServerLib::V3::PackageParsedName;
using UpdateServerLib::V3::PackageVersion;

// The sandbox's common application-data folder ("/" separated) and the base the layout builds on.
std::string ProgramData() { return platform::LocationPath(platform::Location::CommonAppData); }
// Ends in a backslash so that relative texts can be appended directly. The result mixes "/" from
// the platform path with "\" from the layout, which is why the helpers below convert it before
// calling stat.
std::wstring Base() { return platform::Utf8ToUtf16(ProgramData()) + L"\\"; }

// False both for a path that does not exist and for one that names a plain file. The tests pass
// paths with and without a closing backslash.
bool IsFolder(const std::wstring& path) {
    struct stat st;
    return stat(platform::OsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool Exists(const std::wstring& path) {
    struct stat st;
    return stat(platform::OsPath(path).c_str(), &st) == 0;
}

// Builds an update from version 1 to version 2. The full file name carries both versions
// ("a-2-from-1.delta"), while names made for the target carry just the new one ("a-2").
PackageParsedName Delta(const char* name, const char* description) {
    return PackageParsedName(name, description, PackageVersion("2"), PackageVersion("1"));
}

TEST(RepositoryLayout, BaseIsTheCommonApplicationDataFolder) {
    EXPECT_EQ(platform::Utf8ToUtf16(ProgramData()), platform::Utf8ToUtf16(platform::SandboxRoot()) + L"/ProgramData");
    EXPECT_EQ(std::wstring(UpdateUtil::GetCommonAppDataDir()), Base());
    // The same buffer on every call.
    EXPECT_EQ(UpdateUtil::GetCommonAppDataDir(), UpdateUtil::GetCommonAppDataDir());
}

TEST(RepositoryLayout, ThreadsAskingAtOnceGetTheSameFolders) {
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<std::wstring> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = UpdateUtil::GetTempDir(); });
    }
    // The results may be read only after the joins; before that a thread could still be assigning
    // its string.
    for (std::thread& thread : threads) thread.join();
    for (const std::wstring& result : results) EXPECT_EQ(result, Base() + L"Nubo\\NuboUpdate\\Temp\\");
    EXPECT_TRUE(IsFolder(Base() + L"Nubo\\NuboUpdate\\Temp"));
}

TEST(RepositoryLayout, FoldersAreCreatedOnDemand) {
    // Folders left by earlier calls would break the "does not exist yet" check in the loop, so the
    // tree is removed first.
    orvo_test::RemoveTree(ProgramData() + "/Nubo");
    const std::wstring update = Base() + L"Nubo\\NuboUpdate\\";
    // The order matters: a parent stands before its children. Asking for Repository\Info first
    // would also make Repository, and the check that Repository is still absent would then fail.
    const std::pair<std::wstring (*)(), std::wstring> folders[] = {
        {&UpdateUtil::GetUpdateDir, update},
        {&UpdateUtil::GetRepositoryDir, update + L"Repository\\"},
        {&UpdateUtil::GetInfoDir, update + L"Repository\\Info\\"},
        {&UpdateUtil::GetInstallDir, update + L"Repository\\Install\\"},
        {&UpdateUtil::GetSignDir, update + L"Repository\\Sign\\"},
        {&UpdateUtil::GetInstalledDir, update + L"Installed\\"},
        {&UpdateUtil::GetTempDir, update + L"Temp\\"},
        {&UpdateUtil::GetLogDir, update + L"Log\\"},
    };
    for (const auto& folder : folders) {
        // Besides showing that the call below makes the folder, this shows that the calls before
        // it did not make it as a side effect.
        EXPECT_FALSE(Exists(folder.second)) << platform::Utf16ToUtf8(folder.second);
        EXPECT_EQ(folder.first(), folder.second);
        EXPECT_TRUE(IsFolder(folder.second)) << platform::Utf16ToUtf8(folder.second);
    }
    // A folder removed while the process runs is made again at the next request.
    ASSERT_EQ(rmdir(platform::OsPath(update + L"Temp").c_str()), 0);
    EXPECT_EQ(UpdateUtil::GetTempDir(), update + L"Temp\\");
    EXPECT_TRUE(IsFolder(update + L"Temp\\"));
}

TEST(RepositoryLayout, FilesInTheUpdateAndLogFolders) {
    const std::wstring update = Base() + L"Nubo\\NuboUpdate\\";
    // Asking for a file path makes the folder that will hold the file but not the file itself, so
    // a caller can open it for writing without preparing the folder.
    EXPECT_EQ(UpdateUtil::GetInfoListPath(), update + L"infolist");
    EXPECT_TRUE(IsFolder(update));
    EXPECT_FALSE(Exists(update + L"infolist"));
    EXPECT_EQ(UpdateUtil::GetDownloadsLogPath(), update + L"Log\\downloads_log.txt");
    EXPECT_TRUE(IsFolder(update + L"Log"));
    EXPECT_FALSE(Exists(update + L"Log\\downloads_log.txt"));
}

TEST(RepositoryLayout, StatisticsFoldersAreNeverCreated) {
    EXPECT_EQ(UpdateUtil::GetStatDir(), Base() + L"Nubo\\Stat\\");
    EXPECT_EQ(UpdateUtil::GetStatUploadDir(), Base() + L"Nubo\\NuboUpdate\\StatUL");
    // Unlike the other folder texts, this one has no closing backslash. Code that appends a name
    // must add the separator, as in GetStatUploadDir() + L"\\*.ulstat".
    EXPECT_NE(UpdateUtil::GetStatUploadDir().back(), L'\\');
    const Stat::StatDirs dirs = UpdateUtil::GetStatDirs();
    EXPECT_EQ(dirs.uploadDir, UpdateUtil::GetStatUploadDir());
    EXPECT_EQ(dirs.statDir, UpdateUtil::GetStatDir());
    // These two checks need a sandbox in which nothing else has made the folders; the getters
    // called above must leave the disk alone.
    EXPECT_FALSE(Exists(Base() + L"Nubo\\Stat"));
    EXPECT_FALSE(Exists(Base() + L"Nubo\\NuboUpdate\\StatUL"));
}

TEST(RepositoryLayout, RelativeTextsAndExtensions) {
    EXPECT_EQ(UpdateUtil::StatFolderName(), L"Nubo\\Stat\\");
    EXPECT_EQ(UpdateUtil::StatUploadFolderName(), L"Nubo\\NuboUpdate\\StatUL");
    EXPECT_EQ(UpdateUtil::UpdateFolderName(), L"Nubo\\NuboUpdate\\");
    EXPECT_EQ(UpdateUtil::GetSignExtension(), L".sign");
    EXPECT_EQ(UpdateUtil::GetPartExtension(), L".part");
    EXPECT_EQ(UpdateUtil::GetDeltaExtension(), L".delta");
    EXPECT_EQ(UpdateUtil::GetMsizExtension(), L".msiz");
    EXPECT_EQ(UpdateUtil::GetMsiExtension(), L".msi");
}

TEST(RepositoryLayout, PackageFileNames) {
    const std::wstring update = Base() + L"Nubo\\NuboUpdate\\";
    const std::wstring temp = update + L"Temp\\";
    // The file text is the package's own name with its extension; the target text has neither the
    // from-version nor an extension.
    struct Case {
        PackageParsedName name;
        const wchar_t* file;
        const wchar_t* target;
    };
    // A from-version selects ".delta", its absence ".msiz". A description is joined to the name
    // with "~" and leaves no trace when empty, and a "~" inside a version is kept: "a", "x", "2~b"
    // gives "a~x-2~b.msiz".
    const Case cases[] = {
        {Delta("a", ""), L"a-2-from-1.delta", L"a-2"},
        {Delta("a", "x"), L"a~x-2-from-1.delta", L"a~x-2"},
        {PackageParsedName("a", "", PackageVersion("2")), L"a-2.msiz", L"a-2"},
        {PackageParsedName("a", "x", PackageVersion("2~b")), L"a~x-2~b.msiz", L"a~x-2~b"},
    };
    for (const Case& c : cases) {
        const std::wstring target = c.target;
        EXPECT_EQ(UpdateUtil::GetPackageFileName(c.name), c.file);
        EXPECT_EQ(UpdateUtil::GetTempPackagePath(c.name), temp + c.file);
        // The part suffix follows the complete file name, giving "a-2-from-1.delta.part", so
        // partial downloads of a delta and of a full package for the same target do not collide.
        EXPECT_EQ(UpdateUtil::GetTempPartPath(c.name), temp + c.file + L".part");
        EXPECT_EQ(UpdateUtil::GetTempMsiPath(c.name), temp + target + L".msi");
        // Sign, msi and log names come from the target, so the delta from 1 to 2 and the full
        // package 2 share "a-2.sign", "a-2.msi" and "a-2.log".
        EXPECT_EQ(UpdateUtil::GetSignFileName(c.name), target + L".sign");
        EXPECT_EQ(UpdateUtil::GetSignPath(c.name), update + L"Repository\\Sign\\" + target + L".sign");
        EXPECT_EQ(UpdateUtil::GetPackageLogPath(c.name), update + L"Log\\" + target + L".log");
    }
    EXPECT_TRUE(IsFolder(temp));
    EXPECT_TRUE(IsFolder(update + L"Repository\\Sign"));
}

TEST(RepositoryLayout, UnsafePackageNamesNeverBecomePaths) {
    // Each row puts the path text in a different part: the name, the description, the version.
    // Both kinds of separator occur, so checking one part or one separator is not enough.
    const PackageParsedName unsafe[] = {
        PackageParsedName("..\\..\\evil", "", PackageVersion("2")),
        PackageParsedName("a", "../x", PackageVersion("2"), PackageVersion("1")),
        PackageParsedName("a", "", PackageVersion("2/../../x")),
    };
    for (const PackageParsedName& name : unsafe) {
        // Each builder is called by itself because each is an entry point of its own: a refusal in
        // one says nothing about the others.
        EXPECT_THROW(UpdateUtil::GetPackageFileName(name), unicore::exception);
        EXPECT_THROW(UpdateUtil::GetTempPartPath(name), unicore::exception);
        EXPECT_THROW(UpdateUtil::GetTempMsiPath(name), unicore::exception);
        EXPECT_THROW(UpdateUtil::GetSignPath(name), unicore::exception);
        EXPECT_THROW(UpdateUtil::GetPackageLogPath(name), unicore::exception);
        EXPECT_THROW(UpdateUtil::GetSavedMsiPath(name), unicore::exception);
    }
}

TEST(RepositoryLayout, SavedMsiGoesToTheSavePathFolder) {
    const std::wstring saved = Base() + L"saved\\packages";
    UpdateUtil::RegistryHelper::SetSavePath(saved + L"\\");
    // The stored path already ends in a backslash, and no second one may appear before the file
    // name.
    EXPECT_EQ(UpdateUtil::GetSavedMsiPath(Delta("a", "x")), saved + L"\\a~x-2.msi");
    EXPECT_TRUE(IsFolder(saved));
    // A folder without the closing backslash still names a file inside it.
    UpdateUtil::RegistryHelper::SetSavePath(saved);
    EXPECT_EQ(UpdateUtil::GetSavedMsiPath(Delta("a", "")), saved + L"\\a-2.msi");
}

// Without save_path the folder is the main application's "downloads" folder, which is then
// stored as save_path and created.
TEST(RepositoryLayout, SavedMsiWithoutSavePathGoesToTheDownloadsFolder) {
    const std::wstring root = Base() + L"Orvo\\";
    // The stored root ends in a backslash, and "downloads" is appended straight to it. The result
    // also depends on save_path being unset, so a value stored by another test must not carry
    // over.
    OrvoCommon::RegistryWrite(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo").SetString(L"OrvoRoot", root);
    EXPECT_EQ(UpdateUtil::GetSavedMsiPath(Delta("a", "")), root + L"downloads\\a-2.msi");
    EXPECT_TRUE(IsFolder(root + L"downloads"));
    // The stored folder keeps its closing backslash, so a later call takes the save_path route and
    // gives the same file path.
    EXPECT_EQ(UpdateUtil::RegistryHelper::GetSavePath(), root + L"downloads\\");
}

// Runs with a sandbox whose common application-data folder is too long to be named.
ORVO_TEST_CHILD(LayoutWithoutCommonAppData) {
    // Becomes the exit code: the number of calls that returned instead of throwing, so 0 means
    // that all were refused.
    int failures = 0;
    // Just unicore::exception counts as a refusal; an exception of another type is not caught
    // here.
    auto expectThrow = [&](auto&& call) {
        try {
            call();
            ++failures;
        } catch (const unicore::exception&) {}
    };
    expectThrow([] { UpdateUtil::GetCommonAppDataDir(); });
    expectThrow([] { UpdateUtil::GetCommonAppDataDir(); });  // still refused, never "\"
    expectThrow([] { UpdateUtil::GetUpdateDir(); });
    expectThrow([] { UpdateUtil::GetTempDir(); });
    expectThrow([] { UpdateUtil::GetLogDir(); });
    // The statistics getters make no folder, yet they have to throw too, because their texts start
    // with the base that cannot be found.
    expectThrow([] { UpdateUtil::GetStatDir(); });
    expectThrow([] { UpdateUtil::GetStatDirs(); });
    expectThrow([] { UpdateUtil::GetInfoListPath(); });
    return failures;
}

TEST(RepositoryLayout, MissingCommonAppDataFailsVisibly) {
    const std::string sandbox = platform::SandboxRoot();
    ASSERT_FALSE(sandbox.empty());
    // One path component of 300 characters exceeds the 255 bytes that common Linux file systems
    // allow, so the folder cannot be created.
    const std::string tooLong = sandbox + "/" + std::string(300, 'x');
    setenv("ORVO_PLATFORM_ROOT", tooLong.c_str(), 1);
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("LayoutWithoutCommonAppData");
    // Restored right after the start and before the wait, so that this process goes on with its
    // own sandbox while the child works with the long one.
    setenv("ORVO_PLATFORM_ROOT", sandbox.c_str(), 1);
    EXPECT_EQ(child.Wait(), 0);
    // Nothing was made at the root of the file system or in the sandbox.
    struct stat st;
    // If an unavailable base were taken as empty text, the layout would build "\Nubo", which is
    // "/Nubo" on disk.
    EXPECT_NE(stat("/Nubo", &st), 0);
    EXPECT_NE(stat((sandbox + "/" + std::string(300, 'x')).c_str(), &st), 0);
}

}  // namespace
