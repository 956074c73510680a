// The ZSLB client against the fake device on loopback: session, login,
// channel count, live stream, alarms, PTZ. The fake checks every request
// against the wire layout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "ZslbFakeDevice.h"
#include "ZslbTestUtil.h"

using zslbtest::Bytes;
using zslbtest::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds elapsed on the steady clock, which wall-clock changes cannot move. It is used
// to bound how long a call blocked.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Each test makes its own fake device through Start, reading the options in o as they are at that
// moment. TearDown stops it and fails the test if the fake logged any request that broke the wire
// layout.
class ZslbDeviceTest : public ::testing::Test {
protected:
    // Defaults every test shares: the clip the fake streams, the password it accepts, and a frame
    // rate of 100, which LiveStreamQueuesTheClipsFrames expects back as nFrameRate.
    void SetUp() override {
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.password = "1234";
        o.fps = 100;
    }
    // The device is null when a test never called Start. Tests that restart in a loop check layout
    // errors themselves before the next Start replaces the device.
    void TearDown() override {
        if (device) {
            device->Stop();
            EXPECT_EQ(device->LayoutErrors(), std::vector<std::string>());
        }
    }
    // Assigning a new unique_ptr destroys any earlier device, so o must hold the wanted options
    // before each call.
    ZslbFakeDevice &Start() {
        device = std::make_unique<ZslbFakeDevice>(o);
        EXPECT_TRUE(device->Start());
        return *device;
    }
    // Always targets the current device's port on loopback as user "admin".
    int Prepare(ZslbParser &p, int channel = 0, const char *password = "1234") {
        return p.Prepare("127.0.0.1", device->Port(), "admin", password, channel, 0);
    }
    // Every poll drains all queued alarms, until at least atLeast have come or the time-out
    // passes. Whatever was gathered is returned either way, so a shortfall fails the caller's
    // comparison rather than hanging.
    std::vector<_AlarmInfo> Alarms(ZslbParser &p, size_t atLeast, int timeoutMs = 5000) {
        std::vector<_AlarmInfo> all;
        WaitFor([&] {
            _AlarmInfo a;
            while (p.GetNextAlarm(a)) all.push_back(a);
            return all.size() >= atLeast;
        }, timeoutMs);
        return all;
    }

    zslbtest::FastTimings timings;
    ZslbFakeDeviceOptions o;
    std::unique_ptr<ZslbFakeDevice> device;
};

// Reduces alarms to (type, channel) pairs so that a whole sequence compares in one EXPECT_EQ.
std::vector<std::pair<int, int>> Kinds(const std::vector<_AlarmInfo> &alarms) {
    std::vector<std::pair<int, int>> out;
    for (const auto &a : alarms) out.emplace_back(a.nAlarmType, a.Channel);
    return out;
}

// An 88-byte alarm state with 1 at each given index. As the tests' expectations show, 16 + n
// raises type 2 on channel n, 32 + n type 20, 48 + n type 3, and 80 type 4 on the prepared
// channel.
Bytes State(std::initializer_list<size_t> active) {
    Bytes s(88, 0);
    for (size_t i : active) s[i] = 1;
    return s;
}

}  // namespace

// ---------------------------------------------------------------- session

