/*
 * Splits one tag line into key/value pairs by scanning from quote to quote, without a general XML
 * parser. A wrong start or a pair lacking "=" throws, while a truncated tail just ends the scan
 * with the pairs found so far.
 */
#include "server_access/protocol/info_string.h"

#include "common/exceptions.h"
#include "common/strings.h"

namespace UpdateServerLib {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::map<std::string, std::string> ParseInfoString(const std::string& tag, const std::string& line) {
    std::map<std::string, std::string> pairs;
    if (line.empty()) return pairs;
    const std::string start = "<" + tag;
    if (line.compare(0, start.size(), start) != 0) {
        throw unicore::exception(WideToAnsi(L"Неправильный тэг начала инфо-строки: ") + tag +
                                 WideToAnsi(L"; в строке: ") + line);
    }
    size_t pos = start.size();
    for (;;) {
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        // A single leftover character, such as the closing ">", cannot hold a pair.
        if (pos >= line.size() || line.size() - pos == 1) break;
        if (line.compare(pos, 2, "/>") == 0) break;
        const size_t firstQuote = line.find('"', pos);
        if (firstQuote == std::string::npos) break;
        const size_t secondQuote = line.find('"', firstQuote + 1);
        if (secondQuote == std::string::npos) break;  // an unfinished pair is dropped
        const std::string pair = line.substr(pos, secondQuote + 1 - pos);
        pos = secondQuote + 1;

        // The first "=" splits the pair, so a value may itself contain "=".
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            throw unicore::exception(WideToAnsi(L"Некорректная пара в инфо-строке: ") + pair);
        }
        const std::string key = pair.substr(0, eq);
        std::string value = pair.substr(eq + 1);
        // Without its first and last character (the quotes).
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        // emplace leaves an existing key alone, which keeps the first value.
        pairs.emplace(key, value);
    }
    return pairs;
}

}  // namespace UpdateServerLib
