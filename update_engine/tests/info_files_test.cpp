// The local info files: which descriptions of a folder make the map, and what is logged.
#include "update_engine/catalog/info_files.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "tests/support/temp_dir.h"
#include "update_engine/base/object_not_made.h"
#include "update_engine/tests/engine_test_support.h"

using engine_test::Description;
using engine_test::PutFile;
using engine_test::SignedDescription;

namespace {

// Tests write signed descriptions into the info folder with Put and read them back through Load,
// which hands over no cache. The cache tests call UpdateUtil::LoadInfoFiles themselves with a
// cache of their own. The verifier holds the test public key, so a description signed with another
// key does not load.
class InfoFilesTest : public ::testing::Test {
protected:
    // The result is kept because a logger made before the log folder writes nothing there; checks
    // of log lines have to depend on it.
    void SetUp() override { logging = orvo_test::EnableLogFolder(); }
    void Put(const std::string& file, const Description& d) { PutFile(folder, file, SignedDescription(d)); }
    UpdateUtil::InfoFilesMapPtr Load() { return UpdateUtil::LoadInfoFiles(verifier); }
    static std::wstring Log() { return orvo_test::ReadLogFiles(); }

    SignUtility::CSignVerifier verifier{orvo_test::TestPublicKeyHex()};
    // The path ends with a separator: tests append file names to it directly.
    std::wstring folder = UpdateUtil::GetInfoDir();
    bool logging = false;
};

TEST_F(InfoFilesTest, AFolderTableGivesTheMapAndTheLogLines) {
    Put("shell-3.0.info", {"shell-3.0"});
    Put("city~msk-2.info", {"city~msk-2", 1});  // a version-2 description
    Put("hidden-1.info", {"hidden-1", 2, true});
    Put("hidden1-1.info", {"hidden1-1", 1, true});  // hidden in the version-2 form
    Put("maps-1.0.info", {"maps-1.0"});
    Put("maps-2.0.info", {"maps-2.0"});
    // Three ways to be bad, each stopped at its own step: no signature at all, a signature by
    // another key, and a good signature over XML that is cut off, which only parsing can refuse.
    PutFile(folder, "unsigned-1.info", engine_test::DescriptionXml({"unsigned-1"}));
    PutFile(folder, "foreign-1.info",
            orvo_test::SignText(engine_test::DescriptionXml({"foreign-1"}), orvo_test::OtherPrivateKeyPem()));
    PutFile(folder, "badxml-1.info", orvo_test::SignWithTestKey("<package_info><full_name>"));
    PutFile(folder, "notes.txt", SignedDescription({"notes-1"}));  // not an .info file
    // Writing a file "x" below it makes folder.info a folder, whose name still matches the .info
    // ending; it has to be reported as bad, not end the load.
    orvo_test::WriteFileBytes(engine_test::OsPathOf(folder) + "folder.info/x", "");

    auto map = Load();
    std::vector<std::string> names;
    for (const auto& entry : *map) names.push_back(entry.first + " " + entry.second.GetPackageInfo().fullName);
    // The key is the package name without its "~" part and version, so "city~msk-2" is found under
    // "city". The comparison also relies on the entries coming in key order.
    EXPECT_EQ(names, (std::vector<std::string>{"city city~msk-2", "maps maps-2.0", "shell shell-3.0"}));
    EXPECT_EQ(map->at("city").GetFormat(), 1);
    // The size is that of the signed bytes as stored, not of the XML inside them.
    EXPECT_EQ(map->at("maps").GetSize(), SignedDescription({"maps-2.0"}).size());
    EXPECT_FALSE(map->at("maps").IsDataSizeOptional());

    // The map was checked above, so a skip here loses only the log checks.
    if (!logging) GTEST_SKIP() << "the logger was made before the log folder";
    const std::wstring log = Log();
    for (const wchar_t* line :
         {L"[InfoFiles] Bad info file: unsigned-1.info", L"[InfoFiles] Bad info file: foreign-1.info",
          L"[InfoFiles] Bad info file: badxml-1.info", L"[InfoFiles] Bad info file: folder.info",
          L"[InfoFiles] Two info files: new (maps-2.0) old (maps-1.0)"}) {
        SCOPED_TRACE(platform::Utf16ToUtf8(line));
        EXPECT_NE(log.find(line), std::wstring::npos);
    }
    // Hidden packages are left out without a record, unlike bad files. The bare word matches both
    // hidden-1 and hidden1-1.
    EXPECT_EQ(log.find(L"hidden"), std::wstring::npos);
    EXPECT_EQ(log.find(L"notes"), std::wstring::npos);
    EXPECT_EQ(log.find(L" TRACE ["), std::wstring::npos) << "only the records above";
}

TEST_F(InfoFilesTest, TheHigherVersionWinsWhateverTheListingOrder) {
    // Listed in name order: "a-..." before "b-...".
    struct Case {
        const char* firstFile;
        const char* firstName;
        const char* secondFile;
        const char* secondName;
        const char* kept;
    };
    // The first two rows swap the same versions, so neither "first wins" nor "last wins" passes
    // both. In the last row a comparison as text would put "10" below "9" and keep pkg-9.
    const Case cases[] = {
        {"a.info", "pkg-1.0", "b.info", "pkg-2.0", "pkg-2.0"},
        {"a.info", "pkg-2.0", "b.info", "pkg-1.0", "pkg-2.0"},
        {"a.info", "pkg-1.0~x", "b.info", "pkg-1.0~y", "pkg-1.0~x"},  // equal versions: the first met stays
        {"a.info", "pkg-10", "b.info", "pkg-9", "pkg-10"},            // versions compare by number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstName + std::string(" / ") + c.secondName);
        // Each row starts from an empty folder, so exactly two files compete for the key "pkg".
        for (const auto& name : engine_test::FilesIn(folder))
            std::remove((engine_test::OsPathOf(folder) + name).c_str());
        Put(c.firstFile, {c.firstName});
        Put(c.secondFile, {c.secondName});
        auto map = Load();
        ASSERT_EQ(map->size(), 1u);
        EXPECT_EQ(map->at("pkg").GetPackageInfo().fullName, c.kept);
    }
}

// The hidden 9.0 is the higher version and would win by number alone, so it must be left out
// before versions decide.
TEST_F(InfoFilesTest, AHiddenPackageNeverDisplacesAVisibleOne) {
    Put("a.info", {"pkg-1.0"});
    Put("b.info", {"pkg-9.0", 2, true});
    auto map = Load();
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at("pkg").GetPackageInfo().fullName, "pkg-1.0");
}

