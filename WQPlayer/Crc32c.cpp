#include "Crc32c.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define WQ_CRC32C_X86 1
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;   // reflected

// kTables[0] is the byte-at-a-time table; kTables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight bytes are folded in one step.
struct Tables {
    uint32_t t[8][256];
    constexpr Tables() : t() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            t[0][b] = c;
        }
        for (uint32_t b = 0; b < 256; ++b)
            for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
};
constexpr Tables kTables;

uint32_t Load32LE(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#ifdef WQ_CRC32C_X86
__attribute__((target("sse4.2"))) uint32_t HardwareRun(uint32_t c, const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        c64 = _mm_crc32_u64(c64, v);
    }
    c = uint32_t(c64);
#endif
    for (; n >= 4; p += 4, n -= 4) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        c = _mm_crc32_u32(c, v);
    }
    for (; n > 0; ++p, --n) c = _mm_crc32_u8(c, *p);
    return c;
}

bool HasSse42() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#endif

}  // namespace

uint32_t Crc32cExtendTables(uint32_t crc, const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = kTables.t;
    uint32_t c = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t lo = Load32LE(p) ^ c, hi = Load32LE(p + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; ++p, --n) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
    return ~c;
}

bool Crc32cHardware() {
#ifdef WQ_CRC32C_X86
    static const bool has = HasSse42();
    return has;
#else
    return false;
#endif
}

uint32_t Crc32cExtendHardware(uint32_t crc, const void *data, size_t n) {
#ifdef WQ_CRC32C_X86
    return ~HardwareRun(~crc, static_cast<const uint8_t *>(data), n);
#else
    return Crc32cExtendTables(crc, data, n);
#endif
}

uint32_t Crc32cExtend(uint32_t crc, const void *data, size_t n) {
    return Crc32cHardware() ? Crc32cExtendHardware(crc, data, n) : Crc32cExtendTables(crc, data, n);
}
