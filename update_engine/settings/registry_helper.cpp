/*
 * Keeps the updater's per-user settings as registry texts and works out from them when an update
 * or a synchronization is due. Readers built on ReadSetting first import the previous client's
 * options when the settings key is missing, then store the default for a value they do not find;
 * the readers of the period, the last update and the announced versions do neither. The server
 * list is a key of its own, replaced and read inside registry transactions. The schedule
 * predicates at the end combine these settings with the stored time of the last update or the
 * info-list file's time stamp.
 */
#include "update_engine/settings/registry_helper.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/utf.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {
namespace RegistryHelper {

namespace pt = boost::posix_time;
using OrvoCommon::Attempt;
using OrvoCommon::OrFallback;
using OrvoCommon::RegistryRead;
using OrvoCommon::RegistryWrite;

const wchar_t kProductKey[] = L"Software\\Quillbrae\\Orvo\\";
const wchar_t kUpdateKey[] = L"Software\\Quillbrae\\OrvoUpdate\\";
const wchar_t kSettingsKey[] = L"Software\\Quillbrae\\OrvoUpdate\\Settings\\";
const wchar_t kServersKey[] = L"Software\\Quillbrae\\OrvoUpdate\\Settings\\Servers";
const wchar_t kStatusKey[] = L"Software\\Quillbrae\\OrvoUpdate\\Updates\\Status\\";

namespace {

const wchar_t kCategory[] = L"Registry Helper";
// S-1-5-18 is the LocalSystem account, under which Windows Installer keeps per-machine products.
// The subkeys are named by packed product codes, not by codes in braces, so IsProductInstalled
// searches a value's text instead of comparing key names.
const wchar_t kProductsPath[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products";

// A failed open gives false whatever the cause, so a key that exists but cannot be opened counts
// as missing here.
bool SettingsKeyExists() {
    return Attempt(kCategory, L"open the settings key", [] { RegistryRead key(HKEY_CURRENT_USER, kSettingsKey); });
}

// The key's existence is the one mark that is checked: once something has created it, the previous
// client's options are no longer imported from here.
void EnsureSettings() {
    if (!SettingsKeyExists()) ImportOldClientSettings();
}

// A value of the settings key, or null when the key or the value is missing.
bool ReadText(const wchar_t* keyPath, HKEY root, const std::wstring& name, std::wstring& text) {
    return Attempt(kCategory, L"read a setting", [&] { text = RegistryRead(root, keyPath).QueryString(name); });
}

std::string IsoText(const pt::ptime& time) {
    if (time.is_special()) return pt::to_iso_string(time);
    char buf[96];
    const auto d = time.date();
    const auto t = time.time_of_day();
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", static_cast<int>(d.year()), static_cast<int>(d.month()),
                  static_cast<int>(d.day()), static_cast<int>(t.hours()), static_cast<int>(t.minutes()),
                  static_cast<int>(t.seconds()));
    return buf;
}

// Eight date digits, "T", six time digits; anything else is not-a-date-time.
pt::ptime ParseIso(const std::string& text) {
    if (text.size() != 15 || text[8] != 'T') return pt::ptime(pt::not_a_date_time);
    for (size_t i = 0; i < text.size(); ++i) {
        // Checked before num runs, because std::stoi throws on letters and would accept a sign or
        // a leading blank. The cast is needed since isdigit is undefined for negative char values.
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return pt::ptime(pt::not_a_date_time);
    }
    auto num = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
    const int h = num(9, 2), m = num(11, 2), s = num(13, 2);
    // Checked by hand because time_duration accepts larger fields and carries them over: hour 25
    // would silently become one o'clock on the next day.
    if (h > 23 || m > 59 || s > 59) return pt::ptime(pt::not_a_date_time);
    // The date's own checks (month, day of the month) throw std::out_of_range.
    return OrFallback<std::out_of_range>(kCategory, L"read a date", pt::ptime(pt::not_a_date_time), [&] {
        return pt::ptime(boost::gregorian::date(num(0, 4), num(4, 2), num(6, 2)), pt::time_duration(h, m, s));
    });
}

}  // namespace

ServerListPtr DefaultServers() {
    static const ServerList builtIn = {
        L"http://update1.quillbrae.example/ver2", L"http://update2.quillbrae.example/ver2",
        L"http://update3.quillbrae.example/ver2", L"http://update4.quillbrae.example/ver2",
        L"http://update5.quillbrae.example/ver2", L"http://update6.quillbrae.example/ver2",
        L"http://upd1.quillbrae.example/ver3",    L"http://upd2.quillbrae.example/ver3",
        L"http://upd3.quillbrae.example/ver3",    L"http://upd4.quillbrae.example/ver3",
        L"http://upd5.quillbrae.example/ver3",    L"http://upd6.quillbrae.example/ver3",
        L"http://upd7.quillbrae.example/ver3",
    };
    // Callers get a copy, so changing the returned list leaves the static one as it is.
    return std::make_shared<ServerList>(builtIn);
}

const std::vector<std::wstring>& ProductCodes() {
    static const std::vector<std::wstring> codes = {
        L"{3F6A2B11-8C0D-4E57-9A41-2D7B6C5E1F01}", L"{7C1E9D42-5B3A-4F68-8E20-9A4D1B7C3E02}",
        L"{B2D84F63-1E7C-4A95-B3D6-5C8E2A9F4D03}", L"{E5A17C84-9F2B-4D36-A7C1-8B3E6D2F5A04}",
        L"{0D9C3E25-6A4F-4B17-9E82-3F7A5C1B6E05}",
    };
    return codes;
}

bool KeyValuesMatchFunctor::operator()(const std::wstring& name, const std::wstring& text) const {
    if (name != valueName_) return false;
    for (const auto& part : parts_) {
        // An empty part is skipped because find reports an empty text at position 0, which would
        // make every value of the right name match. The comparison is case-sensitive.
        if (!part.empty() && text.find(part) != std::wstring::npos) return true;
    }
    return false;
}

namespace {

// A failed write is swallowed and not reported to the caller, so the setters built on this may
// leave the old value in place.
void WriteText(const wchar_t* keyPath, const std::wstring& name, const std::wstring& text) {
    Attempt(kCategory, L"write a setting", [&] { RegistryWrite(HKEY_CURRENT_USER, keyPath).SetString(name, text); });
}

}  // namespace

void WriteBool(const std::wstring& name, bool value) { WriteText(kSettingsKey, name, value ? L"true" : L"false"); }

// With noWriteBack false, a missing value is stored as the default, which then stays in force even
// if a later caller passes another default. A text other than exactly "true" or "false" gives the
// default and is left as it stands.
bool ReadBool(const std::wstring& name, bool defaultValue, bool noWriteBack) {
    std::wstring text;
    if (!ReadText(kSettingsKey, HKEY_CURRENT_USER, name, text)) {
        if (!noWriteBack) WriteBool(name, defaultValue);
        return defaultValue;
    }
    if (text == L"false") return false;
    if (text == L"true") return true;
    return defaultValue;
}

bool ReadSetting(const std::wstring& name, bool defaultValue) {
    EnsureSettings();
    return ReadBool(name, defaultValue, false);
}

bool GetAutoInstall() { return ReadSetting(L"auto_install", false); }

bool IsManualUpdateMode() {
    // Both settings are read before they are combined, so a missing auto_install gets its default
    // stored even when auto_check is on.
    const bool autoCheck = ReadSetting(L"auto_check", true);
    const bool autoInstall = ReadSetting(L"auto_install", false);
    return !autoCheck && !autoInstall;
}

bool GetShowNotifications() { return ReadSetting(L"show_notifications", true); }

// Switching notifications off counts only together with automatic installation; with auto_install
// off the answer is true whatever show_notifications says.
bool GetShowNotificationsEffective() {
    const bool show = ReadSetting(L"show_notifications", true);
    return ReadSetting(L"auto_install", false) ? show : true;
}

bool UseDefaultServers() { return ReadSetting(L"default_servers", true); }
// This setting and the next have no counterpart in OldClientSettings, so they are read without the
// import step.
bool GetStorePackages() { return ReadBool(L"store_packages", false, false); }
bool GetDefaultInstallPath() { return ReadBool(L"default_install_path", true, false); }

// A missing or unknown text means weekly. Nothing is imported or written back here.
int GetUpdatePeriod() {
    std::wstring text;
    if (!ReadText(kSettingsKey, HKEY_CURRENT_USER, L"update_period", text)) return PeriodWeekly;
    if (text == L"daily") return PeriodDaily;
    if (text == L"monthly") return PeriodMonthly;
    return PeriodWeekly;
}

pt::ptime GetLastUpdate() {
    std::wstring text;
    if (!ReadText(kSettingsKey, HKEY_CURRENT_USER, L"last_update", text)) return pt::ptime(pt::not_a_date_time);
    return ParseIso(WideToAnsi(text));
}

std::wstring GetSavePath() {
    std::wstring text;
    if (ReadText(kSettingsKey, HKEY_CURRENT_USER, L"save_path", text)) return text;
    // The root is joined without a separator, so OrvoRoot has to end in a backslash. The result is
    // stored, and later calls return that text even if OrvoRoot changes.
    const std::wstring path = GetOrvoRoot() + L"downloads\\";
    SetSavePath(path);
    return path;
}

std::wstring GetOrvoRoot() {
    std::wstring text;
    ReadText(kProductKey, HKEY_LOCAL_MACHINE, L"OrvoRoot", text);
    return text;
}

std::wstring GetProductPath() {
    std::wstring text;
    ReadText(kProductKey, HKEY_LOCAL_MACHINE, L"path", text);
    return text;
}

// Asks the sources in turn without importing or writing anything: the settings key, the old
// registry options, the old settings file, then true. The first source present decides alone: if
// the old registry key holds some option but not auto_check, the answer is true and the file is
// not consulted.
bool GetAutoCheckWithFallback(bool& fromConfigFile) {
    fromConfigFile = false;
    if (SettingsKeyExists()) return ReadBool(L"auto_check", true, true);
    OldClientSettings old;
    if (ConvertOldClientSettings(old)) return old.auto_check.value_or(true);
    std::wstring server;
    if (OrvoCommon::GetOrvoComServerPath(&server)) {
        fromConfigFile = true;
        return OldUpdateConfig(GetDirectoryOfPath(server) + kOldUpdateConfigFileName).GetAutoCheck();
    }
    return true;
}

bool GetAutoCheckWithFallback() {
    bool fromFile = false;
    return GetAutoCheckWithFallback(fromFile);
}

namespace {

// The built-in list in place of the configured one. When the user's settings cannot be read
// (a hive that is corrupt or unreadable), that is why: one record for each way they fail,
// again only after they were readable once more.
ServerListPtr BuiltInServers() {
    // Allocated once and not deleted, so the mutex stays usable for calls made while static
    // objects are being destroyed at exit.
    static std::mutex* lock = new std::mutex;
    static LSTATUS reported = ERROR_SUCCESS;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key);
    const platform::ScopedHKey opened(key);
    // A user without settings is a normal case: it is not logged, and it clears the remembered
    // failure just as a successful open does.
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    std::lock_guard<std::mutex> hold(*lock);
    // Only the latest status is remembered. For the sequence A, A, B, success, B, records are
    // written at the first A, the first B and the last B.
    if (status != reported && status != ERROR_SUCCESS) {
        const std::wstring reason = status == ERROR_REGISTRY_CORRUPT
                                        ? AnsiToWide(platform::RegistryHiveProblem(HKEY_CURRENT_USER))
                                        : platform::ErrorText(status);
        OrvoLog::Log<2>(kCategory)
            << L"The built-in server list is used because the update settings could not be read: "
            << platform::Utf8ToUtf16(platform::RegistryHivePath(HKEY_CURRENT_USER)) << L": " << reason;
    }
    reported = status;
    return DefaultServers();
}

}  // namespace

