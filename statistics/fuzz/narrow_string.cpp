// The narrow string reader on arbitrary bytes, through both reader kinds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "statistics/byte_streams.h"

// Reads the same bytes through both readers and aborts unless they agree; an input that both
// refuse with a std::exception passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Stat::ByteVector bytes(data, data + size);
    unicore::file_vector_shared source(bytes);
    unicore::vector_reader reader(source);
    Stat::RangeReader range(bytes, 0, static_cast<uint32_t>(bytes.size()));
    std::string a, b;
    bool okA = true, okB = true;
    try {
        a = Stat::ReadNarrowString(reader);
    } catch (const std::exception&) {
        okA = false;
    }
    try {
        b = Stat::ReadNarrowString(range);
    } catch (const std::exception&) {
        okB = false;
    }
    // A refused read leaves its string empty. The size bound catches a result holding more
    // characters than the input has bytes.
    if (okA != okB || a != b || a.size() > size) std::abort();
    return 0;
}
