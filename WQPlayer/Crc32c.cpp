// The two ways of computing CRC-32C (the crc32 instruction, tables eight
// bytes a step) and the choice between them, made once.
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
// The register's update over `n` bytes, as the instruction does it (no
// inversion before or after): one chain of dependent steps, one 8-byte
// step each three cycles.
__attribute__((target("sse4.2"))) uint32_t HardwareChain(uint32_t c, const uint8_t *p, size_t n) {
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

// Three chains at once over three neighbouring blocks of kBlock bytes keep
// the instruction busy every cycle. The register's update is linear: over
// X then Y it is Shift(update over X) ^ (update of 0 over Y), where Shift
// is the update over kBlock zero bytes, a 32x32 matrix applied here by
// tables of four bytes.
constexpr size_t kBlock = 4096;

struct ShiftTables {
    uint32_t t[4][256];
    ShiftTables() {
        // The image of each bit, then of each byte value in each place.
        static const uint8_t zeros[kBlock] = {};
        uint32_t bit[32];
        for (int i = 0; i < 32; ++i) bit[i] = HardwareChain(1u << i, zeros, kBlock);
        for (int k = 0; k < 4; ++k)
            for (uint32_t v = 0; v < 256; ++v) {
                uint32_t r = 0;
                for (int i = 0; i < 8; ++i)
                    if (v >> i & 1) r ^= bit[8 * k + i];
                t[k][v] = r;
            }
    }
    uint32_t shift(uint32_t c) const {
        return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
    }
};

__attribute__((target("sse4.2"))) uint32_t HardwareRun(uint32_t c, const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    if (n >= 3 * kBlock) {
        static const ShiftTables shifts;
        for (; n >= 3 * kBlock; p += 3 * kBlock, n -= 3 * kBlock) {
            uint64_t a = c, b = 0, z = 0;
            for (size_t i = 0; i < kBlock; i += 8) {
                uint64_t va, vb, vz;
                std::memcpy(&va, p + i, 8);
                std::memcpy(&vb, p + kBlock + i, 8);
                std::memcpy(&vz, p + 2 * kBlock + i, 8);
                a = _mm_crc32_u64(a, va);
                b = _mm_crc32_u64(b, vb);
                z = _mm_crc32_u64(z, vz);
            }
            c = shifts.shift(shifts.shift(uint32_t(a)) ^ uint32_t(b)) ^ uint32_t(z);
        }
    }
#endif
    return HardwareChain(c, p, n);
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
