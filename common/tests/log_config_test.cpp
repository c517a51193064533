/*
 * Checks how the text of a log configuration becomes a list of categories with their levels, and
 * how that list changes the logger. A config_entries object parses its text when it is built and
 * sets failed if any part is malformed; apply_config then replaces the logger's levels, or leaves
 * them alone after a failure. The grammar and its symbol table are also run without that wrapper.
 * Logger is one object for the whole process, so the tests that change it reset its levels before
 * and after.
 */
#include "common/log_config.h"
#include "common/log_config_grammar.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace OrvoLog;

namespace {

typedef std::vector<std::pair<std::wstring, std::set<lvl>>> Entries;

Entries Flatten(const config_entries& parsed) {
    Entries out;
    for (const auto& e : parsed.entries) out.emplace_back(e.category, e.levels);
    return out;
}

const std::set<lvl> kAll = {TRACE, INFO, ERROR, FATAL};

}  // namespace

// A list with no name before it belongs to the empty category, the default for names without an
// entry. Each level symbol is five characters long, "INFO " with its blank included, so
// "{ERRORFATAL}" needs no separator and "{INFO ERROR}" reads as "INFO " and "ERROR". Levels form a
// set, so a repeated one counts once.
TEST(LogConfigGrammar, ValidTexts) {
    struct Case {
        std::wstring text;
        Entries entries;
    };
    const Case cases[] = {
        {L"{*}", {{L"", kAll}}},
        {L"{ * }", {{L"", kAll}}},
        {L"{INFO ERROR}", {{L"", {INFO, ERROR}}}},
        {L"{ERROR INFO }", {{L"", {ERROR, INFO}}}},
        {L"Downloader {ERROR} Registry Helper {INFO ERROR}",
         {{L"Downloader", {ERROR}}, {L"Registry Helper", {INFO, ERROR}}}},
        {L"  \r\n Name \t \r\n {ERROR}\r\n", {{L"Name", {ERROR}}}},
        {L"{}", {{L"", {}}}},
        {L"{ERRORFATAL}", {{L"", {ERROR, FATAL}}}},
        {L"{ERROR ERROR}", {{L"", {ERROR}}}},
        {L"{TRACE}", {{L"", {TRACE}}}},
        {L"", {}},
        {L" \t\r\n\v\f ", {}},
        {L"a}b {TRACE}", {{L"a}b", {TRACE}}}},
        {L"Multi\nLine {INFO }", {{L"Multi\nLine", {INFO}}}},
        {L"{INFO ERROR}Downloader{}", {{L"", {INFO, ERROR}}, {L"Downloader", {}}}},
        {L"x{FATAL}y{TRACE}", {{L"x", {FATAL}}, {L"y", {TRACE}}}},
        {L"\x00C0\x00E1{ERROR}", {{L"\x00C0\x00E1", {ERROR}}}},
        {L"\x00A0{ERROR}", {{L"\x00A0", {ERROR}}}},  // no-break space is not white space
        {L"{*}{ERROR}", {{L"", kAll}, {L"", {ERROR}}}},
        // Runs of white space inside a name stay in it; only the run before "{" is left out.
        {L"a \t\r\n b  c {ERROR}", {{L"a \t\r\n b  c", {ERROR}}}},
        {L"a   }  {INFO }", {{L"a   }", {INFO}}}},
        {L"x  \n{}  y\t\t{TRACE}", {{L"x", {}}, {L"y", {TRACE}}}},
        // The README's examples.
        {L"{INFO }", {{L"", {INFO}}}},
        {L"{ERROR}", {{L"", {ERROR}}}},
        {L"Downloader {INFO ERROR}", {{L"Downloader", {INFO, ERROR}}}},
        {L"{ERROR} Downloader {INFO ERROR}", {{L"", {ERROR}}, {L"Downloader", {INFO, ERROR}}}},
    };
    for (const auto& c : cases) {
        config_entries parsed(c.text);
        EXPECT_FALSE(parsed.failed) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(c.entries, Flatten(parsed)) << std::string(c.text.begin(), c.text.end());
    }
}

