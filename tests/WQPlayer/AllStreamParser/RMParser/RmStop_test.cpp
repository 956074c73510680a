// The 500-byte client's connections when the device stops taking part:
// Stop whatever the device does, a Stop that leaves the parser usable, a
// registration without a whole answer, the end of a recording, and a live
// start after a stream that ended by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "NetUtils.h"
#include "RMParser/RmParser.h"
#include "RmFakeDevice.h"
#include "StalledPeers.h"
#include "TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since t on the steady clock, truncated by duration_cast; the steady clock
// keeps wall-clock changes out of the Stop timings.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

constexpr int kLongMs = 60000;   // waits that only Stop can cut short within the bound
// Each Stop is checked against this bound, a third of kLongMs, so a Stop that sat out a 60000 ms
// connect or receive time-out fails the check.
constexpr int kBoundMs = 20000;

class RmStopTest : public ::testing::Test {
protected:
    // The 3000 ms connect and receive limits keep a hung exchange from stalling the suite. The
    // parser timings shorten the PTZ stop delay to 200 ms and drop both pauses. They are set
    // through a call on the class, not on a parser, so TearDown has to put them back.
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        RmTimings t;
        t.ptzStopDelayMs = 200;
        t.settingsPauseMs = 0;
        t.configChunkPauseMs = 0;
        RmParser::SetTimings(t);
    }
    // Resets both limits to 0 and the class timings to a default-constructed RmTimings. This also
    // undoes the timing changes that some tests make in their own bodies.
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        RmParser::SetTimings(RmTimings());
    }
    // Every device takes the password 1234 that each Prepare below passes. An empty clip path
    // becomes the cif_25.h264 fixture, and an fps of exactly 25.0 becomes 100. EXPECT_TRUE is used
    // because a helper that returns a value cannot use ASSERT, so a failed Start is recorded and
    // the device is still returned.
    std::unique_ptr<RmFakeDevice> Device(RmFakeDeviceOptions o = RmFakeDeviceOptions()) {
        o.password = "1234";
        if (o.clipPath.empty()) o.clipPath = wqtest::FixturePath("cif_25.h264");
        if (o.fps == 25.0) o.fps = 100;
        auto d = std::make_unique<RmFakeDevice>(o);
        EXPECT_TRUE(d->Start());
        return d;
    }
    // Polls pred every 5 ms. Pred is tested before the deadline, so a predicate that is already
    // true succeeds even with timeoutMs 0. False comes only once the deadline has passed with pred
    // still false.
    static bool Eventually(const std::function<bool()> &pred, int timeoutMs = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// Prepare and DoPtzControl must both return 1 even though the listener never accepts, and Stop
// must then return within kBoundMs.
TEST_F(RmStopTest, AMoveOwedToADeviceThatNoLongerAcceptsDoesNotHoldStop) {
    wqtest::StalledListener stalled;
    if (!stalled.Stalled()) GTEST_SKIP() << "this kernel accepted every connection";
    // Raised from SetUp's 3000 ms so that the connect for the owed move outlasts kBoundMs, and
    // only Stop can end it in time.
    SetConnectTimeoutMs(kLongMs);
    RmParser p;
    ASSERT_EQ(p.Prepare("127.0.0.1", stalled.Port(), "admin", "1234", 0, 0), 1);
    ASSERT_EQ(p.DoPtzControl(7, 0, 0), 1);   // zoom tele, and its stop
    // Timing starts after DoPtzControl has returned, so only Stop's own wait is measured.
    const auto begun = Clock::now();
    p.Stop();
    EXPECT_LT(MsSince(begun), kBoundMs);
}

// Each operation runs on a second thread because it blocks against a listener that never answers.
// Stop from the test thread must free it within kBoundMs, and the operation must then report 0 or
// less.
TEST_F(RmStopTest, ASilentDeviceMidExchangeDoesNotHoldStopAndTheExchangeGivesUp) {
    enum class Op { kStartStream, kChannelCount, kSearch, kPlayback };
    const struct {
        const char *name;
        Op op;
    } cases[] = {
        {"live start (registration)", Op::kStartStream},
        {"channel settings (channel count)", Op::kChannelCount},
        {"search", Op::kSearch},
        {"playback", Op::kPlayback},
    };
    for (const auto &c : cases) {
        wqtest::SilentListener silent;
        // Both limits go to 60000 ms so that neither time-out can end the exchange before
        // kBoundMs.
        SetConnectTimeoutMs(kLongMs);
        SetRecvTimeoutMs(kLongMs);
        RmParser p;
        ASSERT_EQ(p.Prepare("127.0.0.1", silent.Port(), "admin", "1234", 0, 0), 1);
        // 99 is above the accepted range, so EXPECT_LE fails if the operation never writes a
        // result.
        int result = 99;
        std::thread op([&] {
            // Zero-initialised arguments are enough here, because the listener answers nothing
            // whatever is asked.
            _VideoFileInfo file{};
            _DateTime t{};
            switch (c.op) {
            case Op::kStartStream: result = p.StartStream(); break;
            case Op::kChannelCount: result = p.GetDeviceChanelInfo(); break;
            case Op::kSearch: result = p.SearchVideoFile(t, t, 0, 0); break;
            case Op::kPlayback: result = p.PlayVideoFile(file); break;
            }
        });
        ASSERT_TRUE(silent.WaitFor(1, 500)) << c.name;   // the whole request is there
        const auto begun = Clock::now();
        p.Stop();
        // Joining orders the operation thread's write of result before the test reads it.
        op.join();
        EXPECT_LT(MsSince(begun), kBoundMs) << c.name;
        EXPECT_LE(result, 0) << c.name;
    }
}

// Stop right after Prepare, before anything has started, must leave the parser ready. The test
// expects 16 channels from the fake device and then two live starts, each reaching Statue_PLAYING,
// with a Stop between them and no malformed request seen by the device.
TEST_F(RmStopTest, EveryLaterCallWorksWithoutANewPrepare) {
    auto device = Device();
    RmParser p;
    ASSERT_EQ(p.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    p.Stop();
    EXPECT_EQ(p.QueryChannelCount(), 16);
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return p.GetStatus() == Statue_PLAYING; }));
    p.Stop();
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return p.GetStatus() == Statue_PLAYING; }));
    p.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

