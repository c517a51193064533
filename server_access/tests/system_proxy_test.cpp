// The system proxy settings: the server list, the exception list with its wildcards and
// "<local>", the resolver calls (on a stand-in resolver, and on the system's with loopback
// names), and the environment form of a profile without Internet Settings.
#include "server_access/proxy/system_proxy.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/base/sandbox.h"
#include "platform/registry/registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/log_files.h"

using OrvoUtil::CheckUrlMatchIEProxyExceptions;
using OrvoUtil::ConnectionOptions;
using Answer = OrvoUtil::ConnectionOptions::IEProxyAnswer;

namespace {

// The parts of the proxy decision are checked first as plain functions: splitting the server list,
// parsing an entry, telling local addresses and matching patterns. The later tests go through
// GetIEProxyForUrl, which reads the current user's registry settings, or the environment when
// there are none, and answers with a proxy, no proxy or unknown. SetSystemProxy writes those
// settings, FakeResolver answers name lookups, and Describe turns an answer into one string to
// compare. Registry hive and environment outlast a single test, so the fixture clears them before
// each test that uses it.
const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hive is a file that outlives a test; if it stayed, settings of an earlier test would
        // still be read. A missing file does no harm, as the result of unlink is not looked at.
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
    }
};

// ProxyEnable 1 with the given server list and exceptions (null: not written).
void SetSystemProxy(const wchar_t* servers, const wchar_t* exceptions = nullptr, DWORD enable = 1) {
    // Starting without a hive makes a null argument mean an absent value, not one left by the
    // previous call.
    unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
    OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, kInternetSettings);
    key.SetDWORD(L"ProxyEnable", enable);
    if (servers) key.SetString(L"ProxyServer", servers);
    if (exceptions) key.SetString(L"ProxyOverride", exceptions);
}

std::string Describe(const Answer& a) {
    if (a.kind == Answer::NoProxy) return "direct";
    if (a.kind == Answer::Unknown) return "unknown";
    return WideToUtf8(a.host) + ":" + std::to_string(a.port);
}

// The names of the stand-in resolver: what the hosts below resolve to and are called back.
orvo_test::FakeResolver MakeResolver() {
    // The first table maps names to addresses, the second addresses to names. An address that is
    // not in the second, such as that of outside, comes back as digits. The address of ten is
    // listed as a name too, since a host given as an address is also looked up. A host missing
    // from the first table, such as nowhere.example, does not resolve.
    return orvo_test::FakeResolver(orvo_test::FakeResolver::Names{{"upd.corp.example", {"203.0.113.10"}},
                                                                  {"corp.example", {"203.0.113.11"}},
                                                                  {"upd.example", {"203.0.113.12"}},
                                                                  {"update.example", {"203.0.113.13"}},
                                                                  {"updte.example", {"203.0.113.14"}},
                                                                  {"updxte.example", {"203.0.113.15"}},
                                                                  {"aXb", {"203.0.113.16"}},
                                                                  {"a.b", {"203.0.113.17"}},
                                                                  {"mirror", {"203.0.113.20"}},
                                                                  {"ten", {"10.1.2.3"}},
                                                                  {"10.1.2.3", {"10.1.2.3"}},
                                                                  {"twenty", {"172.20.0.1"}},
                                                                  {"home", {"192.168.5.5"}},
                                                                  {"loop", {"127.0.0.1"}},
                                                                  {"link", {"169.254.1.1"}},
                                                                  {"outside", {"172.32.0.1"}},
                                                                  {"public-first", {"203.0.113.30", "10.0.0.1"}}},
                                   {{"203.0.113.20", "mirror.corp.example"}, {"10.1.2.3", "ten.intranet"}});
}

}  // namespace

