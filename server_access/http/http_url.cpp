/*
 * Takes URL text apart into the fixed-size fields of a UrlRecord, joins such a record into text
 * again, and escapes or unescapes URL text. ParseRequestUrl is the strict way in: it refuses user
 * information, then escapes the text with CanonicalizeUrl and hands the result to ParseUrl, in
 * that order. ParseUrl itself accepts a user name and password, and takes a fallback scheme and
 * port for text without a colon. Parsing and composing share one scheme table for default ports.
 * Text that does not fit is refused, not cut short.
 */
#include "server_access/http/http_url.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "platform/base/ascii.h"
#include "platform/base/utf.h"

namespace UpdATLEx {
namespace {

struct SchemeEntry {
    const wchar_t* name;
    WORD port;
};

// Indexed by UrlScheme: LookupScheme casts a row number to the enum and DefaultPortOf indexes with
// it, so the rows must keep the enum's order, with SCHEME_SOCKS last. Names must be lower case,
// because only the text looked up is lowered. Port 0 stands for no default port.
const SchemeEntry kSchemes[] = {
    {L"ftp", 21}, {L"gopher", 70}, {L"http", 80},  {L"https", 443},
    {L"file", 0}, {L"news", 0},    {L"mailto", 0}, {L"socks", 1080},
};

// The capacity leaves out the terminator, so the array behind field needs capacity + 1 elements. A
// value that is too long leaves the old text and length in place.
bool SetField(wchar_t* field, DWORD& length, size_t capacity, const std::wstring& value) {
    if (value.size() > capacity) return false;
    if (!value.empty()) std::memcpy(field, value.data(), value.size() * sizeof(wchar_t));
    field[value.size()] = 0;
    length = static_cast<DWORD>(value.size());
    return true;
}

}  // namespace

bool ParsePortNumber(const std::wstring& text, WORD& port) {
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check. Leading zeros count as digits: "00080" gives 80, "000080" is refused.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + uint32_t(c - L'0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<WORD>(value);
    return true;
}

UrlScheme LookupScheme(const wchar_t* name, size_t length) {
    for (size_t i = 0; i < sizeof(kSchemes) / sizeof(kSchemes[0]); ++i) {
        const wchar_t* candidate = kSchemes[i].name;
        size_t n = std::wcslen(candidate);
        // Comparing lengths first keeps "https" from matching "http" and means that name needs no
        // terminator.
        if (n != length) continue;
        bool same = true;
        for (size_t k = 0; k < n && same; ++k) same = platform::AsciiToLower(name[k]) == candidate[k];
        if (same) return static_cast<UrlScheme>(i);
    }
    return SCHEME_UNKNOWN;
}

WORD DefaultPortOf(UrlScheme scheme) {
    if (scheme < 0 || scheme > SCHEME_SOCKS) return 0;
    return kSchemes[scheme].port;
}

void UrlRecord::Clear() {
    scheme_name_[0] = host_[0] = user_[0] = password_[0] = path_[0] = extra_[0] = 0;
    scheme_ = SCHEME_UNKNOWN;
    port_ = 0;
    scheme_name_length_ = host_length_ = user_length_ = password_length_ = path_length_ = extra_length_ = 0;
}

// An unlisted scheme name is still stored and gives true, with SCHEME_UNKNOWN as its number; only
// a name that is too long fails, and then both name and number stay as they were.
bool UrlRecord::SetSchemeName(const std::wstring& value) {
    if (!SetField(scheme_name_, scheme_name_length_, kMaxSchemeLength, value)) return false;
    scheme_ = LookupScheme(value.data(), value.size());
    return true;
}

void UrlRecord::SetScheme(UrlScheme scheme) {
    scheme_ = scheme;
    // A scheme outside the table changes only the number; the name text set earlier stays.
    if (scheme >= 0 && scheme <= SCHEME_SOCKS) {
        SetField(scheme_name_, scheme_name_length_, kMaxSchemeLength, kSchemes[scheme].name);
    }
}

bool UrlRecord::SetHostName(const std::wstring& v) { return SetField(host_, host_length_, kMaxHostNameLength, v); }
bool UrlRecord::SetUserName(const std::wstring& v) { return SetField(user_, user_length_, kMaxUserNameLength, v); }
bool UrlRecord::SetPassword(const std::wstring& v) {
    return SetField(password_, password_length_, kMaxPasswordLength, v);
}
bool UrlRecord::SetUrlPath(const std::wstring& v) { return SetField(path_, path_length_, kMaxPathLength, v); }
bool UrlRecord::SetExtraInfo(const std::wstring& v) { return SetField(extra_, extra_length_, kMaxExtraInfoLength, v); }

const char* UrlErrorText(UrlError error) {
    switch (error) {
    case UrlError::kNone: return "no error";
    case UrlError::kNoScheme: return "no scheme";
    case UrlError::kSchemeTooLong: return "scheme too long";
    case UrlError::kUserNameTooLong: return "user name too long";
    case UrlError::kPasswordTooLong: return "password too long";
    case UrlError::kUnclosedBracket: return "host bracket not closed";
    case UrlError::kJunkAfterBracket: return "characters after the host bracket";
    case UrlError::kHostNameTooLong: return "host name too long";
    case UrlError::kBadPort: return "port is not a number from 1 to 65535";
    case UrlError::kPathTooLong: return "path too long";
    case UrlError::kExtraInfoTooLong: return "query or fragment too long";
    case UrlError::kUserInfo:
        return "it carries a user name or password (a text before \"@\"), and credentials are never taken from a "
               "URL";
    case UrlError::kTooLong: return "URL too long";
    }
    return "unknown URL error";
}

// Any user information stays at the front of host: "u:p@h:80" gives host "u:p@h" and port "80".
// The port text is not checked here, and hasPort is also true for a colon with nothing behind it.
// On an error host and port are empty.
UrlError SplitHostAndPort(const std::wstring& text, std::wstring& host, std::wstring& port, bool& hasPort) {
    host.clear();
    port.clear();
    hasPort = false;
    const size_t at = text.rfind(L'@');
    // The search for the port colon starts behind the last "@", so a colon between user name and
    // password is not taken for it.
    const size_t start = at == std::wstring::npos ? 0 : at + 1;
    size_t colon = std::wstring::npos;
    // Colons inside brackets belong to the address, so only one directly after "]" starts a port:
    // "[::1]:8080" splits into "[::1]" and "8080".
    if (start < text.size() && text[start] == L'[') {
        const size_t close = text.find(L']', start);
        if (close == std::wstring::npos) return UrlError::kUnclosedBracket;
        if (close + 1 < text.size() && text[close + 1] != L':') return UrlError::kJunkAfterBracket;
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) colon = close + 1;
    } else {
        colon = text.find(L':', start);
        host = text.substr(0, colon);
    }
    if (colon != std::wstring::npos) {
        port = text.substr(colon + 1);
        hasPort = true;
    }
    return UrlError::kNone;
}

namespace {

UrlError ParseUrlParts(const std::wstring& text, UrlRecord& record, const wchar_t* defaultScheme, WORD defaultPort) {
    record.Clear();
    size_t colon = text.find(L':');
    size_t pos = 0;
    bool useDefaults = false;
    // The defaults serve only text without any colon; otherwise whatever precedes the first colon
    // is the scheme name. A leading colon is an error even when a default scheme is given.
    if (colon == std::wstring::npos || colon == 0) {
        if (!defaultScheme || colon == 0) return UrlError::kNoScheme;
        if (!record.SetSchemeName(defaultScheme)) return UrlError::kSchemeTooLong;
        useDefaults = true;
    } else {
        if (!record.SetSchemeName(text.substr(0, colon))) return UrlError::kSchemeTooLong;
        pos = colon + 1;
        if (text.compare(pos, 2, L"//") == 0) pos += 2;
    }

    size_t authorityEnd = text.find_first_of(L"/?#", pos);
    if (authorityEnd == std::wstring::npos) authorityEnd = text.size();
    std::wstring authority = text.substr(pos, authorityEnd - pos);

    // The last "@" ends the user information, while the first colon in it ends the user name:
    // "a:b:c@h" gives user "a" and password "b:c".
    size_t at = authority.rfind(L'@');
    std::wstring hostPort = authority;
    if (at != std::wstring::npos) {
        std::wstring userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        size_t userColon = userInfo.find(L':');
        if (!record.SetUserName(userInfo.substr(0, userColon))) return UrlError::kUserNameTooLong;
        if (userColon != std::wstring::npos && !record.SetPassword(userInfo.substr(userColon + 1))) {
            return UrlError::kPasswordTooLong;
        }
    }

    std::wstring host;
    std::wstring portText;
    bool hasPort = false;
    const UrlError split = SplitHostAndPort(hostPort, host, portText, hasPort);
    if (split != UrlError::kNone) return split;
    if (!record.SetHostName(host)) return UrlError::kHostNameTooLong;

    WORD port = useDefaults ? defaultPort : DefaultPortOf(record.GetScheme());
    if (hasPort && !portText.empty()) {
        if (!ParsePortNumber(portText, port)) return UrlError::kBadPort;
    }
    record.SetPortNumber(port);

    // The extra information keeps its leading "?" or "#", which lets ComposeUrl append it without
    // a separator.
    size_t extraStart = text.find_first_of(L"?#", authorityEnd);
    if (extraStart == std::wstring::npos) extraStart = text.size();
    if (!record.SetUrlPath(text.substr(authorityEnd, extraStart - authorityEnd))) return UrlError::kPathTooLong;
    if (!record.SetExtraInfo(text.substr(extraStart))) return UrlError::kExtraInfoTooLong;
    return UrlError::kNone;
}

}  // namespace

// The error pointer may be null; otherwise it is written on success too, with kNone.
bool ParseUrl(const std::wstring& text, UrlRecord& record, const wchar_t* defaultScheme, WORD defaultPort,
              UrlError* error) {
    const UrlError why = ParseUrlParts(text, record, defaultScheme, defaultPort);
    if (error) *error = why;
    return why == UrlError::kNone;
}

namespace {

// The extent of the user information (before the last "@" of the authority), or false.
bool FindUserInfo(const std::wstring& url, size_t& start, size_t& at) {
    const size_t schemeEnd = url.find(L"://");
    start = schemeEnd != std::wstring::npos && schemeEnd < url.find_first_of(L"/?#") ? schemeEnd + 3 : 0;
    const size_t end = std::min(url.find_first_of(L"/?#", start), url.size());
    // Counting i one above the character examined lets the unsigned loop end cleanly when start is
    // 0.
    for (size_t i = end; i > start; --i) {
        if (url[i - 1] == L'@') {
            at = i - 1;
            return true;
        }
    }
    return false;
}

}  // namespace

bool HasUserInfo(const std::wstring& url) {
    size_t start = 0, at = 0;
    return FindUserInfo(url, start, at);
}

std::wstring MaskUserInfo(const std::wstring& url) {
    size_t start = 0, at = 0;
    if (!FindUserInfo(url, start, at)) return url;
    return url.substr(0, start) + L"***" + url.substr(at);
}

// True means refused, so the caller must stop. The address is logged only in its masked form,
// which keeps the user name and password out of the log.
bool RefuseUserInfo(const wchar_t* category, const wchar_t* what, const std::wstring& address) {
    if (!HasUserInfo(address)) return false;
    OrvoLog::Log<2>(category) << what << L" refused: " << MaskUserInfo(address) << L": "
                              << UrlErrorText(UrlError::kUserInfo);
    return true;
}

bool ParseRequestUrl(const std::wstring& url, UrlRecord& record, UrlError* error) {
    UrlError why = UrlError::kNone;
    std::wstring canonical;
    // This check must precede CanonicalizeUrl, which turns "@" before the query into "%40";
    // ParseUrl would then read "u%40h" as a plain host name. When this check or the escaping
    // fails, the record is left untouched.
    if (HasUserInfo(url)) {
        why = UrlError::kUserInfo;
    } else if (!CanonicalizeUrl(url, canonical)) {
        why = UrlError::kTooLong;
    } else {
        ParseUrl(canonical, record, nullptr, 0, &why);
    }
    if (error) *error = why;
    return why == UrlError::kNone;
}

bool ComposeUrl(const UrlRecord& record, std::wstring& out) {
    std::wstring url;
    url.reserve(kMaxUrlLength);
    url.append(record.GetSchemeName(), record.GetSchemeNameLength());
    url += L"://";
    if (record.GetUserNameLength() > 0) {
        url.append(record.GetUserName(), record.GetUserNameLength());
        if (record.GetPasswordLength() > 0) {
            url += L':';
            url.append(record.GetPassword(), record.GetPasswordLength());
        }
        url += L'@';
    }
    url.append(record.GetHostName(), record.GetHostNameLength());
    // The port is written only when it says more than the scheme does: 81 with http gives ":81",
    // while 80, or 0 for no port, adds nothing.
    if (record.GetPortNumber() != DefaultPortOf(record.GetScheme()) && record.GetPortNumber() != 0) {
        url += L':';
        url += std::to_wstring(record.GetPortNumber());
    }
    url.append(record.GetUrlPath(), record.GetUrlPathLength());
    url.append(record.GetExtraInfo(), record.GetExtraInfoLength());
    // The extra 1 leaves room for a terminator within kMaxUrlLength. On failure out keeps its old
    // value.
    if (url.size() + 1 > kMaxUrlLength) return false;
    out = url;
    return true;
}

bool CanonicalizeUrl(const std::wstring& url, std::wstring& out, size_t maxLength) {
    static const char kEscaped[] = " \"$&+,;<=>@[\\]^`{|}";
    static const char kHex[] = "0123456789abcdef";
    // Escaping works on UTF-8 bytes, so before the query a non-ASCII character gets one escape per
    // byte: U+00E9 becomes "%c3%a9".
    std::string utf8 = platform::Utf16ToUtf8(url);
    std::string result;
    result.reserve(utf8.size());
    // The authority (behind "scheme://", up to the first "/", "?" or "#"): the square brackets of
    // an IPv6 literal stay as they are.
    const size_t schemeEnd = utf8.find("://");
    const size_t authorityStart =
        schemeEnd != std::string::npos && schemeEnd < utf8.find_first_of("/?#") ? schemeEnd + 3 : std::string::npos;
    const size_t authorityEnd =
        authorityStart == std::string::npos ? authorityStart : utf8.find_first_of("/?#", authorityStart);
    bool inQuery = false;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // From the first "?" or "#" to the end the looser query rule applies, which escapes
        // control characters only.
        if (!inQuery && (c == '?' || c == '#')) inQuery = true;
        const bool inAuthority = authorityStart != std::string::npos && i >= authorityStart && i < authorityEnd;
        bool escape = false;
        if (inAuthority && (c == '[' || c == ']')) {
            escape = false;
        } else if (!inQuery && c != '%') {
            escape = c < 32 || c > 126 || (c != 0 && std::strchr(kEscaped, c) != nullptr);
        } else if (inQuery) {
            // Control characters would end the request line early.
            escape = c < 32 || c == 127;
        }
        if (escape) {
            result += '%';
            result += kHex[c >> 4];
            result += kHex[c & 15];
        } else {
            result += static_cast<char>(c);
        }
        // The limit counts escaped UTF-8 bytes plus a terminator, not characters of the input: a
        // maxLength of 10 admits 9 bytes.
        if (result.size() + 1 > maxLength) return false;
    }
    out = platform::Utf8ToUtf16(result);
    return true;
}

std::wstring UnescapeUrl(const std::wstring& url) {
    std::string utf8 = platform::Utf16ToUtf8(url);
    std::string result;
    result.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        // An escape needs two characters behind the "%"; a cut-off "%4" or a non-hex "%zz" is
        // copied as it stands.
        if (utf8[i] == '%' && i + 2 < utf8.size()) {
            int hi = platform::AsciiHexValue(utf8[i + 1]);
            int lo = platform::AsciiHexValue(utf8[i + 2]);
            if (hi >= 0 && lo >= 0) {
                result += static_cast<char>(hi * 16 + lo);
                // Skipping both digits means one pass only: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        result += utf8[i];
    }
    // Converting after all bytes are collected lets neighbouring escapes such as "%c3%a9" form one
    // character.
    return platform::Utf8ToUtf16(result);
}

}  // namespace UpdATLEx
