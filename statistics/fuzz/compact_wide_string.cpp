// The compact wide string reader on arbitrary bytes, through both reader kinds; what it reads
// is written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "statistics/byte_streams.h"

namespace {

// Both readers get the same bytes and must agree on success and on text; any disagreement aborts,
// which the fuzzer reports. TryRead turns a std::exception into false and leaves the output
// untouched.
template <class Read>
bool TryRead(Read read, std::wstring* out) {
    try {
        *out = read();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Stat::ByteVector bytes(data, data + size);
    unicore::file_vector_shared source(bytes);
    unicore::vector_reader reader(source);
    Stat::RangeReader range(bytes, 0, static_cast<uint32_t>(bytes.size()));
    std::wstring a, b;
    const bool okA = TryRead([&] { return Stat::ReadCompactWideString(reader); }, &a);
    const bool okB = TryRead([&] { return Stat::ReadCompactWideString(range); }, &b);
    // After two refusals both strings are still empty, so the text comparison matters only when
    // both reads succeed.
    if (okA != okB || a != b) std::abort();
    if (!okA) return 0;
    Stat::ByteVector again;
    Stat::ByteWriter writer(again);
    Stat::WriteCompactWideString(writer, a);
    unicore::file_vector_shared copy(again);
    unicore::vector_reader back(copy);
    // This read runs outside TryRead, so a throw also counts as a crash; the position check
    // catches unread trailing bytes.
    if (Stat::ReadCompactWideString(back) != a || back.position != again.size()) std::abort();
    return 0;
}
