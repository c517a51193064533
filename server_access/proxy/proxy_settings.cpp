/*
 * Keeps one proxy record per process in step with the registry and converts the password to and
 * from its stored form. The first successful read goes through TheHolder to Load, and later reads
 * hand out the record kept in memory. SetProxySettings checks a new record, swaps it in and writes
 * it with Save, which also derives the verifier that Load recomputes. g_makeMutex covers making
 * the holder and the holder's own mutex covers its record; the first is released before the second
 * is taken.
 */
#include "server_access/proxy/proxy_settings.h"

#include <mutex>
#include <stdexcept>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/long_num.h"
#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "platform/base/text.h"
#include "server_access/http/http_url.h"

namespace OrvoUtil {

namespace {

const wchar_t kConnectionKey[] = L"Connection";

// The build's passphrase: one character, at a fixed position, of each of these texts.
std::string BuiltInPassphrase() {
    static const wchar_t* const kTexts[14] = {L"Quillbrae", L"orvo-map", L"tray:icon", L"proxy",   L"cable-7",
                                              L"northline", L"river",    L"K-12a",     L"#tagged", L"zone9",
                                              L"updater",   L"Lantern",  L"solid",     L"Ferry"};
    // The two tables run in parallel, so each position has to be a valid index into the text of
    // the same rank. A change to either table changes the passphrase, and passwords enciphered
    // under the old one no longer decipher.
    static const int kPositions[14] = {0, 1, 4, 2, 5, 0, 3, 1, 0, 4, 2, 0, 3, 1};
    std::wstring text;
    for (int i = 0; i < 14; ++i) text += kTexts[i][kPositions[i]];
    return WideToAnsi(text);
}

// The verifier's marker of this build (9 ASCII characters).
const char kBuiltInMarker[] = "qB:orvo#9";

std::string VerifierMarker() { return platform::PlatformSetting("proxy_verifier_marker", kBuiltInMarker); }

// Reverses ProxyModeText for the texts that Save writes; unknown text counts as no proxy instead
// of failing the load.
uint32_t ModeFromText(const std::wstring& text) {
    if (text == L"ie") return 1;
    if (text == L"custom") return 2;
    return 0;
}

uint32_t AuthKindFromText(const std::wstring& text) {
    if (text == L"ntlm") return 1;
    if (text == L"custom") return 2;
    return 0;
}

// "host[:port]" (an IPv6 literal in square brackets); a port that is not a decimal number of 32
// bits fails the load. A user part before "@" stays in the host, which the clients refuse.
void ParseProxyAddr(const std::wstring& text, std::wstring& host, uint32_t& port) {
    std::wstring digits;
    bool hasPort = false;
    if (UpdATLEx::SplitHostAndPort(text, host, digits, hasPort) != UpdATLEx::UrlError::kNone)
        throw unicore::exception("ProxyAddr: the proxy address is malformed");
    // Without a port the caller's value stays, which is 80 in a fresh ProxySettings.
    if (!hasPort) return;
    uint64_t value = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') throw unicore::exception("ProxyAddr: the proxy port is not a number");
        value = value * 10 + static_cast<uint64_t>(c - L'0');
        // Tested after each digit, so value stays below 43 billion and the 64-bit arithmetic
        // cannot wrap: 4294967295 passes, while 4294967296 throws at its last digit.
        if (value > 0xFFFFFFFFull) throw unicore::exception("ProxyAddr: the proxy port is not a number");
    }
    if (digits.empty()) throw unicore::exception("ProxyAddr: the proxy port is not a number");
    port = static_cast<uint32_t>(value);
}

// The text in Windows-1251, or false when the code page lacks one of its characters.
bool ToAnsiExactly(const std::wstring& text, std::string& out) {
    out.clear();
    for (wchar_t unit : text) {
        unsigned char byte = 0;
        // A zero unit is refused as well, since a registry string ends at the first one and the
        // rest would be lost. On false, out holds just the part converted so far.
        if (unit == 0 || !platform::WideToCp1251(unit, &byte)) return false;
        out += static_cast<char>(byte);
    }
    return true;
}

// Save and CheckStorable share these two conditions, so the texts that get written are the ones
// that get checked. A login counts only with a proxy mode and kind 2; a password also needs a
// login that is not empty.
bool WritesLogin(const ConnectionOptions::ProxySettings& s) { return s.mode != 0 && s.auth_kind == 2; }
bool WritesPassword(const ConnectionOptions::ProxySettings& s) { return WritesLogin(s) && !s.login.empty(); }

// Credentials that would be stored or sent altered are refused before anything changes.
void CheckStorable(const ConnectionOptions::ProxySettings& s) {
    if (!WritesLogin(s)) return;
    std::string ansi;
    if (!ToAnsiExactly(s.login, ansi))
        throw unicore::exception("The proxy login holds characters that Windows-1251 cannot store");
    if (WritesPassword(s) && !ToAnsiExactly(s.password, ansi))
        throw unicore::exception("The proxy password holds characters that Windows-1251 cannot store");
}

struct ProxySettingsHolder {
    std::mutex mutex;
    ProxySettingsPtr current;
};

std::mutex g_makeMutex;
ProxySettingsHolder* g_holder = nullptr;  // made once, lives until the process ends

// The holder, made by a successful load. Without the "Connection" key nothing is kept (null):
// the main application may write the key later, and the first read after that loads it. With
// makeWithoutKey (a replacement that saves the key at once) the holder is made from the defaults.
ProxySettingsHolder* TheHolder(bool makeWithoutKey) {
    // Held through the load, so two first callers cannot both make a holder. If Load throws,
    // g_holder is still null and the next call tries again.
    std::lock_guard<std::mutex> lock(g_makeMutex);
    if (!g_holder) {
        ProxySettingsPtr loaded;
        if (ConnectionOptions::HasStoredConnectionSettings()) {
            loaded = ConnectionOptions::ProxySettings::Load();
        } else if (makeWithoutKey) {
            loaded = std::make_shared<ConnectionOptions::ProxySettings>();
        } else {
            return nullptr;
        }
        g_holder = new ProxySettingsHolder();
        g_holder->current = loaded;
    }
    return g_holder;
}

}  // namespace

