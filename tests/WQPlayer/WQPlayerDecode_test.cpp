// The decode thread with a scripted parser playing real clips: key-frame
// gate, picture sizes and the texture, pacing, time stamps and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "PictureFingerprints.h"
#include "WQPlayerTestKit.h"

using namespace wqtest;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

struct Rig {
    FakeParser *fake = new FakeParser;
    WQPlayer player{0, fake};
    RecordingDisplay display;
    RecordingDelegate delegate;
    std::mutex sleepLock;
    std::vector<microseconds> sleeps;   // pacing sleeps asked for (not slept)
    WQPlayerTimings timings = FastTimings();
    std::atomic<long long> clockReads{0};
    Rig() : Rig(true) {}
    explicit Rig(bool recordSleeps) {
        if (recordSleeps)
            timings.paceSleep = [this](microseconds d) {
                std::lock_guard<std::mutex> l(sleepLock);
                sleeps.push_back(d);
            };
        player.setTimings(timings);
        player.setOpenDisplay(&display);
        player.setDelegate(&delegate);
    }
    // Pacing reads a clock that moves on exactly 1 ms per read, so the time a
    // step takes is known whatever the machine's load. Call before start.
    void UseSteppingClock() {
        timings.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::hours(1) + milliseconds(++clockReads));
        };
        player.setTimings(timings);
    }
    ~Rig() { player.stop(); }
    std::vector<microseconds> Sleeps() {
        std::lock_guard<std::mutex> l(sleepLock);
        return sleeps;
    }
    void StartAndDrain(int stream = 0) {
        player.start(LiveParams(), stream);
        ASSERT_TRUE(WaitFor([&] { return !player.exitDecodeThread(); }));
        ASSERT_TRUE(fake->WaitUntilDrained());
    }
};

}  // namespace

TEST(WQSmoothLadderTest, RungsAndWorkedValues) {
    const struct { int rate, backlog, delay, newRate; } cases[] = {
        {4, 50, 75, 12},     // worked value: rung 1
        {25, 3, 48, 20},     // worked value: rung 9
        {25, 0, 48, 20},     // empty queue
        {0, 0, 300, 3},      // below 4 counts as 4
        {-7, 100, 75, 12},
        {10, 101, 30, 30},   // rung 1
        {10, 100, 40, 25},   // rung 2 (100 is not > 10 x 10)
        {10, 81, 40, 25},
        {10, 61, 50, 20},    // rung 3
        {10, 51, 60, 16},    // rung 4
        {10, 41, 70, 14},    // rung 5
        {10, 31, 80, 12},    // rung 6
        {10, 21, 90, 11},    // rung 7
        {10, 16, 95, 10},    // rung 8
        {20, 30, 50, 20},    // exactly 1.5 x rate: not rung 8, falls through to rung 11
        {20, 31, 47, 21},    // rung 8
        {5, 5, 260, 3},      // rung 10: backlog >= rate and <= 5
        {20, 20, 50, 20},    // rung 11
        {20, 19, 60, 16},    // rung 9
    };
    for (const auto &c : cases) {
        WQSmoothStep s = WQSmoothLadder(c.rate, c.backlog);
        EXPECT_EQ(s.delayMs, c.delay) << c.rate << "/" << c.backlog;
        EXPECT_EQ(s.frameRate, c.newRate) << c.rate << "/" << c.backlog;
    }
    // Extreme figures are computed without overflow (rung 7 here).
    EXPECT_EQ(WQSmoothLadder(INT32_MAX / 2, INT32_MAX).frameRate, 1193046470);
    EXPECT_EQ(WQSmoothLadder(INT32_MAX / 2, INT32_MAX).delayMs, 0);
}