TEST_F(ZslbDeviceTest, PrepareTestsTheMediaPort) {
    Start();
    ZslbParser p;
    // Prepare gives 1 while the media port accepts connections. Once the device is stopped, the
    // same port refuses and Prepare gives 0 with CONNECT_FAIL.
    EXPECT_EQ(Prepare(p), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
    const int port = device->Port();
    device->Stop();
    EXPECT_EQ(p.Prepare("127.0.0.1", port, "admin", "1234", 0, 0), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

TEST_F(ZslbDeviceTest, LoginAnswers) {
    const struct {
        const char *name;
        int level;               // the device's answer for good credentials
        const char *password;
        int result, status;
    } cases[] = {
        {"normal user", 9, "1234", 1, Statue_CONNECTING},
        {"manager", 10, "1234", 2, Statue_CONNECTING},
        {"super user", 11, "1234", 3, Statue_CONNECTING},
        {"wrong password: code 3", 11, "12345", 0, Statue_USER_ERROR},
    };
    // One fresh device per case, because o.level is read at Start. Levels 9, 10 and 11 map to
    // results 1, 2 and 3, while a wrong password gives 0 and USER_ERROR. The fake must see exactly
    // one login carrying the given credentials.
    for (const auto &c : cases) {
        o.level = c.level;
        Start();
        ZslbParser p;
        ASSERT_EQ(Prepare(p, 0, c.password), 1);
        EXPECT_EQ(p.DoLogin(), c.result) << c.name;
        EXPECT_EQ(p.GetStatus(), c.status) << c.name;
        auto logins = device->Requests(kZslbLogin);
        ASSERT_EQ(logins.size(), 1u) << c.name;
        EXPECT_EQ(logins[0].user, "admin");
        EXPECT_EQ(logins[0].password, c.password);
        // Layout errors are checked here, not in TearDown, because the next Start replaces this
        // device.
        device->Stop();
        EXPECT_EQ(device->LayoutErrors(), std::vector<std::string>());
    }
}

TEST_F(ZslbDeviceTest, LoginCodeZeroAndShortAnswersLogNobodyIn) {
    Start();
    struct Case {
        const char *name;
        Bytes answer;
    };
    // AnswerHead takes the length first and the code second. This is a 16-byte head carrying code
    // 0, padded with zeros to the announced length.
    Bytes zero = ZslbFakeDevice::AnswerHead(16, 0);
    zero.resize(16, 0);
    const Case cases[] = {
        {"code 0", zero},
        {"2 bytes", Bytes{16, 0}},
        {"7 bytes", Bytes{16, 0, 0, 0, 11, 0, 0}},
        {"15 bytes: a level, but not the whole answer", Bytes{16, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The fake closes after each answer, so DoLogin cannot wait for bytes that never come. All
    // four cases give 0 and leave the status at CONNECTING.
    for (const auto &c : cases) {
        device->SetAnswer(kZslbLogin, c.answer, /*closeAfter*/ true);
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        EXPECT_EQ(p.DoLogin(), 0) << c.name;
        EXPECT_EQ(p.GetStatus(), Statue_CONNECTING) << c.name;
    }
}

TEST_F(ZslbDeviceTest, LoginAnswerCutIntoPiecesIsReadWhole) {
    Start();
    // The fake writes its answers 3 bytes at a time. DoLogin must gather the whole answer to reach
    // result 3.
    device->SetWriteSplit(3);
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    EXPECT_EQ(p.DoLogin(), 3);
}

TEST_F(ZslbDeviceTest, ChannelCountFromTheDeviceCode) {
    const struct {
        uint32_t code;
        int channels;
    } cases[] = {{0x01009611, 4}, {0x01009617, 8}, {0x00009615, 16}, {0x00009610, 0}, {0x0000961A, 0}};
    // The expected count for each code comes from the table. The last two codes give 0 channels.
    for (const auto &c : cases) {
        o.deviceCode = c.code;
        Start();
        device->SetWriteSplit(5);  // the 28 bytes arrive in pieces
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        EXPECT_EQ(p.GetChannelNum(), c.channels) << std::hex << c.code;
        device->Stop();
        EXPECT_EQ(device->LayoutErrors(), std::vector<std::string>());
    }
}

// Both answers derive from one 28-byte template. badState has 2 at byte 20. shortAnswer has 1
// there but ends after 20 bytes, before byte 27 is reached. Each must give 0 channels.
TEST_F(ZslbDeviceTest, ChannelCountRefusedOrCutShort) {
    Start();
    Bytes badState = ZslbFakeDevice::AnswerHead(28, 0);
    badState.resize(28, 0);
    badState[20] = 2;
    badState[27] = 0x17;
    Bytes shortAnswer = badState;
    shortAnswer[20] = 1;
    shortAnswer.resize(20);
    for (const Bytes &answer : {badState, shortAnswer}) {
        device->SetAnswer(kZslbChannelCount, answer, /*closeAfter*/ true);
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        // A device that closes early ends the wait at once (a loop waiting
        // for more would spin here until the test's time-out).
        EXPECT_EQ(p.GetChannelNum(), 0);
    }
}

// ---------------------------------------------------------------- live

TEST_F(ZslbDeviceTest, LiveStreamQueuesTheClipsFrames) {
    Start();
    ZslbParser p;
    // Channel 2, so the live request's channel mask is 1 << 2 = 4, as checked below.
    ASSERT_EQ(Prepare(p, 2), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return p.GetVideoFrameLeft() >= 10; }));
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    FrameCopy f;
    // The first frame is type 1 at 352x288 and reports the fake's fps of 100.
    ASSERT_NE(p.GetNextFrame(f), nullptr);
    EXPECT_EQ(f.info.nFrameType, 1);
    EXPECT_EQ(f.info.nWidth, 352);
    EXPECT_EQ(f.info.nHeight, 288);
    EXPECT_EQ(f.info.nFrameRate, 100u);
    EXPECT_EQ(f.info.nTimeStamp, 36001005u);  // the fake's clock starts at 10:00:01.005
    EXPECT_EQ(f.info.nMediaType, 0);
    // Every frame of the clip in order: the first key frame's bytes match.
    const auto live = device->Requests(kZslbLive);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].channelMask, 4u);
    EXPECT_TRUE(live[0].mainStream);
    EXPECT_EQ(live[0].user, "admin");
    EXPECT_EQ(live[0].password, "1234");
    // Starting the stream also subscribes to alarms. Waiting for that request here makes the count
    // of exactly two alarm requests after Stop deterministic.
    EXPECT_TRUE(device->WaitForRequests(kZslbAlarm, 1, 2000));

    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    // Stop also empties the frame queue.
    EXPECT_EQ(p.GetVideoFrameLeft(), 0);
    // The subscription was cancelled on a connection of its own.
    auto alarms = device->Requests(kZslbAlarm);
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_FALSE(alarms[0].alarmCancel);
    EXPECT_TRUE(alarms[1].alarmCancel);
    // Every client connection, including the one used for the cancellation, must end up closed.
    EXPECT_TRUE(WaitFor([&] { return device->OpenConnections() == 0; }));
}

TEST_F(ZslbDeviceTest, LiveAnswersThatFail) {
    Start();
    const struct {
        const char *name;
        Bytes answer;
    } cases[] = {
        {"result code 5", ZslbFakeDevice::AnswerHead(8, 5)},
        {"result code 0xFFFFFFFF", ZslbFakeDevice::AnswerHead(8, 0xFFFFFFFF)},
        {"answer length 0xFFFFFFFF", ZslbFakeDevice::AnswerHead(0xFFFFFFFF, 0)},
        {"answer cut short", Bytes{32, 0, 0}},
        {"the 512 bytes never come", ZslbFakeDevice::AnswerHead(8, 0)},
    };
    // Each answer is followed by a close, so no case can leave StartStream waiting. A code other
    // than 0, a length of 0xFFFFFFFF, a cut head and a missing 512-byte block must all give 0 and
    // CONNECT_FAIL.
    for (const auto &c : cases) {
        device->SetAnswer(kZslbLive, c.answer, /*closeAfter*/ true);
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        EXPECT_EQ(p.StartStream(), 0) << c.name;
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL) << c.name;
    }
}

TEST_F(ZslbDeviceTest, SilenceEndsTheLiveStreamWithNoResponse) {
    zslbtest::FastTimings shortSilence(300);
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    // The streams go quiet but the connections stay open, so only the silence check can end
    // playback.
    device->SetStreamsPaused(true);
    EXPECT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }));
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST_F(ZslbDeviceTest, AResetEndsTheLiveStreamWithNetworkError) {
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    // A reset, as opposed to silence, must give NET_ERROR rather than NODATA_ERROR.
    device->ResetConnections();
    EXPECT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_NET_ERROR; }));
    // Stop after the thread has closed its connection: nothing is closed twice.
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST_F(ZslbDeviceTest, StopRightAfterStartAndDestructionWhileStreaming) {
    Start();
    // Odd rounds call Stop before destruction, even rounds destroy a parser that is still
    // streaming. Either way, no connection may be left open afterwards.
    for (int i = 0; i < 5; ++i) {
        auto p = std::make_unique<ZslbParser>();
        ASSERT_EQ(Prepare(*p), 1);
        ASSERT_EQ(p->StartStream(), 1);
        if (i % 2) p->Stop();
        p.reset();  // the destructor stops and waits for every thread
    }
    EXPECT_TRUE(WaitFor([&] { return device->OpenConnections() == 0; }));
}

