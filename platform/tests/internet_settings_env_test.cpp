// The system proxy from the environment: the mapping of http_proxy / no_proxy to the Internet
// Settings values, and the read-only key that stands in for a missing one.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/registry/registry.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace {

const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class EnvironmentProxy : public ::testing::Test {
protected:
    void SetUp() override {
        Clear();
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
    }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
    }
};

std::wstring StringValue(HKEY key, const wchar_t* name, DWORD* typeOut = nullptr) {
    wchar_t buffer[512];
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return L"(missing)";
    if (typeOut) *typeOut = type;
    return std::wstring(buffer, size / sizeof(wchar_t) - 1);
}

}  // namespace

TEST_F(EnvironmentProxy, MapsProxyAndExceptions) {
    struct Case {
        const char* label;
        const char* lowerProxy;
        const char* upperProxy;
        const char* lowerNo;
        const char* upperNo;
        bool set;
        std::wstring server;
        std::wstring override;
    };
    const Case cases[] = {
        {"nothing", nullptr, nullptr, "a.example", nullptr, false, L"", L""},
        {"empty", "", nullptr, nullptr, nullptr, false, L"", L""},
        {"host and port", "proxy.corp:3128", nullptr, nullptr, nullptr, true, L"proxy.corp:3128", L""},
        {"url with login and path", "http://user:secret@proxy.corp:8080/path?x", nullptr, nullptr, nullptr, true,
         L"user:secret@proxy.corp:8080", L""},
        {"login without a host", "http://user:secret@:8080", nullptr, nullptr, nullptr, false, L"", L""},
        {"IPv6 literal", "http://[::1]:3128/", nullptr, nullptr, nullptr, true, L"[::1]:3128", L""},
        {"host only", "http://proxy.corp/", nullptr, nullptr, nullptr, true, L"proxy.corp", L""},
        {"upper case only", nullptr, "HTTP://up.corp:1", nullptr, "up.example", true, L"up.corp:1",
         L"up.example;*.up.example"},
        {"lower case first", "low.corp:2", "up.corp:1", "low.example", "up.example", true, L"low.corp:2",
         L"low.example;*.low.example"},
        {"no port at all", "http://:3128", nullptr, nullptr, nullptr, false, L"", L""},
        {"exception forms", "p:1", nullptr, " *, .corp.example ,*.mail.example,host:8080,10.1.2.3", nullptr, true,
         L"p:1", L"*;corp.example;*.corp.example;mail.example;*.mail.example;host;*.host;10.1.2.3"},
        {"networks", "p:1", nullptr, "10.0.0.0/8,192.168.0.0/16,172.16.5.0/24,1.2.3.4/32,172.16.0.0/12,bad/8", nullptr,
         true, L"p:1", L"10.*;192.168.*;172.16.5.*;1.2.3.4"},
        {"empty and odd entries", "p:1", nullptr, ",,<local>,a;b,", nullptr, true, L"p:1", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Clear();
        if (c.lowerProxy) setenv("http_proxy", c.lowerProxy, 1);
        if (c.upperProxy) setenv("HTTP_PROXY", c.upperProxy, 1);
        if (c.lowerNo) setenv("no_proxy", c.lowerNo, 1);
        if (c.upperNo) setenv("NO_PROXY", c.upperNo, 1);
        std::wstring server = L"x", override = L"x";
        EXPECT_EQ(platform::EnvironmentInternetSettings(server, override), c.set);
        EXPECT_EQ(platform::Utf16ToUtf8(server), platform::Utf16ToUtf8(c.server));
        EXPECT_EQ(platform::Utf16ToUtf8(override), platform::Utf16ToUtf8(c.override));
    }
}

TEST_F(EnvironmentProxy, MissingKeyReadsFromTheEnvironment) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

    setenv("HTTP_PROXY", "http://proxy.corp:3128", 1);
    setenv("no_proxy", "corp.example", 1);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD enable = 0, size = sizeof(enable), type = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(enable, 1u);
    EXPECT_EQ(StringValue(key, L"proxyserver", &type), L"proxy.corp:3128");
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(StringValue(key, L"ProxyOverride"), L"corp.example;*.corp.example");
    // Read-only: nothing is written into the hive through it.
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, one, 4), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ | KEY_SET_VALUE, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInternetSettings, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(access(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str(), F_OK), -1);
}

TEST_F(EnvironmentProxy, KeyInTheHiveWins) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const DWORD zero = 0;
    ASSERT_EQ(RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    setenv("http_proxy", "proxy.corp:3128", 1);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(StringValue(key, L"ProxyServer"), L"(missing)");
    RegCloseKey(key);
}
