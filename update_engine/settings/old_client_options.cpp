/*
 * Moves the previous client's update options from its XML settings file into a registry key and
 * reads them back from that key. ImportOldConfigFile parses the file through OldUpdateConfig and
 * writes the values; ConvertOldClientSettings later picks up the update options and
 * OldUpdateClientOptions::Read the proxy options. Writers and readers take the value names from
 * one table, so the index constants and the table order must agree. Text words such as "week" or
 * "custom" link the two sides, which number periods and proxy types differently. Login and
 * password are copied as they stand in the file and deciphered only in Read.
 */
#include "update_engine/settings/old_client_options.h"

#include "common/xml_text.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <tinyxml.h>

#include "common/crypto_helpers.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/strings.h"
#include "platform/registry/registry.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "update_engine/base/update_helpers.h"

namespace UpdateUtil {

const wchar_t kOldUpdateClientOptionsKey[] = L"OldUpdateClientOptions";
const wchar_t kOldUpdateConfigFileName[] = L"NuboUpdate.config";

namespace {

const wchar_t kCategory[] = L"Old Client Options";

// KindBool and KindNumber are both stored as a DWORD; the separate kinds keep a flag from being
// read through the number overload and the reverse.
enum OptionKind { KindBool, KindNumber, KindText };

struct OptionEntry {
    const wchar_t* name;
    OptionKind kind;
};

// The position of an entry is its option index, so a new entry has to go in at the place its
// Old... constant has. The table is built once, on first use.
const std::vector<OptionEntry>& OptionTable() {
    static const std::vector<OptionEntry> table = [] {
        std::vector<OptionEntry> t = {
            {L"auto_check", KindBool},     {L"auto_install", KindBool},        {L"proxy_type", KindText},
            {L"proxy_address", KindText},  {L"proxy_port", KindNumber},        {L"proxy_login", KindText},
            {L"proxy_password", KindText}, {L"use_default_servers", KindBool}, {L"custom_servers", KindText},
            {L"update_period", KindText},  {L"show_notifications", KindBool},  {L"options_import_stamp", KindText},
        };
        // A throw here leaves the static uninitialised, so the next call builds and checks the
        // table again.
        for (const auto& e : t) {
            if (!e.name || !*e.name) {
                throw std::runtime_error("OldUpdateClientOptions registry keys initialization error.");
            }
        }
        return t;
    }();
    return table;
}

// The import stamp's index is an exclusive upper bound: the stamp is in the table and can be named
// for writing, but no ReadOldOption overload will read it.
bool IndexOfKind(int index, OptionKind kind) {
    const auto& table = OptionTable();
    return index >= 0 && index < OldOptionsImportStamp && table[static_cast<size_t>(index)].kind == kind;
}

// The previous client's passphrase, kept as a block and a repeating key.
std::string BuiltInPassphrase() {
    static const unsigned char block[49] = {
        0x93, 0x8C, 0x20, 0xAD, 0x0C, 0xB5, 0xE9, 0xFD, 0x1E, 0x56, 0xCF, 0x96, 0xCE, 0x59, 0x59, 0x7B, 0xF0,
        0x59, 0x45, 0x94, 0x56, 0x26, 0x67, 0x83, 0x45, 0xC5, 0x27, 0xE1, 0x20, 0xF3, 0x90, 0x0F, 0x0B, 0x1C,
        0x9E, 0x84, 0x88, 0x98, 0x39, 0xA6, 0x4A, 0xB2, 0xF6, 0xB5, 0x0C, 0x48, 0xFB, 0xAE, 0xC9};
    static const unsigned char key[36] = {0xD1, 0xDB, 0x6D, 0xDC, 0x7C, 0xE2, 0x86, 0xC4, 0x6A, 0x26, 0x97, 0xCF,
                                          0xAD, 0x2F, 0x6C, 0x11, 0xC0, 0x13, 0x08, 0xD6, 0x23, 0x40, 0x0C, 0xB2,
                                          0x14, 0xF2, 0x65, 0x88, 0x7A, 0x9A, 0xA3, 0x55, 0x40, 0x59, 0xEF, 0xB1};
    std::string text(sizeof block, '\0');
    // The key is shorter than the block and starts again from its first byte: block[35] pairs with
    // key[35], block[36] with key[0]. The length comes from the block, so a zero byte would not
    // cut the text short.
    for (size_t i = 0; i < sizeof block; ++i) text[i] = static_cast<char>(block[i] ^ key[i % sizeof key]);
    return text;
}

std::wstring OsTextOfTime() { return platform::Utf8ToUtf16(boost::posix_time::to_iso_string(LocalNow())); }

// A null parent gives null, so lookups can be chained through elements that may be absent, as with
// "dirs" and its child, without a test at each level.
const TiXmlElement* Child(const TiXmlElement* parent, const char* name) {
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// A missing element and one without text both come back as an empty string; HasText tells an
// element with text from these two.
std::string TextOf(const TiXmlElement* element) {
    const char* text = element ? element->GetText() : nullptr;
    return text ? std::string(text) : std::string();
}

bool HasText(const TiXmlElement* element) { return element && element->GetText(); }

}  // namespace

// Unlike IndexOfKind this accepts the whole table, the import stamp included, because the writers
// need that name too. An index outside the table gives a placeholder name instead of an error.
std::wstring OldOptionName(int index) {
    const auto& table = OptionTable();
    if (index < 0 || static_cast<size_t>(index) >= table.size()) return L"unknown_option_name";
    return table[static_cast<size_t>(index)].name;
}

// The key is opened as a subkey of the common machine-wide key. A failed open gives a null
// pointer, which both callers test before they read.
std::shared_ptr<OrvoCommon::RegistryRead> OpenOldOptionsKey() {
    return OrvoCommon::OrFallback(
        kCategory, L"open the previous client's options", std::shared_ptr<OrvoCommon::RegistryRead>(), [] {
            auto common = OrvoCommon::CreateRegKeyOrvoCommonLocalMachine();
            return std::make_shared<OrvoCommon::RegistryRead>(common->key, kOldUpdateClientOptionsKey);
        });
}

namespace {

// One value of the table's kind for the index, read by query; false when the index is of
// another kind or the value is missing or of another type.
template <class T, class Query>
bool ReadOption(int index, OptionKind kind, T& value, Query query) {
    if (!IndexOfKind(index, kind)) return false;
    // The assignment happens only after the query has returned, so when the query throws, value
    // keeps what the caller had in it. Callers can therefore pass a variable that already holds a
    // default.
    return OrvoCommon::Attempt(kCategory, L"read a previous client's option",
                               [&] { value = query(OldOptionName(index)); });
}

}  // namespace

bool ReadOldOption(int index, bool& value, const OrvoCommon::RegistryRead& key) {
    return ReadOption(index, KindBool, value, [&key](const std::wstring& name) { return key.QueryDWORD(name) != 0; });
}

bool ReadOldOption(int index, DWORD& value, const OrvoCommon::RegistryRead& key) {
    return ReadOption(index, KindNumber, value, [&key](const std::wstring& name) { return key.QueryDWORD(name); });
}

bool ReadOldOption(int index, std::wstring& value, const OrvoCommon::RegistryRead& key) {
    return ReadOption(index, KindText, value, [&key](const std::wstring& name) { return key.QueryString(name); });
}

// Splits the stored text at blanks, the form WriteOldCustomServers produces. A missing value, an
// empty text and a text of blanks alone all give null, so the caller never receives an empty list.
ServerListPtr ReadOldCustomServers(const OrvoCommon::RegistryRead& key) {
    std::wstring text;
    if (!ReadOldOption(OldCustomServers, text, key) || text.empty()) return nullptr;
    auto list = std::make_shared<ServerList>();
    size_t start = 0;
    for (;;) {
        size_t blank = text.find(L' ', start);
        std::wstring piece = text.substr(start, blank == std::wstring::npos ? std::wstring::npos : blank - start);
        // Two blanks in a row, or one at either end, make an empty piece that is skipped: "a  b"
        // gives the pieces "a", "" and "b", and the list holds "a" and "b".
        if (!piece.empty()) list->push_back(piece);
        if (blank == std::wstring::npos) break;
        start = blank + 1;
    }
    return list->empty() ? nullptr : list;
}

// Fields whose value is missing keep what the caller put in them, and the result is true once at
// least one option was taken over. If an exception ends the work midway the result is false,
// though fields set before it stay changed.
bool ConvertOldClientSettings(OldClientSettings& settings) {
    // A reader that never throws: whatever goes wrong reads as "no options".
    return OrvoCommon::OrFallback<OrvoCommon::AnyException>(
        kCategory, L"convert the previous client's options", false, [&] {
            auto key = OpenOldOptionsKey();
            if (!key) return false;
            bool found = false;
            bool flag = false;
            // The comma operator puts both assignments under the if, so found changes only
            // together with the setting.
            if (ReadOldOption(OldAutoCheck, flag, *key)) settings.auto_check = flag, found = true;
            if (ReadOldOption(OldAutoInstall, flag, *key)) settings.auto_install = flag, found = true;
            if (ReadOldOption(OldShowNotifications, flag, *key)) settings.show_notifications = flag, found = true;
            if (ReadOldOption(OldUseDefaultServers, flag, *key)) settings.use_default_servers = flag, found = true;
            if (ServerListPtr servers = ReadOldCustomServers(*key)) {
                settings.custom_servers = servers;
                found = true;
            }
            std::wstring period;
            if (ReadOldOption(OldUpdatePeriod, period, *key)) {
                // Periods count from 0 here but from 1 in OldUpdateConfig; the text in the
                // registry joins the two. A month is 3 there, is written as "month" and becomes 2
                // here. An unknown word changes nothing and does not count as found.
                if (period == L"day") settings.update_period = 0, found = true;
                else if (period == L"week") settings.update_period = 1, found = true;
                else if (period == L"month") settings.update_period = 2, found = true;
            }
            return found;
        });
}

// Each option is taken over on its own, so a missing one leaves its member as it was. Login and
// password differ: once the value is present the member is replaced, and it becomes empty if
// deciphering throws.
void OldUpdateClientOptions::Read() {
    OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"read the previous client's proxy options", [&] {
        auto key = OpenOldOptionsKey();
        if (!key) return;
        std::wstring text;
        if (ReadOldOption(OldProxyType, text, *key)) proxy_type = ProxyTypeFromText(text);
        if (ReadOldOption(OldProxyAddress, text, *key)) proxy_address = text;
        DWORD port = 0;
        if (ReadOldOption(OldProxyPort, port, *key)) proxy_port = port;
        if (ReadOldOption(OldProxyLogin, text, *key)) proxy_login = DecipherOldValue(WideToAnsi(text));
        if (ReadOldOption(OldProxyPassword, text, *key)) proxy_password = DecipherOldValue(WideToAnsi(text));
    });
}

// Construction succeeds even when the file cannot be read, does not parse or has another root
// element; the members then keep their initial values. The same holds for each element that is
// absent.
OldUpdateConfig::OldUpdateConfig(const std::wstring& path) : path_(path) {
    OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"read the previous client's settings file", [&] {
        std::string bytes;
        if (TryReadWholeFile(path, &bytes, kAnyFileSize) != WholeFileRead::Read) return;
        TiXmlDocument doc;
        OrvoCommon::ParseXmlText(doc, bytes);
        if (doc.Error()) return;
        const TiXmlElement* root = doc.RootElement();
        if (!root || root->ValueStr() != "update_config") return;

        const TiXmlElement* server = Child(root, "server");
        if (const TiXmlElement* e = Child(server, "use_default")) use_default_servers_ = TextOf(e) == "true";
        if (const TiXmlElement* list = Child(server, "custom_servers")) {
            for (const TiXmlElement* e = list->FirstChildElement("custom_server"); e;
                 e = e->NextSiblingElement("custom_server")) {
                custom_servers_.push_back(AnsiToWide(TextOf(e)));
            }
        }
        const TiXmlElement* proxy = Child(root, "proxy");
        if (proxy) {
            const char* sel = proxy->Attribute("sel_type");
            const std::string type = sel ? sel : "";
            // A proxy element with a missing or unknown sel_type gives 1, for which
            // ProxyTypeToText writes "none".
            proxy_type_ = type == "iexplorer" ? 2 : type == "custom" ? 3 : 1;
        }
        if (const TiXmlElement* e = Child(proxy, "custom_proxy")) custom_proxy_ = TextOf(e);
        if (const TiXmlElement* e = Child(proxy, "custom_port")) {
            // An element without text keeps the initial port instead of turning it into 0. Text
            // that does not start with a number does give 0, as strtoul reports no error here.
            if (HasText(e)) custom_port_ = static_cast<DWORD>(std::strtoul(TextOf(e).c_str(), nullptr, 10));
        }
        const TiXmlElement* update = Child(root, "auto_update");
        if (update) {
            const char* sel = update->Attribute("sel_type");
            auto_check_ = sel && std::string(sel) == "automatic";
        }
        if (const TiXmlElement* e = Child(update, "period")) {
            const std::string period = TextOf(e);
            update_period_ = period == "month" ? 3 : period == "week" ? 2 : 1;
        }
        if (const TiXmlElement* e = Child(update, "notifications")) notifications_ = TextOf(e) == "true";
        if (const TiXmlElement* e = Child(update, "auto_install")) auto_install_ = TextOf(e) == "true";
        const TiXmlElement* auth = Child(proxy, "proxy_auth");
        if (auth) {
            const char* enabled = auth->Attribute("enabled");
            proxy_auth_ = enabled && std::string(enabled) == "true";
        }
        if (const TiXmlElement* e = Child(auth, "login")) proxy_login_ = TextOf(e);
        if (const TiXmlElement* e = Child(auth, "password")) proxy_password_ = TextOf(e);
        if (const TiXmlElement* e = Child(Child(root, "dirs"), "installs_copy_dir")) {
            // This has a guard of its own because the checked conversion can fail on badly encoded
            // text; only this folder is then left unset.
            OrvoCommon::Attempt(kCategory, L"decode installs_copy_dir",
                                [&] { installs_copy_dir_ = Utf8ToWideChecked(TextOf(e)); });
        }
    });
}

