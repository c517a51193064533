#include "common/crc32.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVO_CRC32_CLMUL 1
#endif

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

#ifdef ORVO_CRC32_CLMUL

// Folds a multiple of 16 bytes (at least 64) with carry-less multiplication, four 128-bit lanes
// at a time, then reduces to 32 bits (Barrett). crc is the running state, as in the byte loop.
// The constants are powers of x modulo the reflected polynomial: x^(4*128+32), x^(4*128-32),
// x^(128+32), x^(128-32), x^64, and the polynomial with its Barrett quotient.
#define ORVO_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ORVO_CLMUL_TARGET inline __m128i Load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One 128-bit lane folded over the next 16 bytes.
ORVO_CLMUL_TARGET inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x11), _mm_clmulepi64_si128(lane, k, 0x00)), next);
}

ORVO_CLMUL_TARGET uint32_t FoldClmul(uint32_t crc, const uint8_t* p, size_t len) {
    const __m128i k1k2 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(p + 16);
    __m128i x3 = Load(p + 32);
    __m128i x4 = Load(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = Fold(x1, k1k2, Load(p));
        x2 = Fold(x2, k1k2, Load(p + 16));
        x3 = Fold(x3, k1k2, Load(p + 32));
        x4 = Fold(x4, k1k2, Load(p + 48));
        p += 64;
        len -= 64;
    }
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    while (len >= 16) {
        x1 = Fold(x1, k3k4, Load(p));
        p += 16;
        len -= 16;
    }
    // 128 to 64 bits, 64 to 32 bits, then the Barrett reduction.
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HasClmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

}  // namespace

void Crc32::Update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = state;
    const auto& t = kTables.t;
#ifdef ORVO_CRC32_CLMUL
    if (size >= 64 && HasClmul()) {
        const size_t bulk = size & ~static_cast<size_t>(15);
        crc = FoldClmul(crc, p, bulk);
        p += bulk;
        size -= bulk;
    }
#endif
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
