// The checksum a recording's journal keeps of each frame: CRC-32C, by the
// processor's instruction and by tables alike, against published values.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Crc32c.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Vector {
    const char *name;
    Bytes bytes;
    uint32_t crc;
};

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes Counting(uint8_t first, int step, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(first + step * int(i)));
    return out;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The check value of the CRC catalogue, and the iSCSI examples (RFC 3720, B.4).
std::vector<Vector> Vectors() {
    Bytes readCommand = {0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                         0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return {
        {"CheckValue", Text("123456789"), 0xE3069283u},
        {"Nothing", Bytes(), 0x00000000u},
        {"ThirtyTwoZeros", Repeat(0x00, 32), 0x8A9136AAu},
        {"ThirtyTwoOnes", Repeat(0xFF, 32), 0x62A8AB43u},
        {"ZeroToThirtyOne", Counting(0, 1, 32), 0x46DD794Eu},
        {"ThirtyOneToZero", Counting(31, -1, 32), 0x113FDB5Cu},
        {"IscsiReadCommand", readCommand, 0xD9963A56u},
    };
}

TEST(Crc32cTest, PublishedValuesByEveryWay) {
    for (const Vector &v : Vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(Crc32c(v.bytes.data(), v.bytes.size()), v.crc);
        EXPECT_EQ(Crc32cExtendTables(0, v.bytes.data(), v.bytes.size()), v.crc);
        if (Crc32cHardware()) {
            EXPECT_EQ(Crc32cExtendHardware(0, v.bytes.data(), v.bytes.size()), v.crc);
        }
    }
}

// Every length up to a few blocks, at every alignment, in pieces split
// anywhere: the instruction, the tables and the bit-by-bit definition agree.
TEST(Crc32cTest, InstructionTablesAndDefinitionAgreeAtAnyLengthAlignmentAndSplit) {
    auto bitwise = [](const uint8_t *p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        return ~c;
    };
    std::mt19937 random(20260314);
    Bytes data(600);
    for (uint8_t &b : data) b = uint8_t(random());
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; offset + n <= data.size(); n += 1 + n / 16) {
            const uint8_t *p = data.data() + offset;
            const uint32_t expected = bitwise(p, n);
            ASSERT_EQ(Crc32cExtendTables(0, p, n), expected) << offset << " + " << n;
            if (Crc32cHardware()) {
                ASSERT_EQ(Crc32cExtendHardware(0, p, n), expected) << offset << " + " << n;
            }
            const size_t split = n ? random() % (n + 1) : 0;
            ASSERT_EQ(Crc32cExtend(Crc32c(p, split), p + split, n - split), expected) << offset << " + " << n;
        }
    }
}

// Runs long enough for the instruction's three interleaved chains (blocks
// of 4 KiB, three at a time), at lengths around their edges: the same as
// the tables give, and pieces split anywhere agree with the whole.
TEST(Crc32cTest, LongRunsAgreeWithTheTables) {
    std::mt19937 random(7);
    Bytes data(6 * 12288);
    for (uint8_t &b : data) b = uint8_t(random());
    for (size_t n : {12287u, 12288u, 12289u, 12295u, 24576u, 24583u, 40000u, 61440u, 61503u}) {
        for (size_t offset : {0u, 3u}) {
            const uint8_t *p = data.data() + offset;
            const uint32_t expected = Crc32cExtendTables(0, p, n);
            if (Crc32cHardware()) {
                ASSERT_EQ(Crc32cExtendHardware(0, p, n), expected) << offset << " + " << n;
            }
            ASSERT_EQ(Crc32c(p, n), expected) << offset << " + " << n;
            const size_t split = random() % (n + 1);
            ASSERT_EQ(Crc32cExtend(Crc32c(p, split), p + split, n - split), expected) << offset << " + " << n;
        }
    }
}

}  // namespace
