// Package descriptions of both formats, the tables, and signed info files.
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/exceptions.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "server_access/protocol/info_file.h"
#include "server_access/protocol/package_info.h"
#include "tests/support/error_text.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"

using namespace UpdateServerLib;
using namespace UpdateServerLib::V3;

namespace {

std::string U(const wchar_t* text) { return WideToUtf8(text); }

using orvo_test::A;
using orvo_test::ErrorOf;

// A description: the root's attributes, the common fields (each replaceable or removable by
// giving "-" as its text) and extra children.
struct Doc {
    std::string rootAttributes;
    std::string fullName = "maps~" + U(L"Москва") + "-2.0~rc1";
    std::string title = U(L"Карты");
    std::string issue = "7";
    std::string issueDate = "-";
    std::string author = "Quillbrae";
    std::string dataSize = "123456";
    std::string description = U(L"Описание");
    std::string fileName = "-";
    std::string extra;

    std::string Xml() const {
        std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_info" + rootAttributes + ">\n";
        auto add = [&x](const char* name, const std::string& text) {
            if (text != "-") x += std::string("  <") + name + ">" + text + "</" + name + ">\n";
        };
        add("full_name", fullName);
        add("file_name", fileName);
        add("title", title);
        add("issue", issue);
        add("issue_date", issueDate);
        add("author", author);
        add("data_size", dataSize);
        add("description", description);
        return x + extra + "</package_info>\n";
    }
};

Doc Format2() {
    Doc d;
    d.rootAttributes = " version=\"3\"";
    d.fileName = "maps.msi";
    return d;
}

}  // namespace

TEST(PackageInfoTest, Format1ReadsEveryFieldAndGetsTheDefaults) {
    Doc d;
    d.issueDate = "2024-05-01";
    d.extra = "  <features><feature>f1</feature><feature/><other>x</other><feature>" + U(L"ф2") +
              "</feature></features>\n"
              "  <requirements>\n"
              "    <feature op=\"ge\" fwd=\"true\">feat</feature>\n"
              "    <package>shell</package>\n"
              "    <package op=\"gt\" fwd=\"TRUE\">city</package>\n"
              "    <package op=\"eq\"></package>\n"
              "  </requirements>\n"
              "  <categories>\n"
              "    <meta_category metaid=\"m1\">Meta</meta_category>\n"
              "    <category catid=\"002000DB\">" +
              U(L"Карты") +
              "</category>\n"
              "    <category catid=\"x\"/>\n"
              "    <category catid=\"003000Shell\">Sh</category>\n"
              "  </categories>\n";
    PackageInfo info;
    ASSERT_EQ(ParsePackageInfo(d.Xml(), info, false), 1);
    EXPECT_EQ(info.fullName, "maps~" + A(L"Москва") + "-2.0~rc1");
    EXPECT_EQ(info.parsedName.GetFullName(), info.fullName);
    EXPECT_EQ(info.parsedName.description, A(L"Москва"));
    EXPECT_EQ(info.title, L"Карты");
    EXPECT_EQ(info.issue, L"7");
    EXPECT_EQ(info.issueDate, L"2024-05-01");
    EXPECT_EQ(info.author, L"Quillbrae");
    EXPECT_EQ(info.dataSize, 123456);
    EXPECT_EQ(info.description, L"Описание");
    EXPECT_EQ(info.fileName, L"");
    EXPECT_EQ(info.features, (std::vector<std::wstring>{L"f1", L"ф2"}));

    ASSERT_EQ(info.requirements.size(), 3u);  // package items first, empty texts dropped
    EXPECT_EQ(info.requirements[0].name, L"shell");
    EXPECT_EQ(info.requirements[0].op, L"eq");
    EXPECT_FALSE(info.requirements[0].forward);
    EXPECT_EQ(info.requirements[1].name, L"city");
    EXPECT_EQ(info.requirements[1].op, L"gt");
    EXPECT_FALSE(info.requirements[1].forward);  // "TRUE" is not "true"
    EXPECT_EQ(info.requirements[2].name, L"feat");
    EXPECT_EQ(info.requirements[2].op, L"ge");
    EXPECT_TRUE(info.requirements[2].forward);

    const std::vector<IdNamePair> categories = {
        {L"002000DB", L"Карты"}, {L"x", L""},         {L"003000Shell", L"Sh"},
        {L"m1", L"Meta"},        {L"City", L"Карты"}, {L"Shell", L"Sh"},
    };
    EXPECT_EQ(info.categories, categories);
    EXPECT_TRUE(IsPackageOfKind(info, KindCity));
    EXPECT_TRUE(IsPackageOfKind(info, KindShell));
    EXPECT_FALSE(IsPackageOfKind(info, KindPlugin));
    EXPECT_FALSE(IsPackageOfKind(info, KindNone));
    EXPECT_EQ(info.platforms, std::vector<std::wstring>{L"win32"});
    EXPECT_EQ(info.languages, (std::vector<IdNamePair>{{L"ru", L"RU"}}));
}

