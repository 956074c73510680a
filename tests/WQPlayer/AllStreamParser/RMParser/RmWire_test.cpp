// Requests of the 500-byte protocol against bytes written out by hand from
// the wire layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RMParser/RmWire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A 500-byte message written by hand: head words, then body bytes at offsets.
struct Expected {
    // 500 zero bytes that the builders below fill in place; each builder returns *this so calls
    // can chain.
    Bytes b = Bytes(500, 0);
    // Most significant byte first: be(4, 48) writes 0, 0, 0, 48 at bytes 4 to 7.
    Expected &be(size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
        return *this;
    }
    // Least significant byte first: le(8, 25) writes 25, 0, 0, 0 at bytes 8 to 11.
    Expected &le(size_t at, uint32_t v) {
        b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8), b[at + 2] = uint8_t(v >> 16), b[at + 3] = uint8_t(v >> 24);
        return *this;
    }
    // Writes consecutive bytes from at, each value truncated to 8 bits.
    Expected &bytes(size_t at, std::initializer_list<int> v) {
        for (int x : v) b[at++] = uint8_t(x);
        return *this;
    }
    // Copies the characters without their NUL. Bytes after a shorter text stay zero, and that zero
    // is what ends the text in the message.
    Expected &text(size_t at, const char *t) {
        std::memcpy(b.data() + at, t, std::strlen(t));
        return *this;
    }
    Expected &fill(size_t at, size_t n, uint8_t v) {
        std::memset(b.data() + at, v, n);
        return *this;
    }
};

// Copies kRequestSize bytes of a built request. The comparison with a 500-byte Expected holds only
// when kRequestSize is 500.
Bytes Built(const uint8_t *r) { return Bytes(r, r + rm::kRequestSize); }

// The client block after a preparation: zeros, 49, random bytes 10-11, zeros.
const uint8_t kClientBlock[16] = {0, 0, 0, 0, 0, 0, 0, 0, 49, 0, 0xAB, 0xCD, 0, 0, 0, 0};

// Sets only the six fields used here, with no range checks, so a year of 13 stays 13.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    _DateTime t{};
    t.year = int16_t(y), t.month = int16_t(mo), t.day = uint8_t(d);
    t.hour = uint8_t(h), t.minute = uint8_t(mi), t.second = uint8_t(s);
    return t;
}

// The user name sits at 20 in the registration and at 40 in the login, with the password 32 bytes
// further on. The 44-character password keeps its first 31 characters, so byte 83, the last of its
// slot, stays NUL.
TEST(RmWire, SessionRequestsMatchTheLayout) {
    const char *kCut = "a-password-longer-than-thirty-o";   // its first 31 characters
    ASSERT_EQ(std::strlen(kCut), 31u);
    uint8_t credentials[64];
    rm::BuildCredentials(credentials, "admin", "a-password-longer-than-thirty-one-characters");
    rm::Request r;

    // Registration: sequence little-endian, credentials, client block, 1, 1.
    rm::BuildRegistration(r, 25, credentials, kClientBlock);
    Expected reg;
    reg.be(0, 1).be(4, 48).le(8, 25).be(16, 164).text(20, "admin").text(52, kCut);
    std::memcpy(reg.b.data() + 84, kClientBlock, 16);
    reg.bytes(100, {1, 1});
    EXPECT_EQ(Built(r), reg.b);
    EXPECT_EQ(r[52 + 31], 0) << "the password is cut so that a NUL ends it";

    // Login: everything big-endian, sequence 25 included; main stream flag 1.
    rm::BuildLogin(r, 25, 2, 0, credentials);
    Expected login;
    // The channel mask is 1 << channel, big-endian at 28, so channel 2 writes 4 and channel 0 puts
    // 1 in byte 31.
    login.be(0, 1).be(4, 3).be(8, 25).be(16, 104).be(20, 1).be(24, 16).be(28, 4).be(32, 0).be(36, 1);
    login.text(40, "admin").text(72, kCut);
    EXPECT_EQ(Built(r), login.b);
    rm::BuildLogin(r, 26, 0, 1, credentials);
    EXPECT_EQ(r[39], 0) << "sub stream";
    EXPECT_EQ(r[31], 1) << "mask of channel 0";

    // Unlike the login, the channel-count fields after the word at 16 are little-endian.
    rm::BuildChannelCount(r, 27);
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 10).le(8, 27).be(16, 32).le(20, 1).le(24, 0).le(28, 1).b);

    rm::BuildConfigRead(r, 28);
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 14).le(8, 28).be(16, 20).b);

    // Configuration write: the read answer's 20-byte text goes back terminated.
    const uint8_t text[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                              'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T'};
    rm::BuildConfigWrite(r, 29, text, 50000);
    // The 20 text bytes go back as the first 19 plus a NUL in byte 39, which text() leaves zero,
    // and 50000 follows little-endian at 40.
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 15).le(8, 29).be(16, 44).text(20, "ABCDEFGHIJKLMNOPQRS").le(40, 50000).b);
}