// One error fails the whole text, even behind a good entry, as in "{ERROR} Downloader". The parser
// reports it through failed and does not throw.
TEST(LogConfigGrammar, MalformedTextsFailAsAWhole) {
    const std::wstring cases[] = {
        L"{INFO}",  // the symbol is "INFO " with its blank
        L"{ERROR INFO}",
        L"{* ERROR}",  // after "*" only "}" may follow
        L"{ERROR *}",
        L"{error}",     // level names are upper case
        L"Downloader",  // a name without a level list
        L"{ERROR} Downloader",
        L"{*",
        L"{ERROR",
        L"{ERROR}}",
        L"{{ERROR}",
        L"{INFO  }",  // "INFO " then a blank, fine; then "}" - see below
        L"{WARN}",
        L"Downloader   ",  // a name and white space up to the end, no level list
        L"{ERROR}a  b  ",
    };
    for (const auto& text : cases) {
        config_entries parsed(text);
        if (text == L"{INFO  }") {
            EXPECT_FALSE(parsed.failed);  // "INFO " followed by skipped white space
            continue;
        }
        EXPECT_TRUE(parsed.failed) << std::string(text.begin(), text.end());
    }
}

// Long runs of blanks inside a name are read in one pass: each run is looked at once (the parse
// was quadratic in the run's length; this text took hours and now takes milliseconds).
TEST(LogConfigGrammar, LongBlankRunsInsideANameParse) {
    const std::wstring run(200000, L' ');
    // The four runs stand in different places: inside a name, before "{", after "}" and at the end
    // of the text, where the parser has to give up.
    config_entries parsed(L"a" + run + L"b" + run + L"{ERROR}" + run + L"c" + run);
    EXPECT_TRUE(parsed.failed);  // "c" and its run have no level list
    // The entry read before the error stays in the list, so a caller has to look at failed before
    // using entries.
    ASSERT_EQ(1u, parsed.entries.size());
    EXPECT_EQ(L"a" + run + L"b", parsed.entries[0].category);
    config_entries valid(L"a" + run + L"b" + run + L"{ERROR}");
    EXPECT_FALSE(valid.failed);
    EXPECT_EQ((Entries{{L"a" + run + L"b", {ERROR}}}), Flatten(valid));
}

TEST(LogConfigGrammar, RangeFormAndParseResult) {
    std::wstring text = L"A {ERROR} junk";
    // The first nine characters are "A {ERROR}", so the junk behind them must not be read.
    config_entries ok(text.data(), text.data() + 9);
    EXPECT_FALSE(ok.failed);
    ASSERT_EQ(1u, ok.entries.size());
    EXPECT_EQ(L"A", ok.entries[0].category);

    config_entries out;
    EXPECT_FALSE(parse_config(text.data(), text.data() + text.size(), out));
    EXPECT_TRUE(out.failed);
}

TEST(LogConfigApply, EntriesReplaceInOrderAndFailuresChangeNothing) {
    Logger& logger = Logger::instance();
    logger.reset_levels();
    logger.set_levels({INFO}, L"Keep");

    apply_config(logger, config_entries(std::wstring(L"{ERROR INFO }")));
    EXPECT_EQ(std::set<lvl>({INFO, ERROR}), logger.levels_for(L"Anything"));
    EXPECT_EQ(std::set<lvl>({INFO, ERROR}), logger.levels_for(L"Keep"));  // reset first

    logger.set_levels({FATAL}, L"Keep");
    apply_config(logger, config_entries(std::wstring(L"{ERROR")));  // failed: nothing changes
    EXPECT_EQ(std::set<lvl>({FATAL}), logger.levels_for(L"Keep"));

    // Four entries are applied in turn, and a later one replaces an earlier one of the same name.
    // The default goes from every level to ERROR, and Downloader from none to INFO.
    apply_config(logger, config_entries(std::wstring(L"{*} {ERROR} Downloader {} Downloader {INFO }")));
    EXPECT_EQ(std::set<lvl>({ERROR}), logger.levels_for(L""));
    EXPECT_EQ(std::set<lvl>({INFO}), logger.levels_for(L"Downloader"));
    EXPECT_EQ(std::set<lvl>({ERROR}), logger.levels_for(L"downloader"));  // exact names only
    EXPECT_TRUE(is_enabled(INFO, L"Downloader"));
    EXPECT_FALSE(is_enabled(ERROR, L"Downloader"));
    EXPECT_TRUE(is_enabled(ERROR, L"Other"));

    // Blank text is valid and has no entries. The reset still takes place, so no levels remain,
    // unlike after a failed text.
    apply_config(logger, config_entries(std::wstring(L"  ")));
    EXPECT_TRUE(logger.levels_for(L"Downloader").empty());
    EXPECT_TRUE(logger.levels_for(L"").empty());
    logger.reset_levels();
}