TEST(PackageInfoTest, Format1CityCategoryMakesAKindCategory) {
    Doc d;
    d.extra = "<categories><category catid=\"002000DB\">" + U(L"Карты") + "</category></categories>";
    PackageInfo info;
    ASSERT_EQ(ParsePackageInfo(d.Xml(), info, false), 1);
    EXPECT_EQ(info.categories, (std::vector<IdNamePair>{{L"002000DB", L"Карты"}, {L"City", L"Карты"}}));
    EXPECT_TRUE(IsPackageOfKind(info, 2));
    EXPECT_FALSE(IsPackageOfKind(info, 1));
    EXPECT_TRUE(HasCategory(info, L"002000DB"));
    EXPECT_FALSE(HasCategory(info, L"002000db"));
}

TEST(PackageInfoTest, Format2ReadsItsListsAndNoDefaults) {
    Doc d = Format2();
    d.extra =
        "  <requirements><requirement op=\"ge\" fwd=\"true\">shell</requirement>"
        "<requirement op=\"eq\">city</requirement></requirements>\n"
        "  <categories><category id=\"c1\" description=\"" +
        U(L"Город") +
        "\">ignored</category></categories>\n"
        "  <package_platforms><package_platform id=\"win32\"/><package_platform "
        "id=\"linux_wine\"/></package_platforms>\n"
        "  <package_languages><package_language id=\"ru\">" +
        U(L"Русский") +
        "</package_language>"
        "<package_language id=\"en\">English</package_language></package_languages>\n";
    PackageInfo info;
    ASSERT_EQ(ParsePackageInfo(d.Xml(), info, false), 2);
    EXPECT_EQ(info.fileName, L"maps.msi");
    ASSERT_EQ(info.requirements.size(), 2u);
    EXPECT_EQ(info.requirements[0].name, L"shell");
    EXPECT_EQ(info.requirements[0].op, L"ge");
    EXPECT_TRUE(info.requirements[0].forward);
    EXPECT_FALSE(info.requirements[1].forward);
    EXPECT_EQ(info.categories, (std::vector<IdNamePair>{{L"c1", L"Город"}}));
    EXPECT_EQ(info.platforms, (std::vector<std::wstring>{L"win32", L"linux_wine"}));
    EXPECT_EQ(info.languages, (std::vector<IdNamePair>{{L"ru", L"Русский"}, {L"en", L"English"}}));

    Doc bare = Format2();
    PackageInfo empty;
    ASSERT_EQ(ParsePackageInfo(bare.Xml(), empty, false), 2);
    EXPECT_TRUE(empty.platforms.empty());
    EXPECT_TRUE(empty.languages.empty());
    EXPECT_TRUE(empty.categories.empty());
}

