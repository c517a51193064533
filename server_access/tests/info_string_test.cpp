// One-line info strings of the version-2 answers and the .sign files.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "server_access/protocol/info_string.h"
#include "tests/support/error_text.h"

using UpdateServerLib::ParseInfoString;

namespace {

typedef std::map<std::string, std::string> Pairs;

using orvo_test::ErrorOf;

}  // namespace

TEST(InfoStringTest, ReadsPairsFromLinesOfEachEnding) {
    struct Case {
        std::string tag, line;
        Pairs pairs;
    };
    const std::vector<Case> cases = {
        {"rv_il", "", {}},
        {"rv_il", "<rv_il full_name=\"maps-2.0\"/>", {{"full_name", "maps-2.0"}}},
        {"rv_il", "<rv_il full_name=\"maps-2.0\">", {{"full_name", "maps-2.0"}}},
        {"rv_il", "<rv_il full_name=\"maps-2.0\"", {{"full_name", "maps-2.0"}}},
        {"rv_il", "<rv_il>", {}},
        {"rv_il", "<rv_il", {}},
        {"rv_il", "<rv_il/>", {}},
        {"rv_il", "<rv_ilx a=\"1\"/>", {{"x a", "1"}}},  // the tag is a prefix; extra letters start the key
        {"data_file",
         "<data_file size=\"10\" hash=\"sha256\" hash_value=\"ab\"/>",
         {{"size", "10"}, {"hash", "sha256"}, {"hash_value", "ab"}}},
        {"t", "<t \t\r\n a=\"1\"\n\tb=\"2\" />", {{"a", "1"}, {"b", "2"}}},
        {"t", "<t a=\"first\" a=\"second\"/>", {{"a", "first"}}},
        {"t", "<t a=\"\" b=\"x y\"/>", {{"a", ""}, {"b", "x y"}}},
        {"t", "<t a=\"1\" b=\"unfinished", {{"a", "1"}}},
        {"t", "<t a=\"1\" trailing text/>", {{"a", "1"}}},
        {"t", "<t k = \"v\"/>", {{"k ", "\"v"}}},  // the key is not trimmed; the value loses one char each side
        {"t", "<t a=\"x=y\"/>", {{"a", "x=y"}}},
        {"t", "<t a=\"1\"b=\"2\"/>", {{"a", "1"}, {"b", "2"}}},
        {"t", "<t a=\"1\" x", {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseInfoString(c.tag, c.line), c.pairs) << c.line;
    }
}

TEST(InfoStringTest, RefusesWrongTagsAndPairsWithoutEquals) {
    EXPECT_EQ(ErrorOf([] { ParseInfoString("rv_il", "<other a=\"1\"/>"); }),
              WideToAnsi(L"Неправильный тэг начала инфо-строки: ") + "rv_il" + WideToAnsi(L"; в строке: ") +
                  "<other a=\"1\"/>");
    EXPECT_EQ(
        ErrorOf([] { ParseInfoString("rv_il", "rv_il a=\"1\""); }),
        WideToAnsi(L"Неправильный тэг начала инфо-строки: ") + "rv_il" + WideToAnsi(L"; в строке: ") + "rv_il a=\"1\"");
    EXPECT_EQ(ErrorOf([] { ParseInfoString("t", "<t"); }), "");
    EXPECT_EQ(ErrorOf([] { ParseInfoString("t", "<t a\"1\"/>"); }),
              WideToAnsi(L"Некорректная пара в инфо-строке: ") + "a\"1\"");
    EXPECT_EQ(ErrorOf([] { ParseInfoString("t", "<t x=\"1\" \"q\"/>"); }),
              WideToAnsi(L"Некорректная пара в инфо-строке: ") + "\"q\"");
}
