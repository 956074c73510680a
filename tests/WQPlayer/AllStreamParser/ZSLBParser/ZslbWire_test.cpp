// Requests of the media port against bytes laid out by hand, and the tables
// the client reads answers and chunks with.
#include <gtest/gtest.h>

#include "ZslbTestUtil.h"
#include "ZslbWire.h"

using zslbtest::Bytes;
using zslbtest::Layout;
using zslbtest::Text;

namespace {

// Copies a request's bytes into a vector so EXPECT_EQ can compare it with a hand layout and Hex
// can print it on failure.
Bytes Of(const zslb::Request &r) { return Bytes(r.begin(), r.end()); }

// Fields are narrowed as the struct stores them, year and month to int16_t and the rest to
// uint8_t; everything else stays zero.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    _DateTime t{};
    t.year = int16_t(y);
    t.month = int16_t(mo);
    t.day = uint8_t(d);
    t.hour = uint8_t(h);
    t.minute = uint8_t(mi);
    t.second = uint8_t(s);
    return t;
}

// In the playback case these values show up as big-endian 32-bit words: channel 3, year 2013 as
// 0x07DD, then 5, 7, 12, 0, 30 and the end's 12, 59, 59. The end's date is not among them.
_VideoFileInfo Recording() {
    _VideoFileInfo f{};
    f.Channel = 3;
    f.StartTime = Time(2013, 5, 7, 12, 0, 30);
    f.EndTime = Time(2013, 5, 7, 12, 59, 59);
    return f;
}

// `built` comes from the zslb builder and `expected` from Layout; `name` only labels a failure.
struct RequestCase {
    const char *name;
    Bytes built;
    Bytes expected;
};

}  // namespace

// Every expected request is 500 bytes with a 20-byte header. Live maps channel 2 to mask word 4
// and channel 0 to 1, and main stream 0 to word 1 and sub stream 1 to word 0. Search packs 2013 as
// one byte 13 and keeps only the end's time (18:30:15), not its date. The 0xFFFF channel mask is
// stored low byte first.
TEST(ZslbWire, RequestsMatchTheWireLayout) {
    // Forty characters, longer than the 31 that fit the 32-byte fields at offsets 20 and 52.
    const std::string longName(40, 'u');
    const RequestCase cases[] = {
        {"login", Of(zslb::LoginRequest("admin", "1234")),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x54}},
                 {20, Text("admin")},
                 {52, Text("1234")}})},
        {"login, names cut to 31 characters", Of(zslb::LoginRequest(longName.c_str(), longName.c_str())),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x54}},
                 {20, Text(std::string(31, 'u'))},
                 {52, Text(std::string(31, 'u'))}})},
        {"live, channel 2, main stream", Of(zslb::LiveRequest(2, 0, "admin", "1234")),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x68}},
                 {20, {0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1}},
                 {40, Text("admin")},
                 {72, Text("1234")}})},
        {"live, channel 0, sub stream", Of(zslb::LiveRequest(0, 1, "a", "")),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x68}},
                 {20, {0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
                 {40, Text("a")}})},
        {"alarm subscription", Of(zslb::AlarmRequest(true)),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x74}}, {24, {1, 0, 0, 0}}})},
        {"alarm cancellation", Of(zslb::AlarmRequest(false)),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x74}}})},
        {"channel count", Of(zslb::ChannelCountRequest()),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C}}, {20, {1, 0, 0, 0, 0, 0, 0, 0}}})},
        {"PTZ zoom on channel 1", Of(zslb::PtzRequest(1, 9, 0)),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 0x18, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34}},
                 {20, {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}}})},
        {"PTZ go to preset 255", Of(zslb::PtzRequest(0, 17, 255)),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 0x18, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34}},
                 {20, {0, 0, 0, 0, 17, 0, 0, 0, 0xFF, 0, 0, 0}}})},
        {"search, all channels, from 2013-05-07 12:00:00",
         Of(zslb::SearchRequest(1, 0xFFFF, Time(2013, 5, 7, 12, 0, 0), Time(2013, 5, 8, 18, 30, 15))),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x28}},
                 {20, {1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 13, 5, 7, 12, 0, 0, 18, 30, 15, 0, 0, 0}}})},
        {"playback", Of(zslb::PlaybackRequest(Recording())),
         Layout({{0, {0, 0, 0, 1, 0, 0, 0, 0x1D, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x58}},
                 {20, {0, 0, 0, 1, 0, 0, 0, 68, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0x07, 0xDD, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 12,
                       0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 12, 0, 0, 0, 59, 0, 0, 0, 59}}})},
    };
    // A mismatch prints the case name and the built bytes in hex, 20 to a line.
    for (const auto &c : cases) EXPECT_EQ(c.built, c.expected) << c.name << "\n" << zslbtest::Hex(c.built);
}

