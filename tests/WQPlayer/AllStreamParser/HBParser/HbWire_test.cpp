// Wire layout of the SDVR family against bytes written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HBParser/HbParser.h"
#include "HBParser/HbWire.h"
#include "MD5.h"

namespace {

std::vector<uint8_t> Bytes(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    _DateTime t{};
    t.year = static_cast<int16_t>(y);
    t.month = static_cast<int16_t>(mo);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(h);
    t.minute = static_cast<uint8_t>(mi);
    t.second = static_cast<uint8_t>(s);
    return t;
}

TEST(HbWireTest, ChallengeAndRequestHeads) {
    uint8_t head[16];
    // The challenge head holds the magic, a zero session and the command value at offset 8, with
    // every other byte zero.
    hb::WriteHead(head, hb::Head{0, hb::kCmdChallenge, 0, 0});
    const std::vector<uint8_t> challenge = {'S', 'D', 'V', 'R', 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(head, 16), challenge);

    // Fields are little-endian: the session 0x11223344 goes out as 44 33 22 11, the command sits
    // at offset 8, the body length 22 at 10 and the last word 0x00370001 fills 12 to 15.
    hb::WriteHead(head, hb::Head{0x11223344, hb::kCmdStream, 22, 0x00370001});
    const std::vector<uint8_t> stream = {'S', 'D', 'V', 'R', 0x44, 0x33, 0x22, 0x11, 2, 0, 22, 0, 1, 0, 0x37, 0};
    EXPECT_EQ(Bytes(head, 16), stream);

    hb::Head back;
    // The same buffer is then cut to 15 bytes and then given a wrong magic, and each must be
    // refused.
    ASSERT_TRUE(hb::ReadHead(head, 16, &back));
    EXPECT_EQ(back.session, 0x11223344u);
    EXPECT_EQ(back.result(), 1);
    EXPECT_FALSE(hb::ReadHead(head, 15, &back));
    head[0] = 'X';
    EXPECT_FALSE(hb::ReadHead(head, 16, &back));

    uint8_t body[22];
    hb::BuildStreamRequestBody(body, 3, 1);
    std::vector<uint8_t> expected(22, 0);
    expected[0] = 3;
    expected[1] = 1;
    EXPECT_EQ(Bytes(body, 22), expected);
}

// The digest covers the challenge byte, the password and the key: 20 bytes
// for "abc", 17 for an empty password.
TEST(HbWireTest, LoginBodyAndDigest) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char *password;
        std::vector<uint8_t> covered;
    } cases[] = {
        {"abc", {0x5A, 'a', 'b', 'c', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"", {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const Case &c : cases) {
        uint8_t expected[16];
        MD5Buffer(expected, c.covered.data(), c.covered.size());
        uint8_t digest[16];
        hb::LoginDigest(digest, 0x5A, c.password, key);
        EXPECT_EQ(Bytes(digest, 16), Bytes(expected, 16)) << c.password;

        uint8_t body[56];
        hb::BuildLoginBody(body, "admin", digest);
        // Login body: the user name nul-padded from offset 0, the digest at 32, the name length at
        // 48 and the digest length 16 at 52.
        std::vector<uint8_t> want(56, 0);
        std::memcpy(want.data(), "admin", 5);
        std::memcpy(want.data() + 32, expected, 16);
        want[48] = 5;
        want[52] = 16;
        EXPECT_EQ(Bytes(body, 56), want);
    }
    // The parser's digest uses the process-wide key.
    HbParser::SetDigestKey(key);
    HbParser parser;
    uint8_t viaParser[16], direct[16];
    parser.MakeLoginDigest(viaParser, 0x5A, "abc", 3);
    MD5Buffer(direct, cases[0].covered.data(), cases[0].covered.size());
    EXPECT_EQ(Bytes(viaParser, 16), Bytes(direct, 16));
    // The key is shared by every parser in the process, so this plain TEST puts back the one the
    // HbTest fixture installs before later tests run.
    const uint8_t zero[16] = {0};
    HbParser::SetDigestKey(zero);

    // A long user name is cut to 31 characters and its length says so.
    uint8_t body[56];
    const std::string longName(40, 'u');
    hb::BuildLoginBody(body, longName.c_str(), direct);
    // The std::string stops at the nul after 31 characters, so this also shows the cut name ends
    // inside its field.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(body)), std::string(31, 'u'));
    EXPECT_EQ(body[48], 31);
}

TEST(HbWireTest, RefusalReasons) {
    const struct {
        uint8_t reason;
        int status;
    } cases[] = {{1, 0}, {2, 0}, {3, -1}, {4, -2}, {5, -14}, {0, 0}, {9, 0}};
    // Only reasons 3, 4 and 5 give a failing status; 1, 2 and unknown reasons such as 0 or 9 give
    // 0.
    for (const auto &c : cases) EXPECT_EQ(hb::RefusalStatus(c.reason), c.status) << int(c.reason);
}

TEST(HbWireTest, PtzCodesAndBody) {
    const struct {
        int command;
        uint32_t code;
        uint32_t exCode;
    } cases[] = {
        {0, 0, 0x10028},        {5, 0x10015, 0x10015},  {6, 0x10014, 0x10014},  {7, 0x10017, 0x10017},
        {8, 0x10016, 0x10016},  {9, 0x1000C, 0x1000C},  {10, 0x1000D, 0x1000D}, {11, 0x1000E, 0x1000E},
        {12, 0x1000F, 0x1000F}, {13, 0x10018, 0x10018}, {14, 0x10019, 0x10019}, {15, 0x1001C, 0x1001C},
        {16, 0x1001B, 0x1001B}, {17, 0x1001A, 0x1001A}, {18, 0x10028, 0x10028}, {1, 0, 0},
        {19, 0, 0},
    };
    // Both forms agree for commands 5 to 18; only command 0 differs, having a code just in the
    // extended form, and 1 or 19 have none in either. 0x10028 is also the code HbStop_test expects
    // for the stop sent after a move.
    for (const auto &c : cases) {
        EXPECT_EQ(hb::PtzCode(c.command, false), c.code) << c.command;
        EXPECT_EQ(hb::PtzCode(c.command, true), c.exCode) << c.command;
    }
    uint8_t body[17];
    // Body: the channel in byte 0, the code little-endian in bytes 1 to 4, the preset at byte 9
    // and a fixed 100 in the last four bytes.
    hb::BuildPtzBody(body, 2, 0x1001B, 7);   // go to preset 7
    const std::vector<uint8_t> preset = {2, 0x1B, 0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 100, 0, 0, 0};
    EXPECT_EQ(Bytes(body, 17), preset);
    hb::BuildPtzBody(body, 2, 0x10015, 7);   // zoom: the preset is not sent
    const std::vector<uint8_t> zoom = {2, 0x15, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
    EXPECT_EQ(Bytes(body, 17), zoom);
}

TEST(HbWireTest, UnitHeads) {
    // W: header 16, payload 4, bit 28; L: frame type 1, 3 steps; T 86,410.
    const std::vector<uint8_t> unit = {'H', 'B', 'M', 'S', 0x10, 0x08, 0x00, 0x10, 1, 0, 0, 0x06,
                                       0x8A, 0x51, 0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    hb::UnitHead u;
    // Bytes 4 to 7 form 0x10000810: bits 0 to 8 give the header 16, bits 9 to 27 give 4 and bit 28
    // marks video; bytes 12 to 15 form 0x0001518A, which is 86,410 seconds.
    ASSERT_TRUE(hb::ReadUnitHead(unit.data(), unit.size(), &u));
    EXPECT_EQ(u.headerLength, 16u);
    EXPECT_EQ(u.payloadLength, 4u);
    EXPECT_TRUE(u.video);
    EXPECT_EQ(u.total(), 20u);
    EXPECT_EQ(u.frameType, 1);
    EXPECT_EQ(u.steps, 3u);
    EXPECT_EQ(u.seconds, 86410u);
    EXPECT_EQ(hb::UnitTimeStamp(u), 10030u);
    std::vector<uint8_t> audio = unit;
    audio[7] = 0;   // bit 28 clear
    ASSERT_TRUE(hb::ReadUnitHead(audio.data(), audio.size(), &u));
    EXPECT_FALSE(u.video);
    // An audio unit keeps the same total of 20 bytes, so reassembly can still step over it whole.
    EXPECT_EQ(u.total(), 20u);
}

TEST(HbWireTest, AlarmTables) {
    struct Case {
        const char *what;
        std::vector<std::pair<size_t, uint8_t>> before, now;
        int channels;
        std::vector<std::pair<int, int>> events;   // channel, kind
    } cases[] = {
        {"motion and loss on channel 2 give one video loss", {}, {{256 + 2, 1}, {128 + 2, 1}}, 4, {{2, 3}}},
        {"a value of 2 is inactive", {}, {{256 + 1, 2}}, 4, {}},
        {"still active is not new", {{256 + 1, 1}}, {{256 + 1, 1}}, 4, {}},
        {"input, kind 4, blind in turn", {}, {{0, 1}, {512 + 1, 1}, {384 + 2, 1}}, 4, {{0, 20}, {1, 4}, {2, 5}}},
        {"blind wins over kind 4 and input", {}, {{3, 1}, {512 + 3, 1}, {384 + 3, 1}}, 4, {{3, 5}}},
        {"channels beyond the count are not looked at", {}, {{256 + 5, 1}}, 4, {}},
        {"channel 127 of 255", {}, {{127 + 128, 1}}, 255, {{127, 3}}},
        {"kind 4 covers 16 channels", {}, {{512 + 15, 1}, {383, 1}}, 255, {{15, 4}, {127, 2}}},
    };
    for (const Case &c : cases) {
        uint8_t before[528] = {0}, now[528] = {0};
        for (auto &b : c.before) before[b.first] = b.second;
        for (auto &b : c.now) now[b.first] = b.second;
        std::vector<std::pair<int, int>> got;
        // From the cases, entry ch gives kind 20, 128 + ch kind 3, 256 + ch kind 2, 384 + ch kind
        // 5 and 512 + ch kind 4 for 16 channels; an entry counts only if it was not already
        // active, one kind wins per channel, and channels at or past the count are not read.
        for (const hb::AlarmEvent &e : hb::NewAlarms(before, now, c.channels)) got.push_back({e.channel, e.kind});
        EXPECT_EQ(got, c.events) << c.what;
    }
}

TEST(HbWireTest, SearchBodyAndTimes) {
    const _DateTime start = Time(2013, 5, 7, 0, 0, 0);
    // 2013-05-07 packs as 13 << 26 | 5 << 22 | 7 << 17 = 872,415,232 + 20,971,520 + 917,504 =
    // 894,304,256, with hour, minute and second at shifts 12, 6 and 0.
    EXPECT_EQ(hb::PackTime(start), 894304256u);
    const _DateTime end = Time(2013, 5, 7, 23, 59, 59);
    const uint32_t packedEnd = 13u << 26 | 5u << 22 | 7u << 17 | 23u << 12 | 59u << 6 | 59u;
    EXPECT_EQ(hb::PackTime(end), packedEnd);
    const _DateTime back = hb::UnpackTime(packedEnd);
    EXPECT_EQ(back.year, 2013);
    EXPECT_EQ(back.month, 5);
    EXPECT_EQ(back.day, 7);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.minute, 59);
    EXPECT_EQ(back.second, 59);

    uint8_t body[14];
    // Body: the first two arguments in bytes 0 and 1, start and end little-endian at 2 and 6 (00
    // 00 4E 35 is 894,304,256), the last argument 100 at 10 and a fixed 0x03E8 at 12.
    hb::BuildSearchBody(body, 1, 2, start, end, 100);
    std::vector<uint8_t> want = {1, 2, 0, 0, 0x4E, 0x35, 0, 0, 0, 0, 100, 0, 0xE8, 0x03};
    want[6] = packedEnd & 0xFF;
    want[7] = (packedEnd >> 8) & 0xFF;
    want[8] = (packedEnd >> 16) & 0xFF;
    want[9] = packedEnd >> 24;
    EXPECT_EQ(Bytes(body, 14), want);

    const struct {
        int query, mask;
    } masks[] = {{1, 2}, {2, 4}, {3, 15}, {4, 1}, {5, 2}, {6, 4}, {7, 8}, {0, 15}, {9, 15}};
    // Each query type other than 3 picks one bit of the four-bit mask; 3 and any unknown type pick
    // all four.
    for (const auto &m : masks) EXPECT_EQ(hb::QueryTypeMask(m.query), m.mask) << m.query;
    const struct {
        int mask, type;
    } types[] = {{1, 4}, {2, 5}, {4, 6}, {8, 7}, {15, 3}, {3, -1}, {0, -1}};
    // Only a single bit or the full mask names a file type; a mix such as 3, or no bit at all,
    // gives -1.
    for (const auto &t : types) EXPECT_EQ(hb::FileTypeOfMask(t.mask), t.type) << t.mask;

    // Start and end packed times fill bytes 0 to 7, a little-endian word sits at 8, byte 12 is
    // signed (0xFE reads as -2) and the mask is at 13; the end here is the start plus 30.
    const uint8_t entry[16] = {0x00, 0x00, 0x4E, 0x35, 0x1E, 0x00, 0x4E, 0x35, 0x78, 0x56, 0x34, 0x12, 0xFE, 8, 0, 0};
    const hb::SearchEntry e = hb::ReadSearchEntry(entry);
    EXPECT_EQ(e.start, 894304256u);
    EXPECT_EQ(e.end, 894304256u + 30);
    EXPECT_EQ(e.word2, 0x12345678u);
    EXPECT_EQ(e.param, -2);
    EXPECT_EQ(e.mask, 8);
}

TEST(HbWireTest, PlaybackBodies) {
    uint8_t body[8];
    hb::BuildPlayStartBody(body, 3, Time(2013, 5, 7, 0, 0, 0));
    EXPECT_EQ(Bytes(body, 8), (std::vector<uint8_t>{3, 0, 0x00, 0x00, 0x4E, 0x35, 0, 0}));
    // The 16-bit value 0x0708 goes first, little-endian; byte 4 is 1 only for Pause, and Seek sets
    // byte 6 and puts the position in byte 7.
    hb::BuildPlayControlBody(body, 0x0708, hb::PlayAction::Pause);
    EXPECT_EQ(Bytes(body, 8), (std::vector<uint8_t>{8, 7, 0, 0, 1, 0, 0, 0}));
    hb::BuildPlayControlBody(body, 0x0708, hb::PlayAction::Resume);
    EXPECT_EQ(Bytes(body, 8), (std::vector<uint8_t>{8, 7, 0, 0, 0, 0, 0, 0}));
    hb::BuildPlayControlBody(body, 0x0708, hb::PlayAction::Seek, 25);
    EXPECT_EQ(Bytes(body, 8), (std::vector<uint8_t>{8, 7, 0, 0, 0, 0, 1, 25}));
}

TEST(HbWireTest, SeekPositions) {
    const struct {
        const char *what;
        _DateTime start, end, at;
        int position;
    } cases[] = {
        {"a quarter in", Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 11, 0, 0), Time(2013, 5, 7, 10, 15, 0), 25},
        {"the start sends 1", Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 11, 0, 0), Time(2013, 5, 7, 10, 0, 0), 1},
        {"the end", Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 11, 0, 0), Time(2013, 5, 7, 11, 0, 0), 100},
        {"after the end is clamped", Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 11, 0, 0), Time(2013, 5, 7, 12, 0, 0), 100},
        {"across midnight", Time(2013, 5, 7, 23, 30, 0), Time(2013, 5, 8, 0, 30, 0), Time(2013, 5, 8, 0, 0, 0), 50},
        {"before midnight in a span across it", Time(2013, 5, 7, 23, 0, 0), Time(2013, 5, 8, 1, 0, 0), Time(2013, 5, 7, 23, 30, 0), 25},
        {"an empty span", Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 10, 0, 0), 1},
    };
    // The position is the percent of the span reached, clamped to 100 and never below 1: 15 of 60
    // minutes gives 25, 30 of 60 across midnight gives 50, and an empty span gives 1.
    for (const auto &c : cases) EXPECT_EQ(hb::SeekPosition(c.start, c.end, c.at), c.position) << c.what;
}

