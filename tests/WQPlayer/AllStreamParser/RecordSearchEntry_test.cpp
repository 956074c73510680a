// The 148-byte search entry read from bytes laid out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordSearchEntry.h"

namespace {
std::vector<uint8_t> Entry(const std::string &name, uint32_t type, uint32_t mask) {
    std::vector<uint8_t> e(148, 0);
    e[0] = 0x78;
    e[1] = 0x56;
    e[2] = 0x34;
    e[3] = 0x12;
    e[4] = uint8_t(type);
    e[8] = uint8_t(mask);
    e[9] = uint8_t(mask >> 8);
    e[11] = uint8_t(mask >> 24);
    for (size_t i = 0; i < name.size() && i < 128; ++i) e[12 + i] = uint8_t(name[i]);
    const uint8_t times[] = {12, 30, 5, 13, 0, 59};
    for (int i = 0; i < 6; ++i) e[140 + i] = times[i];
    e[146] = e[147] = 0xEE;
    return e;
}
}  // namespace

TEST(RecordSearchEntry, FieldsAtTheirOffsets) {
    const auto e = Entry("ch04_20130507_123005.264", 2, 0x8);
    const RecordSearchEntry r = ReadRecordSearchEntry(e.data());
    EXPECT_EQ(std::vector<uint8_t>(r.word0, r.word0 + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(r.fileType, 2u);
    EXPECT_EQ(r.channelMask, 0x8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.name), r.nameLength), "ch04_20130507_123005.264");
    EXPECT_EQ(r.startHour, 12);
    EXPECT_EQ(r.startMinute, 30);
    EXPECT_EQ(r.startSecond, 5);
    EXPECT_EQ(r.endHour, 13);
    EXPECT_EQ(r.endMinute, 0);
    EXPECT_EQ(r.endSecond, 59);
}

TEST(RecordSearchEntry, NameWithoutItsNulStopsAt128Bytes) {
    // The bytes behind the name field are not zero either: the length must
    // not run on into them.
    const auto e = Entry(std::string(128, 'n'), 1, 1);
    EXPECT_EQ(ReadRecordSearchEntry(e.data()).nameLength, 128u);
    EXPECT_EQ(ReadRecordSearchEntry(Entry("", 1, 1).data()).nameLength, 0u);
}

TEST(RecordSearchEntry, ChannelIsTheHighestBitOfTheMask) {
    const struct {
        uint32_t mask;
        int channel;
    } cases[] = {{0, 0}, {1, 0}, {0x8, 3}, {0x9, 3}, {0xFFFF, 15}, {0x80000000u, 31}};
    for (const auto &c : cases) EXPECT_EQ(HighestMaskChannel(c.mask), c.channel) << c.mask;
}
