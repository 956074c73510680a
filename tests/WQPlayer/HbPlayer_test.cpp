// End to end: a player of protocol type 2 against the fake SDVR recorder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>

#include "H264Clip.h"
#include "HBParser/HbParser.h"
#include "HbFakeDevice.h"
#include "NetUtils.h"
#include "PictureFingerprints.h"
#include "WQPlayerTestKit.h"

namespace {

// Each test here starts from fast socket timeouts and a 200 ms heartbeat, and puts them back
// afterwards. SetConnectTimeoutMs, SetRecvTimeoutMs and HbParser::SetTimings are called without an
// instance, so their settings outlive the fixture. TearDown sets them to 0 and to a default-built
// HbTimings so later tests do not inherit them.
class HbPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        HbTimings t;
        // At 200 ms, the wait for two heartbeats in the first test fits well inside its 5 s limit.
        t.heartbeatMs = 200;
        HbParser::SetTimings(t);
    }
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        HbParser::SetTimings(HbTimings());
    }
    // Live parameters for the given channel, pointed at the fake device's port. The password
    // matches the "1234" each fake device here is built with.
    WQParams Params(int port, int channel) {
        WQParams p = wqtest::LiveParams(channel);
        p.set(kPort, port);
        p.set(kPassword, "1234");
        return p;
    }
};

// The device sends the clip once at 50 fps, without looping. The display then has to show exactly
// the reference fingerprints in the same order, so a missing, repeated or reordered picture fails.
TEST_F(HbPlayerTest, EveryPictureOfTheClipReachesTheDisplay) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    HbFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    o.loop = false;
    o.password = "1234";
    HbFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    // The device must serve as many frames as the clip holds, or the expected fingerprint list
    // would not line up with what it sends.
    ASSERT_EQ(device.ClipFrameCount(), clip.size());

    const std::vector<uint64_t> expected = wqtest::ReferencePrints(clip);
    ASSERT_EQ(expected.size(), clip.size());

    wqtest::FingerprintDisplay display;
    WQPlayer player(2);
    ASSERT_NE(player.parser(), nullptr);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    player.start(Params(device.Port(), 1), 0);
    // The wait allows 15 s for at least one print per frame. The exact comparison after it also
    // catches extra pictures.
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Prints().size() >= expected.size(); }, 15000))
        << display.Prints().size() << " of " << expected.size();
    EXPECT_EQ(display.Prints(), expected);
    EXPECT_EQ(display.Sizes().front(), std::make_pair(352, 288));
    EXPECT_EQ(player.status(), Statue_PLAYING);
    // Byte 16 of the first stream request must be 1, the channel passed to Params above.
    EXPECT_EQ(device.StreamRequests().at(0)[16], 1);

    // Heartbeats keep coming while the session lasts.
    EXPECT_TRUE(device.WaitFor([&] { return device.Heartbeats() >= 2; }, 5000));
    // A single PTZ call is expected to reach the device as at least two requests.
    player.ptzControlWithCmd(11, 0);
    EXPECT_TRUE(device.WaitFor([&] { return device.PtzRequests().size() >= 2; }, 3000));
    // After stop, both the control and media connections to the device must close, and the device
    // must log no protocol error.
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
    EXPECT_TRUE(device.WaitFor([&] { return device.ControlConnections() == 0 && device.MediaConnections() == 0; }, 3000));
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

// The player first shows pictures. Once the device stops sending frames, it must report
// Statue_NODATA_ERROR within the raised no-data timeout, and then stop cleanly.
TEST_F(HbPlayerTest, ASilentDeviceReadsAsNoData) {
    HbTimings t = HbParser::Timings();
    t.noDataTimeoutMs = 1000;   // far above a loaded machine's gap between two frames
    HbParser::SetTimings(t);
    HbFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    o.password = "1234";
    HbFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    wqtest::RecordingDisplay display;
    WQPlayer player(2);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    player.start(Params(device.Port(), 0), 0);
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > 0; }, 20000));
    device.SetSendClip(false);
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_NODATA_ERROR; }, 20000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
}