TEST(LogLevels, NamesAndSetPrevious) {
    EXPECT_STREQ(L"TRACE", lvl_name(TRACE));
    // The name is padded to five characters and is the same text that the configuration has to use
    // for this level.
    EXPECT_STREQ(L"INFO ", lvl_name(INFO));
    EXPECT_STREQ(L"ERROR", lvl_name(ERROR));
    EXPECT_STREQ(L"FATAL", lvl_name(FATAL));
    EXPECT_THROW(lvl_name(static_cast<lvl>(4)), unicore::exception);
    try {
        lvl_name(static_cast<lvl>(-1));
    } catch (const unicore::exception& e) {
        EXPECT_STREQ("lvl_name cant find name for log level", e.what());
    }
    EXPECT_EQ(kAll, all_levels());

    Logger& logger = Logger::instance();
    logger.reset_levels();
    logger.set_levels({ERROR}, L"");
    // set_levels returns the levels that applied to the category until now. "New" has no entry
    // yet, so the default comes back first, and its own {INFO} on the next call.
    EXPECT_EQ(std::set<lvl>({ERROR}), logger.set_levels({INFO}, L"New"));  // the default before
    EXPECT_EQ(std::set<lvl>({INFO}), logger.set_levels({}, L"New"));
    logger.reset_levels();
}

TEST(LogConfigGrammar, SymbolTablesAndTheGrammarObject) {
    const auto& symbols = level_symbols();
    // The values are int and not lvl so that -1 can stand for a text that must not be found.
    const std::pair<std::wstring, int> names[] = {
        {L"TRACE", TRACE}, {L"INFO ", INFO}, {L"ERROR", ERROR}, {L"FATAL", FATAL},
        {L"INFO", -1},     {L"info ", -1},   {L"*", -1},        {L"WARN", -1},
    };
    for (const auto& n : names) {
        const lvl* found = symbols.find(n.first);
        if (n.second < 0) {
            EXPECT_EQ(nullptr, found) << std::string(n.first.begin(), n.first.end());
        } else {
            ASSERT_NE(nullptr, found) << std::string(n.first.begin(), n.first.end());
            EXPECT_EQ(n.second, *found);
        }
    }

    // The grammar object runs over a range on its own; a mismatch ends in an expectation failure.
    const std::wstring text = L" Downloader \r\n{ERROR FATAL} {*}";
    config_grammar grammar;
    config_skipper skipper;
    std::vector<category_levels> entries;
    // phrase_parse moves this pointer forward as it reads, so comparing it with the end afterwards
    // shows that the whole text was used.
    const wchar_t* first = text.data();
    ASSERT_TRUE(boost::spirit::qi::phrase_parse(first, text.data() + text.size(), grammar, skipper, entries));
    EXPECT_EQ(text.data() + text.size(), first);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(L"Downloader", entries[0].category);
    EXPECT_EQ(std::set<lvl>({ERROR, FATAL}), entries[0].levels);
    EXPECT_EQ(L"", entries[1].category);
    EXPECT_EQ(kAll, entries[1].levels);

    const std::wstring bad = L"{ERROR";
    const wchar_t* at = bad.data();
    // Spirit appends to a container it is given, so entries from the first parse would otherwise
    // remain.
    entries.clear();
    // Run directly, the grammar throws at the missing "}". config_entries is given the same text
    // above and merely sets failed.
    EXPECT_THROW(boost::spirit::qi::phrase_parse(at, bad.data() + bad.size(), grammar, skipper, entries),
                 boost::spirit::qi::expectation_failure<config_iterator>);
}