std::string OldClientPassphrase() {
    return platform::PlatformSetting("old_update_client_passphrase", BuiltInPassphrase());
}

std::wstring DecipherOldValue(const std::string& hexText) {
    // Crypto++ and the hex decoding throw std::exception kinds of their own.
    return OrvoCommon::OrFallback<std::exception>(
        kCategory, L"decipher a previous client's value", std::wstring(),
        [&] { return AnsiToWide(SignUtility::DecryptHexString(hexText, OldClientPassphrase())); });
}

// Gives 0 for none, 1 for ie and 2 for custom, one less than the numbers ProxyTypeToText takes.
// The two are not inverses: a file's "iexplorer" is 2, is stored as "ie" and is read back as 1.
// Pass the text between them, not the number.
int ProxyTypeFromText(const std::wstring& text) {
    if (text == L"custom") return 2;
    if (text == L"ie") return 1;
    return 0;
}

std::wstring ProxyTypeToText(int type) {
    if (type == 3) return L"custom";
    if (type == 2) return L"ie";
    return L"none";
}

// Takes the numbering of OldUpdateConfig, 1 to 3; any value other than 2 or 3 is written as "day".
std::wstring PeriodToText(int period) {
    if (period == 3) return L"month";
    if (period == 2) return L"week";
    return L"day";
}