TEST(WQPlaybackWaitTest, SubtractsTheTimeTheStepTook) {
    using std::chrono::nanoseconds;
    const struct { uint32_t rate; long long workUs; long long waitUs; } cases[] = {
        {25, 1000, 39000},      // a short step sleeps the rest of the 40 ms
        {25, 0, 40000},
        {25, 39999, 1},
        {25, 40000, 0},         // the step took the whole interval
        {25, 2000000, 0},       // a second or more since the last frame
        {0, 1000, 0},           // no rate: not paced
        {1, 250000, 750000},
        {1, 0, 0},              // a whole second is not below one second
        {30, 3000, 30333},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WQPlaybackWait(c.rate, nanoseconds(c.workUs * 1000)).count(), c.waitUs) << c.rate << "/" << c.workUs;
}

TEST(WQPlayerDecode, KeyFrameGateDropsEverythingBeforeTheFirstKeyFrame) {
    H264Clip clip(FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    ASSERT_TRUE(clip[25].keyFrame);
    Rig rig;
    rig.fake->QueueClip(clip, 25, 1, 24, 25, 2000);   // P frames: ts 2000..2920
    rig.fake->QueueClip(clip, 25, 25, 25, 25, 5000);  // key frame at ts 5000
    rig.StartAndDrain();
    auto pts = rig.delegate.Pts();
    ASSERT_EQ(pts.size(), 25u);
    EXPECT_EQ(pts.front(), 5000u);
    EXPECT_EQ(rig.display.Pictures(), 25);
    for (int s : rig.delegate.Statuses()) EXPECT_EQ(s, 1);

    // A stop and a new start close the gate again.
    rig.player.stop();
    rig.fake->QueueClip(clip, 25, 30, 5, 25, 9000);
    rig.StartAndDrain();
    EXPECT_EQ(rig.delegate.Pts().size(), 25u);
    rig.fake->QueueClip(clip, 25, 0, 3, 25, 12000);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    pts = rig.delegate.Pts();
    ASSERT_EQ(pts.size(), 28u);
    EXPECT_EQ(pts[25], 12000u);
}

TEST(WQPlayerDecode, StreamSixOpensTheGateAtOnce) {
    H264Clip clip(FixturePath("cif_25.h264"));
    for (int stream : {0, 6}) {
        Rig rig;
        rig.player.setSmooth(true);
        rig.fake->SetFrameLeftOverride(0);   // every step asks for a pacing sleep
        rig.fake->QueueClip(clip, 25, 1, 10);
        rig.StartAndDrain(stream);
        EXPECT_EQ(rig.Sleeps().size(), stream == 6 ? 10u : 0u) << "stream " << stream;
    }
}

TEST(WQPlayerDecode, PicturesOfEverySizeReachTheTile) {
    const struct {
        const char *clip;
        int width, height;
    } cases[] = {{"cif_25.h264", 352, 288}, {"d1_25.h264", 704, 576}, {"hd720_25.h264", 1280, 720},
                 {"fhd_25.h264", 1920, 1080}, {"uhd_25.h264", 3840, 2160}};
    for (const auto &c : cases) {
        H264Clip clip(FixturePath(c.clip));
        ASSERT_TRUE(clip.ok()) << c.clip;
        Rig rig;
        rig.fake->QueueClip(clip, 25, 0, 6);
        rig.StartAndDrain();
        const size_t n = std::min<size_t>(6, clip.size());
        ASSERT_EQ(rig.display.Pictures(), int(n)) << c.clip;
        for (auto size : rig.display.Sizes()) EXPECT_EQ(size, std::make_pair(c.width, c.height)) << c.clip;
        EXPECT_EQ(rig.display.Resizes(), (std::vector<std::pair<int, int>>{{c.width, c.height}})) << c.clip;
        EXPECT_EQ(rig.player.videoWidth(), c.width);
        EXPECT_EQ(rig.player.videoHeight(), c.height);
        EXPECT_GE(rig.player.pictureCapacity(), size_t(c.width) * c.height * 2);
    }
}

TEST(WQPlayerDecode, EverySizeChangeResizesTheTexture) {
    // Same byte size, other shape: 1280x720 then 720x1280.
    H264Clip landscape(FixturePath("hd720_25.h264"));
    H264Clip portrait(FixturePath("hd720_portrait.h264"));
    H264Clip change(FixturePath("size_change.h264"));
    Rig rig;
    rig.fake->QueueClip(landscape, 25, 0, 3);
    rig.fake->QueueClip(portrait, 25, 0, 3);
    rig.fake->QueueClip(landscape, 25, 0, 2);
    rig.StartAndDrain();
    EXPECT_EQ(rig.display.Resizes(), (std::vector<std::pair<int, int>>{{1280, 720}, {720, 1280}, {1280, 720}}));
    EXPECT_EQ(rig.display.Pictures(), 8);

    rig.fake->QueueClip(change, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    auto resizes = rig.display.Resizes();
    ASSERT_EQ(resizes.size(), 5u);
    EXPECT_EQ(resizes[3], std::make_pair(704, 576));
    EXPECT_EQ(resizes[4], std::make_pair(352, 288));
    // The texture size is sent before the first picture of the new size.
    auto sizes = rig.display.Sizes();
    EXPECT_EQ(sizes.back(), std::make_pair(352, 288));
}

TEST(WQPlayerDecode, LiveWithoutSmoothingNeverSleeps) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.fake->QueueClip(clip, 25);
    rig.StartAndDrain();
    EXPECT_EQ(rig.display.Pictures(), 50);
    EXPECT_TRUE(rig.Sleeps().empty());
}

TEST(WQPlayerDecode, SmoothPacingFollowsTheLadder) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.UseSteppingClock();
    rig.player.setSmooth(true);
    rig.fake->SetFrameLeftOverride(0);
    rig.fake->QueueClip(clip, 25, 0, 3);
    rig.StartAndDrain();
    // Rate 0 counts as 4: 120 % of 250 ms = 300 ms less the 1 ms the step
    // took; the rate falls to 3, which the next step raises to 4 again.
    EXPECT_EQ(rig.Sleeps(), std::vector<microseconds>(3, milliseconds(299)));
    EXPECT_EQ(WQPlayerTestAccess::FrameRate(rig.player), 3);
}

