/*
 * Checks how the update settings are read, defaulted, imported from an older client's options and
 * written back, using a registry kept in a hive file on a POSIX system. The tests share one
 * fixture that resets the registry before each test; table-driven tests call the reset again for
 * each case, because a settings key left by one case changes what the next one reads. Most checks
 * come in pairs: the value a getter returns, then the raw text found in the registry, since a read
 * may itself write. Later tests go beyond single values to the schedule predicates, to replacement
 * of the server list by another process, and to what is logged when the registry cannot be read.
 */
#include "update_engine/settings/registry_helper.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"
#include "common/registry_access.h"
#include "platform/base/clock.h"
#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"
#include "tests/support/temp_dir.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/base/update_helpers.h"
#include "tests/support/registry_reset.h"

namespace RH = UpdateUtil::RegistryHelper;
namespace pt = boost::posix_time;
using OrvoCommon::RegistryRead;
using OrvoCommon::RegistryWrite;
using UpdateServerLib::V3::PackageParsedName;
using UpdateServerLib::V3::PackageVersion;

namespace {

const std::wstring kSettings = L"Software\\Quillbrae\\OrvoUpdate\\Settings";
// The tests write this key under HKEY_LOCAL_MACHINE, while the settings key lives under
// HKEY_CURRENT_USER.
const std::wstring kOldKey = std::wstring(OrvoCommon::kOrvoCommonKey) + L"\\OldUpdateClientOptions";

// The stored text of a setting; "(missing)" without it.
std::wstring Stored(const std::wstring& name, const std::wstring& key = kSettings) {
    // Catching everything makes an absent key and an absent value look the same, so a test that
    // must tell them apart also calls SettingsKeyExists.
    try {
        return RegistryRead(HKEY_CURRENT_USER, key).QueryString(name);
    } catch (...) {
        return L"(missing)";
    }
}

// Relies on opening for reading to throw when the key is absent and not to create it, so the probe
// does not disturb the state it reports on.
bool SettingsKeyExists() {
    try {
        RegistryRead key(HKEY_CURRENT_USER, kSettings);
        return true;
    } catch (...) {
        return false;
    }
}

// Writing creates the settings key if needed. That matters beyond the value itself: once the key
// exists, the old client's options are no longer imported.
void Store(const std::wstring& name, const std::wstring& text) {
    RegistryWrite(HKEY_CURRENT_USER, kSettings).SetString(name, text);
}

// SetUp is also called by hand inside loops to give each case an empty registry. TearDown undoes
// the read-only switch and the fake clock, which are set through global platform functions and
// would otherwise reach into the next test.
class UpdateSettings : public ::testing::Test {
protected:
    void SetUp() override { orvo_test::ResetRegistry(); }
    void TearDown() override {
        platform::SetRegistryMachineReadOnly(false);
        platform::SetFakeNow(std::nullopt);
    }
};

struct BoolSetting {
    const wchar_t* name;
    std::function<bool()> get;
    // Returned when the value is absent, has another type or holds text other than "true" and
    // "false"; in the first two cases it is also written to the registry.
    bool defaultValue;
    bool importsFirst;  // reading imports the previous client's options when there are no settings
};

std::vector<BoolSetting> BoolSettings() {
    return {
        {L"auto_install", RH::GetAutoInstall, false, true},
        {L"show_notifications", RH::GetShowNotifications, true, true},
        {L"default_servers", RH::UseDefaultServers, true, true},
        {L"store_packages", RH::GetStorePackages, false, false},
        {L"default_install_path", RH::GetDefaultInstallPath, true, false},
    };
}

TEST_F(UpdateSettings, BoolSettingsDefaultsStoredValuesAndWriteBack) {
    for (const auto& s : BoolSettings()) {
        SetUp();
        // Absent: the default, written back.
        EXPECT_EQ(s.get(), s.defaultValue) << s.name;
        // Must come after the getter call above, because it is that read which puts the default
        // into the registry.
        EXPECT_EQ(Stored(s.name), s.defaultValue ? L"true" : L"false") << s.name;
        // Stored values.
        Store(s.name, L"true");
        EXPECT_TRUE(s.get()) << s.name;
        Store(s.name, L"false");
        EXPECT_FALSE(s.get()) << s.name;
        // Any other text: the default, and the text stays.
        Store(s.name, L"TRUE");
        // Matching is case-sensitive, so "TRUE" is not a true value. For auto_install the getter
        // gives false here, although the text looks like true.
        EXPECT_EQ(s.get(), s.defaultValue) << s.name;
        EXPECT_EQ(Stored(s.name), L"TRUE") << s.name;
        // A value of another type counts as absent and is replaced by the default.
        RegistryWrite(HKEY_CURRENT_USER, kSettings).SetDWORD(s.name, 1);
        EXPECT_EQ(s.get(), s.defaultValue) << s.name;
        EXPECT_EQ(Stored(s.name), s.defaultValue ? L"true" : L"false") << s.name;
    }
}

// Separates the getters that trigger the import from those that merely read their own value.
TEST_F(UpdateSettings, ImportRunsOnlyForTheImportingGetters) {
    for (const auto& s : BoolSettings()) {
        SetUp();
        // Each old value is the opposite of the new setting's default (auto_install false, the
        // other two true), so an imported value cannot be mistaken for a default written back.
        RegistryWrite(HKEY_LOCAL_MACHINE, kOldKey).SetDWORD(L"auto_install", 1);
        RegistryWrite(HKEY_LOCAL_MACHINE, kOldKey).SetDWORD(L"show_notifications", 0);
        RegistryWrite(HKEY_LOCAL_MACHINE, kOldKey).SetDWORD(L"use_default_servers", 0);
        // The result is ignored; the call matters for its side effect on the registry.
        s.get();
        // The old key holds no auto_check, and the import does not fill in a default for an option
        // it did not find.
        EXPECT_EQ(Stored(L"auto_check"), L"(missing)");
        if (s.importsFirst) {
            EXPECT_EQ(Stored(L"auto_install"), L"true") << s.name;
            EXPECT_EQ(Stored(L"show_notifications"), L"false") << s.name;
            EXPECT_EQ(Stored(L"default_servers"), L"false") << s.name;
        } else {
            // Such a getter creates the settings key by writing its own default, yet leaves the
            // other settings absent.
            EXPECT_EQ(Stored(L"auto_install"), L"(missing)") << s.name;
        }
    }
}

TEST_F(UpdateSettings, FreshUserWithoutPreviousClient) {
    EXPECT_FALSE(RH::GetAutoInstall());
    EXPECT_EQ(Stored(L"auto_install"), L"false");
    EXPECT_FALSE(RH::IsManualUpdateMode());
    // The mode check reads auto_check too, and its default of true has been stored by now.
    EXPECT_EQ(Stored(L"auto_check"), L"true");
    EXPECT_EQ(Stored(L"auto_install"), L"false");
    EXPECT_TRUE(RH::GetShowNotificationsEffective());
    Store(L"show_notifications", L"false");
    EXPECT_TRUE(RH::GetShowNotificationsEffective());  // balloons count only with automatic installation
    RH::SetAutoInstall(true);
    EXPECT_FALSE(RH::GetShowNotificationsEffective());
    // Manual mode needs both switches off. At the start of the test auto_install was already off,
    // but auto_check was on, so the mode was not manual.
    RH::SetAutoCheck(false);
    RH::SetAutoInstall(false);
    EXPECT_TRUE(RH::IsManualUpdateMode());
}

TEST_F(UpdateSettings, ImportOfThePreviousClientHappensOnce) {
    {
        // The inner scope closes the write handle before the first getter runs the import.
        RegistryWrite old(HKEY_LOCAL_MACHINE, kOldKey);
        old.SetDWORD(L"auto_check", 0);
        old.SetDWORD(L"auto_install", 1);
        old.SetDWORD(L"show_notifications", 0);
        old.SetDWORD(L"use_default_servers", 0);
        // One string holds the old list, separated by spaces; the import splits it into two
        // servers and keeps their order.
        old.SetString(L"custom_servers", L"http://a.example/ver3 http://b.example/ver2");
        old.SetString(L"update_period", L"month");
    }
    // This first read runs the whole import, not just that of auto_install; the checks below look
    // at values no getter has asked for yet.
    EXPECT_TRUE(RH::GetAutoInstall());
    EXPECT_EQ(Stored(L"auto_check"), L"false");
    EXPECT_EQ(Stored(L"auto_install"), L"true");
    EXPECT_EQ(Stored(L"show_notifications"), L"false");
    EXPECT_EQ(Stored(L"default_servers"), L"false");
    // The import translates the old wording: "month" becomes "monthly", and in a later test "week"
    // becomes "weekly".
    EXPECT_EQ(Stored(L"update_period"), L"monthly");
    // The custom list is returned because the import also turned default_servers off.
    EXPECT_EQ(*RH::UpdateServers(false), (UpdateUtil::ServerList{L"http://a.example/ver3", L"http://b.example/ver2"}));
    // The settings exist now: later changes of the old options are not imported.
    RegistryWrite(HKEY_LOCAL_MACHINE, kOldKey).SetDWORD(L"auto_install", 0);
    EXPECT_TRUE(RH::GetAutoInstall());
}

TEST_F(UpdateSettings, ImportIsRetriedWhileThereIsNothingToImport) {
    platform::SetRegistryMachineReadOnly(true);  // no machine key, and no right to create it
    EXPECT_TRUE(RH::GetShowNotifications());
    platform::SetRegistryMachineReadOnly(false);
    // The read wrote its default back, so the settings key exists; nothing else was written.
    EXPECT_EQ(Stored(L"auto_install"), L"(missing)");

    // A second reset removes the settings key that the first half created, so the import can run
    // again with something to find.
    SetUp();
    RegistryWrite(HKEY_LOCAL_MACHINE, kOldKey).SetString(L"update_period", L"week");
    // Called for its import. The old key holds a single option, and that is enough for the import
    // to take place.
    RH::UseDefaultServers();
    EXPECT_EQ(Stored(L"update_period"), L"weekly");
    EXPECT_EQ(Stored(L"auto_check"), L"(missing)");
}

TEST_F(UpdateSettings, UpdatePeriod) {
    // Periods are numbered 0 for daily, 1 for weekly and 2 for monthly; weekly is the default.
    EXPECT_EQ(RH::GetUpdatePeriod(), 1);
    EXPECT_FALSE(SettingsKeyExists());  // no import, no write-back
    // Stored text is matched exactly, so "Daily" falls back to 1 just as the empty and unknown
    // texts do.
    const std::pair<const wchar_t*, int> cases[] = {{L"daily", 0}, {L"weekly", 1}, {L"monthly", 2},
                                                    {L"Daily", 1}, {L"", 1},       {L"yearly", 1}};
    for (const auto& c : cases) {
        Store(L"update_period", c.first);
        EXPECT_EQ(RH::GetUpdatePeriod(), c.second) << platform::Utf16ToUtf8(c.first);
    }
    // Numbers outside 0 to 2 are written as weekly. The 7 comes right after 2, when "monthly" is
    // stored, so finding "weekly" proves that the call replaced the text and did not merely skip
    // the bad number.
    const std::pair<int, const wchar_t*> written[] = {
        {0, L"daily"}, {1, L"weekly"}, {2, L"monthly"}, {7, L"weekly"}, {-1, L"weekly"}};
    for (const auto& w : written) {
        RH::SetUpdatePeriod(w.first);
        EXPECT_EQ(Stored(L"update_period"), w.second);
    }
}

TEST_F(UpdateSettings, LastUpdate) {
    EXPECT_TRUE(RH::GetLastUpdate().is_not_a_date_time());
    Store(L"last_update", L"20100315T142530");
    EXPECT_EQ(RH::GetLastUpdate(), pt::ptime(boost::gregorian::date(2010, 3, 15), pt::time_duration(14, 25, 30)));
    // The accepted form is eight date digits, a capital T and six time digits. The cases break it
    // in turn: separators, missing seconds, month 13, hour 25, a small t and a letter among the
    // digits.
    for (const wchar_t* bad : {L"2010-03-15 14:25:30", L"20100315T1425", L"20101315T142530", L"20100315T250000",
                               L"20100315t142530", L"x0100315T142530"}) {
        Store(L"last_update", bad);
        EXPECT_TRUE(RH::GetLastUpdate().is_not_a_date_time()) << platform::Utf16ToUtf8(bad);
        // An unreadable time counts like no update at all, so an update is due at once and a
        // damaged value cannot hold updates back.
        EXPECT_TRUE(UpdateUtil::IsUpdateDueNow());
    }
    RH::SetLastUpdate(pt::ptime(boost::gregorian::date(2011, 3, 7), pt::time_duration(9, 5, 0)));
    EXPECT_EQ(Stored(L"last_update"), L"20110307T090500");
    // The final 600 lies below the stored resolution: the text ends with the seconds, and reading
    // it back gives 03:04:05 exactly.
    platform::SetFakeLocalNow(2012, 1, 2, 3, 4, 5, 600);
    RH::SetLastUpdateNow();
    EXPECT_EQ(Stored(L"last_update"), L"20120102T030405");
    EXPECT_EQ(UpdateUtil::GetLastUpdateTime(),
              pt::ptime(boost::gregorian::date(2012, 1, 2), pt::time_duration(3, 4, 5)));
    EXPECT_FALSE(UpdateUtil::IsUpdateDueNow());
    // Exactly seven days after the recorded update, to the second, which shows that the end of the
    // weekly period already counts as due.
    platform::SetFakeLocalNow(2012, 1, 9, 3, 4, 5);
    EXPECT_TRUE(UpdateUtil::IsUpdateDueNow());     // weekly by default
    EXPECT_FALSE(UpdateUtil::IsAutoInstallDue());  // automatic installation is off
    RH::SetAutoInstall(true);
    EXPECT_TRUE(UpdateUtil::IsAutoInstallDue());
}

TEST_F(UpdateSettings, ServerLists) {
    auto builtIn = RH::DefaultServers();
    // Fatal on a mismatch, because the loop below relies on the split of this list: indexes 0 to 5
    // end in /ver2 and 6 to 12 in /ver3.
    ASSERT_EQ(builtIn->size(), 13u);
    for (size_t i = 0; i < builtIn->size(); ++i) {
        const std::wstring& url = (*builtIn)[i];
        EXPECT_EQ(url.compare(0, 7, L"http://"), 0);
        EXPECT_EQ(url.substr(url.size() - 5), i < 6 ? L"/ver2" : L"/ver3");
    }
    // Compares the pointers, not the lists. A caller may change the list it got without altering
    // what the next caller receives.
    EXPECT_NE(RH::DefaultServers(), builtIn);  // a fresh copy each time

    EXPECT_EQ(*RH::UpdateServers(false), *builtIn);  // default_servers defaults to true
    // Passing true asks for the custom servers without the fallback, so an empty list comes back
    // where false would give the built-in one.
    EXPECT_TRUE(RH::UpdateServers(true)->empty());   // custom only: none configured
    // A read creates no key.
    EXPECT_THROW(RegistryRead(HKEY_CURRENT_USER, kSettings + L"\\Servers"), std::runtime_error);

    RH::SetDefaultServers(false);
    EXPECT_EQ(*RH::UpdateServers(false), *builtIn);  // no custom server: the built-in list
    // The z server is placed before the a server on purpose: the list must come back in the order
    // given, not sorted by name.
    RH::SetUpdateServers(
        std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{L"http://z/ver3", L"http://a/ver2"}));
    EXPECT_EQ(*RH::UpdateServers(false), (UpdateUtil::ServerList{L"http://z/ver3", L"http://a/ver2"}));
    // Setting a list replaces the old one as a whole; the two earlier servers must be gone.
    RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(UpdateUtil::ServerList{L"http://only/ver3"}));
    EXPECT_EQ(*RH::UpdateServers(true), (UpdateUtil::ServerList{L"http://only/ver3"}));
    RH::SetUpdateServers(nullptr);  // nothing happens
    EXPECT_EQ(*RH::UpdateServers(true), (UpdateUtil::ServerList{L"http://only/ver3"}));
    // Only REG_SZ values with a name count.
    {
        RegistryWrite key(HKEY_CURRENT_USER, kSettings + L"\\Servers");
        // In this key a server's address is the name of a value. The two entries added here each
        // break one condition: the first has a name but the wrong type, the second is a string
        // without a name.
        key.SetDWORD(L"http://dword/ver3", 1);
        key.SetString(L"", L"x");
    }
    EXPECT_EQ(*RH::UpdateServers(true), (UpdateUtil::ServerList{L"http://only/ver3"}));
    // The custom server is still stored, but default_servers takes precedence over it.
    RH::SetDefaultServers(true);
    EXPECT_EQ(*RH::UpdateServers(false), *builtIn);
}

