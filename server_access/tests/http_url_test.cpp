#include "server_access/http/http_url.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

namespace {

using UpdATLEx::UrlRecord;

struct ParseCase {
    const wchar_t* url;
    bool ok;
    const wchar_t* scheme;
    int kind;
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* host;
    int port;
    const wchar_t* path;
    const wchar_t* extra;
};

const ParseCase kParseCases[] = {
    {L"http://example.com/a/b?x=1#f", true, L"http", 2, L"", L"", L"example.com", 80, L"/a/b", L"?x=1#f"},
    {L"HTTP://Example.COM:8080", true, L"HTTP", 2, L"", L"", L"Example.COM", 8080, L"", L""},
    {L"http://user:pw@host:81/p", true, L"http", 2, L"user", L"pw", L"host", 81, L"/p", L""},
    {L"http://user@host/p", true, L"http", 2, L"user", L"", L"host", 80, L"/p", L""},
    {L"http://[::1]:8080/x", true, L"http", 2, L"", L"", L"[::1]", 8080, L"/x", L""},
    {L"http://[fe80::1]/", true, L"http", 2, L"", L"", L"[fe80::1]", 80, L"/", L""},
    {L"https://secure/", true, L"https", 3, L"", L"", L"secure", 443, L"/", L""},
    {L"ftp://files", true, L"ftp", 0, L"", L"", L"files", 21, L"", L""},
    {L"socks://s", true, L"socks", 7, L"", L"", L"s", 1080, L"", L""},
    {L"mailto://x", true, L"mailto", 6, L"", L"", L"x", 0, L"", L""},
    {L"foo://bar:3", true, L"foo", -1, L"", L"", L"bar", 3, L"", L""},
    {L"proxy.local:3128", true, L"proxy.local", -1, L"", L"", L"3128", 0, L"", L""},
    {L"http://host?q", true, L"http", 2, L"", L"", L"host", 80, L"", L"?q"},
    {L"http://host#frag", true, L"http", 2, L"", L"", L"host", 80, L"", L"#frag"},
    {L"http://host:0/", false, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {L"http://host:65536/", false, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {L"http://host:8x/", false, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {L"http://[::1/", false, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {L"nocolon", false, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {L":80", false, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};

TEST(HttpUrl, ParseTable) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(testing::Message() << std::string(c.url, c.url + wcslen(c.url)));
        UrlRecord r;
        ASSERT_EQ(UpdATLEx::ParseUrl(c.url, r), c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(r.GetSchemeName(), c.scheme);
        EXPECT_EQ(int(r.GetScheme()), c.kind);
        EXPECT_STREQ(r.GetUserName(), c.user);
        EXPECT_STREQ(r.GetPassword(), c.password);
        EXPECT_STREQ(r.GetHostName(), c.host);
        EXPECT_EQ(int(r.GetPortNumber()), c.port);
        EXPECT_STREQ(r.GetUrlPath(), c.path);
        EXPECT_STREQ(r.GetExtraInfo(), c.extra);
        EXPECT_EQ(r.GetHostNameLength(), wcslen(c.host));
        EXPECT_EQ(r.GetUrlPathLength(), wcslen(c.path));
    }
}

TEST(HttpUrl, FieldCapacitiesRefuseLongerValues) {
    UrlRecord r;
    ASSERT_TRUE(r.SetHostName(L"old"));
    EXPECT_FALSE(r.SetHostName(std::wstring(257, L'h')));
    EXPECT_STREQ(r.GetHostName(), L"old");
    EXPECT_TRUE(r.SetHostName(std::wstring(256, L'h')));
    EXPECT_FALSE(r.SetSchemeName(std::wstring(33, L's')));
    EXPECT_TRUE(r.SetSchemeName(std::wstring(32, L's')));
    EXPECT_FALSE(r.SetUserName(std::wstring(129, L'u')));
    EXPECT_FALSE(r.SetPassword(std::wstring(129, L'p')));
    EXPECT_FALSE(r.SetUrlPath(L"/" + std::wstring(2048, L'p')));
    EXPECT_TRUE(r.SetUrlPath(L"/" + std::wstring(2047, L'p')));
    EXPECT_FALSE(r.SetExtraInfo(L"?" + std::wstring(2048, L'q')));

    // A host name of more than 32 characters in the scheme position does not parse.
    EXPECT_FALSE(UpdATLEx::ParseUrl(std::wstring(33, L'a') + L":3128", r));
    EXPECT_FALSE(UpdATLEx::ParseUrl(L"http://" + std::wstring(257, L'a') + L"/", r));
}

TEST(HttpUrl, RefusalsSayWhy) {
    using UpdATLEx::UrlError;
    const std::wstring longText(3000, L'x');
    struct Case {
        std::wstring url;
        UrlError error;
    } cases[] = {
        {L"http://host:80/path?q", UrlError::kNone},
        {L":80", UrlError::kNoScheme},
        {L"nocolon", UrlError::kNoScheme},
        {std::wstring(33, L's') + L"://host/", UrlError::kSchemeTooLong},
        {L"http://" + std::wstring(129, L'u') + L"@host/", UrlError::kUserNameTooLong},
        {L"http://user:" + std::wstring(129, L'p') + L"@host/", UrlError::kPasswordTooLong},
        {L"http://[::1/", UrlError::kUnclosedBracket},
        {L"http://[::1]x/", UrlError::kJunkAfterBracket},
        {L"http://" + std::wstring(257, L'h') + L"/", UrlError::kHostNameTooLong},
        {L"http://host:0/", UrlError::kBadPort},
        {L"http://host:65536/", UrlError::kBadPort},
        {L"http://host:8o/", UrlError::kBadPort},
        {L"http://host/" + longText, UrlError::kPathTooLong},
        {L"http://host/?" + longText, UrlError::kExtraInfoTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << std::string(c.url.begin(), c.url.begin() + std::min<size_t>(c.url.size(), 40)));
        UrlRecord r;
        UrlError why = UrlError::kBadPort;
        EXPECT_EQ(UpdATLEx::ParseUrl(c.url, r, nullptr, 0, &why), c.error == UrlError::kNone);
        EXPECT_EQ(why, c.error) << UpdATLEx::UrlErrorText(why);
    }
    EXPECT_STREQ(UpdATLEx::UrlErrorText(UrlError::kBadPort), "port is not a number from 1 to 65535");
}

TEST(HttpUrl, DefaultSchemeForBareHost) {
    UrlRecord r;
    ASSERT_TRUE(UpdATLEx::ParseUrl(L"proxyhost", r, L"http", 80));
    EXPECT_EQ(r.GetScheme(), UpdATLEx::SCHEME_HTTP);
    EXPECT_STREQ(r.GetHostName(), L"proxyhost");
    EXPECT_EQ(r.GetPortNumber(), 80);
}

TEST(HttpUrl, ComposeLeavesDefaultPortOut) {
    struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"http://h:80/p?q", L"http://h/p?q"},      {L"http://h:8080/p", L"http://h:8080/p"},
        {L"http://u:p@h/x", L"http://u:p@h/x"},     {L"https://h:443/", L"https://h/"},
        {L"http://[::1]:81/", L"http://[::1]:81/"},
    };
    for (const auto& c : cases) {
        UrlRecord r;
        ASSERT_TRUE(UpdATLEx::ParseUrl(c.in, r));
        std::wstring out;
        ASSERT_TRUE(UpdATLEx::ComposeUrl(r, out));
        EXPECT_EQ(out, c.out);
    }
    UrlRecord r;
    ASSERT_TRUE(UpdATLEx::ParseUrl(L"http://h/" + std::wstring(2040, L'p') + L"?" + std::wstring(100, L'q'), r));
    std::wstring out;
    EXPECT_FALSE(UpdATLEx::ComposeUrl(r, out));
}

TEST(HttpUrl, CanonicalizeEscapesPathButNotQuery) {
    struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"http://h/a b", L"http://h/a%20b"},
        {L"http://h/a%20b", L"http://h/a%20b"},
        {L"http://h/p?a b&c=d", L"http://h/p?a b&c=d"},
        {L"http://h/x#y z", L"http://h/x#y z"},
        {L"http://h/p?a\r\nX-Injected: 1", L"http://h/p?a%0d%0aX-Injected: 1"},
        {L"http://h/\"<>^`{|}", L"http://h/%22%3c%3e%5e%60%7b%7c%7d"},
        {L"http://h/$&+,;=@[\\]", L"http://h/%24%26%2b%2c%3b%3d%40%5b%5c%5d"},
        {L"http://h/\x0416", L"http://h/%d0%96"},
        {L"http://h/\t", L"http://h/%09"},
        {L"http://h/a~b-c_d.e!*'()", L"http://h/a~b-c_d.e!*'()"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        ASSERT_TRUE(UpdATLEx::CanonicalizeUrl(c.in, out));
        EXPECT_EQ(out, c.out);
    }
}

TEST(HttpUrl, CanonicalLengthLimit) {
    std::wstring out;
    std::wstring base = L"http://h/";
    std::wstring fits = base + std::wstring(2082 - base.size(), L'a');
    EXPECT_TRUE(UpdATLEx::CanonicalizeUrl(fits, out));
    EXPECT_FALSE(UpdATLEx::CanonicalizeUrl(fits + L"a", out));
    // Escaping counts: three characters per escaped byte.
    EXPECT_TRUE(UpdATLEx::CanonicalizeUrl(base + std::wstring(691, L' '), out));
    std::wstring spaces = base + std::wstring(692, L' ');
    EXPECT_FALSE(UpdATLEx::CanonicalizeUrl(spaces, out));
}

TEST(HttpUrl, UserInfoIsMaskedForTheLog) {
    struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"http://alice:S3cretPw@127.0.0.1:8080", L"http://***@127.0.0.1:8080"},
        {L"http://alice@host/ver3", L"http://***@host/ver3"},
        {L"HTTP://a:b@[::1]:81/p?q", L"HTTP://***@[::1]:81/p?q"},
        {L"http://a@b:pw@host/", L"http://***@host/"},  // up to the last "@" of the authority
        {L"http://:pw@host", L"http://***@host"},
        {L"http://host/mail@box/x", L"http://host/mail@box/x"},
        {L"http://host?to=a@b", L"http://host?to=a@b"},
        {L"http://host#a@b", L"http://host#a@b"},
        {L"http://alice:pw@host/p@q?r@s", L"http://***@host/p@q?r@s"},
        {L"alice:S3cretPw@proxy.local:3128", L"***@proxy.local:3128"},  // a proxy without scheme
        {L"alice@proxy.local", L"***@proxy.local"},
        {L"proxy.local:3128", L"proxy.local:3128"},
        {L"http://127.0.0.1:8080/ver3", L"http://127.0.0.1:8080/ver3"},
        {L"/path@x", L"/path@x"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        const std::wstring in = c.in;
        SCOPED_TRACE(testing::Message() << std::string(in.begin(), in.end()));
        EXPECT_EQ(UpdATLEx::MaskUserInfo(in), c.out);
        EXPECT_EQ(UpdATLEx::HasUserInfo(in), in != c.out);
    }
}

TEST(HttpUrl, RequestUrlsCarryNoCredentials) {
    using UpdATLEx::UrlError;
    struct {
        std::wstring url;
        UrlError error;
    } cases[] = {
        {L"http://127.0.0.1:8080/ver3/ping", UrlError::kNone},
        {L"http://h/p?to=a@b", UrlError::kNone},
        {L"http://h/mail@box", UrlError::kNone},  // sent as %40
        {L"http://alice:S3cretPw@127.0.0.1:8080/ping", UrlError::kUserInfo},
        {L"http://alice@127.0.0.1/ping", UrlError::kUserInfo},
        {L"http://h:8x/", UrlError::kBadPort},
        {L"http://h/" + std::wstring(3000, L'a'), UrlError::kTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::Message() << std::string(c.url.begin(), c.url.begin() + std::min<size_t>(c.url.size(), 50)));
        UrlRecord r;
        UrlError why = UrlError::kBadPort;
        EXPECT_EQ(UpdATLEx::ParseRequestUrl(c.url, r, &why), c.error == UrlError::kNone);
        EXPECT_EQ(why, c.error) << UpdATLEx::UrlErrorText(why);
        if (c.error == UrlError::kNone) {
            EXPECT_EQ(0u, r.GetUserNameLength());
        }
    }
    UrlRecord r;
    ASSERT_TRUE(UpdATLEx::ParseRequestUrl(L"http://h/mail@box", r));
    EXPECT_STREQ(r.GetUrlPath(), L"/mail%40box");
    EXPECT_STREQ(UpdATLEx::UrlErrorText(UrlError::kUserInfo),
                 "it carries a user name or password (a text before \"@\"), and credentials are never taken from a "
                 "URL");
}

TEST(HttpUrl, Unescape) { EXPECT_EQ(UpdATLEx::UnescapeUrl(L"a%20b%d0%96%zz%4"), L"a b\x0416%zz%4"); }

}  // namespace

TEST(HttpUrl, AnIpv6LiteralStaysAsItIsInTheAuthority) {
    // What a request is sent to: canonicalised (the brackets of the host kept, those of a path
    // escaped) and parsed, with and without a port and a zone; and how a proxy address splits.
    struct Case {
        const wchar_t* url;
        const wchar_t* canonical;
        const wchar_t* host;
        int port;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"http://[::1]:8080/ping", L"http://[::1]:8080/ping", L"[::1]", 8080, L"/ping"},
        {L"http://[::1]/ping", L"http://[::1]/ping", L"[::1]", 80, L"/ping"},
        {L"http://[::1]", L"http://[::1]", L"[::1]", 80, L""},
        {L"http://[2001:db8::7]:81?q=[1]", L"http://[2001:db8::7]:81?q=[1]", L"[2001:db8::7]", 81, L""},
        {L"http://[fe80::1%25eth0]:8080/p", L"http://[fe80::1%25eth0]:8080/p", L"[fe80::1%25eth0]", 8080, L"/p"},
        {L"http://[fe80::1%25eth0]/p", L"http://[fe80::1%25eth0]/p", L"[fe80::1%25eth0]", 80, L"/p"},
        {L"http://[::ffff:127.0.0.1]:81/a[b]", L"http://[::ffff:127.0.0.1]:81/a%5bb%5d", L"[::ffff:127.0.0.1]", 81,
         L"/a%5bb%5d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.url, c.url + std::wcslen(c.url)));
        std::wstring canonical;
        ASSERT_TRUE(UpdATLEx::CanonicalizeUrl(c.url, canonical));
        EXPECT_TRUE(canonical == c.canonical);
        UrlRecord record;
        UpdATLEx::UrlError why = UpdATLEx::UrlError::kTooLong;
        ASSERT_TRUE(UpdATLEx::ParseRequestUrl(c.url, record, &why)) << UpdATLEx::UrlErrorText(why);
        EXPECT_TRUE(std::wstring(record.GetHostName()) == c.host);
        EXPECT_EQ(c.port, record.GetPortNumber());
        EXPECT_TRUE(std::wstring(record.GetUrlPath()) == c.path);
    }

    struct Split {
        const wchar_t* text;
        UpdATLEx::UrlError error;
        const wchar_t* host;
        const wchar_t* port;
        bool hasPort;
    };
    const Split splits[] = {
        {L"[::1]:3128", UpdATLEx::UrlError::kNone, L"[::1]", L"3128", true},
        {L"[::1]", UpdATLEx::UrlError::kNone, L"[::1]", L"", false},
        {L"[fe80::1%25eth0]:1", UpdATLEx::UrlError::kNone, L"[fe80::1%25eth0]", L"1", true},
        {L"proxy.local:3128", UpdATLEx::UrlError::kNone, L"proxy.local", L"3128", true},
        {L"proxy.local", UpdATLEx::UrlError::kNone, L"proxy.local", L"", false},
        {L"alice:pw@[::1]:3128", UpdATLEx::UrlError::kNone, L"alice:pw@[::1]", L"3128", true},
        {L"alice@proxy.local:3128", UpdATLEx::UrlError::kNone, L"alice@proxy.local", L"3128", true},
        {L"[::1", UpdATLEx::UrlError::kUnclosedBracket, L"", L"", false},
        {L"[::1]3128", UpdATLEx::UrlError::kJunkAfterBracket, L"", L"", false},
    };
    for (const Split& c : splits) {
        SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + std::wcslen(c.text)));
        std::wstring host, port;
        bool hasPort = false;
        EXPECT_EQ(c.error, UpdATLEx::SplitHostAndPort(c.text, host, port, hasPort));
        if (c.error != UpdATLEx::UrlError::kNone) continue;
        EXPECT_TRUE(host == c.host);
        EXPECT_TRUE(port == c.port);
        EXPECT_EQ(c.hasPort, hasPort);
    }
}
