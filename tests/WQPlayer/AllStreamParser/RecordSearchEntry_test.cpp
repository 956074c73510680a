// The 148-byte search entry read from bytes laid out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "RecordSearchEntry.h"

namespace {
// Builds a 148-byte entry by hand. Bytes 0 to 3 hold a fixed marker and byte 4 holds the type's
// low byte. Bytes 8, 9 and 11 hold the mask's low, second and top bytes. The name sits at 12 to
// 139, the six time bytes at 140 to 145, and 0xEE at 146 and 147.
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
    // Start time first, then end time: 12:30:05 to 13:00:59, read back field by field below.
    const uint8_t times[] = {12, 30, 5, 13, 0, 59};
    for (int i = 0; i < 6; ++i) e[140 + i] = times[i];
    // Non-zero filler: a name length scanned past its 128-byte field would find no NUL before the
    // end of the entry.
    e[146] = e[147] = 0xEE;
    return e;
}
}  // namespace

TEST(RecordSearchEntry, FieldsAtTheirOffsets) {
    // The mask 0x8 is stored in byte 8 and must read back as 8, so the reader takes the mask in
    // little-endian order.
    const auto e = Entry("ch04_20130507_123005.264", 2, 0x8);
    const RecordSearchEntry r = ReadRecordSearchEntry(e.data());
    EXPECT_EQ(std::vector<uint8_t>(r.word0, r.word0 + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(r.fileType, 2u);
    EXPECT_EQ(r.channelMask, 0x8u);
    // The name is not NUL-stored in the result; its length stops at the first zero byte, 24 here.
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

// The channel is the index of the highest set bit. For example, 0x9 has bits 0 and 3 set and gives
// 3. Masks 0 and 1 both give 0.
TEST(RecordSearchEntry, ChannelIsTheHighestBitOfTheMask) {
    const struct {
        uint32_t mask;
        int channel;
    } cases[] = {{0, 0}, {1, 0}, {0x8, 3}, {0x9, 3}, {0xFFFF, 15}, {0x80000000u, 31}};
    for (const auto &c : cases) EXPECT_EQ(HighestMaskChannel(c.mask), c.channel) << c.mask;
}

// A record taken again from the queue still holds the last search's values:
// every field the entry gives is set, and the rest of its times are cleared.
TEST(RecordSearchEntry, FillsAReusedRecordWhole) {
    const auto bytes = Entry("any", 1, 0x1);
    const RecordSearchEntry e = ReadRecordSearchEntry(bytes.data());
    _VideoFileInfo file;
    // 0xAB in every byte stands for values left over from an earlier use of the record.
    std::memset(&file, 0xAB, sizeof file);
    _DateTime startDay{}, endDay{};
    // Hour 23 and minsecond 999 must not reach the result: only year, month and day come from
    // these days.
    startDay.year = 2013, startDay.month = 5, startDay.day = 7, startDay.hour = 23, startDay.minsecond = 999;
    endDay.year = 2013, endDay.month = 5, endDay.day = 8;
    FillRecordFromSearchEntry(e, startDay, endDay, &file);

    // The record's name field keeps the entry's first four bytes, and the rest of its 128 bytes
    // are zeroed.
    EXPECT_EQ(std::vector<uint8_t>(file.VideoFileName, file.VideoFileName + 4), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4));
    EXPECT_TRUE(std::all_of(file.VideoFileName + 4, file.VideoFileName + 128, [](char c) { return c == 0; }));
    EXPECT_EQ(file.nFileSize, 0u);
    EXPECT_EQ(file.nParam1, 0u);
    EXPECT_EQ(file.nParam2, 0u);
    const struct {
        const _DateTime &t;
        int day, hour, minute, second;
    } times[] = {{file.StartTime, 7, 12, 30, 5}, {file.EndTime, 8, 13, 0, 59}};
    for (const auto &c : times) {
        EXPECT_EQ(c.t.year, 2013);
        EXPECT_EQ(c.t.month, 5);
        EXPECT_EQ(c.t.day, c.day);
        EXPECT_EQ(c.t.hour, c.hour);
        EXPECT_EQ(c.t.minute, c.minute);
        EXPECT_EQ(c.t.second, c.second);
        EXPECT_EQ(c.t.minsecond, 0);
    }
}
