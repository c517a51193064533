#pragma once
// The system proxy settings: HKCU "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
// (ProxyEnable, ProxyServer, ProxyOverride), read afresh for every answer. ProxyServer is a
// ";"-separated list of "[scheme=]host[:port]" entries (schemes compared exactly, the first
// entry of a scheme kept, the entry without scheme serving every other scheme); ProxyOverride
// is the exception list with "*" wildcards and "<local>" for the local address ranges.
// Host names go through the platform resolver (GetAddrInfoA / GetNameInfoA); a host that does
// not resolve skips the exception list. Thread-safe: nothing is shared but the wildcard
// converter, made once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_access/proxy/connection_options.h"

namespace OrvoUtil {

struct ConnectionOptions::IEProxyServerEntry {
    std::wstring scheme;  // empty when the entry names none
    std::wstring host;
    uint32_t port = 80;
};

struct ConnectionOptions::IEProxySettings {
    std::map<std::wstring, IEProxyServerEntry> servers;  // by scheme
    std::vector<std::wstring> exceptions;                // without "<local>"
    bool bypass_local = false;                           // the list held "<local>"
};

struct ConnectionOptions::IEProxyAnswer {
    enum Kind : uint32_t { NoProxy = 0, UseProxy = 1, Unknown = 2 };
    uint32_t kind = NoProxy;
    std::wstring host;
    uint32_t port = 0;
};

// Turns an exception pattern into a regular expression: each of . [ \ ^ $ | + ( ) { } is
// escaped and "*" becomes ".*"; every other character, "?" included, keeps its regex meaning.
class ConnectionOptions::WildcardToRegex {
public:
    static const WildcardToRegex& Instance();
    std::string Convert(const std::string& pattern) const;

private:
    WildcardToRegex();
    struct Impl;
    std::shared_ptr<const Impl> impl;
};

// Whether name (ANSI) matches the whole exception pattern (ANSI, case significant). A pattern
// that is no valid regular expression never matches and leaves an ERROR log record.
bool CheckUrlMatchIEProxyExceptions(const std::string& pattern, const std::string& name);

}  // namespace OrvoUtil
