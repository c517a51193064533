// Package full names, versions, delta names, file names and the check of outside names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "server_access/protocol/package_name.h"
#include "tests/support/error_text.h"

using namespace UpdateServerLib;
using namespace UpdateServerLib::V3;

namespace {

using orvo_test::A;
using orvo_test::ErrorOf;

// Builds the expected error text: the fixed wording, the reason in parentheses, then the full
// name. The reason is a wide literal and goes through A, while fullName is already narrow and is
// appended as it came, so the tests also prove that the message quotes the input unchanged.
std::string ParseError(const wchar_t* reason, const std::string& fullName) {
    return A(L"Невозможно разобрать полное имя пакета (") + A(reason) + "): " + fullName;
}

}  // namespace

TEST(PackageNameTest, ParsesFullNamesAndPrintsThemBack) {
    struct Case {
        std::string fullName;
        std::string name, description, number, suffix;
        bool delta;
        std::string fromNumber, fromSuffix;
        std::string printed;
    };
    // Made through A so that the Cyrillic bytes are in the narrow encoding that AnsiToWide reads
    // back in the wide checks below.
    const std::string moscow = A(L"Москва");
    // The first '~' ends the name and later ones stay in the description, so "maps~a~b-1" has the
    // description "a~b". In a delta name what follows "from-" is the source version with its own
    // hyphens and suffix: "city-12-from-11-2" comes from "11-2". Empty parts are accepted, and
    // "city-12-from-" is still a delta although its source version is empty.
    const std::vector<Case> cases = {
        {"maps-2.0", "maps", "", "2.0", "", false, "", "", "maps-2.0"},
        {"maps~" + moscow + "-2.0~rc1", "maps", moscow, "2.0", "rc1", false, "", "", "maps~" + moscow + "-2.0~rc1"},
        {"maps~a~b-1", "maps", "a~b", "1", "", false, "", "", "maps~a~b-1"},
        {"city-12-from-11", "city", "", "12", "", true, "11", "", "city-12-from-11"},
        {"city-12-from-11-2", "city", "", "12", "", true, "11-2", "", "city-12-from-11-2"},
        {"city-12~x-from-11~y~z", "city", "", "12", "x", true, "11", "y~z", "city-12~x-from-11~y~z"},
        {"city-", "city", "", "", "", false, "", "", "city-"},
        {"shell-7.1~", "shell", "", "7.1", "", false, "", "", "shell-7.1"},
        {"-1", "", "", "1", "", false, "", "", "-1"},
        {"a~-1", "a", "", "1", "", false, "", "", "a-1"},
        {"city-12-from-", "city", "", "12", "", true, "", "", "city-12-from-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullName);
        const PackageParsedName p = PackageParsedName::Parse(c.fullName);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.description, c.description);
        EXPECT_EQ(p.version.number, c.number);
        EXPECT_EQ(p.version.suffix, c.suffix);
        EXPECT_EQ(p.delta, c.delta);
        EXPECT_EQ(p.fromVersion.number, c.fromNumber);
        EXPECT_EQ(p.fromVersion.suffix, c.fromSuffix);
        // Compared with printed and not with the input, because an empty suffix or description
        // loses its '~': "shell-7.1~" prints as "shell-7.1" and "a~-1" as "a-1".
        EXPECT_EQ(p.GetFullName(), c.printed);
        EXPECT_EQ(p.GetFullNameW(), AnsiToWide(c.printed));
    }
    // The loop converts its expected value with AnsiToWide; here a wide literal pins the letters
    // themselves.
    EXPECT_EQ(PackageParsedName::Parse("maps~" + moscow + "-2.0").GetFullNameW(), L"maps~Москва-2.0");
    EXPECT_EQ(PackageParsedName::Parse("maps~d-2.0").GetNameWithDescription(), "maps~d");
    EXPECT_EQ(PackageParsedName::Parse("maps-2.0").GetNameWithDescription(), "maps");
}