TEST(PackageInfoTest, VersionAttributeSelectsTheFormat) {
    struct Case {
        std::string attributes;
        int format;  // 0: refused
        std::string error;
    };
    const std::string unsupported = A(L"Не поддерживаемая версия info файла");
    const std::vector<Case> cases = {
        {"", 1, ""},
        {" version=\"2\"", 1, ""},
        {" version=\"abc\"", 1, ""},
        {" version=\"\"", 1, ""},
        {" version=\"3\"", 2, ""},
        {" version=\"3.5\"", 2, ""},
        {" version=\"4\"", 0, unsupported + "4"},
        {" version=\"-1\"", 0, unsupported + "-1"},
        {" version=\"1\"", 0, unsupported + "1"},
        {" version=\"99999999999\"", 0, unsupported + "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Doc d;
        d.rootAttributes = c.attributes;
        d.fileName = "f.msi";
        PackageInfo info;
        if (c.format) {
            EXPECT_EQ(ParsePackageInfo(d.Xml(), info, false), c.format);
        } else {
            EXPECT_EQ(ErrorOf([&] { ParsePackageInfo(d.Xml(), info, false); }), c.error);
        }
    }
}

TEST(PackageInfoTest, EachFailureHasItsText) {
    const std::string missingSection = A(L"В файле описания пакета не найдена секция: ");
    const std::string missingAttribute = A(L"Не найден обязательный аттрибут ");
    const std::string in = A(L" в ");
    struct Case {
        std::string name;
        std::string xml;
        std::string error;
    };
    std::vector<Case> cases;
    for (const char* field : {"full_name", "title", "issue", "author", "data_size", "description"}) {
        Doc d;
        if (std::string(field) == "full_name") d.fullName = "-";
        if (std::string(field) == "title") d.title = "-";
        if (std::string(field) == "issue") d.issue = "-";
        if (std::string(field) == "author") d.author = "-";
        if (std::string(field) == "data_size") d.dataSize = "-";
        if (std::string(field) == "description") d.description = "-";
        cases.push_back({field, d.Xml(), missingSection + field});
    }
    {
        Doc d = Format2();
        d.fileName = "-";
        cases.push_back({"file_name", d.Xml(), missingSection + "file_name"});
    }
    const std::string noText = A(L" не найдено значение");
    struct ListCase {
        const char* name;
        bool format2;
        std::string extra;
        std::string error;
    };
    const ListCase lists[] = {
        {"requirement op", true, "<requirements><requirement>shell</requirement></requirements>",
         missingAttribute + "op" + in + "requirement"},
        {"requirement text", true, "<requirements><requirement op=\"eq\"/></requirements>",
         A(L"В тэге ") + "requirement" + noText},
        {"language text", true, "<package_languages><package_language id=\"ru\"/></package_languages>",
         A(L"В тэге ") + "package_language" + noText},
        {"language id", true, "<package_languages><package_language>ru</package_language></package_languages>",
         missingAttribute + "id" + in + "package_language"},
        {"platform id", true, "<package_platforms><package_platform/></package_platforms>",
         missingAttribute + "id" + in + "package_platform"},
        {"category description", true, "<categories><category id=\"x\"/></categories>",
         missingAttribute + "description" + in + "category"},
        {"category id", true, "<categories><category description=\"x\"/></categories>",
         missingAttribute + "id" + in + "category"},
        {"catid", false, "<categories><category>x</category></categories>",
         missingAttribute + "catid" + in + "category"},
        {"metaid", false, "<categories><meta_category>x</meta_category></categories>",
         missingAttribute + "metaid" + in + "meta_category"},
    };
    for (const ListCase& l : lists) {
        Doc d = l.format2 ? Format2() : Doc();
        d.extra = l.extra;
        cases.push_back({l.name, d.Xml(), l.error});
    }
    {
        Doc d;
        d.fullName = "nodash";
        cases.push_back({"full name", d.Xml(), A(L"Невозможно разобрать полное имя пакета (нет знака '-'): nodash")});
    }
    cases.push_back(
        {"no root", "<?xml version=\"1.0\"?><other/>", A(L"В файле описания пакета не найдена секция package_info")});
    const std::string broken = "<package_info><title>x</package_info>";
    cases.push_back({"broken xml", broken, A(L"Ошибка при разборе XML: ") + broken});
    cases.push_back({"empty", "", A(L"Ошибка при разборе XML: ")});
    const std::string huge = "<package_info><title>" + std::string(1u << 20, 't');
    cases.push_back({"huge broken xml", huge, A(L"Ошибка при разборе XML: ") + huge.substr(0, 256) + "..."});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageInfo info;
        EXPECT_EQ(ErrorOf([&] { ParsePackageInfo(c.xml, info, false); }), c.error);
    }
}

TEST(PackageInfoTest, DataSizeReadLikeWcstolAndOptionalOnRequest) {
    struct Case {
        std::string text;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {"42", 42},
        {"  17", 17},
        {"-5", -5},
        {"+8", 8},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        Doc d;
        d.dataSize = c.text;
        PackageInfo info;
        ParsePackageInfo(d.Xml(), info, false);
        EXPECT_EQ(info.dataSize, c.value) << c.text;
    }
    Doc d;
    d.dataSize = "-";
    PackageInfo missing;
    EXPECT_EQ(ErrorOf([&] { ParsePackageInfo(d.Xml(), missing, false); }),
              A(L"В файле описания пакета не найдена секция: data_size"));
    PackageInfo optional;
    optional.dataSize = 77;
    EXPECT_EQ(ParsePackageInfo(d.Xml(), optional, true), 1);
    EXPECT_EQ(optional.dataSize, 77);  // absent: unchanged
    d.dataSize = "";
    EXPECT_EQ(ParsePackageInfo(d.Xml(), optional, true), 1);
    EXPECT_EQ(optional.dataSize, 77);  // empty: unchanged
}