TEST(WQPlayerDecode, PlaybackPacesByTheFrameInterval) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.UseSteppingClock();
    WQPlayerTestAccess::SetPlaybackMode(rig.player, true);
    rig.fake->QueueClip(clip, 25, 0, 10, 25);
    rig.StartAndDrain();
    // The first step does not sleep; each later one sleeps the rest of the
    // 40 ms interval: 2 ms (two clock reads) passed since the last pacing point.
    EXPECT_EQ(rig.Sleeps(), std::vector<microseconds>(9, milliseconds(38)));
    // Frames without a rate are not paced.
    rig.fake->QueueClip(clip, 25, 10, 10, 0);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_EQ(rig.Sleeps().size(), 9u);
}

TEST(WQPlayerDecode, FrameRateEstimateFromTimeStamps) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.fake->QueueClip(clip, 25, 0, 5, 0, 1000);   // no rate, 40 ms apart
    rig.StartAndDrain();
    EXPECT_EQ(rig.player.videoFPS(), 25);
    // Equal or decreasing time stamps leave it unchanged.
    rig.fake->QueueClip(clip, 25, 5, 1, 0, 1160);
    rig.fake->QueueClip(clip, 25, 6, 1, 0, 500);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_EQ(rig.player.videoFPS(), 25);
    // A reported rate wins.
    rig.fake->QueueClip(clip, 25, 7, 1, 12, 600);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_EQ(rig.player.videoFPS(), 12);
}

TEST(WQPlayerDecode, SeekingSuppressesTimeStampsButNotDecoding) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    WQPlayerTestAccess::SetSeeking(rig.player, true);
    rig.fake->QueueClip(clip, 25, 0, 5);
    rig.StartAndDrain();
    EXPECT_EQ(rig.display.Pictures(), 5);
    EXPECT_TRUE(rig.delegate.Pts().empty());
}