TEST_F(InfoFilesTest, AnEmptyFolderGivesAnEmptyMapAndChangesNothing) {
    EXPECT_TRUE(Load()->empty());
    Put("bad.info", {"bad-1"});
    // Overwrites the good description just put under the same name, so the folder holds one file
    // that does not verify. The load leaves it out of the map but must not delete it.
    PutFile(folder, "bad.info", "garbage");
    EXPECT_TRUE(Load()->empty());
    EXPECT_EQ(engine_test::FilesIn(folder), std::vector<std::string>{"bad.info"});
}

// The write time of a file, and a way to set it back.
FILETIME WriteTimeOf(const std::wstring& path) {
    // Zeroed, so a failed find returns a zero time after the recorded failure instead of an
    // undefined one.
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(path.c_str(), &data);
    EXPECT_NE(find, INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    return data.ftLastWriteTime;
}

// A failed ASSERT returns from this helper only; the calling test goes on.
void SetWriteTime(const std::wstring& path, const FILETIME& time) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The two null pointers leave the creation and access times alone.
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
    CloseHandle(file);
}

FILETIME Later(FILETIME time) {
    // FILETIME counts units of 100 nanoseconds, so 10,000,000 of them make a second.
    time.dwLowDateTime += 10000000;  // one second
    // The low half is unsigned and wraps: 0xFFFFFFFF plus 10,000,000 gives 9,999,999, which is
    // below what was added, so one is carried into the high half.
    if (time.dwLowDateTime < 10000000) ++time.dwHighDateTime;
    return time;
}

