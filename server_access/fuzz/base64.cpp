// Base64 decoding of arbitrary text: no out-of-bounds access, a consistent reported length,
// and decoding an encoding gives the bytes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_access/http/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);

    // Exactly sized destination from a first call that only measures.
    int needed = 0;
    UpdATLEx::Base64Decode(text, length, nullptr, &needed);
    if (needed < 0 || needed > UpdATLEx::Base64DecodedLength(length)) std::abort();
    std::vector<BYTE> out(static_cast<size_t>(needed) + 1);
    int got = needed;
    if (!UpdATLEx::Base64Decode(text, length, out.data(), &got) || got != needed) std::abort();
    if (needed > 0) {
        int small = needed - 1;
        if (UpdATLEx::Base64Decode(text, length, out.data(), &small) || small != needed) std::abort();
    }

    // Encoding the input and decoding it again is lossless, with every flag combination.
    for (DWORD flags = 0; flags < 4; ++flags) {
        std::string encoded = UpdATLEx::Base64Encode(data, size, flags);
        if (static_cast<int>(encoded.size()) > UpdATLEx::Base64EncodedLength(length, flags)) std::abort();
        std::vector<uint8_t> back = UpdATLEx::Base64Decode(encoded);
        if (back != std::vector<uint8_t>(data, data + size)) std::abort();
    }
    return 0;
}
