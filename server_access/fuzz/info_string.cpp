// The info-string reader on arbitrary lines; the first byte gives the tag's length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/exceptions.h"
#include "server_access/protocol/info_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t tagLength = data[0] % 16;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // Takes 0 to 15 characters, fewer when the text is shorter. The line starts after the tag's
    // real length, so the cut stays in range: "ab" with length 3 gives tag "ab" and an empty line.
    const std::string tag = rest.substr(0, tagLength);
    const std::string line = rest.substr(tag.size());
    try {
        const auto pairs = UpdateServerLib::ParseInfoString(tag, line);
        size_t total = 0;
        for (const auto& p : pairs) total += p.first.size() + p.second.size();
        if (total > line.size()) std::abort();
    } catch (const unicore::exception&) {}
    return 0;
}