TEST(SystemProxyParts, SplitKeepsEmptyPiecesButNotAnEmptyLastOne) {
    struct Case {
        std::wstring text;
        std::vector<std::wstring> pieces;
    };
    // A separator ends a piece even when that piece is empty, but the rest after the last
    // separator counts only if it has text. So ";;" gives two empty pieces, and "a;" gives the one
    // piece a.
    const Case cases[] = {
        {L"", {}},           {L"a", {L"a"}},       {L"a;b", {L"a", L"b"}},
        {L"a;", {L"a"}},     {L";a", {L"", L"a"}}, {L"a;;b", {L"a", L"", L"b"}},
        {L";;", {L"", L""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        EXPECT_EQ(ConnectionOptions::SplitProxyServerList(c.text, L';'), c.pieces);
    }
}

TEST(SystemProxyParts, ServerEntries) {
    struct Case {
        std::wstring text;
        std::wstring scheme, host;
        uint32_t port;
    };
    // The first "=" splits off the scheme, so a=b=c:1 has the host b=c. Port 80 stands in where
    // the text after the colon is missing, is not all digits or does not fit 32 bits, as with
    // 99999999999. A full URL is not taken apart: its scheme becomes the host, with port 80.
    const Case cases[] = {
        {L"proxy:3128", L"", L"proxy", 3128},
        {L"proxy", L"", L"proxy", 80},
        {L"http=proxy:8080", L"http", L"proxy", 8080},
        {L"HTTP=proxy", L"HTTP", L"proxy", 80},
        {L"proxy:abc", L"", L"proxy", 80},
        {L"proxy:80a", L"", L"proxy", 80},
        {L"proxy:", L"", L"proxy", 80},
        {L"proxy:99999999999", L"", L"proxy", 80},
        {L"a=b=c:1", L"a", L"b=c", 1},
        {L"http://proxy:3128", L"", L"http", 80},
        {L"", L"", L"", 80},
        {L"=:7", L"", L"", 7},
        // An IPv6 literal keeps its brackets; a user part stays in the host, for the clients to
        // refuse.
        {L"http=[::1]:3128", L"http", L"[::1]", 3128},
        {L"[fe80::1%25eth0]", L"", L"[fe80::1%25eth0]", 80},
        {L"[::1", L"", L"[::1", 80},
        {L"bob:pw@127.0.0.1:47011", L"", L"bob:pw@127.0.0.1", 47011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        const auto e = ConnectionOptions::ParseProxyServerEntry(c.text);
        EXPECT_EQ(e.scheme, c.scheme);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

TEST(SystemProxyParts, LocalAddresses) {
    struct Case {
        unsigned char octets[4];
        bool local;
    };
    const Case cases[] = {
        {{127, 0, 0, 1}, true},    {{127, 255, 1, 2}, true},     {{10, 1, 2, 3}, true},     {{192, 168, 5, 5}, true},
        {{172, 16, 0, 0}, true},   {{172, 31, 255, 255}, true},  {{172, 20, 0, 1}, true},   {{169, 254, 1, 1}, true},
        {{172, 32, 0, 1}, false},  {{172, 15, 255, 255}, false}, {{192, 169, 0, 1}, false}, {{11, 0, 0, 1}, false},
        {{169, 253, 1, 1}, false}, {{203, 0, 113, 1}, false},    {{0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.octets[0]) + "." + std::to_string(c.octets[1]) + "." +
                     std::to_string(c.octets[2]) + "." + std::to_string(c.octets[3]));
        uint32_t address;
        // Copying the bytes keeps the first octet first in memory whatever the byte order of the
        // machine; building the number by shifts would not.
        std::memcpy(&address, c.octets, 4);  // network byte order
        EXPECT_EQ(ConnectionOptions::IsLocalIPv4Address(address), c.local);
    }
}

TEST(SystemProxyParts, WildcardConversionAndMatch) {
    const auto& converter = ConnectionOptions::WildcardToRegex::Instance();
    EXPECT_EQ(&converter, &ConnectionOptions::WildcardToRegex::Instance());
    EXPECT_EQ(converter.Convert("*.corp.example"), ".*\\.corp\\.example");
    // The star becomes ".*" and the other special characters are escaped, except the question mark
    // and the closing square bracket, which pass through. The question mark thus keeps its regex
    // meaning, and the bracket stands for itself once its opening partner is escaped.
    EXPECT_EQ(converter.Convert(".[\\^$|+(){}*?x]"), "\\.\\[\\\\\\^\\$\\|\\+\\(\\)\\{\\}.*?x]");
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The whole name has to match, so upd.example does not cover upd.example.org, and letter case
    // counts. In upda?te the mark makes the a optional: updte and update match, updxte does not.
    // Bytes above 0x7F are matched as they stand.
    const Case cases[] = {
        {"*.corp.example", "upd.corp.example", true},
        {"*.corp.example", "a.b.corp.example", true},
        {"*.corp.example", "corp.example", false},
        {"*.corp.example", "upd.corp.example.org", false},
        {"upd.example", "upd.example", true},
        {"upd.example", "upd.example.org", false},
        {"upd.example", "UPD.example", false},
        {"a.b", "aXb", false},
        {"upda?te.example", "updte.example", true},
        {"upda?te.example", "update.example", true},
        {"upda?te.example", "updxte.example", false},
        {"*", "anything", true},
        {"10.*", "10.1.2.3", true},
        {"(a|b)", "(a|b)", true},
        {"[x]", "[x]", true},
        {"\xf1\xe5\xf0\xe2\xe5\xf0.*", "\xf1\xe5\xf0\xe2\xe5\xf0.corp", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(CheckUrlMatchIEProxyExceptions(c.pattern, c.name), c.match);
    }
}

TEST(SystemProxyParts, InvalidPatternNeverMatchesAndLogsAnError) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without its folder";
    // A leading question mark has nothing to repeat, so the regex cannot be built. The error is
    // caught and logged, and the answer is false even for a name equal to the pattern.
    EXPECT_FALSE(CheckUrlMatchIEProxyExceptions("?bad", "?bad"));
    EXPECT_FALSE(CheckUrlMatchIEProxyExceptions("??", ""));
    const std::wstring log = orvo_test::ReadLogFiles();
    const std::wstring expected =
        L"ERROR [CheckUrlMatchIEProxyExceptions] Error while check match server URL with IE "
        L"proxy exceptions. boost::regex_error description: ";
    size_t first = log.find(expected);
    ASSERT_NE(first, std::wstring::npos) << WideToUtf8(log);
    EXPECT_NE(log.find(expected, first + 1), std::wstring::npos);
}

TEST_F(SystemProxyTest, SettingsThatAnswerNoProxy) {
    struct Case {
        const char* label;
        bool write;
        DWORD enable;
        const wchar_t* servers;
    };
    const Case cases[] = {
        {"no key", false, 0, nullptr},
        {"disabled", true, 0, L"proxy:3128"},
        {"no server value", true, 1, nullptr},
        {"empty server value", true, 1, L""},
    };
    // The resolver is passed to no call: it acts by existing, so it must live as long as the
    // lookups that are to use it.
    orvo_test::FakeResolver resolver = MakeResolver();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
        if (c.write) SetSystemProxy(c.servers, nullptr, c.enable);
        ConnectionOptions::IEProxySettings settings;
        EXPECT_FALSE(ConnectionOptions::ReadIEProxySettings(settings));
        EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"upd.example", L"HTTP")), "direct");
    }
    // ProxyEnable of another type.
    unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
    OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER, kInternetSettings);
    // The value is a string, not a DWORD, so the 1 in it does not turn the proxy on.
    key.SetString(L"ProxyEnable", L"1");
    key.SetString(L"ProxyServer", L"proxy:3128");
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"upd.example", L"HTTP")), "direct");
}

