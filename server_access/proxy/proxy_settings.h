#pragma once
// The user's stored proxy choice, kept as string values in HKCU
// "Software\Quillbrae\Orvo\Common\Connection": UseProxy, ProxyAddr, ProxyAuth, ProxyLogin,
// ProxyPassword (enciphered under the passphrase, then written as radix-33 digits), Random and
// Dummy (the verifier of the allow-any-client flag). One holder per process keeps the current
// record; records are immutable and replaced whole.
//
// Load throws std::runtime_error "no registry key" for a missing key and unicore::exception for a
// damaged value (port, password). A profile without the "Connection" key reads as the defaults
// (direct connection) without making the holder, so a key written later is loaded when it
// appears. Save refuses, with unicore::exception, a login or password that Windows-1251 cannot
// hold, and removes a login, password, Random and Dummy that the saved record no longer uses.
#include <cstdint>
#include <memory>
#include <string>

#include "server_access/proxy/connection_options.h"

namespace OrvoUtil {

struct ConnectionOptions::ProxySettings {
    ProxySettings() = default;
    ProxySettings(uint32_t mode, const std::wstring& host, uint32_t port, uint32_t auth_kind, const std::wstring& login,
                  const std::wstring& password, bool allow_any_client);

    // 0 no proxy, 1 the system proxy, 2 the proxy given here.
    uint32_t mode = 0;
    std::wstring host;
    uint32_t port = 80;
    // 0 none, 1 NTLM with the current logon, 2 login and password.
    uint32_t auth_kind = 0;
    std::wstring login;
    std::wstring password;  // in clear text in memory only
    // The login and password may go to a client that is not fully trusted without asking.
    bool allow_any_client = false;

    // Reads the "Connection" key (see above).
    static std::shared_ptr<ProxySettings> Load();
    // Writes the "Connection" key, creating it.
    static void Save(const ProxySettings& settings);
};

typedef std::shared_ptr<const ConnectionOptions::ProxySettings> ProxySettingsPtr;

// The current settings: loaded by the first call that finds the "Connection" key and kept from
// then on (a failing load is thrown and tried again on the next call); the defaults, not kept,
// while the profile has no such key.
ProxySettingsPtr GetProxySettings();
// Replaces the current settings and saves them, under the holder's lock. A record Save refuses
// replaces nothing; a failing registry write is thrown after the replacement.
void SetProxySettings(const ConnectionOptions::ProxySettings& settings);

// The "Dummy" value: the SHA-256 (lower-case hex) of the ANSI password, the "Random" text and
// the marker (the platform setting "proxy_verifier_marker", by default the build's own 9 characters).
std::string MakeAllowAnyClientVerifier(const std::string& ansiPassword, const std::string& random);
// "1" + hex cipher text, as radix-33 digits; and back (throws unicore::exception when damaged).
std::wstring EncipherProxyPassword(const std::wstring& password);
std::wstring DecipherProxyPassword(const std::wstring& stored);

}  // namespace OrvoUtil
