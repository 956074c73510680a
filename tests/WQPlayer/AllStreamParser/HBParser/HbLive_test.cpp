// The SDVR client against the fake recorder on loopback: login, live stream,
// heartbeats, alarms, PTZ and the end of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "H264Clip.h"
#include "HbTestUtil.h"

namespace {

using hbtest::Eventually;
using Clock = std::chrono::steady_clock;

class HbLiveTest : public hbtest::HbTest {
protected:
    std::unique_ptr<HbFakeDevice> MakeDevice(HbFakeDeviceOptions o = HbFakeDeviceOptions()) {
        if (o.clipPath.empty() && withClip) o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.password = o.password.empty() ? "1234" : o.password;
        auto d = std::make_unique<HbFakeDevice>(o);
        EXPECT_TRUE(d->Start());
        return d;
    }
    bool withClip = true;
};

TEST_F(HbLiveTest, LoginAndLiveStreamQueueEveryUnitOfTheClip) {
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 1, 1), 1);
    EXPECT_EQ(parser.ChannelCount(), 4);
    EXPECT_EQ(device->Challenges(), 1);
    EXPECT_EQ(device->Logins(), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());

    // The frames arrive whole, in order, key frames marked.
    std::vector<FrameCopy> frames;
    ASSERT_TRUE(Eventually([&] {
        FrameCopy f;
        while (parser.GetNextFrame(f)) frames.push_back(f);
        return frames.size() >= 30;
    }));
    EXPECT_EQ(parser.GetStatus(), Statue_PLAYING);
    ASSERT_EQ(device->StreamRequests().size(), 1u);
    const std::vector<uint8_t> request = device->StreamRequests()[0];
    ASSERT_EQ(request.size(), 38u);
    EXPECT_EQ(request[16], 1);   // channel
    EXPECT_EQ(request[17], 1);   // stream type
    EXPECT_EQ(device->StreamChannelMessages(), 1);
    for (size_t i = 0; i < 30; ++i) {
        // The fake and the tests' reader cut the clip the same way.
        EXPECT_EQ(frames[i].data, clip[i].bytes) << i;
        EXPECT_EQ(frames[i].info.nFrameType == 1, clip[i].keyFrame) << i;
        EXPECT_EQ(frames[i].info.nTimeStamp, 36000u * 1000 + i * 40) << i;
    }
    parser.Stop();
    EXPECT_EQ(parser.GetStatus(), Statue_STOPPED);
    EXPECT_TRUE(device->WaitFor([&] { return device->ControlMessages().size() >= 2; }, 2000));
    auto controls = device->ControlMessages();
    ASSERT_GE(controls.size(), 2u);
    EXPECT_EQ(controls[controls.size() - 2].command, 3);
    EXPECT_EQ(controls.back().command, 2);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbLiveTest, RefusedLoginsKeepTheirReason) {
    const struct {
        int reason;
        int startStreamStatus;
    } cases[] = {{1, Statue_CONNECT_FAIL}, {2, Statue_CONNECT_FAIL}, {3, Statue_PASSWORD_ERROR},
                 {4, Statue_USER_ERROR}, {5, Statue_MAX_USER}};
    for (const auto &c : cases) {
        HbFakeDeviceOptions o;
        o.refuse = c.reason;
        auto device = MakeDevice(o);
        HbParser parser;
        // Prepare reports a refused login as a failed connection.
        EXPECT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), -1) << c.reason;
        EXPECT_EQ(parser.GetStatus(), Statue_CONNECT_FAIL) << c.reason;
        EXPECT_FALSE(parser.LoggedIn());
        // The live start keeps the device's reason, never "beyond the channel count".
        EXPECT_LE(parser.StartStream(), 0) << c.reason;
        EXPECT_EQ(parser.GetStatus(), c.startStreamStatus) << c.reason;
        EXPECT_EQ(device->RefusedLogins(), 2) << c.reason;
        EXPECT_EQ(device->ProtocolErrors(), 0) << c.reason;
    }
}

TEST_F(HbLiveTest, TheDigestHoldsTheConfiguredKey) {
    HbFakeDeviceOptions o;
    for (int i = 0; i < 16; ++i) o.key[i] = static_cast<uint8_t>(0xC0 + i);
    auto device = MakeDevice(o);
    HbParser parser;
    // With the default key the device reads a wrong password.
    EXPECT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), -1);
    EXPECT_LE(parser.StartStream(), 0);
    EXPECT_EQ(parser.GetStatus(), Statue_PASSWORD_ERROR);
    HbParser::SetDigestKey(o.key);
    EXPECT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    // A wrong password and a wrong user name, with the right key.
    EXPECT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "12345", 0, 0), -1);
    EXPECT_LE(parser.StartStream(), 0);
    EXPECT_EQ(parser.GetStatus(), Statue_PASSWORD_ERROR);
    EXPECT_EQ(parser.Prepare("127.0.0.1", device->Port(), "root", "1234", 0, 0), -1);
    EXPECT_LE(parser.StartStream(), 0);
    EXPECT_EQ(parser.GetStatus(), Statue_USER_ERROR);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbLiveTest, StreamStatusesSayWhatWentWrong) {
    // Nothing listens: a failed connection, not "beyond the channel count".
    {
        HbFakeDevice gone;
        ASSERT_TRUE(gone.Start());
        const int port = gone.Port();
        gone.Stop();
        HbParser parser;
        EXPECT_EQ(parser.Prepare("127.0.0.1", port, "admin", "1234", 7, 0), -1);
        EXPECT_LE(parser.StartStream(), 0);
        EXPECT_EQ(parser.GetStatus(), Statue_CONNECT_FAIL);
    }
    // A channel the device refuses.
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 4, 0), 1);
    EXPECT_LE(parser.StartStream(), 0);
    EXPECT_EQ(parser.GetStatus(), Statue_CHANNEL_OVER);
    // The last channel of four is not beyond the count.
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 3, 0), 1);
    EXPECT_EQ(parser.StartStream(), 1);
    parser.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbLiveTest, SilenceEndsTheStreamWithNoData) {
    HbTimings t = HbParser::Timings();
    t.noDataTimeoutMs = 300;
    HbParser::SetTimings(t);
    auto device = MakeDevice();
    device->SetSendClip(false);
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return parser.GetStatus() == Statue_NODATA_ERROR; }, 5000));
    parser.Stop();
}