TEST(PackageInfoTest, EmptyElementsGiveEmptyTexts) {
    Doc d;
    d.title = "";
    d.author = "";
    d.issueDate = "";
    PackageInfo info;
    ASSERT_EQ(ParsePackageInfo(d.Xml(), info, false), 1);
    EXPECT_EQ(info.title, L"");
    EXPECT_EQ(info.author, L"");
}

TEST(PackageInfoTest, OnlyDirectChildrenAndTheFirstListCount) {
    Doc d;
    d.title = "-";
    d.extra = "<wrapper><title>nested</title></wrapper>";
    PackageInfo info;
    EXPECT_EQ(ErrorOf([&] { ParsePackageInfo(d.Xml(), info, false); }),
              A(L"В файле описания пакета не найдена секция: ") + "title");

    Doc lists;
    lists.extra =
        "<features><feature>first</feature></features><features><feature>second</feature></features>"
        "<other><features><feature>nested</feature></features></other>"
        "<categories><category catid=\"003000Plugins\">P</category></categories>"
        "<categories><category catid=\"002000DB\">C</category></categories>";
    PackageInfo read;
    ASSERT_EQ(ParsePackageInfo(lists.Xml(), read, false), 1);
    EXPECT_EQ(read.features, std::vector<std::wstring>{L"first"});
    EXPECT_EQ(read.categories, (std::vector<IdNamePair>{{L"003000Plugins", L"P"}, {L"Plugin", L"P"}}));
    EXPECT_TRUE(IsPackageOfKind(read, KindPlugin));
    EXPECT_FALSE(IsPackageOfKind(read, KindCity));

    // The first of two descriptions in one text is the one read; the second is not an error.
    Doc first;
    first.title = "one";
    PackageInfo twice;
    EXPECT_EQ(ParsePackageInfo(first.Xml() + "<package_info version=\"4\"/>", twice, false), 1);
    EXPECT_EQ(twice.title, L"one");
}

TEST(PackageInfoTest, ItemReadersOnTheirOwn) {
    TiXmlDocument doc;
    doc.Parse(
        "<root><title>T</title><empty/><list><i a=\"1\" b=\"\xd0\xaf\">x</i><skip/><i a=\"2\"/></list>"
        "<list><i a=\"3\">ignored</i></list></root>");
    ASSERT_FALSE(doc.Error());
    const TiXmlElement& root = *doc.RootElement();
    EXPECT_EQ(ReadRequiredText(root, "title"), L"T");
    EXPECT_EQ(ReadRequiredText(root, "empty"), L"");
    EXPECT_EQ(ReadOptionalText(root, "absent"), L"");
    EXPECT_EQ(ErrorOf([&] { ReadRequiredText(root, "absent"); }),
              A(L"В файле описания пакета не найдена секция: absent"));

    const std::vector<PackageInfoItem> items = ReadItemList(root, "list", "i", {{"a", true}, {"b", false}}, false);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].attributes.at("a"), L"1");
    EXPECT_EQ(items[0].attributes.at("b"), L"Я");
    EXPECT_EQ(items[0].text, L"x");
    EXPECT_EQ(items[1].attributes.count("b"), 0u);
    EXPECT_EQ(items[1].text, L"");
    EXPECT_TRUE(ReadItemList(root, "absent", "i", {}, true).empty());
    EXPECT_EQ(ErrorOf([&] {
                  ReadItemList(root, "list", "i", {{"a", true}}, true);
              }),
              A(L"В тэге ") + "i" + A(L" не найдено значение"));
    EXPECT_EQ(ErrorOf([&] {
                  ReadItemList(root, "list", "i", {{"c", true}}, false);
              }),
              A(L"Не найден обязательный аттрибут ") + "c" + A(L" в ") + "i");
    EXPECT_EQ(ReadItem(*root.FirstChildElement("title"), "title", {}, true).text, L"T");
}

TEST(PackageTablesTest, PlatformsKindsAndCodes) {
    EXPECT_EQ(GetPlatformName(0), L"win32");
    EXPECT_EQ(GetPlatformName(1), L"linux_wine");
    EXPECT_EQ(GetPlatformName(7), L"win32");
    EXPECT_EQ(GetPlatformName(-1), L"win32");
    const std::vector<std::wstring> kinds = {L"Hidden", L"Shell", L"City", L"Plugin", L"UpdateClient", L""};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(GetPackageKindName(k), kinds[k]);
    EXPECT_EQ(GetPackageKindName(6), L"");
    EXPECT_EQ(KindCategoryCodes().at(L"003000Plugins"), KindPlugin);
    EXPECT_EQ(KindCategoryCodes().at(L"700000UpdateClient"), KindUpdateClient);
    EXPECT_EQ(KindCategoryCodes().at(L"000000Hidden"), KindHidden);
    PackageInfo info;
    info.categories.emplace_back(L"", L"none");
    EXPECT_TRUE(IsPackageOfKind(info, KindNone));
}

