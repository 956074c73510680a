// End to end: a player of protocol type 2 against the fake SDVR recorder.
#include <gtest/gtest.h>

#include "H264Clip.h"
#include "HBParser/HbParser.h"
#include "HbFakeDevice.h"
#include "NetUtils.h"
#include "WQPlayerTestKit.h"

namespace {

class HbPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        HbTimings t;
        t.heartbeatMs = 200;
        HbParser::SetTimings(t);
    }
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        HbParser::SetTimings(HbTimings());
    }
    WQParams Params(int port, int channel) {
        WQParams p = wqtest::LiveParams(channel);
        p.set(kPort, port);
        p.set(kPassword, "1234");
        return p;
    }
};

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
    ASSERT_EQ(device.ClipFrameCount(), clip.size());

    wqtest::RecordingDisplay display;
    WQPlayer player(2);
    ASSERT_NE(player.parser(), nullptr);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    player.start(Params(device.Port(), 1), 0);
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() >= static_cast<int>(clip.size()); }, 15000))
        << display.Pictures() << " of " << clip.size();
    EXPECT_EQ(display.Sizes().front(), std::make_pair(352, 288));
    EXPECT_EQ(player.status(), Statue_PLAYING);
    EXPECT_EQ(device.StreamRequests().at(0)[16], 1);

    // Heartbeats keep coming while the session lasts.
    EXPECT_TRUE(device.WaitFor([&] { return device.Heartbeats() >= 2; }, 5000));
    player.ptzControlWithCmd(11, 0);
    EXPECT_TRUE(device.WaitFor([&] { return device.PtzRequests().size() >= 2; }, 3000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
    EXPECT_TRUE(device.WaitFor([&] { return device.ControlConnections() == 0 && device.MediaConnections() == 0; }, 3000));
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

TEST_F(HbPlayerTest, ASilentDeviceReadsAsNoData) {
    HbTimings t = HbParser::Timings();
    t.noDataTimeoutMs = 300;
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
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > 0; }, 5000));
    device.SetSendClip(false);
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_NODATA_ERROR; }, 5000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
}

}  // namespace
