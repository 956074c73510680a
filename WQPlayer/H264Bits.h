#pragma once
// Reading the bits of H.264 parameter sets and slice headers: the RBSP of a
// NAL unit (emulation prevention bytes removed) and an Exp-Golomb reader over
// it. Shared by the picture-size reader of the MP4 writer and the recovery's
// access-unit walk.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

inline uint32_t H264BigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The RBSP of a NAL unit's payload (header byte left out): emulation
// prevention bytes (a 03 after two zeros) removed.
inline std::vector<uint8_t> H264Rbsp(const uint8_t *payload, size_t n) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = payload[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        rbsp.push_back(b);
    }
    return rbsp;
}

// Exp-Golomb reader; reading past the end sets failed() and yields zeros.
class H264BitReader {
public:
    explicit H264BitReader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    bool failed() const { return m_failed; }
    void fail() { m_failed = true; }
    uint32_t bit() {
        if (m_pos >= m_bytes.size() * 8) {
            m_failed = true;
            return 0;
        }
        const uint32_t b = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (!m_failed && bit() == 0) {
            if (++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        return uint32_t((uint64_t(1) << zeros) - 1 + bits(zeros));
    }
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? int32_t((uint64_t(k) + 1) / 2) : -int32_t(k / 2);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_failed = false;
};

// Skips a scaling_list() of an SPS or PPS; a delta_scale out of its range
// fails the reader (not a parameter set).
inline void H264SkipScalingList(H264BitReader &r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) {
            const int32_t delta = r.se();
            if (delta < -128 || delta > 127) {
                r.fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}