TEST(WQPlayerDecode, DamagedAndEmptyFramesNeverStopTheThread) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.fake->QueueClip(clip, 25, 0, 3);
    uint32_t seed = 12345;
    std::vector<uint8_t> junk(5000);
    for (int i = 0; i < 20; ++i) {
        for (auto &b : junk) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        if (i % 2) junk[0] = 0, junk[1] = 0, junk[2] = 1, junk[3] = 0x65;   // looks like a slice
        rig.fake->QueueFrame(junk.data(), junk.size() / (i + 1), i % 3 == 0, 5000 + i);
        const auto &au = clip[3 + i];
        rig.fake->QueueFrame(au.bytes.data(), au.bytes.size() / 2, false, 6000 + i);   // truncated
    }
    rig.fake->QueueFrame(nullptr, 0, true, 7000);   // no payload
    rig.fake->QueueClip(clip, 25, 25, 5, 25, 8000);
    rig.StartAndDrain();
    EXPECT_FALSE(rig.player.exitDecodeThread());
    // The clean key frame and what follows are shown again.
    auto pts = rig.delegate.Pts();
    ASSERT_GE(pts.size(), 5u);
    EXPECT_EQ(pts.back(), 8160u);
}

// The tile gets the player's own picture, not a copy. A display that holds on
// to every picture it was handed finds each one unchanged after the whole
// clip (the player never decodes into a picture someone still holds), each
// equal to the plain decode of its unit. A display that lets go of each
// picture at once gets the player's few buffers back again and again.
TEST(WQPlayerDecode, PicturesHandedToTheTileStayAsTheyWere) {
    class HoldingDisplay : public RecordingDisplay {
    public:
        explicit HoldingDisplay(bool holdAll) : holdAll(holdAll) {}
        void showPicture(const std::shared_ptr<const WQPicture> &picture) override {
            std::lock_guard<std::mutex> l(held);
            if (holdAll) pictures.push_back(picture);
            if (std::find(buffers.begin(), buffers.end(), picture->bytes.data()) == buffers.end())
                buffers.push_back(picture->bytes.data());
            prints.push_back(Fingerprint(picture->bytes.data(), size_t(picture->width) * 2 * picture->height));
        }
        const bool holdAll;
        std::mutex held;
        std::vector<std::shared_ptr<const WQPicture>> pictures;
        std::vector<const uint8_t *> buffers;
        std::vector<uint64_t> prints;
    };
    for (const char *name : {"cif_25.h264", "size_change.h264"}) {
        SCOPED_TRACE(name);
        H264Clip clip(FixturePath(name));
        ASSERT_TRUE(clip.ok());
        const std::vector<uint64_t> expected = ReferencePrints(clip);
        ASSERT_EQ(expected.size(), clip.size());
        for (bool holdAll : {true, false}) {
            SCOPED_TRACE(holdAll ? "holding every picture" : "letting go at once");
            HoldingDisplay display(holdAll);
            Rig rig;
            rig.player.setOpenDisplay(&display);
            rig.fake->QueueClip(clip, 25, 0, int(clip.size()));
            rig.StartAndDrain();
            std::lock_guard<std::mutex> l(display.held);
            EXPECT_EQ(display.prints, expected);
            if (holdAll) {
                ASSERT_EQ(display.pictures.size(), clip.size());
                for (size_t i = 0; i < display.pictures.size(); ++i) {
                    const WQPicture &p = *display.pictures[i];
                    EXPECT_EQ(Fingerprint(p.bytes.data(), size_t(p.width) * 2 * p.height), expected[i])
                        << "picture " << i;
                }
            } else {
                // The player's newest picture and the one being decoded.
                EXPECT_LE(display.buffers.size(), 3u);
            }
            // The snapshot is taken from the newest picture.
            std::unique_ptr<WQImage> snapshot = rig.player.currentImage();
            ASSERT_NE(snapshot, nullptr);
            EXPECT_EQ(snapshot->height, rig.player.videoHeight());
        }
    }
}
