#pragma once
// Absolute URLs of the HTTP client: a parsed record with fixed-capacity fields, its composition,
// canonicalisation (percent-escaping) and unescaping.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace UpdATLEx {

// Scheme kinds: the index into the scheme table, -1 for a name that is not in it.
enum UrlScheme : int32_t {
    SCHEME_UNKNOWN = -1,
    SCHEME_FTP = 0,
    SCHEME_GOPHER = 1,
    SCHEME_HTTP = 2,
    SCHEME_HTTPS = 3,
    SCHEME_FILE = 4,
    SCHEME_NEWS = 5,
    SCHEME_MAILTO = 6,
    SCHEME_SOCKS = 7,
};

// Field capacities in characters (terminator not counted).
constexpr size_t kMaxSchemeLength = 32;
constexpr size_t kMaxHostNameLength = 256;
constexpr size_t kMaxUserNameLength = 128;
constexpr size_t kMaxPasswordLength = 128;
constexpr size_t kMaxPathLength = 2048;
constexpr size_t kMaxExtraInfoLength = 2048;
// A composed URL takes at most this many characters (terminator included).
constexpr size_t kMaxUrlLength = 2084;
// A canonical URL handed to a request takes at most this many characters, terminator included.
constexpr size_t kMaxCanonicalUrlLength = 2083;

// Case-insensitive lookup in the scheme table; SCHEME_UNKNOWN when absent.
UrlScheme LookupScheme(const wchar_t* name, size_t length);
// The default port of a scheme kind (0 for those without one and for SCHEME_UNKNOWN).
WORD DefaultPortOf(UrlScheme scheme);

class UrlRecord {
public:
    UrlRecord() { Clear(); }

    void Clear();

    // Each setter refuses (false, field unchanged) a value longer than the field's capacity.
    bool SetSchemeName(const std::wstring& value);  // also sets the scheme kind
    bool SetHostName(const std::wstring& value);
    bool SetUserName(const std::wstring& value);
    bool SetPassword(const std::wstring& value);
    bool SetUrlPath(const std::wstring& value);
    bool SetExtraInfo(const std::wstring& value);
    void SetPortNumber(WORD port) { port_ = port; }
    void SetScheme(UrlScheme scheme);  // also sets the scheme name from the table

    const wchar_t* GetSchemeName() const { return scheme_name_; }
    UrlScheme GetScheme() const { return scheme_; }
    const wchar_t* GetHostName() const { return host_; }
    const wchar_t* GetUserName() const { return user_; }
    const wchar_t* GetPassword() const { return password_; }
    const wchar_t* GetUrlPath() const { return path_; }
    const wchar_t* GetExtraInfo() const { return extra_; }
    WORD GetPortNumber() const { return port_; }

    DWORD GetSchemeNameLength() const { return scheme_name_length_; }
    DWORD GetHostNameLength() const { return host_length_; }
    DWORD GetUserNameLength() const { return user_length_; }
    DWORD GetPasswordLength() const { return password_length_; }
    DWORD GetUrlPathLength() const { return path_length_; }
    DWORD GetExtraInfoLength() const { return extra_length_; }

private:
    wchar_t scheme_name_[kMaxSchemeLength + 1];
    UrlScheme scheme_;
    wchar_t host_[kMaxHostNameLength + 1];
    wchar_t user_[kMaxUserNameLength + 1];
    wchar_t password_[kMaxPasswordLength + 1];
    wchar_t path_[kMaxPathLength + 1];
    wchar_t extra_[kMaxExtraInfoLength + 1];
    WORD port_;
    DWORD scheme_name_length_;
    DWORD host_length_;
    DWORD user_length_;
    DWORD password_length_;
    DWORD path_length_;
    DWORD extra_length_;
};

// Why ParseUrl refused a text.
enum class UrlError {
    kNone,
    kNoScheme,  // no scheme (a leading colon, or no colon without a default scheme)
    kSchemeTooLong,
    kUserNameTooLong,
    kPasswordTooLong,
    kUnclosedBracket,   // "[" of the host without its "]"
    kJunkAfterBracket,  // something other than ":" port after "]"
    kHostNameTooLong,
    kBadPort,  // not a decimal number from 1 to 65535
    kPathTooLong,
    kExtraInfoTooLong,
    kUserInfo,  // a user name or password in a request URL (ParseRequestUrl)
    kTooLong,   // the canonical form does not fit kMaxCanonicalUrlLength (ParseRequestUrl)
};