// BuildPtz takes sequence, command, parameter and channel, and returns the request length. The
// channel goes in as a little-endian mask at 20, so channel 3 gives 8, and PtzCode's code goes at
// 24. Parameter 99 on a zoom leaves byte 28 zero; only the preset writes its parameter there.
TEST(RmWire, PtzRequests) {
    rm::Request r;
    // Zoom tele on channel 3, then its stop on the same channel.
    EXPECT_EQ(rm::BuildPtz(r, 30, 6, 99, 3), 52u);
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 24).le(8, 30).be(16, 52).le(20, 8).le(24, 7).le(28, 0).b);
    rm::BuildPtz(r, 31, 0, 0, 3);
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 24).le(8, 31).be(16, 52).le(20, 8).le(24, 20).b);
    // Go to preset carries the preset.
    rm::BuildPtz(r, 32, 16, 5, 0);
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 24).le(8, 32).be(16, 52).le(20, 1).le(24, 14).le(28, 5).b);
    // Start tour: 232 bytes, the big-endian 180, the tour block.
    EXPECT_EQ(rm::BuildPtz(r, 33, 15, 0, 1), 232u);
    Expected tour;
    // Tour: command 15 gives code 16, and channel 1 gives mask 2. Bytes 56 to 71 are 0xFF and
    // bytes 72 to 199 are 1.
    tour.be(0, 1).be(4, 24).le(8, 33).be(16, 232).le(20, 2).le(24, 16).be(32, 180).le(52, 1).fill(56, 16, 0xFF).fill(72, 128, 1);
    EXPECT_EQ(Built(r), tour.b);

    const struct {
        int command;
        uint32_t code;
    } codes[] = {{0, 20},  {5, 8},   {6, 7},   {7, 9},   {8, 10},  {9, 1},   {10, 2},  {11, 3},
                 {12, 4},  {13, 5},  {14, 6},  {15, 16}, {16, 14}, {17, 0xFFFFFFFF}, {18, 21},
                 {20, 0xFFFFFFFF}, {128, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {19, 0xFFFFFFFF}, {200, 0xFFFFFFFF}};
    // Commands without a code, such as 1, 17, 19, 20, 128 and 200, map to 0xFFFFFFFF.
    for (const auto &c : codes) EXPECT_EQ(rm::PtzCode(c.command), c.code) << c.command;
}