void WriteOldProxyType(OrvoCommon::RegistryWrite& key, int type) {
    key.SetString(OldOptionName(OldProxyType), ProxyTypeToText(type));
}

void WriteOldUpdatePeriod(OrvoCommon::RegistryWrite& key, int period) {
    key.SetString(OldOptionName(OldUpdatePeriod), PeriodToText(period));
}

// The blank is the separator, so a server entry must not contain one. An empty list writes
// nothing, which leaves a value already in the registry in place.
void WriteOldCustomServers(OrvoCommon::RegistryWrite& key, const ServerList& servers) {
    if (servers.empty()) return;
    std::wstring text;
    for (const auto& url : servers) text += url + L" ";
    // Removes the blank after the last entry: "a" and "b" build "a b " and are stored as "a b".
    // The early return for an empty list guarantees there is a character to remove.
    text.pop_back();
    key.SetString(OldOptionName(OldCustomServers), text);
}

void WriteOldOptionText(OrvoCommon::RegistryWrite& key, int index, const std::wstring& text) {
    key.SetString(OldOptionName(index), text);
}

void WriteOldOptionText(OrvoCommon::RegistryWrite& key, int index, const std::string& ansiText) {
    key.SetString(OldOptionName(index), AnsiToWide(ansiText));
}

// Looks for the settings file in the folder of the server path and writes nothing when that path
// is not found. The folder text is joined to the file name directly, so it has to end with a
// separator. Settings that the file does not give are written with the initial values of
// OldUpdateConfig.
void ImportOldConfigFile() {
    OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"import the previous client's settings file", [&] {
        std::wstring server;
        if (!OrvoCommon::GetOrvoComServerPath(&server)) return;
        OldUpdateConfig config(GetDirectoryOfPath(server) + kOldUpdateConfigFileName);
        OrvoCommon::RegistryWrite key(HKEY_LOCAL_MACHINE,
                                      std::wstring(OrvoCommon::kOrvoCommonKey) + L"\\" + kOldUpdateClientOptionsKey);
        key.SetDWORD(OldOptionName(OldAutoCheck), config.GetAutoCheck() ? 1 : 0);
        key.SetDWORD(OldOptionName(OldAutoInstall), config.GetAutoInstall() ? 1 : 0);
        key.SetDWORD(OldOptionName(OldUseDefaultServers), config.GetUseDefaultServers() ? 1 : 0);
        key.SetDWORD(OldOptionName(OldShowNotifications), config.GetNotifications() ? 1 : 0);
        WriteOldCustomServers(key, config.GetCustomServers());
        WriteOldUpdatePeriod(key, config.GetUpdatePeriod());
        WriteOldProxyType(key, config.GetProxyType());
        WriteOldOptionText(key, OldProxyAddress, config.GetCustomProxy());
        key.SetDWORD(OldOptionName(OldProxyPort), config.GetCustomPort());
        WriteOldOptionText(key, OldProxyLogin, config.GetProxyLogin());
        WriteOldOptionText(key, OldProxyPassword, config.GetProxyPassword());
        // The stamp, local time in ISO form, goes last: if an earlier write throws, the guard ends
        // the import before the stamp is renewed.
        WriteOldOptionText(key, OldOptionsImportStamp, OsTextOfTime());
    });
}

}  // namespace UpdateUtil