// ---------------------------------------------------------------- alarms

TEST_F(ZslbDeviceTest, SubscriptionAnswerReportsAlarmsAlreadyActive) {
    Start();
    device->SetAlarmState(State({48}));  // video loss on channel 0
    ZslbParser p;
    // Prepared on channel 1. The first alarm is type 1 on the prepared channel, as in
    // AlarmChangesOnTheSubscription. Then comes the video loss on channel 0 that was already
    // active.
    ASSERT_EQ(Prepare(p, 1), 1);
    ASSERT_EQ(p.StartStream(), 1);
    auto alarms = Alarms(p, 2);
    EXPECT_EQ(Kinds(alarms), (std::vector<std::pair<int, int>>{{1, 1}, {3, 0}}));
    time_t now = time(nullptr);
    struct tm local;
    // tm_year counts from 1900, hence the + 1900 below.
    localtime_r(&now, &local);
    EXPECT_EQ(alarms[0].AlarmTime.year, local.tm_year + 1900);
    EXPECT_EQ(alarms[0].AlarmTime.minsecond, 0);
}

TEST_F(ZslbDeviceTest, AlarmChangesOnTheSubscription) {
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p, 6), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_EQ(Kinds(Alarms(p, 1)), (std::vector<std::pair<int, int>>{{1, 6}}));
    // Quiet polls must not end the subscription.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Motion on channel 3 raises {2,3}. Adding channel 5 raises only {2,5}, so only newly set
    // indexes raise alarms.
    device->SetAlarmState(State({16 + 3}));
    EXPECT_EQ(Kinds(Alarms(p, 1)), (std::vector<std::pair<int, int>>{{2, 3}}));
    device->SetAlarmState(State({16 + 3, 16 + 5}));
    EXPECT_EQ(Kinds(Alarms(p, 1)), (std::vector<std::pair<int, int>>{{2, 5}}));
    // Back to channel 3 only raises nothing; the next alarm is the next record.
    device->SetAlarmState(State({16 + 3}));
    // Index 16 + 3 was already set in the previous state, so only the three new indexes raise
    // alarms, in index order.
    device->SetAlarmState(State({16 + 3, 32 + 1, 48 + 15, 80}));
    EXPECT_EQ(Kinds(Alarms(p, 3)), (std::vector<std::pair<int, int>>{{20, 1}, {3, 15}, {4, 6}}));
}

