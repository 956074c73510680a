// The clip reader the fake parser and the fake devices feed frames from: it
// must cut each fixture into exactly its frames, key frames where the encoder
// put them, and keep the bytes intact.
#include <gtest/gtest.h>

#include "H264Clip.h"
#include "TestEnv.h"

using wqtest::H264Clip;

TEST(H264ClipTest, CutsEveryFixtureIntoItsFrames) {
    const struct {
        const char *name;
        size_t frames;
        size_t keyFrames;  // at least: the encoder may add one at a scene cut
    } cases[] = {
        {"cif_25.h264", 50, 2},       {"d1_25.h264", 50, 2},   {"hd720_portrait.h264", 25, 1},
        {"size_change.h264", 50, 2},  {"cif_aud.h264", 50, 2}, {"fhd_25.h264", 100, 4},
    };
    for (const auto &c : cases) {
        H264Clip clip(wqtest::FixturePath(c.name));
        ASSERT_TRUE(clip.ok()) << c.name;
        EXPECT_EQ(clip.size(), c.frames) << c.name;
        EXPECT_GE(clip.keyFrameCount(), c.keyFrames) << c.name;
        EXPECT_LE(clip.keyFrameCount(), c.keyFrames + 2) << c.name;
        EXPECT_TRUE(clip[0].keyFrame) << c.name;
        EXPECT_TRUE(clip[0].hasParameterSets) << c.name;
        // The units laid end to end are the file.
        std::vector<uint8_t> joined;
        for (const auto &au : clip.units()) joined.insert(joined.end(), au.bytes.begin(), au.bytes.end());
        EXPECT_EQ(joined, clip.raw()) << c.name;
    }
}

TEST(H264ClipTest, DelimiterOpensEachUnit) {
    H264Clip clip(wqtest::FixturePath("cif_aud.h264"));
    ASSERT_TRUE(clip.ok());
    for (size_t i = 0; i < clip.size(); ++i) ASSERT_EQ(clip[i].nalTypes.front(), 9) << "frame " << i;
}

TEST(H264ClipTest, StartCodesRewrittenToEitherForm) {
    const std::vector<uint8_t> mixed = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5};
    const std::vector<uint8_t> three = {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5};
    const std::vector<uint8_t> four = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5};
    EXPECT_EQ(wqtest::WithStartCodes(mixed, 3), three);
    EXPECT_EQ(wqtest::WithStartCodes(mixed, 4), four);
    auto spans = wqtest::FindNalUnits(mixed.data(), mixed.size());
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].type, 7);
    EXPECT_EQ(spans[1].type, 8);
    EXPECT_EQ(spans[2].type, 5);
    EXPECT_EQ(spans[0].end, 7u);
    EXPECT_EQ(spans[1].startCode, 7u);
}

TEST(H264ClipTest, MissingOrEmptyFileIsNotOk) {
    EXPECT_FALSE(H264Clip("/nonexistent/clip.h264").ok());
    auto units = wqtest::SplitAccessUnits(nullptr, 0);
    EXPECT_TRUE(units.empty());
    const uint8_t noise[] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(wqtest::SplitAccessUnits(noise, sizeof noise).empty());
}
