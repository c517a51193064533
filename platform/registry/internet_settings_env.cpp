// The system proxy of a desktop session from the environment, in the form of the Internet
// Settings values.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/registry/registry.h"

namespace {

// The lower-case name wins; when it is unset or empty the upper-case one is used, and an empty
// result stands for neither.
std::string Variable(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (!value || !*value) value = std::getenv(upper);
    return value ? value : "";
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// "[scheme://][login[:password]@]host[:port][/path]" -> "[login[:password]@]host[:port]". The
// login stays, so that the proxy is refused where it would be used, not used without it.
std::string ProxyHostAndPort(std::string url) {
    url = Trim(url);
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) url = url.substr(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    size_t at = url.rfind('@');
    const size_t host = at == std::string::npos ? 0 : at + 1;
    // No host is left, as in ":8080" or "me@"; the size test comes first so that the index stays
    // in range.
    if (host == url.size() || url[host] == ':') return std::string();
    return url;
}

bool IsDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Dotted IPv4 text: four decimal parts.
bool SplitIPv4(const std::string& text, std::vector<std::string>& parts) {
    parts.clear();
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The length test runs before stoi, so the number fits an int. An empty part, as in
        // "1..2.3", fails IsDigits.
        if (!IsDigits(part) || part.size() > 3 || std::stoi(part) > 255) return false;
        parts.push_back(part);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts.size() == 4;
}

// The exception entries of one no_proxy entry.
std::vector<std::string> OverrideEntries(std::string entry) {
    entry = Trim(entry);
    if (entry == "*") return {"*"};
    size_t slash = entry.find('/');
    std::string prefix;
    if (slash != std::string::npos) {
        prefix = entry.substr(slash + 1);
        entry = entry.substr(0, slash);
    }
    size_t colon = entry.rfind(':');
    // Only a single colon followed by digits is a port; text with several colons keeps them and is
    // dropped further down.
    if (colon != std::string::npos && entry.find(':') == colon && IsDigits(entry.substr(colon + 1))) {
        entry = entry.substr(0, colon);
    }
    std::vector<std::string> parts;
    if (SplitIPv4(entry, parts)) {
        if (prefix.empty() || prefix == "32") return {entry};
        if (prefix == "24") return {parts[0] + "." + parts[1] + "." + parts[2] + ".*"};
        if (prefix == "16") return {parts[0] + "." + parts[1] + ".*"};
        if (prefix == "8") return {parts[0] + ".*"};
        return {};
    }
    if (!prefix.empty()) return {};
    // "example.com", ".example.com" and "*.example.com" all end up as the host itself plus
    // "*.example.com".
    if (entry.compare(0, 2, "*.") == 0) entry = entry.substr(2);
    if (!entry.empty() && entry[0] == '.') entry = entry.substr(1);
    // A semicolon or blank left in the entry could be read as a separator in the joined list.
    if (entry.empty() || entry.find_first_of("*:;<> ") != std::string::npos) return {};
    return {entry, "*." + entry};
}

}  // namespace

namespace platform {

// Without a proxy both results stay empty and the exceptions aren't looked at.
bool EnvironmentInternetSettings(std::wstring& proxyServer, std::wstring& proxyOverride) {
    proxyServer.clear();
    proxyOverride.clear();
    const std::string server = ProxyHostAndPort(Variable("http_proxy", "HTTP_PROXY"));
    if (server.empty()) return false;
    std::string exceptions;
    const std::string list = Variable("no_proxy", "NO_PROXY");
    size_t start = 0;
    // The <= lets an empty list or a trailing comma produce one last empty piece, which yields no
    // entry.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        const std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        for (const std::string& e : OverrideEntries(piece)) exceptions += (exceptions.empty() ? "" : ";") + e;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    proxyServer = Utf8ToUtf16(server);
    proxyOverride = Utf8ToUtf16(exceptions);
    return true;
}

}  // namespace platform