ServerListPtr UpdateServers(bool customOnly) {
    if (!customOnly && UseDefaultServers()) return BuiltInServers();
    // Needed for customOnly, where UseDefaultServers and its import have not run.
    EnsureSettings();
    auto list = std::make_shared<ServerList>();
    // Read in one view of the hive, so that a list replaced meanwhile comes whole, old or new.
    const platform::ScopedHandle view(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr));
    CRegKey servers(view.Get());
    // A missing key stays missing: a read creates nothing.
    if (servers.Open(HKEY_CURRENT_USER, kServersKey, KEY_READ) == ERROR_SUCCESS) {
        Attempt(kCategory, L"read the servers", [&] {
            // The URLs are the value names, as SetUpdateServers writes them. The predicate returns
            // false each time so that no value counts as a match and the search goes on to the
            // end. The key's default value has an empty name and is skipped.
            RegistryRead(servers, L"").FindString([&](const std::wstring& name, const std::wstring&) {
                if (!name.empty()) list->push_back(name);
                return false;
            });
        });
    }
    if (!customOnly && list->empty()) return BuiltInServers();
    return list;
}

void SetAutoCheck(bool value) { WriteBool(L"auto_check", value); }
void SetAutoInstall(bool value) { WriteBool(L"auto_install", value); }
void SetShowNotifications(bool value) { WriteBool(L"show_notifications", value); }
void SetDefaultServers(bool value) { WriteBool(L"default_servers", value); }
void SetStorePackages(bool value) { WriteBool(L"store_packages", value); }
void SetDefaultInstallPath(bool value) { WriteBool(L"default_install_path", value); }

