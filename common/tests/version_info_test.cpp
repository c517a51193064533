/*
 * Checks the four-part version text read from a module's version record, and which exception the
 * constructor throws when a part of that record is missing. Most tests replace the module's record
 * through process-wide test hooks, construct a CVersionInfo and then restore the record. The
 * restoring calls matter beyond their own test, since others expect the project's real version.
 */
#include "common/version_info.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/resources/version.h"

TEST(CVersionInfoTest, FileVersionOfTheProgram) {
    struct Case {
        platform::ModuleVersion version;
        const wchar_t* text;
    };
    // 65535 is the largest 16-bit value, so a part read as signed or mixed with its neighbour
    // would show in the text.
    const Case cases[] = {
        {{2, 1, 3, 4}, L"2.1.3.4"},
        {{10, 0, 0, 65535}, L"10.0.0.65535"},
        {{65535, 65535, 65535, 65535}, L"65535.65535.65535.65535"},
    };
    for (const auto& c : cases) {
        platform::SetModuleVersionForTesting(c.version);
        OrvoCommon::CVersionInfo info(nullptr, 0, 0);
        EXPECT_EQ(c.text, info.GetFileVersion());
    }
    // One call after the loop is enough, as each case overwrites the version set by the one
    // before.
    platform::RestoreModuleVersionForTesting();
    OrvoCommon::CVersionInfo info;
    EXPECT_EQ(L"1.0.0.0", info.GetFileVersion());  // project(orvo VERSION 1.0.0)
}

TEST(CVersionInfoTest, OtherLanguagesStillFindATranslation) {
    OrvoCommon::CVersionInfo english(nullptr, 1033, 1252);
    EXPECT_EQ(L"1.0.0.0", english.GetFileVersion());
}

TEST(CVersionInfoTest, ModuleWithoutVersionResource) {
    // The Cyrillic file name makes the message checks cover text outside ASCII too.
    setenv("ORVO_MODULE_PATH", "/tmp/Без версии.exe", 1);
    platform::RemoveModuleVersionForTesting();
    try {
        OrvoCommon::CVersionInfo info(nullptr, 0, 0);
        // ADD_FAILURE lets the test go on. FAIL would return here and skip the cleanup below,
        // leaving later tests without a version record.
        ADD_FAILURE() << "no exception";
    } catch (const tstd::tmsgexception& e) {
        EXPECT_STREQ(L"Can't find module version information: /tmp/Без версии.exe", e.message());
        EXPECT_EQ(WideToAnsi(L"Can't find module version information: /tmp/Без версии.exe"), e.what());
    }
    platform::RestoreModuleVersionForTesting();
    unsetenv("ORVO_MODULE_PATH");
}

TEST(CVersionInfoTest, TranslationTable) {
    typedef std::vector<std::pair<WORD, WORD>> Table;
    // Any table with a row works, whichever row the choice falls on.
    const Table tables[] = {
        {{0x0419, 1200}}, {{0x0409, 1252}}, {{0, 1200}}, {{0x0407, 1252}}, {{0x0407, 1252}, {0x0409, 1200}, {0, 0}},
    };
    // The full product is tried, so languages that a table lacks, such as 0x0419 against a table
    // with only 0x0407, must also find the version.
    for (const auto& table : tables) {
        platform::SetModuleTranslationsForTesting(table);
        for (WORD language : {WORD(0), WORD(0x0409), WORD(0x0419), WORD(0x0407)}) {
            OrvoCommon::CVersionInfo info(nullptr, language, 1200);
            EXPECT_EQ(L"1.0.0.0", info.GetFileVersion());
        }
    }
    // An empty table is a different failure from a missing record and is reported by a different
    // exception type.
    platform::SetModuleTranslationsForTesting({});
    try {
        OrvoCommon::CVersionInfo info;
        ADD_FAILURE() << "no exception";
    } catch (const tstd::texception&) {
        // This handler stands before the one for std::runtime_error because the first match wins:
        // a texception must not pass as the plain error expected here.
        ADD_FAILURE() << "wrong type";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("no translation info", e.what());
    }
    platform::RestoreModuleVersionForTesting();
    EXPECT_EQ(L"1.0.0.0", OrvoCommon::CVersionInfo().GetFileVersion());
}

TEST(CVersionInfoTest, RecordWithoutTheFixedInformation) {
    setenv("ORVO_MODULE_PATH", "/tmp/orvo.exe", 1);
    // The record itself exists here, yet the error reads the same as for a module without one.
    platform::SetModuleFixedInfoForTesting(false);
    try {
        OrvoCommon::CVersionInfo info(nullptr, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const tstd::tmsgexception& e) {
        EXPECT_STREQ(L"Can't find module version information: /tmp/orvo.exe", e.message());
    }
    platform::RestoreModuleVersionForTesting();
    EXPECT_EQ(L"1.0.0.0", OrvoCommon::CVersionInfo(nullptr, 0, 0).GetFileVersion());
    unsetenv("ORVO_MODULE_PATH");
}
