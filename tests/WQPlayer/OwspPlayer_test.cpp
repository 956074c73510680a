// End to end: a live player of protocol type 0 against the fake device on
// loopback, its pictures checked against the same clip decoded directly.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "H264Clip.h"
#include "PictureFingerprints.h"
#include "NetUtils.h"
#include "OWSPParser/OwspParser.h"
#include "OwspFakeDevice.h"
#include "TestEnv.h"
#include "WQPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

using wqtest::FingerprintDisplay;
using wqtest::ReferencePrints;

// WaitUntil polls pred every 5 ms until it holds or timeoutMs has passed, then checks once more,
// so a condition that turns true right at the deadline still counts; 15000 ms allows at most about
// 3000 polls.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Builds the connection parameters for the fake device on loopback; only the port, password and
// channel vary between tests, and the channel defaults to 0.
WQParams Params(int port, const char *password, int channel = 0) {
    WQParams p;
    p.set(kName, "fake");
    p.set(kAddress, "127.0.0.1");
    p.set(kPort, port);
    p.set(kUserName, "admin");
    p.set(kPassword, password);
    p.set(kChannelNumber, channel);
    return p;
}

class OwspPlayerTest : public ::testing::Test {
protected:
    // Every test starts with a 3000 ms connect timeout and default parser timings, and TearDown
    // puts both back, so a test that shortens the timings cannot leak them into the next one.
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        OwspParser::SetTimings(OwspTimings());
    }
    void TearDown() override {
        SetConnectTimeoutMs(0);
        OwspParser::SetTimings(OwspTimings());
    }
};

}  // namespace

// The displayed pictures are compared with fingerprints of the same clip decoded directly, in
// order and in number.
TEST_F(OwspPlayerTest, EveryDecodedPictureReachesTheDisplay) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::vector<uint64_t> expected = ReferencePrints(clip);
    ASSERT_EQ(expected.size(), clip.size());

    OwspFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    // With loop false the clip is sent once, so after the wait the display holds exactly as many
    // pictures as the reference.
    o.loop = false;
    o.password = "1234";
    o.channels = 4;
    OwspFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    FingerprintDisplay display;
    WQPlayer player(0);
    ASSERT_NE(player.parser(), nullptr);
    player.setOpenDisplay(&display);
    // Channel 2 is asked for, so the later checks can see that this channel reaches both the login
    // and the PTZ request.
    player.start(Params(device.Port(), "1234", 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return display.Prints().size() >= expected.size(); }, 15000))
        << display.Prints().size() << " of " << expected.size();
    EXPECT_EQ(display.Prints(), expected);
    EXPECT_EQ(display.Sizes().front(), std::make_pair(352, 288));
    EXPECT_EQ(player.status(), Statue_PLAYING);
    EXPECT_EQ(device.Logins().at(0).channel, 2);
    // The channel count comes from the device, which was set up with 4 channels.
    EXPECT_EQ(player.parser()->GetChannelNum(), 4);

    // A PTZ command must go out tagged with the channel the player logged into.
    player.ptzControlEXWithCmd(9, 0);
    ASSERT_TRUE(device.WaitForPtzRequests(1, 3000));
    EXPECT_EQ(device.PtzRequests()[0].command, 9);
    EXPECT_EQ(device.PtzRequests()[0].channel, 2);

    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
    // Stopping must also close the socket on the device side, not just change the status.
    EXPECT_TRUE(WaitUntil([&] { return device.ConnectionCount() == 0; }, 3000));
}

TEST_F(OwspPlayerTest, RefusedLoginShowsItsStatusAndNoPicture) {
    OwspFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 100;
    o.password = "1234";
    o.streamAfterRefusal = true;  // even a device that keeps sending is not shown
    OwspFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    // Login result 2 makes the device refuse the login, and streamAfterRefusal keeps frames coming
    // anyway.
    device.SetLoginResult(2);

    FingerprintDisplay display;
    WQPlayer player(0);
    player.setOpenDisplay(&display);
    player.start(Params(device.Port(), "1234"), 0);
    EXPECT_TRUE(WaitUntil([&] { return player.status() == Statue_USER_ERROR; }, 5000));
    // Once 20 frames have been sent and another 100 ms has passed, any frame the player let
    // through would have shown, so an empty display shows that the refused session shows nothing.
    EXPECT_TRUE(WaitUntil([&] { return device.FramesSent() >= 20; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(player.status(), Statue_USER_ERROR);
    EXPECT_TRUE(display.Prints().empty());
    auto titles = display.Titles();
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back(), "Invalid user");
    player.stop();
}

TEST_F(OwspPlayerTest, DroppedConnectionReadsAsNoResponse) {
    OwspTimings t;
    // A 300 ms no-data timeout lets the dropped connection be detected quickly; TearDown restores
    // the defaults.
    t.noDataTimeoutMs = 300;
    OwspParser::SetTimings(t);
    OwspFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    OwspFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    FingerprintDisplay display;
    WQPlayer player(0);
    player.setOpenDisplay(&display);
    player.start(Params(device.Port(), ""), 0);
    ASSERT_TRUE(WaitUntil([&] { return !display.Prints().empty(); }, 5000));
    // The drop happens only after a picture has shown, so the test reads the error as a lost
    // stream and not as a failed connect.
    device.DropConnections();
    EXPECT_TRUE(WaitUntil([&] { return player.status() == Statue_NODATA_ERROR; }, 5000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
}