void SetUpdatePeriod(int period) {
    // Numbers other than 0 and 2 are stored as weekly, so 1 and 7 have the same effect.
    WriteText(kSettingsKey, L"update_period", period == 0 ? L"daily" : period == 2 ? L"monthly" : L"weekly");
}

void SetSavePath(const std::wstring& path) { WriteText(kSettingsKey, L"save_path", path); }

void SetLastUpdate(const pt::ptime& time) { WriteText(kSettingsKey, L"last_update", AnsiToWide(IsoText(time))); }

void SetLastUpdateNow() { SetLastUpdate(LocalNow()); }

void SetUpdateServers(const ServerListPtr& servers) {
    // Null leaves the stored list alone, whereas an empty list removes the old servers and leaves
    // an empty key.
    if (!servers) return;
    // The old list goes and the new one comes in one commit: a reader never finds none.
    const platform::ScopedHandle transaction(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr));
    CRegKey settings(transaction.Get());
    if (settings.Create(HKEY_CURRENT_USER, kSettingsKey) != ERROR_SUCCESS) return;
    // No old list is fine. After any other failure, here or below, the function returns without
    // committing, and closing the transaction handle rolls everything back, so the old list
    // survives.
    const LSTATUS deleted = settings.RecursiveDeleteKey(L"Servers");
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return;
    CRegKey key(transaction.Get());
    if (key.Create(settings, L"Servers") != ERROR_SUCCESS) return;
    for (const auto& url : *servers) {
        // Each URL becomes a value name with an empty text. Registry names are unique regardless
        // of case, so repeated URLs collapse into one, and the order of the list is not recorded.
        if (key.SetStringValue(url.c_str(), L"") != ERROR_SUCCESS) return;
    }
    CommitTransaction(transaction.Get());
}

