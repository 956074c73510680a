// Stop of the ZSLB client whatever the device does, and what a Stop leaves
// behind: a parser that works again without a new Prepare.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "StalledPeers.h"
#include "TestEnv.h"
#include "ZslbFakeDevice.h"
#include "ZslbTestUtil.h"

using zslbtest::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;
using wqtest::kLongWaitMs;
using wqtest::kStopBoundMs;
using wqtest::MsSince;

struct LongWaits {
    zslbtest::FastTimings fast;
    LongWaits() {
        SetConnectTimeoutMs(kLongWaitMs);
        SetRecvTimeoutMs(kLongWaitMs);
    }
};

TEST(ZslbStop, AMoveOwedToADeviceThatNoLongerAcceptsDoesNotHoldStop) {
    wqtest::StalledListener stalled;
    if (!stalled.Stalled()) GTEST_SKIP() << "this kernel accepted every connection";
    zslbtest::FastTimings fast;
    ZslbParser p;
    SetConnectTimeoutMs(200);   // the test connection of Prepare fails quickly
    EXPECT_EQ(p.Prepare("127.0.0.1", stalled.Port(), "admin", "1234", 0, 0), 0);
    SetConnectTimeoutMs(kLongWaitMs);
    ASSERT_EQ(p.DoPtzControl(9, 0, 1), 1);   // up, and its stop
    const auto begun = Clock::now();
    p.Stop();
    EXPECT_LT(MsSince(begun), kStopBoundMs);
}

TEST(ZslbStop, ASilentDeviceMidExchangeDoesNotHoldStopAndTheExchangeGivesUp) {
    zslbtest::FastTimings fast;
    _DateTime t{};
    wqtest::StopEachSilentExchange(
        {
            {"live start (user-list probe)", [](IUSParser &p) { return p.StartStream(); }},
            {"channel count", [](IUSParser &p) { return p.GetChannelNum(); }},
            {"search", [&](IUSParser &p) { return p.SearchVideoFile(t, t, 0, 0); }},
            {"playback", [](IUSParser &p) { return p.PlayVideoFile(_VideoFileInfo{}); }},
        },
        [] { return std::make_unique<ZslbParser>(); },
        [](IUSParser &p, int port) {
            p.InitSetupPort(port);
            ASSERT_EQ(p.Prepare("127.0.0.1", port, "admin", "1234", 0, 0), 1);
        },
        2, 1);   // Prepare's test connection is the first; the request is on the second
}

class ZslbAfterStop : public ::testing::Test {
protected:
    void SetUp() override {
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.password = "1234";
        o.fps = 100;
        device = std::make_unique<ZslbFakeDevice>(o);
        ASSERT_TRUE(device->Start());
    }
    void TearDown() override {
        device->Stop();
        EXPECT_EQ(device->LayoutErrors(), std::vector<std::string>());
    }
    zslbtest::FastTimings timings{300};
    ZslbFakeDeviceOptions o;
    std::unique_ptr<ZslbFakeDevice> device;
};

TEST_F(ZslbAfterStop, EveryLaterCallWorksWithoutANewPrepare) {
    ZslbParser p;
    // Nobody serves the setup port (nothing listens on port 1 of loopback):
    // the user-list probe fails and the login is skipped.
    p.InitSetupPort(1);
    ASSERT_EQ(p.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    p.Stop();
    EXPECT_EQ(p.GetChannelNum(), 8);   // the fake's device code
    _DateTime t{};
    EXPECT_EQ(p.SearchVideoFile(t, t, 0, 1), 3);
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    p.Stop();
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    p.Stop();
}

TEST_F(ZslbAfterStop, StartAgainAfterTheStreamEndedByItself) {
    ZslbParser p;
    p.InitSetupPort(1);
    ASSERT_EQ(p.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    device->SetStreamsPaused(true);
    ASSERT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }));
    device->SetStreamsPaused(false);
    // The ended receive thread is collected, not overwritten.
    ASSERT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    p.Stop();
    // Every media connection of the parser is closed: only the device's
    // own bookkeeping may still be open for a moment.
    EXPECT_TRUE(WaitFor([&] { return device->OpenConnections() == 0; }, 10000));
}

TEST(ZslbStop, ALiveStartWaitingForTheConfigurationLockDoesNotHoldStop) {
    auto silent = std::make_unique<wqtest::SilentListener>();
    LongWaits waits;
    ZslbFakeDeviceOptions o;
    o.password = "1234";
    ZslbFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    ZslbParser p;
    p.InitSetupPort(silent->Port());
    ASSERT_EQ(p.Prepare("127.0.0.1", device.Port(), "admin", "1234", 0, 0), 1);
    // A settings read holds the configuration lock, waiting on a silent device.
    std::thread settings([&] {
        _SystemInfo_ info{};
        p.GetSystemInfo(&info);
    });
    ASSERT_TRUE(silent->WaitFor(1, 1));
    p.SetStatus(99);
    int started = 99;
    std::thread live([&] { started = p.StartStream(); });
    // The start has begun (its first step sets status 4); it now waits for the lock.
    ASSERT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_CONNECTING; }, kStopBoundMs));
    const auto begun = Clock::now();
    p.Stop();
    EXPECT_LT(MsSince(begun), kStopBoundMs);
    live.join();
    EXPECT_EQ(started, 0);
    silent.reset();   // the settings read sees its connection close
    settings.join();
    device.Stop();
}

}  // namespace
