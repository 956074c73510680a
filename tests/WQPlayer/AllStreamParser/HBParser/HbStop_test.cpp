// Stop of the SDVR client whatever the device does: PTZ answers that never
// come, a device silent in the middle of the login, and a parser that works
// again after Stop without a new Prepare.
#include <chrono>
#include <thread>

#include "HbTestUtil.h"
#include "StalledPeers.h"

namespace {

using Clock = std::chrono::steady_clock;
using hbtest::Eventually;
using wqtest::kLongWaitMs;
using wqtest::kStopBoundMs;
using wqtest::MsSince;

class HbStopTest : public hbtest::HbTest {
protected:
    std::unique_ptr<HbFakeDevice> MakeDevice(HbFakeDeviceOptions o = HbFakeDeviceOptions()) {
        o.password = "1234";
        auto d = std::make_unique<HbFakeDevice>(o);
        EXPECT_TRUE(d->Start());
        return d;
    }
};

TEST_F(HbStopTest, OwedMovesToADeviceThatDoesNotAnswerThemDoNotHoldStopAndStillGoOut) {
    auto device = MakeDevice();
    device->SetAnswerPtz(false);
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 2, 0), 1);
    SetRecvTimeoutMs(kLongWaitMs);
    HbTimings t = HbParser::Timings();
    t.ptzReleaseDelayMs = kLongWaitMs;   // the stop is owed when Stop comes
    HbParser::SetTimings(t);
    ASSERT_EQ(parser.DoPtzControl(5, 0, 0), 1);
    ASSERT_TRUE(device->WaitFor([&] { return device->PtzRequests().size() >= 1; }, kStopBoundMs));
    const auto begun = Clock::now();
    parser.Stop();
    EXPECT_LT(MsSince(begun), kStopBoundMs);
    // The owed stop went out before the session ended.
    ASSERT_TRUE(device->WaitFor([&] { return device->PtzRequests().size() >= 2; }, kStopBoundMs));
    EXPECT_EQ(device->PtzRequests()[1].code, 0x10028u);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbStopTest, ASilentDeviceMidLoginDoesNotHoldStop) {
    wqtest::SilentListener silent;
    SetConnectTimeoutMs(kLongWaitMs);
    SetRecvTimeoutMs(kLongWaitMs);
    HbParser parser;
    int result = 99;
    const long long ms = wqtest::StopWhileRunning(
        [&] { result = parser.Prepare("127.0.0.1", silent.Port(), "admin", "1234", 0, 0); },
        [&] { return silent.WaitFor(1, 16); },   // the challenge request is there
        [&] { parser.Stop(); });
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kStopBoundMs);
    EXPECT_EQ(result, -1);
}

TEST_F(HbStopTest, EveryLaterCallWorksWithoutANewPrepare) {
    HbFakeDeviceOptions o;
    o.recordings = 3;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    auto device = MakeDevice(o);
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    parser.Stop();
    _DateTime from{}, to{};
    from.year = to.year = 2013;
    from.month = to.month = 5;
    from.day = to.day = 7;
    to.hour = 23;
    EXPECT_EQ(parser.SearchVideoFile(from, to, 0, 3), 3);
    EXPECT_EQ(parser.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return parser.GetStatus() == Statue_PLAYING; }));
    parser.Stop();
    EXPECT_EQ(parser.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return parser.GetStatus() == Statue_PLAYING; }));
    parser.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbStopTest, ALateAnswerBelongsToTheExchangeThatAskedForIt) {
    HbFakeDeviceOptions o;
    o.recordings = 3;
    auto device = MakeDevice(o);
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    auto day = [](int d, int hour) {
        _DateTime t{};
        t.year = 2013;
        t.month = 5;
        t.day = static_cast<uint8_t>(d);
        t.hour = static_cast<uint8_t>(hour);
        return t;
    };
    // The first search gives up before its answer comes.
    SetRecvTimeoutMs(300);
    device->SetAnswerDelayOnce(900);
    EXPECT_LE(parser.SearchVideoFile(day(7, 0), day(7, 23), 0, 3), 0);
    // The second waits long enough to see the first one's answer arrive
    // before its own: it takes only its own, the recordings of the 8th.
    SetRecvTimeoutMs(3000);
    EXPECT_EQ(parser.SearchVideoFile(day(8, 0), day(8, 23), 0, 3), 3);
    VideoFileCopy file;
    int found = 0;
    while (parser.GetNextVideoFile(file)) {
        EXPECT_EQ(file.info.StartTime.day, 8);
        ++found;
    }
    EXPECT_EQ(found, 3);
    parser.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

}  // namespace