// Another process replaces the servers key again and again, with a list of nine servers and one
// of six others in turn: every read in between finds one of the two whole, never none and never
// a mix of both (each server a value of its own, read one by one).
TEST_F(UpdateSettings, AListThatAnotherProcessReplacesIsAlwaysReadWhole) {
    // The lists differ in length and share no address, so a partial or mixed read equals neither
    // of them and is counted as wrong.
    UpdateUtil::ServerList lists[2];
    for (int i = 1; i <= 9; ++i) lists[0].push_back(L"http://127.0.0." + std::to_wstring(i) + L":9/ver3");
    for (int i = 1; i <= 6; ++i) lists[1].push_back(L"http://127.0.1." + std::to_wstring(i) + L":9/ver2");
    RH::SetDefaultServers(false);
    // Stored before the fork, so the parent's first read has a complete list to find even if the
    // writer has not run yet.
    RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(lists[0]));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child must not return into the test framework, so it loops until the parent kills it, or
    // ends through _exit if the pipe fails.
    if (writer == 0) {
        ::close(ready[0]);
        // Odd rounds write lists[1] and even rounds lists[0]. The byte is sent after round 2, when
        // each list has been written once by the child.
        for (size_t n = 1;; ++n) {
            RH::SetUpdateServers(std::make_shared<UpdateUtil::ServerList>(lists[n % 2]));
            if (n == 2 && ::write(ready[1], "w", 1) != 1) ::_exit(1);
        }
    }
    ::close(ready[1]);
    // Waits up to ten seconds for the writer's signal; without it the read loop is skipped and the
    // test fails below, after the child has been cleaned up.
    pollfd first{ready[0], POLLIN, 0};
    const bool writing = ::poll(&first, 1, 10000) == 1;
    ::close(ready[0]);
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    // The hive files the reads met: each write leaves one with a later modification time.
    std::set<std::pair<time_t, long>> versions;
    int wrong = 0;
    int read[2] = {0, 0};
    // At least 1,000 reads, and on (to a bound) until the writer was met often enough: a loaded
    // machine may give the writer few turns meanwhile.
    const auto enough = [&] { return versions.size() > 10 && read[0] > 0 && read[1] > 0; };
    for (int i = 0; writing && (i < 1000 || !enough()) && i < 100000; ++i) {
        const UpdateUtil::ServerList servers = *RH::UpdateServers(false);
        if (servers == lists[0]) {
            ++read[0];
        } else if (servers == lists[1]) {
            ++read[1];
        } else {
            ++wrong;
        }
        // Taken after each read. Equal time stamps collapse in the set, so its size counts the
        // distinct file versions met, not the number of reads.
        struct stat st;
        if (::stat(hive.c_str(), &st) == 0) versions.insert({st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Placed after the kill and the wait, because a fatal check returns from the test at once and
    // would otherwise leave the writer running.
    ASSERT_TRUE(writing);
    EXPECT_EQ(wrong, 0) << "of " << read[0] + read[1] + wrong << " reads";
    EXPECT_GT(versions.size(), 10u);  // the list was replaced while it was read
    // Both lists were met, so a read across a replacement could mix them.
    EXPECT_GT(read[0], 0);
    EXPECT_GT(read[1], 0);
    // The kill can strike in the middle of a replacement, so this also checks that an interrupted
    // write leaves one of the two lists whole.
    const UpdateUtil::ServerList last = *RH::UpdateServers(true);
    EXPECT_TRUE(last == lists[0] || last == lists[1]);
}

TEST_F(UpdateSettings, NotifiedVersions) {
    const PackageParsedName v72("shell", "ru", PackageVersion("7.2"));
    const PackageParsedName v72beta("shell", "", PackageVersion("7.2~beta"));
    // Versions compare by number, part by part: 7.10 is newer than 7.2, although plain text order
    // would put it first.
    const PackageParsedName v710("shell", "ru", PackageVersion("7.10"));
    EXPECT_TRUE(RH::IsUpdateUnnotified(v72));
    // The beta is stored as plain "7.2", so marking it also silences the 7.2 release. The second
    // name part plays no role either: the mark was made with an empty one and holds for "ru".
    RH::MarkUpdateNotified(v72beta);
    EXPECT_EQ(Stored(L"shell", L"Software\\Quillbrae\\OrvoUpdate\\Updates\\Status"), L"7.2");
    EXPECT_FALSE(RH::IsUpdateUnnotified(v72));
    EXPECT_FALSE(RH::IsUpdateUnnotified(v72beta));
    EXPECT_TRUE(RH::IsUpdateUnnotified(v710));
    RH::MarkUpdateNotified(PackageParsedName("shell", "", PackageVersion("7.1")));  // older: kept
    EXPECT_EQ(Stored(L"shell", L"Software\\Quillbrae\\OrvoUpdate\\Updates\\Status"), L"7.2");
    RH::MarkUpdateNotified(v710);
    EXPECT_EQ(Stored(L"shell", L"Software\\Quillbrae\\OrvoUpdate\\Updates\\Status"), L"7.10");
    // An empty stored version counts as no notification, so even version 1 is reported as new.
    RegistryWrite(HKEY_CURRENT_USER, L"Software\\Quillbrae\\OrvoUpdate\\Updates\\Status").SetString(L"city", L"");
    EXPECT_TRUE(RH::IsUpdateUnnotified(PackageParsedName("city", "", PackageVersion("1"))));
}

TEST_F(UpdateSettings, SavePathAndProductKey) {
    EXPECT_EQ(RH::GetOrvoRoot(), L"");
    EXPECT_EQ(RH::GetProductPath(), L"");
    {
        RegistryWrite product(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo");
        product.SetString(L"OrvoRoot", L"C:\\Orvo\\");
        product.SetString(L"path", L"C:\\Orvo\\Products\\");
    }
    EXPECT_EQ(RH::GetOrvoRoot(), L"C:\\Orvo\\");
    EXPECT_EQ(RH::GetProductPath(), L"C:\\Orvo\\Products\\");
    // With no save_path stored, the path is built from OrvoRoot plus "downloads\" and written
    // back. The root is therefore set before the first call, since a stored path is what later
    // calls return.
    EXPECT_EQ(RH::GetSavePath(), L"C:\\Orvo\\downloads\\");
    EXPECT_EQ(Stored(L"save_path"), L"C:\\Orvo\\downloads\\");
    RH::SetSavePath(L"D:\\Saved\\");
    EXPECT_EQ(RH::GetSavePath(), L"D:\\Saved\\");
}

// One starting state for the fallback lookup. The special values in the fields tell an absent key
// from a key that lacks the value, because the lookup treats the two differently.
struct FallbackCase {
    const char* label;
    const wchar_t* settingsAutoCheck;  // null: no settings key; L"": key without the value
    int oldAutoCheck;                  // -1: no value; -2: no old options key at all
    const char* configFile;            // null: no COM server; "": server without the file
    bool expected;
    // Expected value of the output flag. It is true once a COM server is registered and the lookup
    // gets that far, even if the settings file itself does not exist.
    bool fromFile;
};

// The order is the settings key, the old options key, the file beside the COM server, then true.
// The first key that exists decides, even without a usable value: with an empty settings key, an
// old value of 0 and a manual file, the answer is still true.
TEST_F(UpdateSettings, AutoCheckFallbackOrder) {
    const char* manual = "<update_config><auto_update sel_type=\"manual\"/></update_config>";
    const FallbackCase cases[] = {
        {"settings say false", L"false", 1, manual, false, false},
        {"settings say true", L"true", 0, manual, true, false},
        {"settings key without the value", L"", 0, manual, true, false},
        {"settings hold other text", L"no", 0, manual, true, false},
        {"old options say no", nullptr, 0, manual, false, false},
        {"old options say yes", nullptr, 1, manual, true, false},
        {"old options without auto_check", nullptr, -1, manual, true, false},
        {"settings file says manual", nullptr, -2, manual, false, true},
        {"settings file says automatic", nullptr, -2,
         "<update_config><auto_update sel_type=\"automatic\"/></update_config>", true, true},
        {"settings file missing", nullptr, -2, "", true, true},
        {"nothing at all", nullptr, -2, nullptr, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        orvo_test::TempDir dir;
        if (c.settingsAutoCheck) {
            RegistryWrite key(HKEY_CURRENT_USER, kSettings);
            if (*c.settingsAutoCheck) key.SetString(L"auto_check", c.settingsAutoCheck);
        }
        if (c.oldAutoCheck != -2) {
            RegistryWrite old(HKEY_LOCAL_MACHINE, kOldKey);
            // For -1 another option is written instead, so that the old key exists without
            // auto_check.
            if (c.oldAutoCheck >= 0) old.SetDWORD(L"auto_check", static_cast<DWORD>(c.oldAutoCheck));
            else old.SetString(L"update_period", L"day");
        }
        if (c.configFile) {
            orvo_test::WriteFileBytes(dir.file("bin/orvo.exe"), "MZ");
            // The unnamed value of LocalServer32 holds the program's path in quotes. The lookup
            // has to strip them to find the settings file in the same folder.
            RegistryWrite(HKEY_CLASSES_ROOT,
                          std::wstring(L"CLSID\\") + OrvoCommon::kOrvoComClassId + L"\\LocalServer32")
                .SetString(L"", L"\"" + platform::Utf8ToUtf16(dir.file("bin/orvo.exe")) + L"\"");
            if (*c.configFile) orvo_test::WriteFileBytes(dir.file("bin/NuboUpdate.config"), c.configFile);
        }
        // Preset to the opposite of the expected flag, so the check fails if the call leaves the
        // argument untouched.
        bool fromFile = !c.fromFile;
        EXPECT_EQ(RH::GetAutoCheckWithFallback(fromFile), c.expected) << c.label;
        EXPECT_EQ(fromFile, c.fromFile) << c.label;
        // Never creates the settings key, never imports, never writes back.
        EXPECT_EQ(SettingsKeyExists(), c.settingsAutoCheck != nullptr) << c.label;
        if (c.settingsAutoCheck && !*c.settingsAutoCheck) {
            EXPECT_EQ(Stored(L"auto_check"), L"(missing)") << c.label;
        }
    }
}

TEST_F(UpdateSettings, InstalledProductLookup) {
    const std::wstring products =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products";
    EXPECT_FALSE(RH::IsProductInstalled());
    // The lookup walks the product subkeys and compares their uninstall text with the known
    // product codes; this entry is well formed but carries a foreign code.
    RegistryWrite(HKEY_LOCAL_MACHINE, products + L"\\A1\\InstallProperties")
        .SetString(L"UninstallString", L"MsiExec.exe /X{00000000-0000-0000-0000-000000000000}");
    // A product without the subkey must be passed over without ending the search, as the match is
    // added under a later key.
    RegistryWrite(HKEY_LOCAL_MACHINE, products + L"\\B2");  // no InstallProperties
    RegistryWrite(HKEY_LOCAL_MACHINE, products + L"\\C3\\InstallProperties")
        .SetString(L"uninstallstring", L"MsiExec.exe /X" + RH::ProductCodes()[0]);  // not the exact name
    EXPECT_FALSE(RH::IsProductInstalled());
    // Uses the last of the five codes and adds text after it, which shows that the whole list is
    // tried and that the code may stand inside a longer command.
    RegistryWrite(HKEY_LOCAL_MACHINE, products + L"\\D4\\InstallProperties")
        .SetString(L"UninstallString", L"MsiExec.exe /X" + RH::ProductCodes()[4] + L" /quiet");
    EXPECT_TRUE(RH::IsProductInstalled());
    EXPECT_EQ(RH::ProductCodes().size(), 5u);
}

TEST_F(UpdateSettings, SynchronizationSchedule) {
    orvo_test::TempDir dir;
    const std::wstring infoList = platform::Utf8ToUtf16(dir.file("infolist"));
    // The file's age decides, so a file that does not exist is due.
    EXPECT_TRUE(UpdateUtil::IsInfoListDue(infoList));  // no file
    EXPECT_TRUE(UpdateUtil::IsSynchronizationDue(infoList));
    RH::SetAutoCheck(false);
    RH::SetAutoInstall(false);
    EXPECT_FALSE(UpdateUtil::IsSynchronizationDue(infoList));  // manual-update mode
    RH::SetAutoCheck(true);
    // An empty file is enough here, because its modification time is examined and not its
    // contents.
    orvo_test::WriteFileBytes(dir.file("infolist"), "");
    EXPECT_FALSE(UpdateUtil::IsInfoListDue(infoList));  // written just now
    EXPECT_FALSE(UpdateUtil::IsSynchronizationDue(infoList));
    // Synchronization is due if either part is: the file is still fresh, but an automatic
    // installation that has no recorded update is due on its own.
    RH::SetAutoInstall(true);  // never updated: the automatic installation is due
    EXPECT_TRUE(UpdateUtil::IsSynchronizationDue(infoList));
    RH::SetLastUpdateNow();
    EXPECT_FALSE(UpdateUtil::IsSynchronizationDue(infoList));
}

TEST_F(UpdateSettings, ScheduleOfTheCatalogsInfoList) {
    // Without arguments the predicates look at the catalog's own "infolist" file.
    const std::string infoList = platform::OsPath(UpdateUtil::GetInfoListPath());
    // A file left by an earlier run could be recent and make the first checks fail.
    unlink(infoList.c_str());
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    EXPECT_TRUE(UpdateUtil::IsSynchronizationDue());
    orvo_test::WriteFileBytes(infoList, "<infolist/>");
    EXPECT_FALSE(UpdateUtil::IsInfoListDue());
    EXPECT_FALSE(UpdateUtil::IsSynchronizationDue());
    // Written eight days ago: due weekly, but not in manual-update mode.
    const std::time_t old = std::time(nullptr) - 8 * 24 * 3600;
    const struct timeval times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(utimes(infoList.c_str(), times), 0);
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    EXPECT_TRUE(UpdateUtil::IsSynchronizationDue());
    RH::SetAutoCheck(false);
    RH::SetAutoInstall(false);
    // Manual mode does not affect the file's own age check; it is applied by the synchronization
    // predicate on top of it.
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    EXPECT_FALSE(UpdateUtil::IsSynchronizationDue());
    // Automatic installation: the configured period counts for the file.
    RH::SetAutoInstall(true);
    // Records an update now, so the installation itself is not due and the age of the file alone
    // decides the checks below.
    RH::SetLastUpdateNow();
    RH::SetUpdatePeriod(UpdateUtil::PeriodMonthly);
    // The expected value comes from the shared period calculation on the same file time, so the
    // check ties the predicate to the configured period instead of to a fixed answer.
    EXPECT_EQ(UpdateUtil::IsInfoListDue(),
              UpdateUtil::IsDue(UpdateUtil::GetFileTime(UpdateUtil::GetInfoListPath()), UpdateUtil::PeriodMonthly));
    RH::SetUpdatePeriod(UpdateUtil::PeriodDaily);
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    EXPECT_TRUE(UpdateUtil::IsSynchronizationDue());
}

TEST_F(UpdateSettings, ProductLookupWithoutTheProductsKeyIsLogged) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    EXPECT_FALSE(RH::IsProductInstalled());
    const std::wstring log = orvo_test::ReadLogFiles();
    // The text includes the line end, so the record must stop right after the key path.
    EXPECT_NE(log.find(L"ERROR [Registry Helper] Cannot open registry key "
                       L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\r\n"),
              std::wstring::npos)
        << platform::Utf16ToUtf8(log);
}

}  // namespace

// The built-in list standing in for settings that cannot be read is recorded once for each way
// they fail; readable settings without a list take it without a record.
TEST_F(UpdateSettings, TheBuiltInListForUnreadableSettingsIsRecordedOnce) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    const std::wstring record =
        L"ERROR [Registry Helper] The built-in server list is used because the update "
        L"settings could not be read: " +
        platform::Utf8ToUtf16(hive) + L": ";
    // Returns the reason part of each matching record written after the given log length. With a
    // record at 10, a prefix of 100 characters and the line end at 125, the reason is 125 - 10 -
    // 100 = 15 characters long.
    const auto records = [&record](size_t before) {
        const std::wstring log = orvo_test::ReadLogFiles().substr(before);
        std::vector<std::wstring> found;
        for (size_t at = log.find(record); at != std::wstring::npos; at = log.find(record, at + 1)) {
            found.push_back(log.substr(at + record.size(), log.find(L"\r\n", at) - at - record.size()));
        }
        return found;
    };
    const auto corrupt = [&hive] { orvo_test::WriteFileBytes(hive, "not a hive\n"); };
    // The old file has to go first, since a folder cannot be created where a file of that name
    // exists.
    const auto folder = [&hive] {
        orvo_test::RemoveTree(hive);
        platform::EnsureDirectory(hive);
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;  // none: readable settings without a server list
        // A function and not a text, because the hive's problem can be asked for only after the
        // case has spoiled it.
        std::function<std::wstring()> reason;
    };
    const Case cases[] = {
        {"no settings", nullptr, nullptr},
        {"a corrupt hive", corrupt,
         [] { return platform::Utf8ToUtf16(platform::RegistryHiveProblem(HKEY_CURRENT_USER)); }},
        {"a folder in the hive's place", folder, [] { return platform::ErrorText(ERROR_ACCESS_DENIED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: remove the hive, read once in a good state to rearm the record, spoil
        // it, then note the log length so that records of earlier cases are left out.
        orvo_test::RemoveTree(hive);
        RH::UpdateServers(false);  // readable again: the next failure is recorded anew
        if (c.spoil) c.spoil();
        const size_t before = orvo_test::ReadLogFiles().size();
        // Three failing reads must still return the built-in list each time, while the comparison
        // below allows a single record for all of them.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(*RH::DefaultServers(), *RH::UpdateServers(false));
        const std::vector<std::wstring> expected =
            c.reason ? std::vector<std::wstring>{c.reason()} : std::vector<std::wstring>{};
        EXPECT_EQ(expected, records(before));
    }
    // The last case leaves a folder at the hive's path, which would keep later registry use from
    // working.
    orvo_test::RemoveTree(hive);
}