bool IsUpdateUnnotified(const UpdateServerLib::V3::PackageParsedName& package) {
    std::wstring stored;
    if (!ReadText(kStatusKey, HKEY_CURRENT_USER, AnsiToWide(package.name), stored)) return true;
    if (stored.empty()) return true;
    // Only the number is filled in for the comparison. A package equal to or older than the
    // announced version therefore counts as already notified.
    UpdateServerLib::V3::PackageVersion announced;
    announced.number = WideToAnsi(stored);
    return announced < package.version;
}

void MarkUpdateNotified(const UpdateServerLib::V3::PackageParsedName& package) {
    // Keeps the recorded version from going back: marking an older package after a newer one
    // changes nothing.
    if (!IsUpdateUnnotified(package)) return;
    WriteText(kStatusKey, AnsiToWide(package.name), AnsiToWide(package.version.number));
}

bool IsProductInstalled() {
    platform::ScopedHKey products;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductsPath, 0, KEY_READ, products.Receive()) != ERROR_SUCCESS) {
        OrvoLog::Log<2>(L"Registry Helper") << L"Cannot open registry key " << kProductsPath;
        return false;
    }
    const KeyValuesMatchFunctor match(L"UninstallString", ProductCodes());
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        wchar_t name[257];
        // Set again on each pass, because RegEnumKeyExW overwrites it with the length of the name
        // found. Key names have at most 255 characters, so the buffer suffices.
        DWORD size = 257;
        if (RegEnumKeyExW(products.Get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        // A product whose InstallProperties cannot be read is passed over: found stays false and
        // the loop moves to the next subkey.
        Attempt(kCategory, L"read the install properties", [&] {
            RegistryRead props(HKEY_LOCAL_MACHINE, std::wstring(kProductsPath) + L"\\" + name + L"\\InstallProperties");
            found = props.FindString(match);
        });
    }
    return found;
}

