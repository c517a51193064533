/*
 * Exercises the code that takes over the options of an old update client. Data moves in two
 * stages: ImportOldConfigFile copies an XML settings file into a registry key, and then
 * ConvertOldClientSettings or OldUpdateClientOptions::Read turns the key's values into optional
 * fields. Proxy credentials stay enciphered until that second stage, which uses a passphrase that
 * an environment variable can replace. The registry and the environment belong to the whole
 * process, so the fixture resets them around each test.
 */
#include "update_engine/settings/old_client_options.h"

#include <cstdlib>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crypto_helpers.h"
#include "common/registry_access.h"
#include "platform/registry/registry.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"
#include "tests/support/registry_reset.h"

using OrvoCommon::RegistryRead;
using OrvoCommon::RegistryWrite;

namespace {

// The tests write their values straight into this key, so its path must equal the one the tested
// code opens; otherwise the readers would find no options.
const std::wstring kOldKey = std::wstring(OrvoCommon::kOrvoCommonKey) + L"\\OldUpdateClientOptions";

class OldClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Some tests depend on the key being absent at the start, such as the first check in
        // ConversionIntoSettings and the RegistryRead that must throw before the import.
        orvo_test::ResetRegistry();
        // A value inherited from the environment would replace the built-in passphrase and break
        // the tests that rely on it.
        unsetenv("ORVO_OLD_UPDATE_CLIENT_PASSPHRASE");
    }
    void TearDown() override {
        // Takes back the switch made by NoOptionsWithoutTheMachineKeyAndWithoutRights, so that
        // later tests can write under HKEY_LOCAL_MACHINE again.
        platform::SetRegistryMachineReadOnly(false);
        unsetenv("ORVO_OLD_UPDATE_CLIENT_PASSPHRASE");
    }
    // Registers the main application's COM server in the folder and returns the folder.
    static void RegisterComServer(const orvo_test::TempDir& dir) {
        // Gives the registered path a real file to point at. The import test then puts the
        // settings file in the same folder.
        orvo_test::WriteFileBytes(dir.file("orvo.exe"), "MZ");
        RegistryWrite server(HKEY_CLASSES_ROOT,
                             std::wstring(L"CLSID\\") + OrvoCommon::kOrvoComClassId + L"\\LocalServer32");
        // The empty name addresses the key's default value. The path is stored in quotes, so code
        // that derives the folder from it has to cope with them.
        server.SetString(L"", L"\"" + platform::Utf8ToUtf16(dir.file("orvo.exe")) + L"\"");
    }
};