TEST(HbWireTest, KindAndRateMaps) {
    const struct {
        int code, kind;
    } kinds[] = {{0, 3}, {1, 4}, {2, 5}, {3, 1}, {4, 6}, {5, 7}, {6, 0}, {7, 0}, {200, 0}};
    // Codes 0 to 5 and kinds 1 and 3 to 7 map onto each other both ways; unknown codes give kind
    // 0, and kinds 0 and 2 fall to code 0, which reads back as kind 3.
    for (const auto &k : kinds) EXPECT_EQ(hb::KindFromDevice(k.code), k.kind) << k.code;
    const struct {
        int kind, code;
    } back[] = {{1, 3}, {4, 1}, {5, 2}, {6, 4}, {7, 5}, {3, 0}, {0, 0}, {2, 0}};
    for (const auto &k : back) EXPECT_EQ(hb::KindToDevice(k.kind), k.code) << k.kind;
    const struct {
        int in, out;
    } rates[] = {{1, 6}, {6, 1}, {2, 5}, {5, 2}, {3, 4}, {4, 3}, {0, 4}, {7, 4}};
    // Values 1 to 6 map to 7 minus the value; anything outside that range gives 4.
    for (const auto &r : rates) EXPECT_EQ(hb::RateMap(r.in), r.out) << r.in;
}

}  // namespace