ConnectionOptions::ProxySettings::ProxySettings(uint32_t mode_, const std::wstring& host_, uint32_t port_,
                                                uint32_t auth_kind_, const std::wstring& login_,
                                                const std::wstring& password_, bool allow_any_client_)
    : mode(mode_),
      host(host_),
      port(port_),
      auth_kind(auth_kind_),
      login(login_),
      password(password_),
      allow_any_client(allow_any_client_) {}

std::string ConnectionOptions::MakePasswordPassphrase() {
    return platform::PlatformSetting("proxy_password_passphrase", BuiltInPassphrase());
}

std::wstring ConnectionOptions::ProxyModeText(uint32_t mode) {
    if (mode == 1) return L"ie";
    if (mode == 2) return L"custom";
    return L"no";
}

std::wstring ConnectionOptions::ProxyAuthKindText(uint32_t kind) {
    if (kind == 1) return L"ntlm";
    if (kind == 2) return L"custom";
    return L"no";
}

bool ConnectionOptions::HasStoredConnectionSettings() {
    return OrvoCommon::Attempt(L"ConnectionOptions", L"open the stored connection settings", [] {
        auto common = OrvoCommon::CreateRegKeyOrvoCommonCurrentUser();
        OrvoCommon::RegistryRead connection(common->key, kConnectionKey);
    });
}

std::string MakeAllowAnyClientVerifier(const std::string& ansiPassword, const std::string& random) {
    // The password is part of the hash, so a Dummy value made for one password does not match
    // another, and Load then leaves allow_any_client false.
    return SignUtility::StringSha256Hex(ansiPassword + random + VerifierMarker());
}

std::wstring EncipherProxyPassword(const std::wstring& password) {
    std::string ansi;
    if (!ToAnsiExactly(password, ansi))
        throw unicore::exception("The proxy password holds characters that Windows-1251 cannot store");
    // Reading hex text as a number loses its leading zeros; the "1" in front keeps them. Cipher
    // text "0a" becomes 10a hex, which is 266 or 8 * 33 + 2, so two radix-33 digits, and it comes
    // back as "10a". Without the "1" it would come back as "a".
    const std::string hex = "1" + SignUtility::EncryptToHexString(ansi, ConnectionOptions::MakePasswordPassphrase());
    try {
        return LangService::CLongNum(16, AnsiToWide(hex)).ToString(33).get();
    } catch (...) {
        throw unicore::exception("The proxy password could not be enciphered");
    }
}

std::wstring DecipherProxyPassword(const std::wstring& stored) {
    std::wstring hex;
    try {
        hex = LangService::CLongNum(33, stored).ToString(16).get();
    } catch (...) {
        // The radix numbers' own errors are not standard exceptions.
        throw unicore::exception("ProxyPassword: the stored proxy password is damaged");
    }
    // EncipherProxyPassword puts a "1" in front, so a number without it, or with nothing behind
    // it, is not one of its results.
    if (hex.size() < 2 || hex[0] != L'1')
        throw unicore::exception("ProxyPassword: the stored proxy password is damaged");
    try {
        return AnsiToWide(
            SignUtility::DecryptHexString(WideToAnsi(hex.substr(1)), ConnectionOptions::MakePasswordPassphrase()));
    } catch (...) {
        throw unicore::exception("ProxyPassword: the stored proxy password does not decipher");
    }
}