TEST_F(HbLiveTest, PrepareAgainEndsThePreviousSessionAndStopTwiceIsHarmless) {
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    // One control connection at a time: the first session was ended and closed.
    EXPECT_TRUE(device->WaitFor([&] { return device->ControlConnections() == 1 && device->MediaConnections() == 0; }, 3000));
    EXPECT_EQ(device->Logins(), 2);
    parser.Stop();
    parser.Stop();
    EXPECT_EQ(parser.GetStatus(), Statue_STOPPED);
    EXPECT_TRUE(device->WaitFor([&] { return device->ControlConnections() == 0; }, 3000));
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbLiveTest, HeartbeatsKeepTheirInterval) {
    HbTimings t = HbParser::Timings();
    t.heartbeatMs = 150;
    HbParser::SetTimings(t);
    withClip = false;
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    ASSERT_TRUE(device->WaitFor([&] { return device->Heartbeats() >= 4; }, 5000));
    parser.Stop();
    const auto times = device->HeartbeatTimes();
    // Spaced by the interval (seen at the device, where delivery may shift one
    // of them a little), not sent on every poll.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(75)) << i;
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbLiveTest, PtzSendsTheCodeThenTheStopAndTheExVariantOnce) {
    withClip = false;
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 2, 0), 1);
    ASSERT_EQ(parser.DoPtzControl(5, 0, 0), 1);
    ASSERT_TRUE(device->WaitFor([&] { return device->PtzRequests().size() >= 2; }, 3000));
    auto ptz = device->PtzRequests();
    EXPECT_EQ(ptz[0].code, 0x10015u);
    EXPECT_EQ(ptz[0].channel, 2);
    EXPECT_EQ(ptz[1].code, 0x10028u);
    EXPECT_GE(ptz[1].when - ptz[0].when, std::chrono::milliseconds(290));

    // Ex: only the code; a later request shows nothing came in between.
    ASSERT_EQ(parser.DoPtzControlEx(5, 0, 0), 1);
    ASSERT_EQ(parser.DoPtzControlEx(16, 9, 0), 1);
    ASSERT_TRUE(device->WaitFor([&] { return device->PtzRequests().size() >= 4; }, 3000));
    ptz = device->PtzRequests();
    ASSERT_EQ(ptz.size(), 4u);
    EXPECT_EQ(ptz[2].code, 0x10015u);
    EXPECT_EQ(ptz[3].code, 0x1001Bu);
    EXPECT_EQ(ptz[3].preset, 9u);

    // Stop right after a request: the command and its stop still go out,
    // before the end of the session.
    ASSERT_EQ(parser.DoPtzControl(9, 0, 0), 1);
    parser.Stop();
    ptz = device->PtzRequests();
    ASSERT_TRUE(device->WaitFor([&] { return device->ControlMessages().size() >= 2; }, 3000));
    ptz = device->PtzRequests();
    ASSERT_EQ(ptz.size(), 6u);
    EXPECT_EQ(ptz[4].code, 0x1000Cu);
    EXPECT_EQ(ptz[5].code, 0x10028u);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

std::vector<uint8_t> Table(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    std::vector<uint8_t> t(528, 0);
    for (auto &b : bytes) t[b.first] = b.second;
    return t;
}

std::vector<_AlarmInfo> TakeAlarms(HbParser &parser, size_t count) {
    std::vector<_AlarmInfo> alarms;
    Eventually([&] {
        _AlarmInfo a;
        while (parser.GetNextAlarm(a)) alarms.push_back(a);
        return alarms.size() >= count;
    });
    return alarms;
}

TEST_F(HbLiveTest, AlarmTablesBecomeAlarmRecords) {
    withClip = false;
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    // Motion and loss on channel 2: one video loss.
    device->SendAlarmTable(Table({{256 + 2, 1}, {128 + 2, 1}}));
    auto alarms = TakeAlarms(parser, 1);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].nAlarmType, 3);
    EXPECT_EQ(alarms[0].Channel, 2);
    EXPECT_GE(alarms[0].AlarmTime.year, 2024);
    // A value of 2 is inactive; a table cut in three reads still counts;
    // channel 2 still active is not reported again.
    device->SendAlarmTable(Table({{256 + 2, 1}, {128 + 2, 1}, {256 + 1, 2}, {0 + 3, 1}}), 3);
    alarms = TakeAlarms(parser, 1);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].nAlarmType, 20);
    EXPECT_EQ(alarms[0].Channel, 3);
    parser.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(HbLiveTest, SplitWritesStillMakeWholeMessages) {
    auto device = MakeDevice();
    device->SetSplitWrites(7);
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    device->SendAlarmTable(Table({{384 + 1, 1}}));
    auto alarms = TakeAlarms(parser, 1);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].nAlarmType, 5);
    EXPECT_TRUE(Eventually([&] { return parser.GetVideoFrameLeft() >= 5; }));
    parser.Stop();
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

}  // namespace