// Parse has three distinct refusals: no hyphen at all, a version followed by a word with no second
// hyphen, and a middle word other than "from". The word must match whole and in lower case; in
// "city-12--from-11" the middle word is empty, so that fails too.
TEST(PackageNameTest, EachParseFailureNamesItsReasonAndTheFullName) {
    const std::vector<std::pair<std::string, const wchar_t*>> cases = {
        {"city", L"нет знака '-'"},
        {"", L"нет знака '-'"},
        {"city-12-from", L"нет второго знака '-' в версии дельта-пакета"},
        {"city-12-xfrom-11", L"нет слова from в версии дельта-пакета"},
        {"city-12-From-11", L"нет слова from в версии дельта-пакета"},
        {"city-12-fro-11", L"нет слова from в версии дельта-пакета"},
        {"city-12--from-11", L"нет слова from в версии дельта-пакета"},
        {"city-12-fromx-11", L"нет слова from в версии дельта-пакета"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { PackageParsedName::Parse(c.first); }), ParseError(c.second, c.first)) << c.first;
    }
}

TEST(PackageVersionTest, ComparesNumberPartsInNaturalOrder) {
    struct Case {
        std::string a, b;
        // One sign per pair is enough to derive the expected result of all six operators, so they
        // cannot disagree with each other unnoticed.
        int order;  // sign of a compared with b
    };
    // Parts compare as numbers, so 1.9 is below 1.10 and "01.2" equals "1.2". When one number runs
    // out of parts first it is the lesser: "1.2" is below "1.2.0" and "" below "0". The suffix
    // takes no part, so "2.0~a" == "2.0~b" holds for versions whose texts differ; equality must
    // not be read as identity of the packages.
    const std::vector<Case> cases = {
        {"1.9", "1.10", -1},    {"1.10", "1.9", 1},     {"01.2", "1.2", 0},
        {"0", "00", 0},         {"", "0", -1},          {"", "", 0},
        {"1.2", "1.2.0", -1},   {"2.0~beta", "2.0", 0}, {"2.0~a", "2.0~b", 0},
        {"3.0.10", "3.0.9", 1}, {"10", "9", 1},         {"1.2~rc", "1.3", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const PackageVersion a(c.a), b(c.b);
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a != b, c.order != 0);
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a <= b, c.order <= 0);
        EXPECT_EQ(a > b, c.order > 0);
        EXPECT_EQ(a >= b, c.order >= 0);
    }
    // An empty suffix prints without its '~'; in a longer one the first '~' separates and the next
    // belongs to the suffix.
    EXPECT_EQ(PackageVersion("7.1~").ToString(), "7.1");
    EXPECT_EQ(PackageVersion("7.1~a~b").suffix, "a~b");
    EXPECT_EQ(PackageVersion("7.1~a~b").ToString(), "7.1~a~b");
}

TEST(PackageNameTest, DeltaNamesCheckNameThenDescriptionThenKind) {
    const PackageParsedName target = PackageParsedName::Parse("city~d-12~x");
    const PackageParsedName source = PackageParsedName::Parse("city~d-11~y");
    // The argument order matters: the target gives the version before "from", the source the one
    // after it, each with its own suffix.
    const PackageParsedName delta = MakeDeltaPackageName(target, source);
    EXPECT_TRUE(delta.delta);
    EXPECT_EQ(delta.GetFullName(), "city~d-12~x-from-11~y");

    const std::string differentPackages = A(L"Запрошено имя дельта-пакета для разных пакетов");
    const std::string differentDescriptions = A(L"Запрошено имя дельта-пакета для разных пакетов(отличается описание)");
    const std::string notFull = A(L"Запрошено имя дельта-пакета для неполных пакетов");
    // Shares the description "d" with the target, so the name alone can cause the refusal;
    // otherDescription below likewise shares the name.
    const PackageParsedName other = PackageParsedName::Parse("town~d-11");
    const PackageParsedName otherDescription = PackageParsedName::Parse("city~e-11");
    const PackageParsedName otherDelta = PackageParsedName::Parse("town-12-from-11");
    // Wrong in two ways, a different description and a delta itself, which shows which of the two
    // checks answers first.
    const PackageParsedName sameDeltaDescription = PackageParsedName::Parse("city~e-12-from-11");
    EXPECT_EQ(ErrorOf([&] { MakeDeltaPackageName(target, other); }), differentPackages);
    EXPECT_EQ(ErrorOf([&] { MakeDeltaPackageName(target, otherDescription); }), differentDescriptions);
    // A delta is refused on either side. Its name and description match those of the other
    // argument in both calls, so the kind is the sole reason left.
    EXPECT_EQ(ErrorOf([&] { MakeDeltaPackageName(delta, source); }), notFull);
    EXPECT_EQ(ErrorOf([&] { MakeDeltaPackageName(target, delta); }), notFull);
    // The name and description checks come first.
    EXPECT_EQ(ErrorOf([&] { MakeDeltaPackageName(target, otherDelta); }), differentPackages);
    EXPECT_EQ(ErrorOf([&] { MakeDeltaPackageName(target, sameDeltaDescription); }), differentDescriptions);
}

