#pragma once
// The update settings of the current user under HKEY_CURRENT_USER
// "Software\Quillbrae\OrvoUpdate\": read afresh on every use, nothing cached. Every value is a
// REG_SZ; bools are "true"/"false". When the settings key does not exist yet, the first
// settings read imports the previous update client's options. A missing or unreadable setting
// falls back to its default without a record (common/fallback.h); no function throws for it.
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "server_access/protocol/package_name.h"
#include "update_engine/settings/old_client_options.h"

namespace UpdateUtil {
namespace RegistryHelper {

extern const wchar_t kProductKey[];   // HKLM "Software\Quillbrae\Orvo\"
extern const wchar_t kUpdateKey[];    // HKCU "Software\Quillbrae\OrvoUpdate\"
extern const wchar_t kSettingsKey[];  // update key + "Settings\"
extern const wchar_t kServersKey[];   // settings key + "Servers"
extern const wchar_t kStatusKey[];    // update key + "Updates\Status\"

// Primitives on the settings key.
void WriteBool(const std::wstring& name, bool value);
bool ReadBool(const std::wstring& name, bool defaultValue, bool noWriteBack);
bool ReadSetting(const std::wstring& name, bool defaultValue);

bool GetAutoInstall();
bool IsManualUpdateMode();
bool GetShowNotifications();
bool GetShowNotificationsEffective();
bool UseDefaultServers();
bool GetStorePackages();
bool GetDefaultInstallPath();
int GetUpdatePeriod();
boost::posix_time::ptime GetLastUpdate();
std::wstring GetSavePath();
std::wstring GetOrvoRoot();
std::wstring GetProductPath();
// fromConfigFile is set when the answer came from the previous client's settings file.
bool GetAutoCheckWithFallback(bool& fromConfigFile);
bool GetAutoCheckWithFallback();
// The configured servers (the built-in list when the settings select it or none is
// configured), or with customOnly the configured ones only.
ServerListPtr UpdateServers(bool customOnly);

void SetAutoCheck(bool value);
void SetAutoInstall(bool value);
void SetShowNotifications(bool value);
void SetDefaultServers(bool value);
void SetStorePackages(bool value);
void SetDefaultInstallPath(bool value);
void SetUpdatePeriod(int period);
void SetSavePath(const std::wstring& path);
void SetLastUpdate(const boost::posix_time::ptime& time);
void SetLastUpdateNow();
void SetUpdateServers(const ServerListPtr& servers);

// Whether the package's version has not been announced yet; MarkUpdateNotified records it.
bool IsUpdateUnnotified(const UpdateServerLib::V3::PackageParsedName& package);
void MarkUpdateNotified(const UpdateServerLib::V3::PackageParsedName& package);

// Whether one of the main application's Windows Installer products is installed.
bool IsProductInstalled();

// Writes the previous client's registry options into the settings (when there are any).
void ImportOldClientSettings();

// The built-in server list, a fresh copy on every call.
ServerListPtr DefaultServers();
// The product codes IsProductInstalled looks for.
const std::vector<std::wstring>& ProductCodes();

// A string predicate: the value named exactly valueName whose text contains one of the parts.
class KeyValuesMatchFunctor {
public:
    KeyValuesMatchFunctor(std::wstring valueName, std::vector<std::wstring> parts)
        : valueName_(std::move(valueName)), parts_(std::move(parts)) {}
    bool operator()(const std::wstring& name, const std::wstring& text) const;

private:
    std::wstring valueName_;
    std::vector<std::wstring> parts_;
};

}  // namespace RegistryHelper

// Schedule predicates.
bool IsUpdateDue(const boost::posix_time::ptime& time);
bool IsUpdateDueNow();
bool IsAutoInstallDue();
boost::posix_time::ptime GetLastUpdateTime();
// The info-list file's time stamp is due (weekly, or the configured period with automatic
// installation); true when the file does not exist.
bool IsInfoListDue(const std::wstring& infoListPath);
// The same for the catalog's info-list file (GetInfoListPath); true when it cannot be found.
bool IsInfoListDue();
// The auto-update reminder's question: the info list is due outside manual-update mode, or the
// automatic installation is on and due.
bool IsSynchronizationDue(const std::wstring& infoListPath);
bool IsSynchronizationDue();

}  // namespace UpdateUtil