std::shared_ptr<ConnectionOptions::ProxySettings> ConnectionOptions::ProxySettings::Load() {
    auto settings = std::make_shared<ProxySettings>();
    auto common = OrvoCommon::CreateRegKeyOrvoCommonCurrentUser();
    OrvoCommon::RegistryRead key(common->key, kConnectionKey);
    settings->mode = ModeFromText(key.QueryString(L"UseProxy", L"no"));
    const std::wstring addr = key.QueryString(L"ProxyAddr", L"");
    if (!addr.empty()) ParseProxyAddr(addr, settings->host, settings->port);
    // From here on each early return leaves the remaining fields at their defaults, so values that
    // the mode or kind does not use are not read and cannot fail the load. The address is already
    // parsed, so a malformed one fails even with mode 0.
    if (settings->mode == 0) return settings;
    settings->auth_kind = AuthKindFromText(key.QueryString(L"ProxyAuth", L"no"));
    if (settings->auth_kind != 2) return settings;
    settings->login = key.QueryString(L"ProxyLogin", L"");
    const std::wstring stored = key.QueryString(L"ProxyPassword", L"");
    if (settings->login.empty() || stored.empty()) return settings;
    settings->password = DecipherProxyPassword(stored);
    const std::wstring random = key.QueryString(L"Random", L"");
    const std::wstring dummy = key.QueryString(L"Dummy", L"");
    // Save writes both as empty text when the flag is off, so the flag needs both values and a
    // matching hash.
    if (!random.empty() && !dummy.empty()) {
        settings->allow_any_client =
            MakeAllowAnyClientVerifier(WideToAnsi(settings->password), WideToAnsi(random)) == WideToAnsi(dummy);
    }
    return settings;
}

void ConnectionOptions::ProxySettings::Save(const ProxySettings& s) {
    // Repeated here because Save can be called directly. It has to come before the first write, so
    // that a refused record leaves the key as it was.
    CheckStorable(s);
    auto common = OrvoCommon::CreateRegKeyOrvoCommonCurrentUserWrite();
    OrvoCommon::RegistryWrite key(common->key, kConnectionKey);
    key.SetString(L"UseProxy", ProxyModeText(s.mode));
    if (!s.host.empty()) key.SetString(L"ProxyAddr", s.host + L":" + std::to_wstring(s.port));
    if (s.mode != 0) key.SetString(L"ProxyAuth", ProxyAuthKindText(s.auth_kind));
    if (WritesLogin(s)) {
        key.SetString(L"ProxyLogin", s.login);
    } else {
        key.DeleteValue(L"ProxyLogin");
    }
    if (!WritesPassword(s)) {
        // No secret of an earlier record stays behind.
        for (const wchar_t* name : {L"ProxyPassword", L"Random", L"Dummy"}) key.DeleteValue(name);
        return;
    }
    key.SetString(L"ProxyPassword", EncipherProxyPassword(s.password));
    if (s.allow_any_client) {
        const std::string random = SignUtility::RandomHexString(16);
        key.SetString(L"Random", AnsiToWide(random));
        key.SetString(L"Dummy", AnsiToWide(MakeAllowAnyClientVerifier(WideToAnsi(s.password), random)));
    } else {
        key.SetString(L"Random", L"");
        key.SetString(L"Dummy", L"");
    }
}

ProxySettingsPtr GetProxySettings() {
    ProxySettingsHolder* holder = TheHolder(false);
    if (!holder) return std::make_shared<const ConnectionOptions::ProxySettings>();
    // The pointer is copied under the lock; a caller keeps its record even when SetProxySettings
    // swaps in another.
    std::lock_guard<std::mutex> lock(holder->mutex);
    return holder->current;
}

void SetProxySettings(const ConnectionOptions::ProxySettings& settings) {
    // Comes before TheHolder(true), so that a refused record neither makes a holder nor replaces
    // the current one.
    CheckStorable(settings);
    ProxySettingsHolder& holder = *TheHolder(true);
    // Held through Save, so that concurrent replacements reach the registry in the same order as
    // memory.
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.current = std::make_shared<const ConnectionOptions::ProxySettings>(settings);
    ConnectionOptions::ProxySettings::Save(settings);
}

}  // namespace OrvoUtil
