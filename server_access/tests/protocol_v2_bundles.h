#pragma once
// Version-2 filtered-list answers for tests and benchmarks: the count and the sizes as compressed
// integers, then the description blocks; and a small description to sign into one.
#include <cstdint>
#include <string>
#include <vector>

#include "common/compressed_int.h"

namespace orvo_protocol_tests {

inline std::string CompressedInt(uint32_t value) {
    const Stat::CompressedInt c = Stat::EncodeCompressedInt(value);
    return std::string(reinterpret_cast<const char*>(c.first), c.length);
}

inline std::string Bundle(const std::vector<std::string>& blocks) {
    std::string out = CompressedInt(static_cast<uint32_t>(blocks.size()));
    for (const auto& b : blocks) out += CompressedInt(static_cast<uint32_t>(b.size()));
    for (const auto& b : blocks) out += b;
    return out;
}

// A description of the package with every required element (unsigned).
inline std::string Description(const std::string& fullName) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\">"
           "<full_name>" +
           fullName + "</full_name><file_name>" + fullName +
           ".msiz</file_name>"
           "<title>T</title><issue>1</issue><author>A</author><data_size>10</data_size>"
           "<description>D</description></package_info>";
}

}  // namespace orvo_protocol_tests