// The registration answer is cut short in four ways, by closing or by going silent after 0, 5 or 3
// bytes. StartStream must still return 1 and reach Statue_PLAYING, while the message channel stays
// closed.
TEST_F(RmStopTest, ARegistrationWithoutAWholeAnswerStillStartsTheStream) {
    const struct {
        const char *name;
        size_t bytes;
        bool silent;
    } cases[] = {
        {"closed without an answer", 0, false},
        {"closed after 5 bytes", 5, false},
        {"silent", 0, true},
        {"silent after 3 bytes", 3, true},
    };
    SetRecvTimeoutMs(300);   // the silent ones cost one receive time-out
    for (const auto &c : cases) {
        auto device = Device();
        // bytes is how much of the answer the device sends, and silent picks staying quiet over
        // closing, as the case names show.
        device->SetRegistrationReply(c.bytes, c.silent);
        RmParser p;
        ASSERT_EQ(p.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
        EXPECT_EQ(p.StartStream(), 1) << c.name;
        EXPECT_FALSE(p.MessageChannelOpen()) << c.name;
        EXPECT_TRUE(Eventually([&] { return p.GetStatus() == Statue_PLAYING; })) << c.name;
        p.Stop();
        EXPECT_EQ(device->ProtocolErrors(), 0) << c.name;
    }
}

// With loop off, the clip plays once and the device closes the playback connection at its end.
// That close must turn the status into Statue_NODATA_ERROR, the client must close its side too,
// and the frames already received must stay readable.
TEST_F(RmStopTest, TheEndOfARecordingIsReportedAndItsConnectionClosed) {
    RmFakeDeviceOptions o;
    o.loop = false;
    auto device = Device(o);
    device->SetClosePlaybackAtEnd(true);
    // The silence limit is long: only the device's close can end the playback in time.
    RmTimings t = RmParser::Timings();
    // 600000 ms, thirty times kBoundMs, so the no-data limit cannot be what ends the playback
    // during the waits below.
    t.playbackNoDataMs = kLongMs * 10;
    RmParser::SetTimings(t);
    RmParser p;
    ASSERT_EQ(p.Prepare("127.0.0.1", device->Port(), "admin", "1234", 1, 0), 1);
    _VideoFileInfo file{};
    file.Channel = 1;
    ASSERT_EQ(p.PlayVideoFile(file), 1);
    EXPECT_TRUE(Eventually([&] { return p.GetStatus() == Statue_NODATA_ERROR; }, kBoundMs));
    // The client closed its side too.
    EXPECT_TRUE(Eventually([&] { return device->MediaConnections() == 0; }, kBoundMs));
    // Frames are counted only after the end has been reported, so a nonzero count shows that the
    // queue outlives the close.
    int frames = 0;
    FrameCopy f;
    while (p.GetNextFrame(f)) ++frames;
    EXPECT_GT(frames, 0);
    p.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(RmStopTest, StartAgainAfterTheStreamEndedByItself) {
    RmTimings t = RmParser::Timings();
    t.liveNoDataMs = 300;
    RmParser::SetTimings(t);
    auto device = Device();
    RmParser p;
    ASSERT_EQ(p.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(Eventually([&] { return p.GetStatus() == Statue_PLAYING; }));
    // With the clip held back, only the 300 ms no-data limit can move the status away from
    // playing.
    device->SetSendClip(false);
    ASSERT_TRUE(Eventually([&] { return p.GetStatus() == Statue_NODATA_ERROR; }));
    device->SetSendClip(true);
    // The ended receive thread is collected, not overwritten.
    ASSERT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return p.GetStatus() == Statue_PLAYING; }));
    p.Stop();
    EXPECT_TRUE(Eventually([&] { return device->MediaConnections() == 0; }));
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

}  // namespace