// Writes just the options that were found; the others get their defaults from later reads. It must
// not call ReadSetting, which would come back here through EnsureSettings while the key is still
// missing.
void ImportOldClientSettings() {
    OldClientSettings old;
    if (!ConvertOldClientSettings(old)) return;
    if (old.auto_check) WriteBool(L"auto_check", *old.auto_check);
    if (old.auto_install) WriteBool(L"auto_install", *old.auto_install);
    if (old.show_notifications) WriteBool(L"show_notifications", *old.show_notifications);
    if (old.use_default_servers) WriteBool(L"default_servers", *old.use_default_servers);
    if (old.custom_servers) SetUpdateServers(old.custom_servers);
    // The range is checked here because SetUpdatePeriod would store an unknown number as weekly.
    if (old.update_period && *old.update_period >= 0 && *old.update_period <= 2) SetUpdatePeriod(*old.update_period);
}

}  // namespace RegistryHelper

bool IsUpdateDue(const boost::posix_time::ptime& time) { return IsDue(time, RegistryHelper::GetUpdatePeriod()); }

bool IsUpdateDueNow() { return IsDue(RegistryHelper::GetLastUpdate(), RegistryHelper::GetUpdatePeriod()); }

bool IsAutoInstallDue() {
    // GetAutoInstall runs first and may trigger the import, so the period read after it can
    // already be the imported one.
    return RegistryHelper::GetAutoInstall() &&
           IsDue(RegistryHelper::GetLastUpdate(), RegistryHelper::GetUpdatePeriod());
}

boost::posix_time::ptime GetLastUpdateTime() { return RegistryHelper::GetLastUpdate(); }

bool IsInfoListDue(const std::wstring& infoListPath) {
    const boost::posix_time::ptime written = GetFileTime(infoListPath);
    if (written.is_special()) return true;  // no file
    // Without automatic installation the configured period is ignored: a list ten days old is
    // judged by the weekly period even if the setting says monthly.
    const int period = RegistryHelper::GetAutoInstall() ? RegistryHelper::GetUpdatePeriod() : PeriodWeekly;
    return IsDue(written, period);
}

bool IsInfoListDue() {
    std::wstring path;
    // No repository folder (unicore::exception, or the folder's creation failed): no info list either.
    if (!OrvoCommon::Attempt<std::exception>(RegistryHelper::kCategory, L"find the info list",
                                             [&] { path = GetInfoListPath(); }))
        return true;
    return IsInfoListDue(path);
}

namespace {

// In manual mode auto_install is off, so both branches fail and the answer is false however old
// the list is. With auto_install on, a fresh info list can still give true through the time of the
// last update.
bool SynchronizationDue(bool infoListDue) {
    if (infoListDue && !RegistryHelper::IsManualUpdateMode()) return true;
    return RegistryHelper::GetAutoInstall() &&
           IsDue(RegistryHelper::GetLastUpdate(), RegistryHelper::GetUpdatePeriod());
}

}  // namespace

bool IsSynchronizationDue(const std::wstring& infoListPath) { return SynchronizationDue(IsInfoListDue(infoListPath)); }

bool IsSynchronizationDue() { return SynchronizationDue(IsInfoListDue()); }

}  // namespace UpdateUtil