TEST_F(SystemProxyTest, ReadSettingsKeepTheFirstEntryOfASchemeAndTakeOutLocal) {
    // The server list splits into five pieces. HTTP keeps a:1, c:3 becomes the default under the
    // empty scheme, the empty piece has that same key and is ignored, and ftp gets port 80, which
    // makes three entries.
    SetSystemProxy(L"HTTP=a:1;HTTP=b:2;c:3;;ftp=d", L"<local>;*.corp;<LOCAL>;;x;<local>");
    ConnectionOptions::IEProxySettings s;
    ASSERT_TRUE(ConnectionOptions::ReadIEProxySettings(s));
    // The size is asserted first, because operator[] below would add an entry that is missing.
    ASSERT_EQ(s.servers.size(), 3u);
    EXPECT_EQ(s.servers[L"HTTP"].host, L"a");
    EXPECT_EQ(s.servers[L"HTTP"].port, 1u);
    EXPECT_EQ(s.servers[L""].host, L"c");  // the later empty entry does not replace it
    EXPECT_EQ(s.servers[L"ftp"].port, 80u);
    EXPECT_TRUE(s.bypass_local);
    // Both lower-case local marks are gone from the list and have set the flag; the upper-case one
    // and the empty piece stay, in their order.
    EXPECT_EQ(s.exceptions, (std::vector<std::wstring>{L"*.corp", L"<LOCAL>", L"", L"x"}));
}

