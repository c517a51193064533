#include "common/version_info.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/version.h"

TEST(CVersionInfoTest, FileVersionOfTheProgram) {
    struct Case {
        platform::ModuleVersion version;
        const wchar_t* text;
    };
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
    platform::RestoreModuleVersionForTesting();
    OrvoCommon::CVersionInfo info;
    EXPECT_EQ(L"1.0.0.0", info.GetFileVersion());  // project(orvo VERSION 1.0.0)
}

TEST(CVersionInfoTest, OtherLanguagesStillFindATranslation) {
    OrvoCommon::CVersionInfo english(nullptr, 1033, 1252);
    EXPECT_EQ(L"1.0.0.0", english.GetFileVersion());
}

TEST(CVersionInfoTest, ModuleWithoutVersionResource) {
    setenv("ORVO_MODULE_PATH", "/tmp/Без версии.exe", 1);
    platform::RemoveModuleVersionForTesting();
    try {
        OrvoCommon::CVersionInfo info(nullptr, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const tstd::tmsgexception& e) {
        EXPECT_STREQ(L"Can't find module version information: /tmp/Без версии.exe", e.message());
        EXPECT_EQ(WideToAnsi(L"Can't find module version information: /tmp/Без версии.exe"), e.what());
    }
    platform::RestoreModuleVersionForTesting();
    unsetenv("ORVO_MODULE_PATH");
}
