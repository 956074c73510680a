// HBMS units through the parser's reassembly: splits, joins and hostile heads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "HBParser/HbParser.h"
#include "HbFakeDevice.h"

namespace {

// Bytes run seed + 13 × i, wrapping at 256, so each unit's payload differs and one that is cut
// short, shifted or joined to its neighbour fails the comparison.
std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
    return p;
}

// Takes frames until GetNextFrame gives nothing, copying the one reused FrameCopy into the vector
// each time.
std::vector<FrameCopy> Drain(HbParser &parser) {
    std::vector<FrameCopy> frames;
    FrameCopy f;
    while (parser.GetNextFrame(f)) frames.push_back(f);
    return frames;
}

// Three units: a video unit with a longer header, an audio unit (skipped) and
// a video key frame.
std::vector<uint8_t> Stream() {
    std::vector<uint8_t> s;
    auto add = [&](const std::vector<uint8_t> &u) { s.insert(s.end(), u.begin(), u.end()); };
    add(HbFakeDevice::Unit(24, Payload(100, 1), true, 0, 3, 86410));
    add(HbFakeDevice::Unit(16, Payload(30, 2), false, 0, 0, 5));
    add(HbFakeDevice::Unit(16, Payload(4, 3), true, 1, 0, 7));
    return s;
}

// Only two frames are expected since the audio unit yields none; the stamps follow the heads built
// in Stream, 86,410 seconds with 3 steps giving 10,030 and 7 seconds with 0 steps giving 7,000.
void ExpectTheStream(const std::vector<FrameCopy> &frames, const char *what) {
    ASSERT_EQ(frames.size(), 2u) << what;
    EXPECT_EQ(frames[0].data, Payload(100, 1)) << what;
    EXPECT_EQ(frames[0].info.nTimeStamp, 10030u) << what;
    EXPECT_EQ(frames[0].info.nFrameType, 0) << what;
    EXPECT_EQ(frames[1].data, Payload(4, 3)) << what;
    EXPECT_EQ(frames[1].info.nTimeStamp, 7000u) << what;
    EXPECT_EQ(frames[1].info.nFrameType, 1) << what;
}

TEST(HbUnitsTest, EverySplitOfTheStreamGivesTheSameFrames) {
    const std::vector<uint8_t> s = Stream();
    // Cuts run from 0 to the full size inclusive, so at either end one of the two reads is empty;
    // nothing may stay buffered after both.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        HbParser parser;
        parser.ParseFrames(s.data(), static_cast<int>(cut));
        parser.ParseFrames(s.data() + cut, static_cast<int>(s.size() - cut));
        ExpectTheStream(Drain(parser), ("cut at " + std::to_string(cut)).c_str());
        EXPECT_EQ(parser.BufferedBytes(), 0u);
    }
    // Byte by byte, and two streams joined in one read.
    HbParser parser;
    // This parser is reused for the doubled stream below, which also shows the byte-by-byte pass
    // left nothing behind.
    for (uint8_t b : s) parser.ParseFrames(&b, 1);
    ExpectTheStream(Drain(parser), "byte by byte");
    std::vector<uint8_t> twice = s;
    twice.insert(twice.end(), s.begin(), s.end());
    parser.ParseFrames(twice.data(), static_cast<int>(twice.size()));
    std::vector<FrameCopy> frames = Drain(parser);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].data, Payload(4, 3));
}

TEST(HbUnitsTest, BadHeadsAreSkippedAndGoodUnitsAfterThemStillQueue) {
    auto unitWithHeader = [](uint32_t h, size_t payload) {
        std::vector<uint8_t> u = HbFakeDevice::Unit(16, Payload(payload, 9), true, 1, 0, 1);
        // Rewrite W's header length by hand (bits 0-8).
        u[4] = static_cast<uint8_t>(h & 0xFF);
        // Only bit 0 of byte 5 belongs to the header length; the mask keeps the payload-length
        // bits above it.
        u[5] = static_cast<uint8_t>((u[5] & 0xFE) | ((h >> 8) & 1));
        return u;
    };
    const struct {
        const char *what;
        std::vector<uint8_t> bad;
    } cases[] = {
        {"header length 0 without payload", unitWithHeader(0, 0)},
        {"header length 0 with payload", unitWithHeader(0, 40)},
        {"header length 15", unitWithHeader(15, 8)},
        {"garbage that is no unit", std::vector<uint8_t>(37, 0x42)},
        // The largest unit the head can announce: 511 + 524,287 bytes.
        {"a unit longer than the buffer", HbFakeDevice::Unit(511, std::vector<uint8_t>(0x7FFFF, 0x17), true, 1, 0, 2)},
        {"magic cut short", {'H', 'B', 'M'}},
    };
    const std::vector<uint8_t> good = Stream();
    for (const auto &c : cases) {
        HbParser parser;
        // The whole good stream follows each bad prefix and must still give exactly its two
        // frames, so the parser has to find the next head without eating good bytes; the 'HBM'
        // case ends right before a real 'HBMS'.
        std::vector<uint8_t> s = c.bad;
        s.insert(s.end(), good.begin(), good.end());
        // In reads of a few kilobytes, as a socket would give them.
        for (size_t off = 0; off < s.size(); off += 4000) {
            const size_t n = std::min<size_t>(4000, s.size() - off);
            parser.ParseFrames(s.data() + off, static_cast<int>(n));
        }
        ExpectTheStream(Drain(parser), c.what);
    }
}

TEST(HbUnitsTest, ClearListsDropsAHalfUnit) {
    const std::vector<uint8_t> s = Stream();
    HbParser parser;
    // 50 bytes stop inside the first unit of 24 + 100 = 124 bytes, so all of them wait as a half
    // unit; uncleared, the full stream fed next would be joined onto it.
    parser.ParseFrames(s.data(), 50);
    EXPECT_GT(parser.BufferedBytes(), 0u);
    parser.ClearLists();
    EXPECT_EQ(parser.BufferedBytes(), 0u);
    parser.ParseFrames(s.data(), static_cast<int>(s.size()));
    ExpectTheStream(Drain(parser), "after clearing");
}

}  // namespace