// Builds a _DateTime with every field it does not set value-initialised by {}. Day and time parts
// are narrowed to uint8_t, year and month to int16_t.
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

// Each row gives recordings held by the device, the short page set on it, the expected status and
// count, and the expected number of search requests. For example, 0 recordings take one request
// and give 0, while 250 recordings with a short page of 1 take two requests and give 150.
TEST_F(HbPlayerTest, SearchThroughThePlayer) {
    const struct {
        int recordings;
        int shortPage;
        int status;
        int requests;
    } cases[] = {{0, -1, 0, 1}, {150, -1, 150, 2}, {200, -1, 200, 2}, {250, 1, 150, 2}};
    for (const auto &c : cases) {
        HbFakeDeviceOptions o;
        o.password = "1234";
        o.recordings = c.recordings;
        HbFakeDevice device(o);
        ASSERT_TRUE(device.Start());
        device.SetShortPage(c.shortPage);
        wqtest::SearchResult result;
        {
            WQPlayer player(2);
            WQPlayerTimings t = wqtest::FastTimings();
            t.searchWait = std::chrono::milliseconds(0);
            player.setTimings(t);
            player.setDelegate(&result);
            player.searchVideoFile(Params(device.Port(), 1), Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 3);
            ASSERT_TRUE(result.Wait()) << c.recordings;
        }
        EXPECT_EQ(result.status, c.status) << c.recordings;
        if (c.status > 0) {
            EXPECT_EQ(result.count, c.status) << c.recordings;
            EXPECT_EQ(result.firstName, "channal:1:13-5-7:0:0.mp4");
        }
        EXPECT_EQ(static_cast<int>(device.Searches().size()), c.requests) << c.recordings;
        EXPECT_EQ(device.ProtocolErrors(), 0);
    }
}

// Pause and resume each reach the device as two play controls, so the count is 2 after pause and 4
// after resume. Each seek adds one more.
TEST_F(HbPlayerTest, PlaybackThroughThePlayerPausesResumesAndSeeks) {
    HbFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    o.password = "1234";
    HbFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    wqtest::RecordingDisplay display;
    WQPlayer player(2);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    _VideoFileInfo file{};
    file.Channel = 1;
    file.StartTime = Time(2013, 5, 7, 10, 0, 0);
    file.EndTime = Time(2013, 5, 7, 11, 0, 0);
    player.play(Params(device.Port(), 1), file);
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > 5 && player.status() == Statue_PLAYING; }, 10000));

    player.pause();
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_PAUSE; }, 3000));
    EXPECT_TRUE(device.WaitFor([&] { return device.PlaybackPaused() && device.PlayControls().size() == 2; }, 3000));
    player.resume();
    EXPECT_TRUE(device.WaitFor([&] { return !device.PlaybackPaused() && device.PlayControls().size() == 4; }, 3000));
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_PLAYING; }, 3000));

    const struct {
        _DateTime at;
        uint32_t position;
    } seeks[] = {{Time(2013, 5, 7, 10, 15, 0), 25}, {Time(2013, 5, 7, 10, 0, 0), 1}};
    size_t controls = 4;
    for (const auto &s : seeks) {
        player.seek(s.at);
        ++controls;
        EXPECT_TRUE(device.WaitFor([&] { return device.PlayControls().size() == controls; }, 3000));
        EXPECT_EQ(device.PlaybackPosition(), s.position);
    }

    // A recording across midnight: the seek counts from the evening.
    file.StartTime = Time(2013, 5, 7, 23, 30, 0);
    // The recording runs from 23:30 to 00:30 the next day. A seek to midnight must give position
    // 50, counted from the evening start time.
    file.EndTime = Time(2013, 5, 8, 0, 30, 0);
    player.stop();
    player.play(Params(device.Port(), 1), file);
    ASSERT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_PLAYING; }, 10000));
    player.seek(Time(2013, 5, 8, 0, 0, 0));
    EXPECT_TRUE(device.WaitFor([&] { return device.PlaybackPosition() == 50; }, 3000));
    player.stop();
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

}  // namespace
