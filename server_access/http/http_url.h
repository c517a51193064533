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

// A decimal port number from 1 to 65535 (at most five digits, nothing else); false otherwise.
bool ParsePortNumber(const std::wstring& text, WORD& port);

// Writes the record back; the colon and port are left out when the port is the scheme's default.
// False when the result would not fit kMaxUrlLength characters with its terminator.
bool ComposeUrl(const UrlRecord& record, std::wstring& out);

// Percent-escapes (lower-case hex) the bytes of the UTF-8 form that are below 32 or above 126 and
// the characters space " $ & + , ; < = > @ [ \ ] ^ ` { | }; the percent sign, "?" and "#" are never
// escaped, and from the first "?" or "#" on only control characters (below 32 and 127) are. False
// when the result with its terminator exceeds maxLength characters.
bool CanonicalizeUrl(const std::wstring& url, std::wstring& out, size_t maxLength = kMaxCanonicalUrlLength);

// Decodes %XX escapes of the UTF-8 form (an incomplete or non-hex escape stays as it is).
std::wstring UnescapeUrl(const std::wstring& url);

}  // namespace UpdATLEx