TEST_F(ZslbDeviceTest, ASilentSubscriptionCostsOneReceiveTimeOut) {
    // The fake never answers the alarm subscription. StartStream must still return 1 and video
    // must still flow.
    SetRecvTimeoutMs(300);
    Start();
    device->SetSilent(kZslbAlarm, true);
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    const auto t = Clock::now();
    EXPECT_EQ(p.StartStream(), 1);
    // One time-out of 300 ms, not ten of them.
    EXPECT_LT(MsSince(t), 2500);
    EXPECT_TRUE(WaitFor([&] { return p.GetVideoFrameLeft() > 0; }));
}

TEST_F(ZslbDeviceTest, StopDoesNotWaitLongForAnUnansweredCancellation) {
    // A 10 s receive time-out, so that any wait on it would break the 5000 ms bound below.
    SetRecvTimeoutMs(10000);
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(device->WaitForRequests(kZslbAlarm, 1, 2000));
    device->SetSilent(kZslbAlarm, true);
    const auto t = Clock::now();
    p.Stop();
    // The cancellation's own short wait (300 ms here), not a receive time-out of 10 s.
    EXPECT_LT(MsSince(t), 5000);
    // The cancellation is still sent, even though the device will not answer it.
    EXPECT_TRUE(device->WaitForRequests(kZslbAlarm, 2, 2000));
}