class InfoFileTest : public ::testing::Test {
protected:
    InfoFileTest() : verifier(orvo_test::TestPublicKeyHex()) {}
    SignUtility::CSignVerifier verifier;
    orvo_test::TempDir dir{"orvo-info"};
};

TEST_F(InfoFileTest, FromPathVerifiesParsesAndNamesFormat1ByPath) {
    const std::string path = dir.file("maps-2.0.info");
    orvo_test::WriteFileBytes(path, orvo_test::SignWithTestKey(Doc().Xml()));
    const InfoFile file(path, 4321, verifier, false);
    EXPECT_EQ(file.GetFormat(), 1);
    EXPECT_EQ(file.GetSize(), 4321u);
    EXPECT_EQ(file.GetPath(), path);
    EXPECT_EQ(file.GetPackageInfo().fileName, L"maps-2.0.info");
    EXPECT_EQ(file.GetParsedName().name, "maps");
    EXPECT_EQ(file.GetParsedName().version.suffix, "rc1");

    const std::string path2 = dir.file("other.info");
    orvo_test::WriteFileBytes(path2, orvo_test::SignWithTestKey(Format2().Xml()));
    const InfoFile file2(path2, 1, verifier, false);
    EXPECT_EQ(file2.GetFormat(), 2);
    EXPECT_EQ(file2.GetPackageInfo().fileName, L"maps.msi");

    // A Windows-style path names the file after its last "\".
    const std::string cyr = WideToAnsi(L"Карта-1.info");
    orvo_test::WriteFileBytes(dir.path() + "/" + WideToUtf8(L"Карта-1.info"), orvo_test::SignWithTestKey(Doc().Xml()));
    const InfoFile file3(dir.path() + "\\" + cyr, 1, verifier, false);
    EXPECT_EQ(file3.GetPackageInfo().fileName, L"Карта-1.info");
}

TEST_F(InfoFileTest, FromTextStopsAtNulAndKeepsNoPathOrSize) {
    const std::string text = orvo_test::SignWithTestKey(Doc().Xml() + std::string(1, '\0') + "garbage<<<");
    const InfoFile file(text, verifier, true);
    EXPECT_EQ(file.GetFormat(), 1);
    EXPECT_EQ(file.GetPath(), "");
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.GetPackageInfo().fileName, L"");
    EXPECT_EQ(file.GetPackageInfo().title, L"Карты");
}

TEST_F(InfoFileTest, SignatureAndDescriptionFailuresPassThrough) {
    const std::string path = dir.file("bad.info");
    std::string signedText = orvo_test::SignWithTestKey(Doc().Xml());
    signedText[signedText.size() - 3] ^= 1;
    orvo_test::WriteFileBytes(path, signedText);
    EXPECT_EQ(ErrorOf([&] { InfoFile(path, 0, verifier, false); }), A(L"Подпись файла не подтверждена") + ": " + path);
    EXPECT_EQ(ErrorOf([&] { InfoFile(signedText, verifier, false); }), A(L"Подпись файла не подтверждена"));

    Doc noSize;
    noSize.dataSize = "-";
    const std::string mark = orvo_test::SignWithTestKey(noSize.Xml());
    EXPECT_EQ(ErrorOf([&] { InfoFile(mark, verifier, false); }),
              A(L"В файле описания пакета не найдена секция: data_size"));
    EXPECT_NO_THROW(InfoFile(mark, verifier, true));

    const std::string other = orvo_test::SignText(Doc().Xml(), orvo_test::OtherPrivateKeyPem());
    EXPECT_EQ(ErrorOf([&] { InfoFile(other, verifier, false); }), A(L"Подпись файла не подтверждена"));
}

TEST_F(InfoFileTest, FileIsOpenedOnceSoWhatIsParsedIsWhatWasVerified) {
    // Every open of the file is an inotify event: verifying and parsing must take one.
    const std::string path = dir.file("once.info");
    orvo_test::WriteFileBytes(path, orvo_test::SignWithTestKey(Doc().Xml()));
    const int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, path.c_str(), IN_OPEN), 0);
    const InfoFile file(path, 0, verifier, false);
    EXPECT_EQ(file.GetPackageInfo().title, L"Карты");
    int opens = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + off);
            if (event->mask & IN_OPEN) ++opens;
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    close(fd);
    EXPECT_EQ(opens, 1);
}
