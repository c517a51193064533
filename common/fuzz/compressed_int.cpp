// Decodes a stream of compressed integers from outside bytes: every value re-encodes to a form
// that decodes to the same value, failures are only the documented exceptions, and the reader
// over bytes in memory reads the same values and stops at the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "common/binary_file.h"
#include "common/compressed_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unicore::file_vector_shared bytes(data, size);
    unicore::vector_reader reader(bytes);
    const uint8_t* at = data;
    while (!reader.at_end()) {
        const uint32_t before = reader.position;
        uint32_t value = 0;
        uint32_t inMemory = 0;
        int memoryFailure = 0;
        try {
            inMemory = unicore::read_compressed_integral(at, data + size);
        } catch (const std::overflow_error&) {
            memoryFailure = 1;
        } catch (const std::runtime_error&) {
            memoryFailure = 2;
        }
        try {
            value = unicore::read_compressed_integral(reader);
        } catch (const std::overflow_error&) {
            if (memoryFailure != 1 || uint32_t(at - data) != reader.position) std::abort();
            break;
        } catch (const std::runtime_error&) {
            if (memoryFailure != 2 || uint32_t(at - data) != reader.position) std::abort();
            break;
        }
        if (memoryFailure || inMemory != value || uint32_t(at - data) != reader.position) std::abort();
        const uint32_t used = reader.position - before;
        if (used < 1 || used > 5) std::abort();
        Stat::CompressedInt encoded = Stat::EncodeCompressedInt(value);
        if (encoded.length > used) std::abort();  // the shortest form is never longer
        unicore::file_vector_shared again(encoded.first, encoded.length);
        unicore::vector_reader check(again);
        if (unicore::read_compressed_integral(check) != value || !check.at_end()) std::abort();
        if (unicore::decode_compressed_integral(data + before, used) != value) std::abort();
    }
    return 0;
}
