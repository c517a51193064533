#include "common/crc32.h"

#include <cstring>

namespace {

// tables[0] is the standard byte table; tables[k][b] is the CRC of byte b followed by k zero
// bytes, which lets Update fold sixteen bytes per step with the same result as the byte loop.
struct Crc32Tables {
    uint32_t t[16][256];
};

constexpr Crc32Tables MakeTables() {
    Crc32Tables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        tables.t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (int k = 1; k < 16; ++k) {
            uint32_t prev = tables.t[k - 1][n];
            tables.t[k][n] = tables.t[0][prev & 0xFF] ^ (prev >> 8);
        }
    }
    return tables;
}

constexpr Crc32Tables kTables = MakeTables();

}  // namespace

void Crc32::Update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = state;
    const auto& t = kTables.t;
    while (size >= 16) {
        uint32_t w[4];
        std::memcpy(w, p, 16);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        for (uint32_t& x : w) x = __builtin_bswap32(x);
#endif
        w[0] ^= crc;
        crc = t[15][w[0] & 0xFF] ^ t[14][(w[0] >> 8) & 0xFF] ^ t[13][(w[0] >> 16) & 0xFF] ^ t[12][w[0] >> 24] ^
              t[11][w[1] & 0xFF] ^ t[10][(w[1] >> 8) & 0xFF] ^ t[9][(w[1] >> 16) & 0xFF] ^ t[8][w[1] >> 24] ^
              t[7][w[2] & 0xFF] ^ t[6][(w[2] >> 8) & 0xFF] ^ t[5][(w[2] >> 16) & 0xFF] ^ t[4][w[2] >> 24] ^
              t[3][w[3] & 0xFF] ^ t[2][(w[3] >> 8) & 0xFF] ^ t[1][(w[3] >> 16) & 0xFF] ^ t[0][w[3] >> 24];
        p += 16;
        size -= 16;
    }
    while (size--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    state = crc;
}