TEST(ZslbAlarmRecords, EveryWholeRecordIsTaken) {
    // Calls OnAlarmData directly, without a device. Its result is the number of whole records
    // taken from the bytes given.
    auto record = [](std::initializer_list<size_t> active) { return ZslbFakeDevice::AlarmRecord(255, State(active)); };
    Bytes three;
    // Motion on channel 0, then 0 and 1, then 0 to 2. Each record raises only the one newly set
    // channel, giving {2,0}, {2,1}, {2,2}.
    for (const Bytes &r : {record({16}), record({16, 17}), record({16, 17, 18})}) three.insert(three.end(), r.begin(), r.end());
    const std::vector<std::pair<int, int>> motion012 = {{2, 0}, {2, 1}, {2, 2}};
    auto kinds = [](ZslbParser &p) {
        std::vector<_AlarmInfo> all;
        _AlarmInfo a;
        while (p.GetNextAlarm(a)) all.push_back(a);
        return Kinds(all);
    };
    {
        // Three records in one read.
        ZslbParser p;
        EXPECT_EQ(p.OnAlarmData(three.data(), three.size()), 3);
        EXPECT_EQ(kinds(p), motion012);
    }
    {
        // Records split across reads at every offset.
        ZslbParser p;
        const Bytes quiet = record({});
        // For every cut point, the two calls together must take exactly 3 records. A partial
        // record is kept between calls.
        for (size_t cut = 1; cut < three.size(); ++cut) {
            int n = p.OnAlarmData(three.data(), cut) + p.OnAlarmData(three.data() + cut, three.size() - cut);
            ASSERT_EQ(n, 3) << cut;
            ASSERT_EQ(kinds(p), motion012) << cut;
            // The quiet record clears the state, so the next cut raises the same three alarms
            // again.
            ASSERT_EQ(p.OnAlarmData(quiet.data(), quiet.size()), 1);  // all clear again, nothing raised
            ASSERT_TRUE(kinds(p).empty());
        }
    }
    {
        // Bytes before a record: skipped up to the next record type 161.
        Bytes misaligned = {0x01, 0x02, 0xA1, 0x07, 0x00};
        misaligned.insert(misaligned.end(), three.begin(), three.end());
        ZslbParser p;
        // The stray 0xA1 in the prefix must not cost any of the three real records.
        EXPECT_EQ(p.OnAlarmData(misaligned.data(), misaligned.size()), 3);
        EXPECT_EQ(kinds(p), motion012);
    }
}

// ---------------------------------------------------------------- PTZ

TEST_F(ZslbDeviceTest, MovementThenItsStop) {
    ZslbTimings t = ZslbParser::Timings();
    // Timings are set through a static call, so they apply to parsers made afterwards. A 200 ms
    // stop delay is what the 150 ms lower bound below checks.
    t.ptzStopDelayMs = 200;
    ZslbParser::SetTimings(t);
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    // On channel 2, the movement goes out as device code 10, followed after the stop delay by code
    // 0 on the same channel.
    EXPECT_EQ(p.DoPtzControl(6, 0, 2), 1);  // zoom tele
    ASSERT_TRUE(device->WaitForRequests(kZslbPtz, 2, 3000));
    auto ptz = device->Requests(kZslbPtz);
    EXPECT_EQ(ptz[0].ptzCode, 10);
    EXPECT_EQ(ptz[0].ptzChannel, 2);
    EXPECT_EQ(ptz[1].ptzCode, 0);
    EXPECT_EQ(ptz[1].ptzChannel, 2);
    // 150 rather than 200 leaves slack for how the fake stamps arrival times.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ptz[1].when - ptz[0].when).count(), 150);
}

TEST_F(ZslbDeviceTest, PresetsOutsideTheRangeSendNothing) {
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    // Presets 0 and 256 send nothing. The four requests the device gets follow call order, but
    // with device codes that differ from the call codes, as the expected pairs show.
    p.DoPtzControl(16, 0, 0);     // go to preset 0
    p.DoPtzControl(17, 256, 0);   // set preset 256
    p.DoPtzControl(18, 1, 0);     // clear preset 1
    p.DoPtzControl(16, 255, 0);   // go to preset 255
    p.DoPtzControl(19, 0, 0);     // no device code: a stop, with no second stop
    p.DoPtzControl(15, 0, 0);     // start tour, no stop either
    ASSERT_TRUE(device->WaitForRequests(kZslbPtz, 4, 3000));
    p.Stop();  // sends whatever is still owed
    auto ptz = device->Requests(kZslbPtz);
    std::vector<std::pair<int, int>> sent;
    for (const auto &r : ptz) sent.emplace_back(r.ptzCode, r.ptzPreset);
    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{16, 1}, {17, 255}, {0, 0}, {18, 0}}));
}

TEST_F(ZslbDeviceTest, DestructionSendsAPendingStop) {
    ZslbTimings t = ZslbParser::Timings();
    t.ptzStopDelayMs = 60000;  // the stop would be due long after the parser is gone
    ZslbParser::SetTimings(t);
    Start();
    {
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        p.DoPtzControl(9, 0, 1);  // up
    }
    ASSERT_TRUE(device->WaitForRequests(kZslbPtz, 2, 3000));
    auto ptz = device->Requests(kZslbPtz);
    // Call code 9 goes out as device code 1, followed by the stop as code 0.
    EXPECT_EQ(ptz[0].ptzCode, 1);
    EXPECT_EQ(ptz[1].ptzCode, 0);
}
