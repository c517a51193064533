#pragma once
// One info-string line: <tag key="value" key2="value2"/> (the closing "/>" or ">" optional).
#include <map>
#include <string>

namespace UpdateServerLib {

// The key/value pairs of the line; an empty line gives an empty map. The tag is matched as a
// prefix; a repeated key keeps its first value. Throws unicore::exception for a line that does
// not begin with "<" + tag, or for a pair without "=".
std::map<std::string, std::string> ParseInfoString(const std::string& tag, const std::string& line);

}  // namespace UpdateServerLib