TEST(RmWire, SearchAndPlaybackRequests) {
    rm::Request r;
    rm::BuildSearch(r, 40, 3, Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 9, 30, 0), 5);
    // SearchQueryType(5) = 2 goes at 20 and the mask 1 << 3 = 8 at 24. Then come the start date
    // and time, but only the end's hour, minute and second, with 2013 sent as 13.
    EXPECT_EQ(Built(r), Expected().be(0, 1).be(4, 9).le(8, 40).be(16, 40).le(20, 2).le(24, 8)
                            .bytes(28, {13, 5, 7, 8, 0, 0, 9, 30, 0}).b);
    const struct {
        int fileType;
        uint32_t query;
    } types[] = {{1, 2}, {5, 2}, {2, 1}, {0, 3}, {3, 3}};
    // File types 1 and 5 query 2, type 2 queries 1, and types 0 and 3 query 3.
    for (const auto &t : types) EXPECT_EQ(rm::SearchQueryType(t.fileType), t.query) << t.fileType;
    rm::BuildSearch(r, 41, 0, Time(1999, 1, 2, 0, 0, 0), Time(1999, 1, 2, 1, 0, 0), 1);
    EXPECT_EQ(r[28], 0) << "a year before 2001 sends 0";

    _VideoFileInfo file{};
    file.Channel = 2;
    file.StartTime = Time(2013, 5, 7, 10, 0, 0);
    file.EndTime = Time(13, 5, 7, 11, 30, 15);   // a year field holding 13 sends 13
    const _DateTime seekTo = Time(2013, 5, 7, 10, 45, 5);
    const struct {
        rm::PlaybackOperation op;
        std::initializer_list<int> time;
    } ops[] = {{rm::kPlay, {10, 0, 0}}, {rm::kPause, {10, 0, 0}}, {rm::kSeek, {10, 45, 5}}};
    uint32_t sequence = 50;
    for (const auto &o : ops) {
        // seekTo is passed to every call, but only kSeek is expected to send its time at 48; play
        // and pause send the file's start time there.
        rm::BuildPlayback(r, sequence, o.op, kClientBlock, file, &seekTo);
        Expected e;
        // Byte 20 is 1 and byte 21 is the operation, with the client block at 24 to 39. Then come
        // the start date at 44, the time at 48, the end date at 52 and the end time at 56.
        e.be(0, 1).be(4, 52).le(8, sequence).be(16, 60).bytes(20, {1, o.op}).le(40, 4);
        std::memcpy(e.b.data() + 24, kClientBlock, 16);
        e.bytes(44, {13, 5, 7}).bytes(48, o.time).bytes(52, {13, 5, 7}).bytes(56, {11, 30, 15});
        EXPECT_EQ(Built(r), e.b) << int(o.op);
        ++sequence;
    }
}

TEST(RmWire, DeviceTypesAndAlarmKinds) {
    const struct {
        uint32_t type;
        int channels;
    } types[] = {{0x0859, 8}, {0x0963, 8},  {0x0858, 4},  {0x9602, 4},  {0x0852, 4},     {0x0853, 8},
                 {0x0854, 16}, {0x0855, 16}, {0x0882, 4}, {0x0883, 8}, {0x0884, 16}, {0x0860, 0},
                 {0x12340884, 16}, {0, 0}};
    // 0x12340884 is expected to give the same 16 channels as 0x0884, so the upper bits do not
    // count. Unknown types such as 0x0860 and 0 give 0 channels.
    for (const auto &t : types) EXPECT_EQ(rm::ChannelsForDeviceType(t.type), t.channels) << std::hex << t.type;
    const struct {
        uint32_t type;
        int kind;
    } kinds[] = {{4, 3}, {7, 20}, {14, 4}, {36, 2}, {0, 0}, {5, 0}, {0xFFFFFFFF, 0}};
    // Only types 4, 7, 14 and 36 map to a kind; every other type in the table, 0xFFFFFFFF
    // included, gives 0.
    for (const auto &k : kinds) EXPECT_EQ(rm::AlarmKind(k.type), k.kind) << k.type;
}