TEST_F(SystemProxyTest, AnswersByServerListAndExceptions) {
    struct Case {
        const char* label;
        const wchar_t* servers;
        const wchar_t* exceptions;
        const wchar_t* host;
        const wchar_t* scheme;
        std::string answer;
    };
    // The entry with the very same scheme is taken, then the one with the empty scheme, and with
    // neither the answer is unknown: http= does not serve HTTP. The list https=p2:1;; splits into
    // one entry and an empty piece, and that piece is the default that answers ":80".
    const Case cases[] = {
        {"single server serves every scheme", L"proxy.corp:3128", nullptr, L"upd.example", L"HTTP", "proxy.corp:3128"},
        {"single server, other scheme", L"proxy.corp:3128", nullptr, L"upd.example", L"FTP", "proxy.corp:3128"},
        {"lower-case per-protocol list", L"http=p1:8080;https=p2:8443", nullptr, L"upd.example", L"HTTP", "unknown"},
        {"per-protocol list with HTTP", L"HTTP=p1:8080;https=p2:8443", nullptr, L"upd.example", L"HTTP", "p1:8080"},
        {"per-protocol list with a default", L"https=p2:8443;p3", nullptr, L"upd.example", L"HTTP", "p3:80"},
        {"bad port", L"HTTP=p1:port", nullptr, L"upd.example", L"HTTP", "p1:80"},
        {"doubled separator gives an empty default", L"https=p2:1;;", nullptr, L"upd.example", L"HTTP", ":80"},
        {"own entry wins over the empty one", L"HTTP=p1:1;;", nullptr, L"upd.example", L"HTTP", "p1:1"},
        {"star-dot-domain excepts a sub-domain", L"p:1", L"*.corp.example", L"upd.corp.example", L"HTTP", "direct"},
        {"star-dot-domain keeps the bare domain", L"p:1", L"*.corp.example", L"corp.example", L"HTTP", "p:1"},
        {"exact exception", L"p:1", L"upd.example", L"upd.example", L"HTTP", "direct"},
        {"exact exception is exact", L"p:1", L"upd.example", L"update.example", L"HTTP", "p:1"},
        {"dot matches only a dot", L"p:1", L"a.b", L"aXb", L"HTTP", "p:1"},
        {"dot matches a dot", L"p:1", L"a.b", L"a.b", L"HTTP", "direct"},
        {"question mark is a quantifier", L"p:1", L"upda?te.example", L"updte.example", L"HTTP", "direct"},
        {"question mark is no wildcard", L"p:1", L"upda?te.example", L"updxte.example", L"HTTP", "p:1"},
        {"later exception in the list", L"p:1", L"none.example;;upd.*", L"upd.example", L"HTTP", "direct"},
        {"exception by the reverse name", L"p:1", L"*.corp.example", L"mirror", L"HTTP", "direct"},
        {"address without a name comes back numeric", L"p:1", L"172.32.*", L"outside", L"HTTP", "direct"},
        {"excepted even with unknown scheme entry", L"https=p:1", L"upd.example", L"upd.example", L"HTTP", "direct"},
        {"unknown name is never excepted", L"p:1", L"*", L"nowhere.example", L"HTTP", "p:1"},
        {"host with port is never excepted", L"p:1", L"*", L"upd.example:8080", L"HTTP", "p:1"},
        {"URL is never excepted", L"p:1", L"*", L"http://upd.example/", L"HTTP", "p:1"},
        {"unknown name and no entry", L"https=p:1", L"*", L"nowhere.example", L"HTTP", "unknown"},
        {"case of names counts", L"p:1", L"UPD.example", L"upd.example", L"HTTP", "p:1"},
    };
    orvo_test::FakeResolver resolver = MakeResolver();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Exceptions are decided before the scheme and give direct even where no entry fits. A
        // pattern is tried on the given host and on the name its address resolves back to, so
        // mirror is excepted through mirror.corp.example. A host that does not resolve is not
        // excepted, even by a lone star.
        SetSystemProxy(c.servers, c.exceptions);
        EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(c.host, c.scheme)), c.answer);
    }
}