// The reason as a short English text for the log, e.g. "port is not a number from 1 to 65535".
const char* UrlErrorText(UrlError error);

// Parses an absolute URL: scheme ":" ["//"] [user [":" password] "@"] host [":" port] path extra.
// A host in square brackets may hold colons; the path starts at the first "/" after the host, the
// extra info at the first "?" or "#". A URL without a port gets the scheme's default port. With a
// default scheme given, a text without any colon is taken as a host name of that scheme with the
// default port. False (record unspecified) when a part does not fit its field, the port is not a
// decimal number from 1 to 65535, or there is no scheme; error, when given, receives the reason
// (kNone on success).
bool ParseUrl(const std::wstring& text, UrlRecord& record, const wchar_t* defaultScheme = nullptr, WORD defaultPort = 0,
              UrlError* error = nullptr);

// Splits "[user[:password]@]host[:port]" of an authority or a proxy address. User information (up
// to the last "@") stays in host, for the clients to refuse (RefuseUserInfo). A host in square
// brackets (an IPv6 literal, with or without a zone such as "[fe80::1%25eth0]") may hold colons
// and keeps its brackets; anything after "]" other than ":" and a port is refused
// (kJunkAfterBracket), as is a "[" without "]" (kUnclosedBracket). hasPort: a colon followed the
// host (port is then the text after it, maybe empty).
UrlError SplitHostAndPort(const std::wstring& text, std::wstring& host, std::wstring& port, bool& hasPort);

// A decimal port number from 1 to 65535 (at most five digits, nothing else); false otherwise.
bool ParsePortNumber(const std::wstring& text, WORD& port);

// Writes the record back; the colon and port are left out when the port is the scheme's default.
// False when the result would not fit kMaxUrlLength characters with its terminator.
bool ComposeUrl(const UrlRecord& record, std::wstring& out);

// Percent-escapes (lower-case hex) the bytes of the UTF-8 form that are below 32 or above 126 and
// the characters space " $ & + , ; < = > @ [ \ ] ^ ` { | }; the percent sign, "?" and "#" are never
// escaped, nor are "[" and "]" inside the authority (an IPv6 literal host), and from the first "?"
// or "#" on only control characters (below 32 and 127) are. False when the result with its
// terminator exceeds maxLength characters.
bool CanonicalizeUrl(const std::wstring& url, std::wstring& out, size_t maxLength = kMaxCanonicalUrlLength);

// The user information of a URL is the text of its authority up to its last "@": the authority
// runs from behind "scheme://" (from the start of a text without "://" before its first "/", "?"
// or "#", as a proxy's "user:password@host:port") up to the first "/", "?" or "#". An "@" in the
// path, query or fragment is not user information.
bool HasUserInfo(const std::wstring& url);

// The text with its user information replaced by "***" ("http://***@host:81/p"), for every log
// record that shows a server's or a proxy's URL or address; a text without any as it stands.
std::wstring MaskUserInfo(const std::wstring& url);

// The one rule for a server's URL or a proxy's address that carries user information, wherever
// it is about to be used: true when it does, after one ERROR record under category that names it
// with that part masked ("<what> refused: ***@host:port: <reason>"); false, and nothing logged,
// for any other text.
bool RefuseUserInfo(const wchar_t* category, const wchar_t* what, const std::wstring& address);

// A URL a request is sent to, canonicalised and parsed. Credentials are never taken from a URL
// (a server's or proxy's come from the proxy parameters): a URL carrying user information is
// refused (kUserInfo) before canonicalisation, which would escape its "@" into the host. False,
// with the reason in error when given, for that, for a canonical form longer than
// kMaxCanonicalUrlLength with its terminator (kTooLong) and for every refusal of ParseUrl.
bool ParseRequestUrl(const std::wstring& url, UrlRecord& record, UrlError* error = nullptr);

// Decodes %XX escapes of the UTF-8 form (an incomplete or non-hex escape stays as it is).
std::wstring UnescapeUrl(const std::wstring& url);

}  // namespace UpdATLEx