TEST(RmWire, ConfigurationMaps) {
    // Per-channel bytes sit at a base offset plus the channel number, in a block sized for 16
    // channels.
    std::vector<uint8_t> block(rm::ConfigBlockNeeded(16), 0);
    // Channel 1: frame rate 30, sub frame rate 0, codes 1.
    block[148 + 1] = 1, block[164 + 1] = 30, block[196 + 1] = 1;
    block[13464 + 1] = 1, block[13480 + 1] = 0, block[13496 + 4] = 1;
    block[5362] = 2;
    std::memcpy(block.data() + 3612 + 20, "Gate", 4);
    // Channel 2: codes 0, sub frame rate 26, name filling its whole slot.
    block[164 + 2] = 12, block[13480 + 2] = 26;
    std::memset(block.data() + 3612 + 40, 'x', 20);
    // Channel 3: codes 2 (any other), sub frame rate 12.
    block[148 + 3] = 2, block[196 + 3] = 2, block[13464 + 3] = 2, block[13496 + 12] = 2, block[13480 + 3] = 12;
    const struct {
        int channel;
        int rate, kind, frameRate, subRate, subKind, subFrameRate;
        const char *name;
    } cases[] = {{1, 4, 4, 25, 4, 1, 25, "Gate"},
                 {2, 6, 5, 12, 6, 3, 25, "xxxxxxxxxxxxxxxxxxxx"},
                 {3, 3, 3, 0, 3, 3, 12, ""}};
    for (const auto &c : cases) {
        _ChannelInfoSetting s;
        rm::ReadChannelSetting(block.data(), c.channel, &s);
        EXPECT_EQ(s.channel, c.channel);
        EXPECT_EQ(s.mainStream.rate, c.rate) << c.channel;
        EXPECT_EQ(s.mainStream.kind, c.kind) << c.channel;
        EXPECT_EQ(s.mainStream.frameRate, c.frameRate) << c.channel;
        EXPECT_EQ(s.subStream.rate, c.subRate) << c.channel;
        EXPECT_EQ(s.subStream.kind, c.subKind) << c.channel;
        EXPECT_EQ(s.subStream.frameRate, c.subFrameRate) << c.channel;
        // Byte 5362 is shared by all channels, so each one reports video system 2.
        EXPECT_EQ(s.mainStream.videoSystem, 2);
        EXPECT_EQ(SettingText(s.name), c.name);
        // These flag and alarm bytes are expected to be the same for every channel, whatever the
        // block holds.
        EXPECT_EQ(Bytes(s.mainStream.flagsB, s.mainStream.flagsB + 7), (Bytes{0, 0, 1, 1, 1, 0, 0}));
        EXPECT_EQ(Bytes(s.subStream.flagsB, s.subStream.flagsB + 7), (Bytes{1, 0, 1, 0, 0, 0, 0}));
        EXPECT_EQ(Bytes(s.alarm.alarm, s.alarm.alarm + 6), (Bytes{1, 0, 0, 1, 1, 0}));
    }

    // Writing back what was read changes no code that it maps.
    std::vector<uint8_t> again = block;
    // Reading and then writing each channel must leave its bytes at 148 and 196 unchanged, so code
    // 2, read as 3, writes back as 2.
    for (int i = 1; i <= 3; ++i) {
        _ChannelInfoSetting s;
        rm::ReadChannelSetting(block.data(), i, &s);
        rm::WriteChannelSetting(again.data(), i, s);
    }
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(again[148 + i], block[148 + i]) << i;
        EXPECT_EQ(again[196 + i], block[196 + i]) << i;
    }
    _ChannelInfoSetting s{};
    s.mainStream.rate = 3, s.mainStream.kind = 5, s.mainStream.frameRate = 60;
    s.subStream.rate = 4, s.subStream.kind = 3, s.subStream.frameRate = 8;
    s.alarm.alarm[5] = 0;
    // Writing channel 5: rate 3 gives 2, kind 5 gives 0, a frame rate of 60 is capped to 25, and a
    // sub frame rate of 8 is kept. 1 lands at 13496 + 4·5 = 13516.
    rm::WriteChannelSetting(again.data(), 5, s);
    EXPECT_EQ(again[148 + 5], 2);
    EXPECT_EQ(again[196 + 5], 0);
    EXPECT_EQ(again[164 + 5], 25);
    EXPECT_EQ(again[13496 + 20], 1);
    EXPECT_EQ(again[13464 + 5], 0);
    EXPECT_EQ(again[13480 + 5], 8);
    EXPECT_EQ(again[3520 + 5], 2);
}

}  // namespace
