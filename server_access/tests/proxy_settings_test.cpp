// The stored proxy settings: the registry form, the enciphered password and the verifier, the
// failures of the load, the secrets a save leaves behind, and the process-wide holder (each test
// runs in a process of its own, so every test starts without a holder).
#include "server_access/proxy/proxy_settings.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crypto_helpers.h"
#include "common/long_num.h"
#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/error_text.h"

using OrvoUtil::ConnectionOptions;
using Settings = OrvoUtil::ConnectionOptions::ProxySettings;
using orvo_test::ErrorOf;

namespace {

// Checks how proxy settings travel between a Settings object, the values of one per-user registry
// key and the object that the process holds. Tests fill the key through Settings::Save or, for odd
// and damaged values, through SetValues, then look at the raw text with Stored or at the parsed
// result of Settings::Load. The fixture deletes the hive file but does not reset the holder behind
// GetProxySettings and SetProxySettings, so the holder tests depend on a new process. Two child
// bodies write and check one record from other processes, which meet the test through the same
// hive.
const wchar_t kConnection[] = L"Software\\Quillbrae\\Orvo\\Common\\Connection";

class ProxySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is ignored on purpose of the call's use here: a hive that does not exist yet
        // is as good as a deleted one.
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
        // Both variables replace a built-in text when set. One inherited from the calling shell
        // would make the hand-written hive below fail to decipher or lose its flag.
        unsetenv("ORVO_PROXY_PASSWORD_PASSPHRASE");
        unsetenv("ORVO_PROXY_VERIFIER_MARKER");
    }
};

// Writes the given names and leaves the other values of the key alone, so a test can save a full
// valid record first and then spoil a single value of it.
void SetValues(const std::vector<std::pair<std::wstring, std::wstring>>& values) {
    OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, kConnection);
    for (const auto& v : values) key.SetString(v.first, v.second);
}

// A value of the "Connection" key, "(none)" when it is missing.
std::wstring Stored(const wchar_t* name) {
    OrvoCommon::RegistryRead key(HKEY_CURRENT_USER, kConnection);
    return key.QueryString(name, L"(none)");
}

// An empty text gives false: find_first_not_of finds no foreign character in it, so without the
// first test a value stored empty would pass as well-formed.
bool AllOf(const std::wstring& text, const wchar_t* digits) {
    return !text.empty() && text.find_first_not_of(digits) == std::wstring::npos;
}

// The stored text with the last hexadecimal digit of the cipher text changed.
std::wstring ChangeLastHexDigit(const std::wstring& stored) {
    // The change is made in radix 16 because one radix 33 digit does not line up with whole bytes.
    // The leading digits stay as they were, so the result is still well-formed and gets as far as
    // the authentication check of the load.
    std::wstring hex = LangService::CLongNum(33, stored).ToString(16).get();
    // A 0 becomes 1 and any other digit becomes 0, so the digit differs from the old one in every
    // case.
    hex.back() = hex.back() == L'0' ? L'1' : L'0';
    return LangService::CLongNum(16, hex).ToString(33).get();
}

// Uses EXPECT and not ASSERT, so one run reports each field that differs. The wide texts are
// compared as UTF-8, which keeps Cyrillic hosts and logins readable in a failure message.
void ExpectSame(const Settings& actual, const Settings& expected) {
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(WideToUtf8(actual.host), WideToUtf8(expected.host));
    EXPECT_EQ(actual.port, expected.port);
    EXPECT_EQ(actual.auth_kind, expected.auth_kind);
    EXPECT_EQ(WideToUtf8(actual.login), WideToUtf8(expected.login));
    EXPECT_EQ(WideToUtf8(actual.password), WideToUtf8(expected.password));
    EXPECT_EQ(actual.allow_any_client, expected.allow_any_client);
}

}  // namespace

