// The installed-packages index over a temporary tree of signed .mark files.
#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/log.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "server_access/protocol/existing_repository.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/log_files.h"
#include "tests/support/temp_dir.h"

using namespace UpdateServerLib::V3;

namespace {

// Builds the text of one signed description. The title is the only free field beside the full
// name, so tests use it to tell which file won. Both strings go into the XML unescaped and must
// hold no markup characters.
std::string Mark(const std::string& fullName, const std::string& title = "t") {
    // .mark descriptions may lack data_size.
    return orvo_test::SignWithTestKey(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_info>"
        "<full_name>" +
        fullName + "</full_name><title>" + title +
        "</title><issue>1</issue><author>a</author><description>d</description>"
        "</package_info>\n");
}

// Takes the bare package name that keys the index, such as "maps" for "maps-1.10", not the full
// name.
std::wstring TitleOf(const ExistingRepository& repo, const std::string& name) {
    return repo.GetIndex().at(name)->GetPackageInfo().title;
}

class ExistingRepositoryTest : public ::testing::Test {
protected:
    ExistingRepositoryTest() : verifier(orvo_test::TestPublicKeyHex()) {}

    // Subfolders in the path are written with '/', as in "sub/deeper/b.mark".
    void Put(const std::string& relative, const std::string& content) {
        orvo_test::WriteFileBytes(dir.file(relative), content);
    }
    // Ends with the separator, so expected log paths are formed by appending the file name
    // directly.
    std::wstring Folder() const { return dir.wpath() + L"\\"; }

    // Switches the process's log on (its folder on the desktop) before the first record.
    static std::wstring LogText() { return orvo_test::ReadLogFiles(); }

    // Handed to each repository by address; as a fixture member it outlives the repositories local
    // to a test body.
    SignUtility::CSignVerifier verifier;
    orvo_test::TempDir dir{"orvo-installed"};
};

}  // namespace

TEST_F(ExistingRepositoryTest, HigherVersionWinsInEitherListingOrder) {
    // Versions compare by number: 1.10 beats 1.9 and 10 beats 2, though text order says the
    // opposite. The winner is listed first for maps and last for city.
    Put("a.mark", Mark("maps-1.10", "ten"));
    Put("b.mark", Mark("maps-1.9", "nine"));
    Put("c.mark", Mark("city-2", "two"));
    Put("d.mark", Mark("city-10", "ten"));
    ExistingRepository repo(Folder(), &verifier);
    ASSERT_EQ(repo.GetIndex().size(), 2u);
    EXPECT_EQ(TitleOf(repo, "maps"), L"ten");
    EXPECT_EQ(TitleOf(repo, "city"), L"ten");

    // The "~x" after the name is ignored in the lookup. The pair holds the version asked for, then
    // the indexed one, even when the first is higher.
    const auto found = repo.Find("maps~x-2.0~beta");
    EXPECT_EQ(found.first.ToString(), "2.0~beta");
    EXPECT_EQ(found.second.ToString(), "1.10");
    // An unknown name leaves both versions empty, although "town-1" itself parses.
    const auto missing = repo.Find("town-1");
    EXPECT_TRUE(missing.first.IsEmpty());
    EXPECT_TRUE(missing.second.IsEmpty());
    EXPECT_THROW(repo.Find("nodash"), unicore::exception);
}

TEST_F(ExistingRepositoryTest, EqualVersionsKeepTheFirstListed) {
    // 2.0 and 02.0 count as equal and the "~" suffixes do not break the tie, so a later file must
    // be strictly higher to replace an earlier one.
    Put("a.mark", Mark("maps-2.0~one", "first"));
    Put("b.mark", Mark("maps-02.0~two", "second"));
    ExistingRepository repo(dir.wpath(), &verifier);  // a folder without its separator works too
    EXPECT_EQ(TitleOf(repo, "maps"), L"first");
}