TEST(PackageNameTest, FileNamesPerKind) {
    const PackageParsedName shell = PackageParsedName::Parse("shell~ru-3.0.1");
    // The numeric file type selects the extension: 0 to 3 give .info, .sign, .msiz and .delta in
    // that order.
    EXPECT_EQ(MakePackageFileName(PackageDownloadInfo(shell, 0)), L"shell~ru-3.0.1.info");
    EXPECT_EQ(MakePackageFileName(PackageDownloadInfo(shell, 1)), L"shell~ru-3.0.1.sign");
    EXPECT_EQ(MakePackageFileName(PackageDownloadInfo(shell, 2)), L"shell~ru-3.0.1.msiz");
    EXPECT_EQ(MakePackageFileName(PackageDownloadInfo(PackageParsedName::Parse("city-12-from-11"), 3)),
              L"city-12-from-11.delta");
    // The list of a download request has no influence on the file name.
    PackageDownloadInfo withList(shell, 0);
    withList.list = {"ignored"};
    EXPECT_EQ(MakePackageFileName(withList), L"shell~ru-3.0.1.info");
    // 4 is the first value past the known types; it must throw instead of yielding a name without
    // a proper extension.
    EXPECT_EQ(ErrorOf([&] { MakePackageFileName(PackageDownloadInfo(shell, 4)); }),
              "MakePackageFileName() unknown package file type");
    EXPECT_EQ(PackageFileExtensions().size(), 4u);
}

TEST(PackageNameCheckTest, RefusesWhatWouldChangeAPathOrAUrl) {
    // Letters outside ASCII, '+', '_', parentheses, single dots and an empty version are all
    // allowed; tightening the check must not lose them.
    const std::vector<std::string> accepted = {"maps-2.0", "maps~" + A(L"Москва") + "-2.0~rc1", "city-12-from-11",
                                               "a.b_c+d(e)-1.2.3", "city-"};
    for (const std::string& name : accepted) {
        EXPECT_TRUE(IsSafePackageFullName(name)) << name;
        EXPECT_NO_THROW(CheckPackageFullName(name)) << name;
    }
    // A forbidden character is refused wherever it stands, and ".." also inside a version, as in
    // "x-1..2". The last entry passes its length of 5 because a plain literal would end at the
    // zero byte and test just "a".
    const std::vector<std::string> refused = {
        "",
        "../x-1",
        "a/b-1",
        "a\\b-1",
        "c:x-1",
        "x-1..2",
        "..-1",
        "x-1\n",
        "x-1\r",
        "x\t-1",
        "x-1\x7f",
        "a\"b-1",
        "a'b-1",
        "a b-1",
        "a?b=1-1",
        "a#b-1",
        "a%2e-1",
        "a\x01-1",
        std::string("a\0b-1", 5),
    };
    for (const std::string& name : refused) {
        EXPECT_FALSE(IsSafePackageFullName(name)) << name;
        const std::string error = ErrorOf([&] { CheckPackageFullName(name); });
        // rfind with position 0 tests for a prefix, since the reason after it differs by case. A
        // call that did not throw would leave an empty text and fail here as well.
        EXPECT_EQ(error.rfind(A(L"Недопустимое имя пакета ("), 0), 0u) << error;
    }
    // The reason names the character; control bytes are shown escaped.
    EXPECT_EQ(ErrorOf([] { CheckPackageFullName("a/b-1"); }),
              A(L"Недопустимое имя пакета (недопустимый символ '/'): a/b-1"));
    // The line feed is replaced by \x0A in the quoted name too, so the message stays on one line.
    EXPECT_EQ(ErrorOf([] { CheckPackageFullName("x-1\n"); }),
              A(L"Недопустимое имя пакета (управляющий символ 0x0A): x-1\\x0A"));
    EXPECT_EQ(ErrorOf([] { CheckPackageFullName("..-1"); }),
              A(L"Недопустимое имя пакета (недопустимая последовательность '..'): ..-1"));
    EXPECT_EQ(ErrorOf([] { CheckPackageFullName(""); }), A(L"Недопустимое имя пакета (пустое имя): "));
}