TEST_F(ProxySettingsTest, RoundTripKeepsWhatTheModeAndKindUse) {
    struct Case {
        const char* label;
        Settings saved;
        Settings loaded;
    };
    // The constructor takes mode, host, port, kind, login, password and the any-client flag. The
    // first case saves kind 2 with u, p and true under mode 0 and loads kind 0, empty credentials
    // and false, while proxy:3128 survives. Modes and kinds without a text of their own, such as 7
    // and 9, come back as 0.
    const Case cases[] = {
        {"direct with a host still keeps the address", Settings(0, L"proxy", 3128, 2, L"u", L"p", true),
         Settings(0, L"proxy", 3128, 0, L"", L"", false)},
        {"system proxy with NTLM", Settings(1, L"", 80, 1, L"u", L"p", false),
         Settings(1, L"", 80, 1, L"", L"", false)},
        {"given proxy, login and password for any client",
         Settings(2, L"прокси.corp", 8080, 2, L"пользователь", L"Пароль №1", true),
         Settings(2, L"прокси.corp", 8080, 2, L"пользователь", L"Пароль №1", true)},
        {"login and password for trusted clients", Settings(2, L"p", 1, 2, L"u", L"secret", false),
         Settings(2, L"p", 1, 2, L"u", L"secret", false)},
        {"empty password", Settings(2, L"p", 1, 2, L"u", L"", true), Settings(2, L"p", 1, 2, L"u", L"", true)},
        {"empty login drops the password", Settings(2, L"p", 1, 2, L"", L"secret", true),
         Settings(2, L"p", 1, 2, L"", L"", false)},
        {"unknown numbers save as no", Settings(7, L"", 80, 9, L"u", L"p", false), Settings()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cases must not share a hive, since saving an empty host does not overwrite the address.
        // Without this the second case would load the host "proxy" and port 3128 of the first one
        // instead of an empty host and port 80.
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
        Settings::Save(c.saved);
        ExpectSame(*Settings::Load(), c.loaded);
    }
}

TEST_F(ProxySettingsTest, RegistryFormOfAFullRecord) {
    Settings::Save(Settings(2, L"proxy.corp", 3128, 2, L"user", L"пароль", true));
    EXPECT_EQ(Stored(L"UseProxy"), L"custom");
    EXPECT_EQ(Stored(L"ProxyAddr"), L"proxy.corp:3128");
    EXPECT_EQ(Stored(L"ProxyAuth"), L"custom");
    EXPECT_EQ(Stored(L"ProxyLogin"), L"user");
    const std::wstring password = Stored(L"ProxyPassword");
    // The digits of radix 33: ten figures and the 23 letters A to W, upper case only.
    EXPECT_TRUE(AllOf(password, L"0123456789ABCDEFGHIJKLMNOPQRSTUVW")) << WideToUtf8(password);
    EXPECT_EQ(password.find(L"пароль"), std::wstring::npos);
    const std::wstring random = Stored(L"Random");
    // Sixteen random bytes as two lower-case hexadecimal digits each.
    EXPECT_EQ(random.size(), 32u);
    EXPECT_TRUE(AllOf(random, L"0123456789abcdef"));
    // The verifier is computed again from the password and the salt as it is stored, that is, from
    // the 32 digits as text and not from the 16 bytes they spell.
    EXPECT_EQ(WideToAnsi(Stored(L"Dummy")),
              OrvoUtil::MakeAllowAnyClientVerifier(WideToAnsi(L"пароль"), WideToAnsi(random)));
    // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
    EXPECT_EQ(Stored(L"Dummy").size(), 64u);
    // Each save draws a new salt and a new cipher text.
    Settings::Save(Settings(2, L"proxy.corp", 3128, 2, L"user", L"пароль", true));
    EXPECT_NE(Stored(L"Random"), random);
    EXPECT_NE(Stored(L"ProxyPassword"), password);

    // Saved over the custom record without deleting the hive, which is what lets the last check
    // see the address of the earlier save.
    Settings::Save(Settings(1, L"", 80, 1, L"", L"", false));
    EXPECT_EQ(Stored(L"UseProxy"), L"ie");
    EXPECT_EQ(Stored(L"ProxyAuth"), L"ntlm");
    EXPECT_EQ(Stored(L"ProxyAddr"), L"proxy.corp:3128");  // an empty host leaves the old address
}

// Values written with this format by hand: they must keep deciphering in every build that keeps
// the default passphrase and marker.
TEST_F(ProxySettingsTest, GoldenHiveDeciphersToItsLoginAndPassword) {
    const std::wstring hive =
        L"\xFEFF"
        L"Windows Registry Editor Version 5.00\r\n\r\n"
        L"[HKEY_CURRENT_USER\\Software\\Quillbrae\\Orvo\\Common\\Connection]\r\n"
        L"\"UseProxy\"=\"custom\"\r\n"
        L"\"ProxyAddr\"=\"proxy.corp:3128\"\r\n"
        L"\"ProxyAuth\"=\"custom\"\r\n"
        L"\"ProxyLogin\"=\"прокси-user\"\r\n"
        L"\"ProxyPassword\"=\"3DEUNQGGMB8CEAB0Q8UK9NEJCZEB5T9ISNQI7NQ887BK5XA263OME70GWKR7I1UP0BRGB9FAU9GG746F9B2BA4"
        L"DSG1MISV7GFRQTKU4IO61USPDGK97\"\r\n"
        L"\"Random\"=\"00112233445566778899aabbccddeeff\"\r\n"
        L"\"Dummy\"=\"5dd6accf3bc2bd274fb2a1e1a0a701a7ec447c07590beeb29d204bbc59edae67\"\r\n";
    std::string bytes;
    // The file is UTF-16 with the low byte first, written byte by byte because wchar_t may be
    // wider than 16 bits. For example, п is U+043F and becomes 3F 04, and the leading U+FEFF
    // becomes the mark FF FE. One unit per character is enough, as the text has nothing above
    // U+FFFF.
    for (wchar_t unit : hive) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    }
    // fopen creates the file but not its directory, and in a fresh profile nothing has made that
    // directory yet.
    ASSERT_TRUE(platform::EnsureDirectory(platform::LocationPath(platform::Location::RegistryCurrentUser)));
    FILE* f = std::fopen(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Closing flushes the buffered bytes; a load before this could read a cut or empty hive.
    std::fclose(f);

    // A built-in passphrase of another length fails here by itself, which tells a changed
    // passphrase apart from a changed cipher.
    EXPECT_EQ(ConnectionOptions::MakePasswordPassphrase().size(), 14u);
    // The expected true covers the verifier too: the flag is set when "Dummy" matches the
    // deciphered password, the salt in "Random" and the default marker.
    ExpectSame(*Settings::Load(), Settings(2, L"proxy.corp", 3128, 2, L"прокси-user", L"Пароль-42", true));
}

TEST_F(ProxySettingsTest, ReadingRules) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::wstring, std::wstring>> values;
        Settings loaded;
    };
    const Case cases[] = {
        {"nothing stored", {}, Settings()},
        {"mode names are exact", {{L"UseProxy", L"IE"}, {L"ProxyAuth", L"ntlm"}}, Settings()},
        {"host without colon gets port 80",
         {{L"UseProxy", L"custom"}, {L"ProxyAddr", L"proxy"}},
         Settings(2, L"proxy", 80, 0, L"", L"", false)},
        {"an IPv6 literal keeps its brackets",
         {{L"UseProxy", L"custom"}, {L"ProxyAddr", L"[::1]:3128"}},
         Settings(2, L"[::1]", 3128, 0, L"", L"", false)},
        {"a user part stays in the host, for the clients to refuse",
         {{L"UseProxy", L"custom"}, {L"ProxyAddr", L"alice:pw@proxy.local:3128"}},
         Settings(2, L"alice:pw@proxy.local", 3128, 0, L"", L"", false)},
        {"kind names are exact",
         {{L"UseProxy", L"ie"}, {L"ProxyAuth", L"NTLM"}, {L"ProxyLogin", L"u"}},
         Settings(1, L"", 80, 0, L"", L"", false)},
        {"login without password",
         {{L"UseProxy", L"ie"}, {L"ProxyAuth", L"custom"}, {L"ProxyLogin", L"u"}},
         Settings(1, L"", 80, 2, L"u", L"", false)},
        {"password ignored without login",
         {{L"UseProxy", L"ie"}, {L"ProxyAuth", L"custom"}, {L"ProxyPassword", L"not even radix 33"}},
         Settings(1, L"", 80, 2, L"", L"", false)},
        {"password ignored when the kind is not custom",
         {{L"UseProxy", L"ie"}, {L"ProxyAuth", L"no"}, {L"ProxyLogin", L"u"}, {L"ProxyPassword", L"bad"}},
         Settings(1, L"", 80, 0, L"", L"", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // SetValues replaces just the names it is given, so a "ProxyAddr" of one case would
        // otherwise leak into the next.
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
        // Opening the key for writing creates it even when the list is empty. The "nothing stored"
        // case therefore tests a key without values, which loads as the defaults; a missing key
        // makes the load throw.
        SetValues(c.values);
        ExpectSame(*Settings::Load(), c.loaded);
    }
}

TEST_F(ProxySettingsTest, EditedRandomOrDummyClearsTheFlagButKeepsThePassword) {
    for (const wchar_t* edited : {L"Random", L"Dummy"}) {
        SCOPED_TRACE(WideToUtf8(edited));
        // Saving again at the start of the second round also repairs the value that the first
        // round edited.
        Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", true));
        ASSERT_TRUE(Settings::Load()->allow_any_client);
        // One more digit makes either value disagree with the other. The mismatch costs the flag
        // but raises no error, and the password still deciphers because neither value takes part
        // in its cipher.
        SetValues({{edited, Stored(edited) + L"0"}});
        ExpectSame(*Settings::Load(), Settings(2, L"p", 1, 2, L"u", L"secret", false));
    }
}

TEST_F(ProxySettingsTest, FailuresOfTheLoadWithTheirTexts) {
    // The prefix shows that a missing key is reported by another exception type than a bad value,
    // whose texts below come without it.
    EXPECT_EQ(ErrorOf([] { Settings::Load(); }), "other exception: no registry key");
    // Creates the parent key alone, to show that the load asks for the "Connection" key itself.
    OrvoCommon::RegistryWrite common(HKEY_CURRENT_USER, L"Software\\Quillbrae\\Orvo\\Common");
    EXPECT_EQ(ErrorOf([] { Settings::Load(); }), "other exception: no registry key");

    Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", false));
    const std::wstring good = Stored(L"ProxyPassword");
    // The password of another passphrase.
    setenv("ORVO_PROXY_PASSWORD_PASSPHRASE", "another phrase", 1);
    // Login and password are the same as before, so the passphrase is the one input that differs
    // on purpose between the two stored texts.
    Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", false));
    // Must come before the loads below, which are to work with the built-in passphrase.
    unsetenv("ORVO_PROXY_PASSWORD_PASSPHRASE");
    const std::wstring foreign = Stored(L"ProxyPassword");

    struct Case {
        const char* label;
        std::wstring name;
        std::wstring value;
        std::string error;
    };
    // 4294967296 is 2 to the 32nd, one more than a 32-bit number can hold. In "3DEX" the X lies
    // just past W, the highest digit. "W" alone is valid radix 33, but it is 32, or 20 in
    // hexadecimal, which begins with 2 and not with the required 1.
    const Case cases[] = {
        {"port not a number", L"ProxyAddr", L"proxy:80a", "ProxyAddr: the proxy port is not a number"},
        {"empty port", L"ProxyAddr", L"proxy:", "ProxyAddr: the proxy port is not a number"},
        {"port beyond 32 bits", L"ProxyAddr", L"proxy:4294967296", "ProxyAddr: the proxy port is not a number"},
        {"IPv6 literal without its bracket", L"ProxyAddr", L"[::1:3128", "ProxyAddr: the proxy address is malformed"},
        {"not radix 33", L"ProxyPassword", L"3DEX", "ProxyPassword: the stored proxy password is damaged"},
        {"lower-case digits", L"ProxyPassword", L"3dex", "ProxyPassword: the stored proxy password is damaged"},
        {"without the leading 1", L"ProxyPassword", L"W", "ProxyPassword: the stored proxy password is damaged"},
        {"authentication code changed", L"ProxyPassword", ChangeLastHexDigit(good),
         "ProxyPassword: the stored proxy password does not decipher"},
        {"another passphrase", L"ProxyPassword", foreign, "ProxyPassword: the stored proxy password does not decipher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Restores a record that loads, so the value written next is the only bad one and the
        // error must come from it.
        Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", false));
        SetValues({{c.name, c.value}});
        EXPECT_EQ(ErrorOf([] { Settings::Load(); }), c.error);
    }
}

TEST_F(ProxySettingsTest, PassphraseAndMarkerAreSettings) {
    const std::string builtIn = ConnectionOptions::MakePasswordPassphrase();
    EXPECT_EQ(builtIn.size(), 14u);
    setenv("ORVO_PROXY_PASSWORD_PASSPHRASE", "my own phrase!", 1);
    // The variable is read at each call: the built-in text was already fetched above, yet the new
    // phrase comes back at once.
    EXPECT_EQ(ConnectionOptions::MakePasswordPassphrase(), "my own phrase!");
    Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", true));
    ExpectSame(*Settings::Load(), Settings(2, L"p", 1, 2, L"u", L"secret", true));
    unsetenv("ORVO_PROXY_PASSWORD_PASSPHRASE");
    // The record was saved under the other phrase, so going back to the built-in one makes its
    // password unreadable instead of giving a wrong text.
    EXPECT_EQ(ErrorOf([] { Settings::Load(); }), "ProxyPassword: the stored proxy password does not decipher");

    Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", true));
    const std::string before = OrvoUtil::MakeAllowAnyClientVerifier("secret", "00");
    setenv("ORVO_PROXY_VERIFIER_MARKER", "other-mk!", 1);
    EXPECT_NE(OrvoUtil::MakeAllowAnyClientVerifier("secret", "00"), before);
    // The passphrase has not changed, so the password still deciphers and the load succeeds; only
    // the verifier computed under the new marker no longer matches the stored one.
    EXPECT_FALSE(Settings::Load()->allow_any_client);  // written under the other marker
    unsetenv("ORVO_PROXY_VERIFIER_MARKER");
    // Spells out the verifier: SHA-256 over password, salt and marker joined without separators,
    // as hexadecimal text. Changing the order or the marker would invalidate the flags already
    // stored.
    EXPECT_EQ(before, SignUtility::StringSha256Hex("secret00" + std::string("qB:orvo#9")));
}

TEST_F(ProxySettingsTest, SaveWithoutCredentialsRemovesTheOldSecrets) {
    const Settings later[] = {
        Settings(2, L"p", 1, 1, L"u", L"secret", true),  // NTLM now
        Settings(0, L"p", 1, 2, L"u", L"secret", true),  // direct now
        Settings(2, L"p", 1, 2, L"", L"secret", true),   // login cleared
    };
    for (const Settings& s : later) {
        // Mode and kind as two digits name the round in a failure: 21, 2 and 22 for the three
        // records.
        SCOPED_TRACE(s.mode * 10 + s.auth_kind);
        // Each round needs a full record first, since the previous round has removed the secrets.
        Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", true));
        ASSERT_NE(Stored(L"ProxyPassword"), L"(none)");
        Settings::Save(s);
        EXPECT_EQ(Stored(L"ProxyPassword"), L"(none)");
        EXPECT_EQ(Stored(L"Random"), L"(none)");
        EXPECT_EQ(Stored(L"Dummy"), L"(none)");
        // A login in use is written even when it is empty, so the third record stores an empty
        // text. With NTLM or without a proxy the value is deleted, and Stored returns its
        // "(none)".
        EXPECT_EQ(Stored(L"ProxyLogin"), s.auth_kind == 2 && s.mode != 0 ? L"" : L"(none)");
    }
}

TEST_F(ProxySettingsTest, CredentialsOutsideWindows1251AreRefused) {
    const std::string loginError = "The proxy login holds characters that Windows-1251 cannot store";
    const std::string passwordError = "The proxy password holds characters that Windows-1251 cannot store";
    EXPECT_EQ(ErrorOf([] { Settings::Save(Settings(2, L"p", 1, 2, L"用户", L"x", false)); }), loginError);
    // The euro sign alone would pass, as the end of this test shows; U+0100 causes the refusal.
    EXPECT_EQ(ErrorOf([] { Settings::Save(Settings(2, L"p", 1, 2, L"u", L"pass\u20AC\u0100", false)); }),
              passwordError);
    // The length is given because a plain literal would end at the zero character and test just
    // "a".
    EXPECT_EQ(ErrorOf([] { Settings::Save(Settings(2, L"p", 1, 2, L"u", std::wstring(L"a\0b", 3), false)); }),
              passwordError);
    // The credentials are checked before the key is opened for writing, so a refused save does not
    // leave half a record or even an empty key.
    EXPECT_FALSE(ConnectionOptions::HasStoredConnectionSettings());  // nothing was written
    // Unused credentials are not looked at; the euro sign is in Windows-1251.
    Settings::Save(Settings(1, L"p", 1, 1, L"用户", L"x", false));
    Settings::Save(Settings(2, L"p", 1, 2, L"u", L"\u20AC", false));
    EXPECT_EQ(WideToUtf8(Settings::Load()->password), "\xE2\x82\xAC");

    EXPECT_EQ(ErrorOf([] { OrvoUtil::SetProxySettings(Settings(2, L"p", 1, 2, L"u", L"\u0100", false)); }),
              passwordError);
    // The refused SetProxySettings changed neither the stored record nor what the holder returns:
    // the euro password of the last good save is still there.
    EXPECT_EQ(WideToUtf8(OrvoUtil::GetProxySettings()->password), "\xE2\x82\xAC");
}

TEST_F(ProxySettingsTest, HolderOfAFreshProfileHasTheDefaultsAndCreatesNothing) {
    EXPECT_FALSE(ConnectionOptions::HasStoredConnectionSettings());
    // Settings::Load throws in this state; the holder turns a missing key into the defaults.
    ExpectSame(*OrvoUtil::GetProxySettings(), Settings());
    EXPECT_FALSE(ConnectionOptions::HasStoredConnectionSettings());
    // A read must not create the hive file either, which access reports as -1 for a path that does
    // not exist.
    EXPECT_EQ(access(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str(), F_OK), -1);

    OrvoUtil::SetProxySettings(Settings(2, L"p", 3128, 1, L"", L"", false));
    EXPECT_TRUE(ConnectionOptions::HasStoredConnectionSettings());
    // Reads the holder, while the next line loads from the registry without it, so the pair shows
    // that a set reaches both.
    ExpectSame(*OrvoUtil::GetProxySettings(), Settings(2, L"p", 3128, 1, L"", L"", false));
    ExpectSame(*Settings::Load(), Settings(2, L"p", 3128, 1, L"", L"", false));
}

TEST_F(ProxySettingsTest, FailedFirstLoadIsTriedAgain) {
    SetValues({{L"UseProxy", L"custom"}, {L"ProxyAddr", L"p:x"}});
    EXPECT_EQ(ErrorOf([] { OrvoUtil::GetProxySettings(); }), "ProxyAddr: the proxy port is not a number");
    // Setting fails as well while the stored record cannot be loaded, and it does so before
    // writing. Otherwise the defaults would have replaced "custom", and the mode 2 expected at the
    // end would be 0.
    EXPECT_EQ(ErrorOf([] { OrvoUtil::SetProxySettings(Settings()); }), "ProxyAddr: the proxy port is not a number");
    SetValues({{L"ProxyAddr", L"p:8"}});
    ExpectSame(*OrvoUtil::GetProxySettings(), Settings(2, L"p", 8, 0, L"", L"", false));
}

TEST_F(ProxySettingsTest, ConcurrentFirstCallsShareOneLoad) {
    Settings::Save(Settings(2, L"p", 1, 2, L"u", L"secret", true));
    // Sized before the threads start, so each of them writes an element of its own and the vector
    // never moves its storage under them.
    std::vector<OrvoUtil::ProxySettingsPtr> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = OrvoUtil::GetProxySettings(); });
    for (std::thread& t : threads) t.join();
    // Compares the pointers and not the settings behind them: two separate loads with equal
    // content would fail.
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

ORVO_TEST_CHILD(SaveProxySettings) {
    OrvoUtil::SetProxySettings(Settings(2, L"прокси", 3128, 2, L"логин", L"пароль", true));
    return 0;
}

ORVO_TEST_CHILD(CheckProxySettings) {
    // The pointer is kept in a variable so that the settings stay alive for as long as the
    // reference below is used.
    const OrvoUtil::ProxySettingsPtr held = OrvoUtil::GetProxySettings();
    const Settings& s = *held;
    const bool same = s.mode == 2 && s.host == L"прокси" && s.port == 3128 && s.auth_kind == 2 && s.login == L"логин" &&
                      s.password == L"пароль" && s.allow_any_client;
    // The result travels as the exit code, which is what the parent test compares with 0.
    return same ? 0 : 1;
}

TEST_F(ProxySettingsTest, WrittenByOneProcessReadByAnother) {
    auto writer = orvo_test::ChildProcess::Start("SaveProxySettings");
    // The writer has to end well before the reader starts, or the reader could find no key and
    // fail for the wrong reason.
    ASSERT_EQ(writer.Wait(), 0);
    auto reader = orvo_test::ChildProcess::Start("CheckProxySettings");
    EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(ProxySettingsTest, KeyWrittenByAnotherProcessAfterAReadWithoutItIsLoaded) {
    // The defaults returned for a missing key must not stick in the holder, or the record of the
    // child would never be seen by this process.
    ExpectSame(*OrvoUtil::GetProxySettings(), Settings());
    auto writer = orvo_test::ChildProcess::Start("SaveProxySettings");
    ASSERT_EQ(writer.Wait(), 0);
    // The first read that finds the key loads it, and the holder keeps it from then on.
    const OrvoUtil::ProxySettingsPtr loaded = OrvoUtil::GetProxySettings();
    ExpectSame(*loaded, Settings(2, L"прокси", 3128, 2, L"логин", L"пароль", true));
    EXPECT_EQ(OrvoUtil::GetProxySettings(), loaded);
}

TEST_F(ProxySettingsTest, TextsOfModesAndKinds) {
    EXPECT_EQ(ConnectionOptions::ProxyModeText(0), L"no");
    EXPECT_EQ(ConnectionOptions::ProxyModeText(1), L"ie");
    EXPECT_EQ(ConnectionOptions::ProxyModeText(2), L"custom");
    // Numbers past the last known one, here the nearest and the largest, give "no" and not an
    // error, which is why Save can store unknown modes and kinds.
    EXPECT_EQ(ConnectionOptions::ProxyModeText(3), L"no");
    EXPECT_EQ(ConnectionOptions::ProxyAuthKindText(0), L"no");
    EXPECT_EQ(ConnectionOptions::ProxyAuthKindText(1), L"ntlm");
    EXPECT_EQ(ConnectionOptions::ProxyAuthKindText(2), L"custom");
    EXPECT_EQ(ConnectionOptions::ProxyAuthKindText(0xFFFFFFFFu), L"no");
}
