#pragma once
// The options of the previous update client: the machine registry key "OldUpdateClientOptions"
// under HKEY_LOCAL_MACHINE "Software\Quillbrae\Orvo\Common" and its XML settings file
// "NuboUpdate.config" (root element update_config) in the main application's folder; the
// conversion of the registry options into update settings, and a writer that copies the file
// into the registry key. Readers never throw.
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "common/registry_access.h"
#include "platform/base/types.h"

namespace UpdateUtil {

typedef std::vector<std::wstring> ServerList;
typedef std::shared_ptr<ServerList> ServerListPtr;

// Indexes of the options of the registry key.
enum OldOption {
    OldAutoCheck = 0,            // REG_DWORD, non-zero: check automatically
    OldAutoInstall = 1,          // REG_DWORD
    OldProxyType = 2,            // REG_SZ "none", "ie" or "custom"
    OldProxyAddress = 3,         // REG_SZ
    OldProxyPort = 4,            // REG_DWORD
    OldProxyLogin = 5,           // REG_SZ, enciphered
    OldProxyPassword = 6,        // REG_SZ, enciphered
    OldUseDefaultServers = 7,    // REG_DWORD
    OldCustomServers = 8,        // REG_SZ, URLs separated by single blanks
    OldUpdatePeriod = 9,         // REG_SZ "day", "week" or "month"
    OldShowNotifications = 10,   // REG_DWORD
    OldOptionsImportStamp = 11,  // REG_SZ
};

extern const wchar_t kOldUpdateClientOptionsKey[];  // "OldUpdateClientOptions"
extern const wchar_t kOldUpdateConfigFileName[];    // "NuboUpdate.config"

// The value name of an option; "unknown_option_name" outside the table.
std::wstring OldOptionName(int index);

// The previous client's registry options as update settings.
struct OldClientSettings {
    boost::optional<bool> auto_check;
    boost::optional<bool> auto_install;
    ServerListPtr custom_servers;  // null when there are none
    boost::optional<bool> show_notifications;
    boost::optional<int> update_period;  // 0 daily, 1 weekly, 2 monthly
    boost::optional<bool> use_default_servers;
};

// The proxy part of the registry options, for the connection alternatives.
struct OldUpdateClientOptions {
    boost::optional<int> proxy_type;  // 0 none, 1 Internet Explorer settings, 2 custom
    boost::optional<std::wstring> proxy_address;
    boost::optional<DWORD> proxy_port;
    boost::optional<std::wstring> proxy_login;     // deciphered
    boost::optional<std::wstring> proxy_password;  // deciphered

    // Fills the fields from the registry key; a missing key or value leaves a field empty.
    void Read();
};

// The previous client's settings file; every field keeps its default when the file cannot be
// loaded or its root is not "update_config". Numbers of the file: proxy type 1 none,
// 2 Internet Explorer, 3 custom; update period 1 day, 2 week, 3 month.
class OldUpdateConfig {
public:
    explicit OldUpdateConfig(const std::wstring& path);

    const std::wstring& GetPath() const { return path_; }
    bool GetUseDefaultServers() const { return use_default_servers_; }
    const ServerList& GetCustomServers() const { return custom_servers_; }
    int GetProxyType() const { return proxy_type_; }
    const std::string& GetCustomProxy() const { return custom_proxy_; }
    DWORD GetCustomPort() const { return custom_port_; }
    bool GetAutoCheck() const { return auto_check_; }
    int GetUpdatePeriod() const { return update_period_; }
    bool GetNotifications() const { return notifications_; }
    bool GetAutoInstall() const { return auto_install_; }
    bool GetProxyAuth() const { return proxy_auth_; }
    const std::string& GetProxyLogin() const { return proxy_login_; }        // enciphered
    const std::string& GetProxyPassword() const { return proxy_password_; }  // enciphered
    const std::wstring& GetInstallsCopyDir() const { return installs_copy_dir_; }

private:
    std::wstring path_;
    bool use_default_servers_ = true;
    ServerList custom_servers_;
    int proxy_type_ = 1;
    std::string custom_proxy_;
    DWORD custom_port_ = 80;
    bool auto_check_ = true;
    int update_period_ = 1;
    bool notifications_ = true;
    bool auto_install_ = true;
    bool proxy_auth_ = false;
    std::string proxy_login_;
    std::string proxy_password_;
    std::wstring installs_copy_dir_;
};

// The registry key of the options for reading; null when it (or the machine key) is missing.
std::shared_ptr<OrvoCommon::RegistryRead> OpenOldOptionsKey();

// One option with the type of the table (DWORD options 0, 1, 7, 10 as bools, 4 as a number,
// the others as texts); false for another index, a missing value or another type.
bool ReadOldOption(int index, bool& value, const OrvoCommon::RegistryRead& key);
bool ReadOldOption(int index, DWORD& value, const OrvoCommon::RegistryRead& key);
bool ReadOldOption(int index, std::wstring& value, const OrvoCommon::RegistryRead& key);
// custom_servers split at blanks; null when missing or empty.
ServerListPtr ReadOldCustomServers(const OrvoCommon::RegistryRead& key);

// The registry options as settings; true when at least one option was found.
bool ConvertOldClientSettings(OldClientSettings& settings);

// The passphrase of the previous client's cipher: the setting "old_update_client_passphrase"
// (platform settings), by default the previous client's own constant.
std::string OldClientPassphrase();
// Deciphers an enciphered login or password (hex text) and widens it from the ANSI code page;
// "" when it does not decipher.
std::wstring DecipherOldValue(const std::string& hexText);

// "custom" 2, "ie" 1, anything else 0.
int ProxyTypeFromText(const std::wstring& text);
// Numbers of the file: 3 "custom", 2 "ie", else "none"; 3 "month", 2 "week", else "day".
std::wstring ProxyTypeToText(int type);
std::wstring PeriodToText(int period);

// Writers of the registry key.
void WriteOldProxyType(OrvoCommon::RegistryWrite& key, int type);
void WriteOldUpdatePeriod(OrvoCommon::RegistryWrite& key, int period);
void WriteOldCustomServers(OrvoCommon::RegistryWrite& key, const ServerList& servers);
void WriteOldOptionText(OrvoCommon::RegistryWrite& key, int index, const std::wstring& text);
void WriteOldOptionText(OrvoCommon::RegistryWrite& key, int index, const std::string& ansiText);

// Copies the settings file next to the main application's COM server into the registry key.
void ImportOldConfigFile();

}  // namespace UpdateUtil
