// The one reader of the platform settings: ORVO_<KEY> over platform.ini over the fallback, and
// the overrides that come from the environment alone.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"

namespace {

// Returns void because ASSERT_TRUE needs that, and a failed assertion ends this helper but not the
// calling test. The temporary stream replaces the old contents and closes at the end of its
// statement, so the text is written before the caller reads a setting.
void WriteSettingsFile(const std::string& text) {
    const std::string folder = platform::LocationPath(platform::Location::Settings);
    ASSERT_TRUE(platform::EnsureDirectory(folder));
    std::ofstream(folder + "/platform.ini") << text;
}

TEST(PlatformSettings, EnvironmentOverFileOverFallback) {
    // The first setting ends in CRLF and must still compare equal to FROMFILE, so no carriage
    // return may stay in the value. The fake_now entry is there for the last check, which must not
    // find it.
    WriteSettingsFile("# comment\ncomputer_name=FROMFILE\r\nfake_now=@0\n");
    unsetenv("ORVO_COMPUTER_NAME");
    EXPECT_EQ(platform::PlatformSetting("computer_name", "none"), "FROMFILE");
    EXPECT_EQ(platform::PlatformSetting("logon_domain", "none"), "none");
    setenv("ORVO_COMPUTER_NAME", "FROMENV", 1);
    EXPECT_EQ(platform::PlatformSetting("computer_name", "none"), "FROMENV");
    EXPECT_EQ(platform::EnvironmentSetting("computer_name"), std::optional<std::string>("FROMENV"));
    unsetenv("ORVO_COMPUTER_NAME");
    // The environment-only reader never looks at the file.
    EXPECT_EQ(platform::EnvironmentSetting("computer_name"), std::nullopt);
    EXPECT_EQ(platform::EnvironmentSetting("fake_now"), std::nullopt);
}

TEST(PlatformSettings, FilePastTheBoundIsNotRead) {
    unsetenv("ORVO_COMPUTER_NAME");
    const std::string line = "computer_name=FROMFILE\n";
    // The line is 23 bytes long, so the padding makes the file exactly kMaxSettingsFileSize bytes,
    // which is still read. One more byte below and the fallback is returned, although the setting
    // stands at the very start.
    WriteSettingsFile(line + std::string(platform::kMaxSettingsFileSize - line.size(), '#'));
    EXPECT_EQ(platform::PlatformSetting("computer_name", "none"), "FROMFILE");
    WriteSettingsFile(line + std::string(platform::kMaxSettingsFileSize - line.size() + 1, '#'));
    EXPECT_EQ(platform::PlatformSetting("computer_name", "none"), "none");
    WriteSettingsFile("");
}

TEST(PlatformSettings, SandboxOverridesComeThroughTheReader) {
    setenv("ORVO_MODULE_PATH", "/opt/orvo/OrvoTray.exe", 1);
    EXPECT_EQ(platform::ModulePath(), L"/opt/orvo/OrvoTray.exe");
    unsetenv("ORVO_MODULE_PATH");
    EXPECT_NE(platform::ModulePath(), L"/opt/orvo/OrvoTray.exe");

    setenv("ORVO_FAKE_NOW", "@1299488700", 1);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond ticks from 1601 in two 32-bit halves. The 11644473600 seconds
    // from 1601 to 1970 are added to the Unix time, which gives 12943962300 seconds or
    // 129439623000000000 ticks.
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    EXPECT_EQ(ticks, (1299488700ull + 11644473600ull) * 10000000ull);
    unsetenv("ORVO_FAKE_NOW");
    EXPECT_FALSE(platform::SandboxRoot().empty());  // ORVO_PLATFORM_ROOT of the test's sandbox
    EXPECT_EQ(platform::SandboxRoot(), *platform::EnvironmentSetting("platform_root"));
}

}  // namespace
