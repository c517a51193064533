/*
 * Works out which proxy the user's Internet Settings name for a server, or that none applies.
 * GetIEProxyForUrl reads the settings anew on each call, resolves the host, applies the local
 * bypass and the exception patterns, and then picks the entry of the scheme or the one without a
 * scheme. WildcardToRegex turns the patterns into regular expressions, which are matched against
 * the given name and the one found by reverse lookup. Settings that cannot be read count as a
 * switched-off proxy.
 */
#include "server_access/proxy/system_proxy.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/fallback.h"
#include "common/log.h"
#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/network/resolver.h"
#include "server_access/http/http_url.h"

namespace OrvoUtil {

namespace {

const wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t kLocalEntry[] = L"<local>";

struct LocalNetwork {
    uint32_t network;  // host byte order
    unsigned prefix;
};

const LocalNetwork kLocalNetworks[5] = {
    {0x7F000000u, 8}, {0xC0A80000u, 16}, {0x0A000000u, 8}, {0xAC100000u, 12}, {0xA9FE0000u, 16}};

// The decimal number of the whole text, or false.
bool ParseDecimal(const std::wstring& text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        v = v * 10 + static_cast<uint64_t>(c - L'0');
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Frees a resolver result on every path.
struct AddressList {
    PADDRINFOA head = nullptr;
    ~AddressList() { FreeAddrInfoA(head); }
};

// The first resolved address is IPv4 and in a local range.
bool FirstAddressIsLocal(const ADDRINFOA& first) {
    if (first.ai_family != AF_INET || !first.ai_addr) return false;
    sockaddr_in address;
    std::memcpy(&address, first.ai_addr, sizeof(address));
    return ConnectionOptions::IsLocalIPv4Address(address.sin_addr.s_addr);
}

bool MatchesAnException(const std::vector<std::string>& names, const std::vector<std::wstring>& exceptions) {
    for (const std::string& name : names) {
        for (const std::wstring& pattern : exceptions) {
            if (CheckUrlMatchIEProxyExceptions(WideToAnsi(pattern), name)) return true;
        }
    }
    return false;
}

}  // namespace

struct ConnectionOptions::WildcardToRegex::Impl {
    // Group 1 finds characters with a meaning in regular expressions, group 2 the star. The format
    // puts a backslash before a group 1 match and writes ".*" for a star, so "*.corp.com" becomes
    // ".*\.corp\.com". The conditional form "(?1...)" works only with the format_all flag that
    // Convert passes.
    boost::regex special{"([.\\[\\\\^$|+(){}])|(\\*)"};
    std::string format{"(?1\\\\$&)(?2.*)"};
};

ConnectionOptions::WildcardToRegex::WildcardToRegex() : impl(std::make_shared<const Impl>()) {}

const ConnectionOptions::WildcardToRegex& ConnectionOptions::WildcardToRegex::Instance() {
    static const WildcardToRegex* instance = new WildcardToRegex();  // lives until the process ends
    return *instance;
}

std::string ConnectionOptions::WildcardToRegex::Convert(const std::string& pattern) const {
    return boost::regex_replace(pattern, impl->special, impl->format, boost::format_all);
}

bool CheckUrlMatchIEProxyExceptions(const std::string& pattern, const std::string& name) {
    static const wchar_t kCategory[] = L"CheckUrlMatchIEProxyExceptions";
    static const char kText[] = "Error while check match server URL with IE proxy exceptions.";
    try {
        // Boost.Regex passes its matching memory between threads through a cache inside the
        // library, out of the thread sanitizer's sight; one lock makes the hand-over visible and
        // costs nothing at a few patterns per request.
        static std::mutex regexMutex;
        std::lock_guard<std::mutex> lock(regexMutex);
        const boost::regex re(ConnectionOptions::WildcardToRegex::Instance().Convert(pattern), boost::regex::perl);
        // The whole name has to fit: "*.corp.com" accepts "a.corp.com" but not "corp.com" or
        // "a.corp.com.net".
        return boost::regex_match(name, re);
    } catch (const boost::regex_error& e) {
        // regex_error derives from std::exception, so its handler has to come first. A pattern
        // that does not compile counts as no match, and MatchesAnException goes on with the next
        // one.
        OrvoLog::Log<OrvoLog::ERROR>(kCategory) << kText << " boost::regex_error description: " << e.what();
    } catch (const std::exception& e) {
        OrvoLog::Log<OrvoLog::ERROR>(kCategory) << kText << " std::exception description: " << e.what();
    }
    return false;
}

std::vector<std::wstring> ConnectionOptions::SplitProxyServerList(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::wstring::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // Nothing is added for an empty rest: "a;b;" gives two pieces and an empty text none, while
    // the empty middle of "a;;b" is kept.
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

ConnectionOptions::IEProxyServerEntry ConnectionOptions::ParseProxyServerEntry(const std::wstring& text) {
    IEProxyServerEntry entry;
    std::wstring rest = text;
    size_t equals = text.find(L'=');
    // "http=proxy:8080" gives the scheme "http", the host "proxy" and the port 8080. Without "="
    // the scheme stays empty, and GetIEProxyForUrl uses that entry for a scheme that has none of
    // its own.
    if (equals != std::wstring::npos) {
        entry.scheme = text.substr(0, equals);
        rest = text.substr(equals + 1);
    }
    // An IPv6 literal keeps its brackets; a user part before "@" stays in the host, which the
    // clients refuse.
    std::wstring port;
    bool hasPort = false;
    if (UpdATLEx::SplitHostAndPort(rest, entry.host, port, hasPort) != UpdATLEx::UrlError::kNone) {
        entry.host = rest;
        return entry;
    }
    if (hasPort && !ParseDecimal(port, entry.port)) entry.port = 80;
    return entry;
}

bool ConnectionOptions::IsLocalIPv4Address(uint32_t address) {
    unsigned char b[4];
    std::memcpy(b, &address, 4);  // network order: the first octet first
    const uint32_t value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    for (const LocalNetwork& net : kLocalNetworks) {
        const uint32_t mask = net.prefix == 0 ? 0 : ~0u << (32 - net.prefix);
        if ((value & mask) == (net.network & mask)) return true;
    }
    return false;
}

bool ConnectionOptions::ReadIEProxySettings(IEProxySettings& settings) {
    return OrvoCommon::OrFallback(L"ConnectionOptions", L"read the system proxy settings", false, [&] {
        OrvoCommon::RegistryRead key(HKEY_CURRENT_USER, kInternetSettingsKey);
        if (key.QueryDWORD(L"ProxyEnable") == 0) return false;
        const std::wstring servers = key.QueryString(L"ProxyServer");
        if (servers.empty()) return false;
        // Filled apart from the caller's settings and moved over at the end, so a failure midway
        // leaves those untouched.
        IEProxySettings read;
        for (const std::wstring& piece : SplitProxyServerList(servers, L';')) {
            IEProxyServerEntry entry = ParseProxyServerEntry(piece);
            read.servers.emplace(entry.scheme, entry);  // the first entry of a scheme stays
        }
        read.exceptions = SplitProxyServerList(key.QueryString(L"ProxyOverride", L""), L';');
        auto local = std::remove(read.exceptions.begin(), read.exceptions.end(), std::wstring(kLocalEntry));
        // Has to be read before the erase, which invalidates the iterator. The remove returns the
        // old end when the list held no such entry.
        read.bypass_local = local != read.exceptions.end();
        read.exceptions.erase(local, read.exceptions.end());
        settings = std::move(read);
        return true;
    });
}

ConnectionOptions::IEProxyAnswer ConnectionOptions::GetIEProxyForUrl(const std::wstring& host,
                                                                     const std::wstring& scheme) {
    IEProxyAnswer answer;
    IEProxySettings settings;
    if (!ReadIEProxySettings(settings)) return answer;

    const std::string ansiHost = WideToAnsi(host);
    AddressList addresses;
    // The local bypass and the exceptions are applied to a host that resolves; otherwise the
    // search goes straight on to the server list.
    if (GetAddrInfoA(ansiHost.c_str(), WideToAnsi(scheme).c_str(), nullptr, &addresses.head) == 0 && addresses.head) {
        std::vector<std::string> names{ansiHost};
        if (settings.bypass_local && FirstAddressIsLocal(*addresses.head)) return answer;
        char name[1024];
        if (GetNameInfoA(addresses.head->ai_addr, int(addresses.head->ai_addrlen), name, sizeof(name), nullptr, 0, 0) ==
            0) {
            // A failed reverse lookup is no error; the patterns are then matched against the given
            // name alone.
            names.push_back(name);
        }
        if (MatchesAnException(names, settings.exceptions)) return answer;
    }

    auto entry = settings.servers.find(scheme);
    // The scheme's own entry wins over the general one. With neither, the answer is Unknown, which
    // callers can tell from the early returns above.
    if (entry == settings.servers.end()) entry = settings.servers.find(std::wstring());
    if (entry == settings.servers.end()) {
        answer.kind = IEProxyAnswer::Unknown;
        return answer;
    }
    answer.kind = IEProxyAnswer::UseProxy;
    answer.host = entry->second.host;
    answer.port = entry->second.port;
    return answer;
}

}  // namespace OrvoUtil
