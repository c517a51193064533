// Installed .msi packages under the install folder.
#include "update_engine/catalog/installed_msi_finder.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/tests/engine_test_support.h"

using UpdateServerLib::V3::PackageParsedName;
using UpdateUtil::InstalledMsiFinder;

namespace {

// The content is just the text "msi", so the results below depend on file names and folders, not
// on real installer data.
void Put(const std::string& relative) { engine_test::PutFile(UpdateUtil::GetInstallDir(), relative, "msi"); }

// Strips the install folder so that expectations hold wherever it lies. An empty path also gives
// "(outside)", which is why the not-found case below compares the raw result.
std::string Relative(const std::wstring& path) {
    const std::wstring base = UpdateUtil::GetInstallDir();
    return path.compare(0, base.size(), base) == 0 ? platform::Utf16ToUtf8(path.substr(base.size())) : "(outside)";
}

TEST(InstalledMsiFinderTest, TheFolderItselfComesBeforeItsSubfolders) {
    // The copy in the subfolder is created first, so creation order cannot explain why the top one
    // is found.
    Put("x/a-1.msi");
    Put("a-1.msi");
    Put("b/deep/c-2.msi");
    InstalledMsiFinder finder(nullptr);
    EXPECT_EQ(Relative(finder.FindInstalledMsi("a-1")), "a-1.msi");
    EXPECT_EQ(Relative(finder.FindInstalledMsi("c-2")), "b\\deep\\c-2.msi");
    EXPECT_EQ(finder.FindInstalledMsi("c-3"), L"");
}

TEST(InstalledMsiFinderTest, TheHighestVersionOfExactlyThatNameWins) {
    Put("a-1.msi");
    Put("a-3.msi");
    Put("sub/a-2.msi");
    Put("ab-5.msi");  // matches a*.msi, but its name is ab
    // Version 10 would win if the extension were not checked.
    Put("sub/a-10.txt");
    InstalledMsiFinder finder(nullptr);
    PackageParsedName latest;
    ASSERT_TRUE(finder.FindLatestInstalled("a", latest));
    EXPECT_EQ(latest.GetFullName(), "a-3");
    // The same finder must notice a file added after its first search. 11 also beats 3 as a
    // number, though as text it would sort lower.
    Put("sub/deeper/a-11.msi");
    ASSERT_TRUE(finder.FindLatestInstalled("a", latest));
    EXPECT_EQ(latest.GetFullName(), "a-11");
}

TEST(InstalledMsiFinderTest, NothingInstalledLeavesTheResultUntouched) {
    InstalledMsiFinder finder(nullptr);
    // Starting from a filled value shows that a false return leaves the output parameter alone; an
    // empty one could not tell that from a reset.
    PackageParsedName latest = PackageParsedName::Parse("kept-1");
    EXPECT_FALSE(finder.FindLatestInstalled("a", latest));
    EXPECT_EQ(latest.GetFullName(), "kept-1");
}

TEST(InstalledMsiFinderTest, FailuresReachTheCaller) {
    InstalledMsiFinder finder(nullptr);
    PackageParsedName latest;
    // Versions are comparable only within one description, so x and y under the name a have no
    // common latest and the search throws instead of choosing a-side by number.
    Put("a~x-1.msi");
    Put("a~y-2.msi");
    EXPECT_THROW(finder.FindLatestInstalled("a", latest), std::runtime_error);  // two descriptions
    Put("q.msi");
    EXPECT_THROW(finder.FindLatestInstalled("q", latest), unicore::exception);  // no full name
    // A name from outside is checked before it becomes part of a path.
    EXPECT_THROW(finder.FindInstalledMsi("..\\..\\x-1"), unicore::exception);
    EXPECT_THROW(finder.FindLatestInstalled("../a", latest), unicore::exception);
}

TEST(InstalledMsiFinderTest, VersionOrderNeedsOneNameAndDescription) {
    // As text "10" would come before "9", so this needs a numeric comparison.
    EXPECT_TRUE(UpdateUtil::PackageVersionLess(PackageParsedName::Parse("a-9"), PackageParsedName::Parse("a-10")));
    // The suffix after an equal version does not make a package newer.
    EXPECT_FALSE(UpdateUtil::PackageVersionLess(PackageParsedName::Parse("a-10"), PackageParsedName::Parse("a-10~b")));
    EXPECT_THROW(UpdateUtil::PackageVersionLess(PackageParsedName::Parse("a-1"), PackageParsedName::Parse("b-2")),
                 std::runtime_error);
}

}  // namespace