TEST_F(SystemProxyTest, LocalBypassByTheFirstAddress) {
    struct Case {
        const wchar_t* host;
        std::string answer;
    };
    // Only the first address counts: public-first begins with a public one and goes through the
    // proxy despite its second, private one. The host nowhere does not resolve, so it cannot be
    // found local.
    const Case cases[] = {
        {L"ten", "direct"},  {L"twenty", "direct"}, {L"home", "direct"},      {L"loop", "direct"},
        {L"link", "direct"}, {L"outside", "p:1"},   {L"public-first", "p:1"}, {L"nowhere", "p:1"},
    };
    orvo_test::FakeResolver resolver = MakeResolver();
    SetSystemProxy(L"p:1", L"<local>");
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.host));
        EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(c.host, L"HTTP")), c.answer);
    }
    // "<local>" is exact: in another case it is an ordinary pattern.
    SetSystemProxy(L"p:1", L"<LOCAL>");
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"ten", L"HTTP")), "p:1");
}

TEST_F(SystemProxyTest, ResolverIsAskedForTheHostAsGiven) {
    orvo_test::FakeResolver resolver = MakeResolver();
    SetSystemProxy(L"p:1", L"x");
    ConnectionOptions::GetIEProxyForUrl(L"upd.example:8080", L"HTTP");
    ConnectionOptions::GetIEProxyForUrl(L"upd.example", L"HTTP");
    // The port is not cut off before the lookup, which is why a host with a port finds no address
    // and is not excepted.
    EXPECT_EQ(resolver.Lookups(), (std::vector<std::string>{"upd.example:8080", "upd.example"}));
    // A disabled proxy asks nobody.
    SetSystemProxy(L"p:1", L"x", 0);
    ConnectionOptions::GetIEProxyForUrl(L"upd.example", L"HTTP");
    // The count stays at 2: the switched-off setting is seen before the name is looked up.
    EXPECT_EQ(resolver.Lookups().size(), 2u);
}

TEST_F(SystemProxyTest, LoopbackNamesOnTheSystemResolver) {
    SetSystemProxy(L"p:1", L"<local>");
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"127.0.0.1", L"HTTP")), "direct");
    SetSystemProxy(L"p:1", L"localhost");
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"localhost", L"HTTP")), "direct");
    SetSystemProxy(L"p:1", L"127.0.0.*");
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"127.0.0.1", L"HTTP")), "direct");
    SetSystemProxy(L"p:1", L"other");
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"127.0.0.1", L"HTTP")), "p:1");
}

TEST_F(SystemProxyTest, EnvironmentFormWithoutInternetSettings) {
    orvo_test::FakeResolver resolver = MakeResolver();
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"upd.example", L"HTTP")), "direct");
    struct Case {
        const char* proxyVariable;
        const char* proxy;
        const char* noProxyVariable;
        const char* noProxy;
        const wchar_t* host;
        std::string answer;
    };
    const Case cases[] = {
        // The user part stays, for the clients to refuse the proxy (never used without it).
        {"http_proxy", "http://user:pw@envproxy:3128/", nullptr, nullptr, L"upd.example", "user:pw@envproxy:3128"},
        {"HTTP_PROXY", "envproxy", nullptr, nullptr, L"upd.example", "envproxy:80"},
        {"http_proxy", "envproxy:3128", "no_proxy", "corp.example", L"upd.corp.example", "direct"},
        {"http_proxy", "envproxy:3128", "NO_PROXY", ".corp.example", L"corp.example", "direct"},
        {"http_proxy", "envproxy:3128", "no_proxy", "corp.example", L"upd.example", "envproxy:3128"},
        {"http_proxy", "envproxy:3128", "no_proxy", "10.0.0.0/8", L"10.1.2.3", "direct"},
        {"http_proxy", "envproxy:3128", "no_proxy", "10.0.0.0/8", L"ten", "envproxy:3128"},  // names, not addresses
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.proxyVariable) + "=" + c.proxy);
        // All four are removed for each case, or a proxy from the case before could answer in
        // place of this one's.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
        setenv(c.proxyVariable, c.proxy, 1);
        if (c.noProxyVariable) setenv(c.noProxyVariable, c.noProxy, 1);
        EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(c.host, L"HTTP")), c.answer);
    }
    // Settings of the profile's own take precedence over the environment.
    SetSystemProxy(L"p:1", nullptr, 0);
    // The http_proxy of the last case is still set here, so direct can only come from the
    // profile's ProxyEnable of 0.
    EXPECT_EQ(Describe(ConnectionOptions::GetIEProxyForUrl(L"upd.example", L"HTTP")), "direct");
}