// Channels 0 to 31 give 1 << channel; 32 and any negative channel give 0 instead of shifting out
// of the word.
TEST(ZslbWire, ChannelMaskOnlyForChannelsThatFitAWord) {
    EXPECT_EQ(zslb::ChannelMask(0), 1u);
    EXPECT_EQ(zslb::ChannelMask(15), 0x8000u);
    EXPECT_EQ(zslb::ChannelMask(31), 0x80000000u);
    EXPECT_EQ(zslb::ChannelMask(32), 0u);
    EXPECT_EQ(zslb::ChannelMask(-1), 0u);
}

// Codes are matched whole, so 0x01009611 gives 4 but 0x02009611 gives 0. Zero means an unknown
// code, code 0 included.
TEST(ZslbWire, DeviceCodesGiveChannelCounts) {
    const struct {
        uint32_t code;
        int channels;
    } cases[] = {
        {0x01009611, 4}, {0x01009617, 8}, {0x00001513, 8}, {0x00001514, 8}, {0x00001515, 16}, {0x00009000, 4},
        {0x00009602, 4}, {0x00009612, 4}, {0x00009603, 8}, {0x00009613, 8}, {0x00009614, 16}, {0x00009615, 16},
        // 0x96 with 0x11 is known only as the whole code above; 0x10 and 0x1A not at all.
        {0x02009611, 0}, {0x00009610, 0}, {0x0000961A, 0}, {0x01009610, 0}, {0x00001516, 0}, {0, 0},
    };
    // The code is printed in hex on failure so it reads like the table.
    for (const auto &c : cases) EXPECT_EQ(zslb::ChannelsForDeviceCode(c.code), c.channels) << std::hex << c.code;
}

// Answers 9, 10 and 11 give levels 1 to 3, 0 gives 0, and every other value, up to 0xFFFFFFFF,
// gives -1.
TEST(ZslbWire, LoginAnswerCodes) {
    const struct {
        uint32_t code;
        int level;
    } cases[] = {{9, 1}, {10, 2}, {11, 3}, {0, 0}, {3, -1}, {8, -1}, {12, -1}, {0xFFFFFFFF, -1}};
    for (const auto &c : cases) EXPECT_EQ(zslb::LoginLevel(c.code), c.level) << c.code;
}

// Commands with no device code (1 to 4, 19, 20, 25 and -1) map to 0. Only codes 15 to 18 and 0
// need no stop.
TEST(ZslbWire, PtzCommandsMapToDeviceCodes) {
    const struct {
        int command, code;
        bool stop;
    } cases[] = {
        {0, 0, false},  {5, 9, true},   {6, 10, true},  {7, 11, true},  {8, 12, true},  {9, 1, true},
        {10, 5, true},  {11, 7, true},  {12, 3, true},  {13, 14, true}, {14, 13, true}, {15, 18, false},
        {16, 17, false}, {17, 15, false}, {18, 16, false}, {21, 8, true}, {22, 6, true}, {23, 2, true},
        {24, 4, true},  {1, 0, false},  {4, 0, false},  {19, 0, false}, {20, 0, false}, {25, 0, false},
        {-1, 0, false},
    };
    // PtzNeedsStop is asked about the mapped device code, not the command, so a wrong mapping
    // shows in both checks.
    for (const auto &c : cases) {
        EXPECT_EQ(zslb::PtzDeviceCode(c.command), c.code) << c.command;
        EXPECT_EQ(zslb::PtzNeedsStop(c.code), c.stop) << c.command;
    }
}

// Puts the 8-byte head after `before` filler bytes and `after` zero bytes, and returns the offset
// FindStreamTag reports or -1.
TEST(ZslbWire, StreamTags) {
    auto at = [](const std::string &head, size_t before, size_t after) {
        const std::string s = std::string(before, 'x') + head + std::string(after, '\0');
        const Bytes b(s.begin(), s.end());
        return zslb::FindStreamTag(b.data(), b.size());
    };
    // Found only where more than 40 bytes follow the tag's start.
    EXPECT_EQ(at("20dcH264", 3, 40), 3);
    // With 33 zeros, 41 bytes follow the tag's start and it is found; with 32 only 40 follow, so
    // -1.
    EXPECT_EQ(at("20dcH264", 3, 33), 3);
    EXPECT_EQ(at("20dcH264", 3, 32), -1);
    // Heads that must and must not count as a tag when placed at offset 0.
    const struct {
        const char *head;
        bool tag;
    } cases[] = {
        {"00dcH264", true}, {"21dcH264", true}, {"@1dcH264", true}, {"03wb\0\0\0\0", true}, {"55wb\0\0\0\0", true},
        {"22dcH264", false}, {"A0dcH264", false}, {"/0dcH264", false}, {"01dcH265", false}, {"04wb\0\0\0\0", false},
        {"03wa\0\0\0\0", false},
    };
    for (const auto &c : cases) {
        Bytes b(c.head, c.head + 8);
        b.resize(48, 0);
        // Padding to 48 bytes leaves more than 40 after the start, so only the head decides the
        // result.
        EXPECT_EQ(zslb::FindStreamTag(b.data(), b.size()) == 0, c.tag) << c.head;
    }
    // 39 bytes are too few for any tag, so the result is -1 whatever they hold.
    Bytes small(39, '0');
    EXPECT_EQ(zslb::FindStreamTag(small.data(), small.size()), -1);
}