TEST_F(InfoFilesTest, TheCacheReadsAFileAgainOnlyWhenItMayHaveChanged) {
    // "pkg-1.0" and "pkg-2.0" sign to descriptions of the same size.
    ASSERT_EQ(SignedDescription({"pkg-1.0"}).size(), SignedDescription({"pkg-2.0"}).size());
    const std::wstring path = folder + L"pkg.info";
    struct Case {
        const char* what;
        std::string bytes;   // written over the cached file
        bool keepTime;       // its write time set back to the cached one's
        const char* loaded;  // the description the next load gives ("" none)
    };
    const Case cases[] = {
        {"same size and write time: the recorded description", SignedDescription({"pkg-2.0"}), true, "pkg-1.0"},
        {"same size, another write time: read again", SignedDescription({"pkg-2.0"}), false, "pkg-2.0"},
        {"another size, same write time: read again", SignedDescription({"pkg-2.0", 2, false, "longer title"}), true,
         "pkg-2.0"},
        {"a file that no longer verifies is left out", "garbage", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each row makes its first load read and verify the file.
        UpdateUtil::InfoFilesCache cache;
        Put("pkg.info", {"pkg-1.0"});
        // Taken before the file is overwritten, since writing changes the time.
        const FILETIME cached = WriteTimeOf(path);
        ASSERT_EQ(UpdateUtil::LoadInfoFiles(verifier, folder, &cache)->at("pkg").GetPackageInfo().fullName, "pkg-1.0");
        EXPECT_EQ(cache.Size(), 1u);
        PutFile(folder, "pkg.info", c.bytes);
        // The time is set in both cases: a quick rewrite could otherwise land on the cached time
        // by chance, and the "another write time" rows would prove nothing.
        SetWriteTime(path, c.keepTime ? cached : Later(cached));
        auto map = UpdateUtil::LoadInfoFiles(verifier, folder, &cache);
        if (*c.loaded) {
            ASSERT_EQ(map->size(), 1u);
            EXPECT_EQ(map->at("pkg").GetPackageInfo().fullName, c.loaded);
            EXPECT_EQ(map->at("pkg").GetPath(), WideToAnsi(path));
        } else {
            EXPECT_TRUE(map->empty());
        }
        // Removed files are forgotten.
        std::remove(engine_test::OsPathOf(path).c_str());
        // A load also drops entries whose files are gone, so the cache does not grow with names
        // once seen.
        EXPECT_TRUE(UpdateUtil::LoadInfoFiles(verifier, folder, &cache)->empty());
        EXPECT_EQ(cache.Size(), 0u);
    }
}

TEST_F(InfoFilesTest, AMovedFileKeepsItsVerificationAndTakesItsNewPath) {
    const std::wstring staging = UpdateUtil::GetTempDir();
    UpdateUtil::InfoFilesCache cache;
    PutFile(staging, "city~msk-2.info", SignedDescription({"city~msk-2", 1}));
    const std::wstring from = staging + L"city~msk-2.info";
    const std::wstring to = folder + L"city~msk-2.info";
    const auto size = static_cast<uint32_t>(SignedDescription({"city~msk-2", 1}).size());
    EXPECT_EQ(UpdateUtil::ReadInfoFile(&cache, from, size, verifier).GetPath(), WideToAnsi(from));
    ASSERT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
    // Called after the move succeeded. It carries the recorded description over to the new path,
    // so the next load finds it there without verifying the file again.
    cache.Moved(WideToAnsi(from), WideToAnsi(to));
    // Replaced under the same size and write time: the recorded description is what a load gives.
    const FILETIME time = WriteTimeOf(to);
    // The new bytes carry no signature. Were the file read again, it would be refused and the map
    // would be empty; one entry shows that the record was used.
    PutFile(folder, "city~msk-2.info", std::string(size, 'x'));
    SetWriteTime(to, time);
    auto map = UpdateUtil::LoadInfoFiles(verifier, folder, &cache);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at("city").GetPath(), WideToAnsi(to));
    EXPECT_EQ(map->at("city").GetPackageInfo().fileName, L"city~msk-2.info");
    EXPECT_EQ(map->at("city").GetSize(), size);
}

}  // namespace

namespace {

// The info folder's lock without a usable global namespace: 0 when it was not made (and said so),
// 1 when it read as busy, 2 when it was taken.
ORVO_TEST_CHILD(InfoFolderLockWithoutGlobalObjects) {
    try {
        UpdateUtil::InfoFolderLock lock(0);
        return 2;
    } catch (const UpdateUtil::InfoFolderBusy&) {
        return 1;
    } catch (const UpdateUtil::ObjectNotMade& e) {
        // The message has to begin with the lock's name and error 5, the Win32 code for access
        // denied, and also name the folder of the global objects. Any other text ends the child
        // with 3.
        const std::string text = platform::Utf16ToUtf8(e.Text());
        return text.find("Can't create the info folder's lock \"Global\\OrvoUpdateInfoFolder\": error 5") == 0 &&
                       text.find(platform::LocationPath(platform::Location::GlobalObjects)) != std::string::npos
                   ? 0
                   : 3;
    }
}

// A lock that cannot be made is a failure of the machine, never a folder busy elsewhere.
TEST(InfoFolderLockTest, ALockThatCannotBeMadeIsNoBusyFolder) {
    const std::string global = platform::LocationPath(platform::Location::GlobalObjects);
    // A plain file takes the place of the folder, so no global object can be made below it. The
    // child starts afterwards and meets it from its first use.
    orvo_test::RemoveTree(global);
    orvo_test::WriteFileBytes(global, "not a folder");
    const int code = orvo_test::ChildProcess::Start("InfoFolderLockWithoutGlobalObjects").Wait();
    // Removed before the check, so that a failure does not leave the file in the way of later
    // global objects.
    unlink(global.c_str());
    EXPECT_EQ(code, 0);
}

}  // namespace
