// The system proxy's lists on arbitrary text: the per-protocol server list ("ProxyServer") and
// the exception-list matcher ("ProxyOverride" patterns against a host name). The input is
// three lines: the server list, the exception list and the name (ANSI bytes).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/strings.h"
#include "server_access/proxy/system_proxy.h"

using OrvoUtil::ConnectionOptions;

namespace {

std::string NextLine(std::string& rest) {
    size_t nl = rest.find('\n');
    std::string line = rest.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string rest(reinterpret_cast<const char*>(data), size);
    const std::wstring servers = AnsiToWide(NextLine(rest));
    const std::string exceptions = NextLine(rest);
    const std::string name = rest;

    size_t separators = 0;
    for (wchar_t c : servers) separators += c == L';';
    const auto pieces = ConnectionOptions::SplitProxyServerList(servers, L';');
    if (pieces.size() > separators + 1) std::abort();
    for (const std::wstring& piece : pieces) {
        const auto entry = ConnectionOptions::ParseProxyServerEntry(piece);
        if (entry.scheme.size() + entry.host.size() > piece.size()) std::abort();
        if (piece.find(L':') == std::wstring::npos && entry.port != 80) std::abort();
    }

    for (const std::wstring& pattern : ConnectionOptions::SplitProxyServerList(AnsiToWide(exceptions), L';')) {
        const std::string ansi = WideToAnsi(pattern);
        const bool matched = OrvoUtil::CheckUrlMatchIEProxyExceptions(ansi, name);
        // A pattern without wildcard or regex characters matches only itself.
        if (ansi.find_first_of("*?") == std::string::npos && matched != (ansi == name)) std::abort();
    }
    return 0;
}