TEST(PackageNameCheckTest, RefusesAnEmptyPackageNameAndANameTooLongForItsFiles) {
    // One byte a letter here, two in a file name: 2 + 198 bytes as a file name.
    std::string cyrillic;
    // With the limit of 200 this makes 200 / 2 - 1 = 99 letters.
    for (size_t i = 0; i < kMaxPackageFullNameBytes / 2 - 1; ++i) cyrillic += A(L"ж");
    struct Case {
        std::string text;
        bool accepted;
    };
    // The limit counts the bytes of the name as a file name, not the bytes of the narrow text. 196
    // letters plus "-1.0" make exactly 200 and pass, 197 make 201 and fail. "a-" with the 99
    // Cyrillic letters takes 2 + 198 = 200 although its narrow text has 101 bytes; one more letter
    // in "ab-" is too many. A description does not stand in for a missing name, so "~ru-1.0" is
    // refused.
    const Case cases[] = {
        {"-1.0", false},
        {"~ru-1.0", false},
        {"-", false},
        {"a-1.0", true},
        {std::string(kMaxPackageFullNameBytes - 4, 'm') + "-1.0", true},
        {std::string(kMaxPackageFullNameBytes - 3, 'm') + "-1.0", false},
        {std::string(300, 'm') + "-1.0", false},
        {"a-" + cyrillic, true},
        {"ab-" + cyrillic, false},
    };
    for (const Case& c : cases) {
        // The trace shows the first 20 bytes and the size, as some of these names run to hundreds
        // of letters.
        SCOPED_TRACE(c.text.substr(0, 20) + " (" + std::to_string(c.text.size()) + " bytes)");
        EXPECT_EQ(c.accepted, IsSafePackageFullName(c.text));
        const std::string error = ErrorOf([&] { CheckPackageFullName(c.text); });
        // The bool form and the throwing form must agree on each text.
        EXPECT_EQ(c.accepted, error.empty()) << error;
    }
    EXPECT_EQ(ErrorOf([] { CheckPackageFullName("-1.0"); }), A(L"Недопустимое имя пакета (пустое имя пакета): -1.0"));
    const std::string tooLong = std::string(300, 'm') + "-1.0";
    EXPECT_EQ(ErrorOf([&] { CheckPackageFullName(tooLong); }),
              A(L"Недопустимое имя пакета (длиннее 200 байт в имени файла): ") + tooLong);
    // Every file the repository makes of an accepted name fits a file name.
    const PackageParsedName longest =
        PackageParsedName::Parse(std::string(kMaxPackageFullNameBytes - 14, 'm') + "-2-from-1");
    // 186 letters and the nine characters of "-2-from-1" make 195; ".delta" and ".payload" bring
    // that to 209, within the 255 bytes a file name may have.
    EXPECT_LE(WideToUtf8(MakePackageFileName(PackageDownloadInfo(longest, PackageFileDelta))).size() +
                  std::string(".payload").size(),
              255u);
    // Parse takes a name with an empty package part, so the refusal has to come from the file name
    // builder.
    EXPECT_THROW(MakePackageFileName(PackageDownloadInfo(PackageParsedName::Parse("-1.0"), PackageFileInfo)),
                 unicore::exception);

    // The file name builder applies the check: an outside name never becomes a path.
    EXPECT_EQ(ErrorOf([] { MakePackageFileName(PackageDownloadInfo(PackageParsedName::Parse("..\\..\\x-1"), 0)); }),
              A(L"Недопустимое имя пакета (недопустимый символ '\\'): ..\\..\\x-1"));
    // Here the separators sit in the version, after the first hyphen, so checking the package name
    // alone would let them through.
    EXPECT_THROW(MakePackageFileName(PackageDownloadInfo(PackageParsedName::Parse("x-1/../../etc"), 0)),
                 unicore::exception);
}