TEST_F(ExistingRepositoryTest, BadFilesAreLoggedAndSkipped) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    std::string damaged = Mark("maps-3", "damaged");
    // Flips one bit and keeps the length. With version 3 this file would beat maps-2, so "good"
    // winning below shows that a refused file never enters the index.
    damaged[damaged.size() - 5] ^= 1;
    Put("a.mark", damaged);
    // Correctly signed, but with another key. The text also lacks a full name, yet the logged
    // cause is the signature, so that is checked before the format.
    Put("b.mark", orvo_test::SignText("<package_info/>", orvo_test::OtherPrivateKeyPem()));
    Put("c.mark", Mark("maps-2", "good"));
    Put("d.mark", Mark("maps-1", "older"));
    Put("e.mark", Mark("nodash", "unparsable"));
    Put("f.info", Mark("other-1"));  // not a .mark file
    // The title alone is 1 << 20 = 1048576 bytes, so the tags around it push the file over the
    // bound.
    Put("g.mark", Mark("maps-9", std::string(1 << 20, 't')));
    ExistingRepository repo(Folder(), &verifier);
    ASSERT_EQ(repo.GetIndex().size(), 1u);
    EXPECT_EQ(TitleOf(repo, "maps"), L"good");

    const std::wstring log = LogText();
    const std::wstring folder = Folder();
    // Each refusal with its cause: the signature, the format, the size bound.
    const struct {
        const wchar_t* file;
        std::wstring cause;
    } refused[] = {
        {L"a.mark", L"Подпись файла не подтверждена"},
        {L"b.mark", L"Подпись файла не подтверждена"},
        {L"e.mark", L"Невозможно разобрать полное имя пакета (нет знака '-'): nodash"},
        {L"g.mark", L"Файл больше 1048576 байт: " + folder + L"g.mark"},
    };
    for (const auto& r : refused) {
        // Matches the whole record up to its line end, so path and cause must belong to the same
        // file.
        EXPECT_NE(log.find(L"ERROR [ExistingRepository] Mark x ошибка обработки " + folder + r.file + L" (" + r.cause +
                           L")\r\n"),
                  std::wstring::npos)
            << r.file << "\n"
            << log;
    }
    // A valid but lower version is no error: the record names the kept version 2, the ignored 1
    // and the ignored file's path.
    EXPECT_NE(log.find(L"Mark < оставленmaps 2, игнорируется 1 : " + folder + L"d.mark"), std::wstring::npos) << log;
    // Neither the accepted file nor the one with another extension leaves a record.
    EXPECT_EQ(log.find(L"c.mark"), std::wstring::npos);
    EXPECT_EQ(log.find(L"f.info"), std::wstring::npos);
    EXPECT_EQ(log.find(L" TRACE ["), std::wstring::npos) << "only the records above";
}

TEST_F(ExistingRepositoryTest, ScansNestedFoldersFilesFirstDepthFirst) {
    // "z.mark" sorts after both folder names, so its win shows that a folder's own files come
    // before its subfolders.
    Put("z.mark", Mark("maps-1.0", "root"));
    Put("sub/a.mark", Mark("maps-1.0", "sub"));  // equal: the root's file came first
    Put("sub/deeper/b.mark", Mark("city-5", "deep"));
    Put("a_sub/c.mark", Mark("city-5", "a_sub"));  // listed before "sub": first of the equals
    Put("sub/deeper/c.mark", Mark("town-7~rc", "deep town"));
    ExistingRepository repo(Folder(), &verifier);
    ASSERT_EQ(repo.GetIndex().size(), 3u);
    EXPECT_EQ(TitleOf(repo, "maps"), L"root");
    EXPECT_EQ(TitleOf(repo, "city"), L"a_sub");
    // The indexed version keeps its "~rc" suffix when returned.
    EXPECT_EQ(repo.Find("town-1").second.ToString(), "7~rc");
}

TEST_F(ExistingRepositoryTest, RescanSeesChangesAndAMissingFolderIsEmpty) {
    Put("a.mark", Mark("maps-1"));
    ExistingRepository repo(Folder(), &verifier);
    EXPECT_EQ(repo.GetIndex().size(), 1u);
    Put("b.mark", Mark("maps-4", "four"));
    Put("c.mark", Mark("city-1"));
    repo.Rescan();
    EXPECT_EQ(repo.GetIndex().size(), 2u);
    EXPECT_EQ(TitleOf(repo, "maps"), L"four");
    // Removes the current winner. The next scan must fall back to version 1 from a.mark, which
    // merging into the old index would miss, as 4 would stay.
    std::remove(dir.file("b.mark").c_str());
    repo.Rescan();
    EXPECT_EQ(repo.Find("maps-9").second.ToString(), "1");

    // A folder that does not exist gives an empty index instead of an exception.
    ExistingRepository none(dir.wpath() + L"\\missing\\", &verifier);
    EXPECT_TRUE(none.GetIndex().empty());
}
