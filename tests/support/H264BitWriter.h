#pragma once
// Hand-made H.264 units for tests: parameter sets and slice headers written
// field by field (Exp-Golomb codes included), made into NAL units with
// emulation prevention, and a byte source over memory for the access-unit
// walk. Header-only: the fuzz targets use it too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "H264AccessUnits.h"

namespace wqtest {

// A NAL unit: the header byte, then the RBSP with emulation prevention
// (a 03 before any 00..03 byte that follows two zeros).
inline std::vector<uint8_t> EscapedUnit(uint8_t header, const std::vector<uint8_t> &rbsp) {
    std::vector<uint8_t> out = {header};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

class H264BitWriter {
public:
    H264BitWriter &u(int n, uint32_t v) {
        while (n-- > 0) bit((v >> n) & 1);
        return *this;
    }
    H264BitWriter &ue(uint32_t v) {
        const uint64_t x = uint64_t(v) + 1;
        int bits = 0;
        while ((x >> bits) > 1) ++bits;
        u(bits, 0);
        for (int i = bits; i >= 0; --i) bit(uint32_t(x >> i) & 1);
        return *this;
    }
    H264BitWriter &se(int32_t v) { return ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    // The NAL unit: header byte, the bits with their stop bit, `filler`
    // bytes standing for slice data, emulation prevention applied.
    std::vector<uint8_t> nal(uint8_t header, size_t filler = 0) {
        bit(1);
        while (m_count % 8) bit(0);
        for (size_t i = 0; i < filler; ++i) m_bytes.push_back(uint8_t(0x5A + i));
        return EscapedUnit(header, m_bytes);
    }

private:
    void bit(uint32_t b) {
        if (m_count % 8 == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= uint8_t(0x80 >> (m_count % 8));
        ++m_count;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_count = 0;
};

// The walk's bytes from memory.
class MemorySource : public H264ByteSource {
public:
    explicit MemorySource(const std::vector<uint8_t> &bytes) : m_bytes(bytes) {}
    bool read(uint64_t at, uint8_t *out, size_t n) override {
        if (at > m_bytes.size() || n > m_bytes.size() - at) return false;
        if (n) std::memcpy(out, m_bytes.data() + at, n);
        return true;
    }

private:
    const std::vector<uint8_t> &m_bytes;
};

}  // namespace wqtest