// The position in the table is the option's index, so a name inserted in the middle would shift
// the later ones. An index on either side of the range, -1 or 12, gives a placeholder name.
TEST_F(OldClient, OptionNameTable) {
    const wchar_t* names[] = {L"auto_check",     L"auto_install",  L"proxy_type",         L"proxy_address",
                              L"proxy_port",     L"proxy_login",   L"proxy_password",     L"use_default_servers",
                              L"custom_servers", L"update_period", L"show_notifications", L"options_import_stamp"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(UpdateUtil::OldOptionName(i), names[i]);
    EXPECT_EQ(UpdateUtil::OldOptionName(12), L"unknown_option_name");
    EXPECT_EQ(UpdateUtil::OldOptionName(-1), L"unknown_option_name");
}

// A read succeeds when three types agree: the one the option table gives the index, the one of the
// variable passed in, and the one of the stored value. Each refusal below breaks one of these or
// uses a missing value or an index that can't be read.
TEST_F(OldClient, OptionsAreReadWithTheTypeOfTheTable) {
    {
        RegistryWrite key(HKEY_LOCAL_MACHINE, kOldKey);
        // Stored as 2 and not 1, to show that a non-zero number reads as true.
        key.SetDWORD(L"auto_check", 2);
        key.SetString(L"auto_install", L"1");  // wrong type
        key.SetDWORD(L"proxy_port", 3128);
        key.SetString(L"proxy_address", L"proxy.local");
        key.SetDWORD(L"proxy_type", 1);  // wrong type
        key.SetString(L"options_import_stamp", L"20110307T090500");
    }
    RegistryRead key(HKEY_LOCAL_MACHINE, kOldKey);
    bool flag = false;
    DWORD number = 0;
    std::wstring text;
    EXPECT_TRUE(UpdateUtil::ReadOldOption(UpdateUtil::OldAutoCheck, flag, key));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(UpdateUtil::ReadOldOption(UpdateUtil::OldAutoInstall, flag, key));
    EXPECT_FALSE(UpdateUtil::ReadOldOption(UpdateUtil::OldShowNotifications, flag, key));  // missing
    EXPECT_TRUE(UpdateUtil::ReadOldOption(UpdateUtil::OldProxyPort, number, key));
    EXPECT_EQ(number, 3128u);
    EXPECT_FALSE(UpdateUtil::ReadOldOption(UpdateUtil::OldProxyPort, flag, key));  // a number, not a bool
    EXPECT_FALSE(UpdateUtil::ReadOldOption(UpdateUtil::OldAutoCheck, number, key));
    EXPECT_TRUE(UpdateUtil::ReadOldOption(UpdateUtil::OldProxyAddress, text, key));
    EXPECT_EQ(text, L"proxy.local");
    EXPECT_FALSE(UpdateUtil::ReadOldOption(UpdateUtil::OldProxyType, text, key));
    // The stamp is present and is a string, yet it is refused, so having a name in the table
    // doesn't make an option readable here. Index 12, past the table's end, is refused too.
    EXPECT_FALSE(UpdateUtil::ReadOldOption(UpdateUtil::OldOptionsImportStamp, text, key));  // index 11
    EXPECT_FALSE(UpdateUtil::ReadOldOption(12, text, key));
}

// The blocks write to one key without clearing it, so values carry over from block to block. The
// second has to overwrite the "week" of the first, or the conversion would still find a valid
// period.
TEST_F(OldClient, ConversionIntoSettings) {
    UpdateUtil::OldClientSettings none;
    EXPECT_FALSE(UpdateUtil::ConvertOldClientSettings(none));  // no key at all

    {
        RegistryWrite key(HKEY_LOCAL_MACHINE, kOldKey);
        key.SetString(L"update_period", L"week");
    }
    UpdateUtil::OldClientSettings weekly;
    ASSERT_TRUE(UpdateUtil::ConvertOldClientSettings(weekly));
    // These settings count periods one lower than OldUpdateConfig does: week is 1 here but 2 from
    // GetUpdatePeriod, and month is 2 here but 3 there.
    EXPECT_EQ(weekly.update_period, boost::optional<int>(1));
    // This tests that the optional is unset, not that it holds false: one valid value is enough
    // for the conversion to succeed, and the other fields stay empty.
    EXPECT_FALSE(weekly.auto_check);
    EXPECT_FALSE(weekly.custom_servers);

    {
        RegistryWrite key(HKEY_LOCAL_MACHINE, kOldKey);
        key.SetString(L"update_period", L"Week");  // not a period: stays empty
        key.SetString(L"custom_servers", L"");
    }
    UpdateUtil::OldClientSettings nothing;
    // A key whose values all convert to nothing gives the same false as a missing key. The period
    // text is matched by case, so "Week" isn't taken for "week".
    EXPECT_FALSE(UpdateUtil::ConvertOldClientSettings(nothing));
    EXPECT_FALSE(nothing.update_period);
    EXPECT_FALSE(nothing.custom_servers);

    {
        RegistryWrite key(HKEY_LOCAL_MACHINE, kOldKey);
        // The whole list is one string with a space between addresses, the same form the import
        // writes.
        key.SetString(L"custom_servers", L"http://a.example/ver3 http://b.example/ver2");
        key.SetDWORD(L"auto_check", 0);
        key.SetDWORD(L"auto_install", 1);
        key.SetDWORD(L"show_notifications", 0);
        key.SetDWORD(L"use_default_servers", 0);
        key.SetString(L"update_period", L"month");
    }
    UpdateUtil::OldClientSettings all;
    ASSERT_TRUE(UpdateUtil::ConvertOldClientSettings(all));
    ASSERT_TRUE(all.custom_servers);
    EXPECT_EQ(*all.custom_servers, (UpdateUtil::ServerList{L"http://a.example/ver3", L"http://b.example/ver2"}));
    // Compared with an optional that holds false, because a stored 0 must stay distinct from a
    // missing value. EXPECT_FALSE on the optional itself would check something else.
    EXPECT_EQ(all.auto_check, boost::optional<bool>(false));
    EXPECT_EQ(all.auto_install, boost::optional<bool>(true));
    EXPECT_EQ(all.show_notifications, boost::optional<bool>(false));
    EXPECT_EQ(all.use_default_servers, boost::optional<bool>(false));
    EXPECT_EQ(all.update_period, boost::optional<int>(2));
}

TEST_F(OldClient, ProxyOptionsDecipherWithTheConfiguredPassphrase) {
    const std::string passphrase = UpdateUtil::OldClientPassphrase();
    // With the variable unset by SetUp this is the built-in passphrase, and only its length is
    // compared.
    EXPECT_EQ(passphrase.size(), 49u);
    {
        RegistryWrite key(HKEY_LOCAL_MACHINE, kOldKey);
        key.SetString(L"proxy_type", L"custom");
        key.SetString(L"proxy_address", L"proxy.local");
        key.SetDWORD(L"proxy_port", 8080);
        // Each letter of the login is one byte here, and the wide text expected below shows that
        // deciphered bytes are converted from an ANSI code page, Windows-1251, and not from UTF-8.
        key.SetString(L"proxy_login",
                      platform::Utf8ToUtf16(SignUtility::EncryptToHexString("\xc8\xe2\xe0\xed", passphrase)));
        key.SetString(L"proxy_password", L"00FF00FF");  // does not decipher
    }
    UpdateUtil::OldUpdateClientOptions options;
    options.Read();
    // The text "custom" becomes 2 here, while OldUpdateConfig numbers the same choice 3.
    EXPECT_EQ(options.proxy_type, boost::optional<int>(2));
    // The "(none)" fallback separates two outcomes: a missing option would show as "(none)", while
    // one that is stored but doesn't decipher is present with empty text, as with the password
    // below.
    EXPECT_EQ(options.proxy_address.value_or(L"(none)"), L"proxy.local");
    EXPECT_EQ(options.proxy_port, boost::optional<DWORD>(8080));
    EXPECT_EQ(options.proxy_login.value_or(L"(none)"), L"Иван");
    EXPECT_EQ(options.proxy_password.value_or(L"(none)"), L"");

    // Another passphrase from the settings: the stored login no longer deciphers.
    setenv("ORVO_OLD_UPDATE_CLIENT_PASSPHRASE", "another passphrase", 1);
    // The new value is seen at once in the same process, so the passphrase must not be cached
    // after the first call.
    EXPECT_EQ(UpdateUtil::OldClientPassphrase(), "another passphrase");
    UpdateUtil::OldUpdateClientOptions other;
    other.Read();
    EXPECT_EQ(other.proxy_login.value_or(L"(none)"), L"");
    // DecipherOldValue takes no passphrase argument and uses the configured one, so this round
    // trip works only while the variable is set to the same text.
    EXPECT_EQ(UpdateUtil::DecipherOldValue(SignUtility::EncryptToHexString("x", "another passphrase")), L"x");

    EXPECT_EQ(UpdateUtil::ProxyTypeFromText(L"ie"), 1);
    EXPECT_EQ(UpdateUtil::ProxyTypeFromText(L"none"), 0);
    // Matching is by case, and text that isn't recognised falls back to 0, the same number as
    // "none".
    EXPECT_EQ(UpdateUtil::ProxyTypeFromText(L"Custom"), 0);
}

TEST_F(OldClient, NoOptionsWithoutTheMachineKeyAndWithoutRights) {
    // The key is absent and can't be created either. Both readers must then come back without
    // options instead of throwing.
    platform::SetRegistryMachineReadOnly(true);
    UpdateUtil::OldClientSettings settings;
    EXPECT_FALSE(UpdateUtil::ConvertOldClientSettings(settings));
    UpdateUtil::OldUpdateClientOptions options;
    options.Read();
    EXPECT_FALSE(options.proxy_type);
}

// One settings file with the values the getters must return for it. All rows run in a single test,
// so the label is what identifies a failing one.
struct ConfigCase {
    const char* label;
    const char* xml;  // null: no file
    // True when the auto_update element is absent. Once sel_type is given it must be exactly
    // "automatic": both "manual" and "Automatic" give false.
    bool autoCheck;
    // Week is 2 and month is 3. A missing period and the wrongly cased "Week" both give 1, which
    // WriteOldUpdatePeriod stores as "day".
    int period;
    // "iexplorer" is 2 and "custom" is 3; a missing element or the wrongly cased "Custom" gives 1.
    int proxyType;
    // This flag and the two below are true when their element is absent. When it is present the
    // text has to match exactly, so "no" and "TRUE" both read as false.
    bool notifications;
    bool autoInstall;
    bool useDefault;
};

TEST_F(OldClient, SettingsFileFieldsAndDefaults) {
    // The first four rows expect the same defaults: a missing file, a foreign root, broken XML and
    // an empty root are not told apart, and none of them may throw.
    const ConfigCase cases[] = {
        {"no file", nullptr, true, 1, 1, true, true, true},
        {"other root", "<config><auto_update sel_type=\"manual\"/></config>", true, 1, 1, true, true, true},
        {"not XML", "<update_config><auto_update", true, 1, 1, true, true, true},
        {"empty root", "<update_config/>", true, 1, 1, true, true, true},
        {"manual", "<update_config><auto_update sel_type=\"manual\"/></update_config>", false, 1, 1, true, true, true},
        {"automatic",
         "<update_config><auto_update sel_type=\"automatic\"><period>month</period>"
         "<notifications>false</notifications><auto_install>no</auto_install></auto_update>"
         "<proxy sel_type=\"iexplorer\"/><server><use_default>false</use_default></server></update_config>",
         true, 3, 2, false, false, false},
        {"case matters",
         "<update_config><auto_update sel_type=\"Automatic\"><period>Week</period></auto_update>"
         "<proxy sel_type=\"Custom\"/><server><use_default>TRUE</use_default></server></update_config>",
         false, 1, 1, true, true, false},
        {"week and custom",
         "<update_config><auto_update sel_type=\"automatic\"><period>week</period></auto_update>"
         "<proxy sel_type=\"custom\"/></update_config>",
         true, 2, 3, true, true, true},
    };
    orvo_test::TempDir dir;
    for (const auto& c : cases) {
        const std::string file = dir.file("NuboUpdate.config");
        // The rows share one folder and one file name. A row with null xml needs the file gone,
        // wherever it stands in the table.
        unlink(file.c_str());
        if (c.xml) orvo_test::WriteFileBytes(file, c.xml);
        UpdateUtil::OldUpdateConfig config(platform::Utf8ToUtf16(file));
        EXPECT_EQ(config.GetPath(), platform::Utf8ToUtf16(file));
        EXPECT_EQ(config.GetAutoCheck(), c.autoCheck) << c.label;
        EXPECT_EQ(config.GetUpdatePeriod(), c.period) << c.label;
        EXPECT_EQ(config.GetProxyType(), c.proxyType) << c.label;
        EXPECT_EQ(config.GetNotifications(), c.notifications) << c.label;
        EXPECT_EQ(config.GetAutoInstall(), c.autoInstall) << c.label;
        EXPECT_EQ(config.GetUseDefaultServers(), c.useDefault) << c.label;
    }
}

// Used by the reader test and by the import test. The second server address has blanks around it
// that must be trimmed, and the folder name is spelled as UTF-8 bytes because the text is written
// to disk byte for byte.
const char kFullConfig[] =
    "<update_config>\n"
    "  <server><use_default>false</use_default>\n"
    "    <custom_servers><custom_server>http://a.example/ver3</custom_server>\n"
    "      <custom_server> http://b.example/ver2 </custom_server></custom_servers></server>\n"
    "  <proxy sel_type=\"custom\"><custom_proxy>proxy.local</custom_proxy><custom_port>3128</custom_port>\n"
    "    <proxy_auth enabled=\"true\"><login>0A0B</login><password>0C0D</password></proxy_auth></proxy>\n"
    "  <auto_update sel_type=\"automatic\"><period>week</period><notifications>true</notifications>\n"
    "    <auto_install>false</auto_install></auto_update>\n"
    "  <dirs><installs_copy_dir>D:\\\xd0\x9a\xd0\xbe\xd0\xbf\xd0\xb8\xd0\xb8</installs_copy_dir></dirs>\n"
    "</update_config>\n";

TEST_F(OldClient, FullSettingsFile) {
    orvo_test::TempDir dir;
    orvo_test::WriteFileBytes(dir.file("NuboUpdate.config"), kFullConfig);
    UpdateUtil::OldUpdateConfig config(platform::Utf8ToUtf16(dir.file("NuboUpdate.config")));
    EXPECT_FALSE(config.GetUseDefaultServers());
    EXPECT_EQ(config.GetCustomServers(), (UpdateUtil::ServerList{L"http://a.example/ver3", L"http://b.example/ver2"}));
    EXPECT_EQ(config.GetProxyType(), 3);
    EXPECT_EQ(config.GetCustomProxy(), "proxy.local");
    EXPECT_EQ(config.GetCustomPort(), 3128u);
    EXPECT_TRUE(config.GetAutoCheck());
    EXPECT_EQ(config.GetUpdatePeriod(), 2);
    EXPECT_TRUE(config.GetNotifications());
    EXPECT_FALSE(config.GetAutoInstall());
    EXPECT_TRUE(config.GetProxyAuth());
    // The getters hand back the hex text as it stands in the file. Deciphering is left to
    // OldUpdateClientOptions::Read.
    EXPECT_EQ(config.GetProxyLogin(), "0A0B");
    EXPECT_EQ(config.GetProxyPassword(), "0C0D");
    EXPECT_EQ(config.GetInstallsCopyDir(), L"D:\\Копии");
}

TEST_F(OldClient, SettingsFileIsCopiedIntoTheRegistryKey) {
    UpdateUtil::ImportOldConfigFile();  // no COM server: nothing happens
    // Opening a missing key for reading throws, which shows that the import didn't create an empty
    // one.
    EXPECT_THROW(RegistryRead(HKEY_LOCAL_MACHINE, kOldKey), std::runtime_error);

    orvo_test::TempDir dir;
    RegisterComServer(dir);
    // ImportOldConfigFile takes no path: it finds the file through the folder of the registered
    // COM server, so both must be in the same directory.
    orvo_test::WriteFileBytes(dir.file("NuboUpdate.config"), kFullConfig);
    UpdateUtil::ImportOldConfigFile();
    RegistryRead key(HKEY_LOCAL_MACHINE, kOldKey);
    EXPECT_EQ(key.QueryDWORD(L"auto_check"), 1u);
    EXPECT_EQ(key.QueryDWORD(L"auto_install"), 0u);
    EXPECT_EQ(key.QueryDWORD(L"use_default_servers"), 0u);
    EXPECT_EQ(key.QueryDWORD(L"show_notifications"), 1u);
    EXPECT_EQ(key.QueryString(L"custom_servers"), L"http://a.example/ver3 http://b.example/ver2");
    // The number 2 from the file is stored as text, and so is proxy type 3 as "custom", while the
    // flags and the port are stored as DWORDs.
    EXPECT_EQ(key.QueryString(L"update_period"), L"week");
    EXPECT_EQ(key.QueryString(L"proxy_type"), L"custom");
    EXPECT_EQ(key.QueryString(L"proxy_address"), L"proxy.local");
    EXPECT_EQ(key.QueryDWORD(L"proxy_port"), 3128u);
    EXPECT_EQ(key.QueryString(L"proxy_login"), L"0A0B");
    EXPECT_EQ(key.QueryString(L"proxy_password"), L"0C0D");
    // The stamp's value isn't known in advance, so only its length is checked: eight characters of
    // date, a T and six of time, as in 20110307T090500, make 15.
    EXPECT_EQ(key.QueryString(L"options_import_stamp").size(), 15u);

    // And the conversion reads the copy back.
    UpdateUtil::OldClientSettings settings;
    ASSERT_TRUE(UpdateUtil::ConvertOldClientSettings(settings));
    // The period changes its form twice on the way: 2 from the file, "week" in the registry, 1 in
    // the settings.
    EXPECT_EQ(settings.update_period, boost::optional<int>(1));
    EXPECT_EQ(settings.auto_check, boost::optional<bool>(true));
}

TEST_F(OldClient, WritersOfTheRegistryKey) {
    RegistryWrite key(HKEY_LOCAL_MACHINE, kOldKey);
    // An empty list must write no value at all, and querying a missing value throws.
    UpdateUtil::WriteOldCustomServers(key, {});
    EXPECT_THROW(key.QueryString(L"custom_servers"), std::runtime_error);
    UpdateUtil::WriteOldCustomServers(key, {L"http://one"});
    EXPECT_EQ(key.QueryString(L"custom_servers"), L"http://one");
    // 4 lies outside the known numbers and must fall back like 1, to "none" and "day".
    for (int n : {1, 2, 3, 4}) {
        UpdateUtil::WriteOldProxyType(key, n);
        UpdateUtil::WriteOldUpdatePeriod(key, n);
        EXPECT_EQ(key.QueryString(L"proxy_type"), n == 3 ? L"custom" : n == 2 ? L"ie" : L"none");
        EXPECT_EQ(key.QueryString(L"update_period"), n == 3 ? L"month" : n == 2 ? L"week" : L"day");
    }
    // This overload takes ANSI bytes and has to convert them to wide text before storing them.
    UpdateUtil::WriteOldOptionText(key, UpdateUtil::OldProxyAddress, std::string("\xcf\xf0\xee\xea\xf1\xe8"));
    EXPECT_EQ(key.QueryString(L"proxy_address"), L"Прокси");
}

TEST_F(OldClient, ValuesStoredByThePreviousClientDecipherWithTheBuiltInPassphrase) {
    // Enciphered once under the built-in passphrase; the default must keep reading such values.
    const std::string stored =
        "BA91E57484F98AC26FD34FBFCFE144ED547D51B22CC35393D62F620D624E2292F4BB11932E878D05DC96E61D4491276EE8AA"
        "50A8AB7995B0A2074E2FD27340C3FC32695B2F3622C1";
    // The ciphertext is fixed. A value enciphered here would still decipher if the passphrase or
    // the cipher changed, since both directions would change together.
    EXPECT_EQ(UpdateUtil::DecipherOldValue(stored), L"Прокси-login");
    // The temporary is destroyed at the end of the statement, so the key is no longer held open
    // for writing when Read runs.
    RegistryWrite(HKEY_LOCAL_MACHINE, kOldKey).SetString(L"proxy_password", platform::Utf8ToUtf16(stored));
    UpdateUtil::OldUpdateClientOptions options;
    options.Read();
    EXPECT_EQ(options.proxy_password.value_or(L"(none)"), L"Прокси-login");
    EXPECT_FALSE(options.proxy_login);  // missing: left empty
    EXPECT_EQ(UpdateUtil::DecipherOldValue(""), L"");
    // Damaged text gives an empty result and no exception, so one bad value needn't stop the
    // reading of the others.
    EXPECT_EQ(UpdateUtil::DecipherOldValue("not hex at all"), L"");
}

}  // namespace
