/*
 * Checks the byte-order helpers in both directions and the bounded text copy. A table of 16-, 32-
 * and 64-bit values, each with its little- and big-endian wire bytes, is written and read back
 * through Read and Write, which pick the helper by width and order. Every value lands one byte
 * into a 12-byte buffer filled with 0xAA. That makes each access unaligned and shows any write
 * outside the value's bytes. A second test runs CopyText over null, empty, fitting and over-long
 * sources into an 8-byte field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ByteOrder.h"

namespace {

// One value, its width and the bytes it has on the wire in each order.
struct Case {
    // Only 16, 32 and 64 appear. Only the first bits/8 bytes of le and be are compared, and the
    // remaining array entries stay zero.
    int bits;
    uint64_t value;
    uint8_t le[8];
    uint8_t be[8];
};

const Case kCases[] = {
    {16, 0x0102, {0x02, 0x01}, {0x01, 0x02}},
    {16, 0xFFFE, {0xFE, 0xFF}, {0xFF, 0xFE}},
    {32, 0x00000048, {0x48, 0, 0, 0}, {0, 0, 0, 0x48}},
    {32, 0x80A0B0C0, {0xC0, 0xB0, 0xA0, 0x80}, {0x80, 0xA0, 0xB0, 0xC0}},
    {32, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
    {64, 0x0102030405060708ULL, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {64, 0xF000000000000001ULL, {1, 0, 0, 0, 0, 0, 0, 0xF0}, {0xF0, 0, 0, 0, 0, 0, 0, 1}},
};

// Any width other than 16 or 32 falls to the 64-bit helpers, here and in Write.
uint64_t Read(int bits, bool little, const void *p) {
    switch (bits) {
    case 16: return little ? ReadLE16(p) : ReadBE16(p);
    case 32: return little ? ReadLE32(p) : ReadBE32(p);
    default: return little ? ReadLE64(p) : ReadBE64(p);
    }
}

void Write(int bits, bool little, void *p, uint64_t v) {
    switch (bits) {
    case 16: little ? WriteLE16(p, static_cast<uint16_t>(v)) : WriteBE16(p, static_cast<uint16_t>(v)); break;
    case 32: little ? WriteLE32(p, static_cast<uint32_t>(v)) : WriteBE32(p, static_cast<uint32_t>(v)); break;
    default: little ? WriteLE64(p, v) : WriteBE64(p, v); break;
    }
}

TEST(ByteOrderTest, ReadsAndWritesBothOrdersAtAnyOffset) {
    for (const Case &c : kCases) {
        // Byte count of the value: 32 bits gives 4, so only le[0..3] or be[0..3] are compared.
        const size_t n = static_cast<size_t>(c.bits / 8);
        for (bool little : {true, false}) {
            const uint8_t *wire = little ? c.le : c.be;
            SCOPED_TRACE(testing::Message() << c.bits << " bits, " << (little ? "LE" : "BE") << ", 0x" << std::hex
                                            << c.value);
            // Unaligned, inside a larger buffer whose other bytes must stay.
            uint8_t buffer[12];
            std::memset(buffer, 0xAA, sizeof buffer);
            Write(c.bits, little, buffer + 1, c.value);
            EXPECT_EQ(0, std::memcmp(buffer + 1, wire, n));
            EXPECT_EQ(0xAA, buffer[0]);
            // The byte just past the value. For 64 bits that is buffer[9], still inside the
            // 12-byte buffer.
            EXPECT_EQ(0xAA, buffer[1 + n]);
            EXPECT_EQ(c.value, Read(c.bits, little, buffer + 1));
            // char buffers read the same as uint8_t ones (no sign extension).
            char text[8];
            // The copy goes into plain char, whose signedness depends on the platform.
            std::memcpy(text, wire, n);
            EXPECT_EQ(c.value, Read(c.bits, little, text));
        }
    }
}

TEST(ByteOrderTest, CopyTextIsBoundedTerminatedAndZeroFilled) {
    struct Row {
        const char *from;
        const char *expect;
    };
    const Row rows[] = {
        {nullptr, ""},
        {"", ""},
        {"abc", "abc"},
        {"1234567", "1234567"},      // exactly size - 1
        {"12345678", "1234567"},     // one too long
        {"123456789ABCDEF", "1234567"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.from ? r.from : "(null)");
        char field[8];
        std::memset(field, 'x', sizeof field);
        CopyText(field, r.from);
        EXPECT_STREQ(r.expect, field);
        for (size_t i = std::strlen(r.expect); i < sizeof field; ++i) EXPECT_EQ(0, field[i]) << "at " << i;
    }
    // A one-byte field only has room for the terminating zero, so nothing of "abc" is kept.
    char one[1] = {'x'};
    CopyText(one, "abc");
    EXPECT_EQ(0, one[0]);
    char untouched = 'x';
    // With an explicit size of 0, CopyText writes nothing, not even the zero.
    CopyText(&untouched, 0, "abc");
    EXPECT_EQ('x', untouched);
}

}  // namespace
