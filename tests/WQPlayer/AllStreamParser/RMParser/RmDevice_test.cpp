// RmParser against the fake recorder on loopback: the session, PTZ, search,
// playback control and the channel settings, with the device checking the
// client's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "NetUtils.h"
#include "RMParser/RmParser.h"
#include "RmFakeDevice.h"
#include "TestEnv.h"

namespace {

// Each test runs RmParser against an RmFakeDevice on loopback. SetUp bounds the connect and
// receive timeouts and shortens RmParser's timings. TearDown sets them back, because the timeout
// setters and the static RmParser::SetTimings would otherwise carry into the next test.
class RmDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests that expect an answer never to arrive lower the receive timeout to 300 ms so they
        // end quickly. Every other wait is capped at three seconds.
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        RmTimings t;
        // The 200 ms stop delay is what the PTZ test measures against with its 150 ms lower bound.
        // The zeroed settings and chunk pauses keep the channel-settings tests from sleeping.
        t.ptzStopDelayMs = 200;
        t.settingsPauseMs = 0;
        t.configChunkPauseMs = 0;
        RmParser::SetTimings(t);
    }
    void TearDown() override {
        // Zero timeouts and a default-built RmTimings undo SetUp.
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        RmParser::SetTimings(RmTimings());
    }
    // The password is always overwritten with "1234", the default that PrepareFor passes. Passing
    // another password to PrepareFor is therefore the only way to get a refused login. A failed
    // Start is only an EXPECT, so the device is still returned.
    std::unique_ptr<RmFakeDevice> Device(RmFakeDeviceOptions o = RmFakeDeviceOptions()) {
        o.password = "1234";
        auto d = std::make_unique<RmFakeDevice>(o);
        EXPECT_TRUE(d->Start());
        return d;
    }
    // An ASSERT inside a void helper aborts only the helper, not the calling test, so a failed
    // Prepare shows up as a failure but the test body keeps running.
    void PrepareFor(RmParser &p, const RmFakeDevice &d, int channel = 0, const char *password = "1234") {
        ASSERT_EQ(p.Prepare("127.0.0.1", d.Port(), "admin", password, channel, 0), 1);
    }
};

// Value-initialisation zeroes every field not set here. The casts narrow, so callers must pass
// values that fit int16_t and uint8_t.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    _DateTime t{};
    t.year = int16_t(y), t.month = int16_t(mo), t.day = uint8_t(d);
    t.hour = uint8_t(h), t.minute = uint8_t(mi), t.second = uint8_t(s);
    return t;
}

// Covers the live path end to end: registration, login, frames, heartbeat echoes, an alarm on the
// message channel, then a Stop that must close both connections.
TEST_F(RmDeviceTest, LiveSessionRegistersLogsInAndEchoesHeartbeats) {
    RmFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 100;
    o.heartbeatMs = 50;
    o.otherChannels = true;
    auto device = Device(o);
    RmParser p;
    PrepareFor(p, *device, 2);
    // Before any request the sequence is 25; registration takes 25 and the login 26, as checked
    // below.
    EXPECT_EQ(p.Sequence(), 25u);
    ASSERT_EQ(p.StartStream(), 1);
    // Registration first (sequence 25), then the login (26).
    const auto reg = device->Requests(48);
    const auto login = device->Requests(3);
    ASSERT_EQ(reg.size(), 1u);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(reg[0].sequence, 25u);
    EXPECT_EQ(login[0].sequence, 26u);
    // The mask bit is 1 << channel, so channel 2 gives 1 << 2 = 4.
    EXPECT_EQ(login[0].bytes[31], 4) << "mask of channel 2";
    int taken = 0, keys = 0;
    // Each poll drains every queued frame. keys stays 0 until some frame has a non-zero
    // nFrameType, so the wait needs more than ten frames and at least one such frame.
    EXPECT_TRUE(device->WaitFor([&] {
        FrameCopy copy;
        while (_FrameInfo *f = p.GetNextFrame(copy)) ++taken, keys += f->nFrameType;
        return taken > 10 && keys > 0;
    }, 10000)) << taken << " frames, " << keys << " key frames";
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    EXPECT_TRUE(device->WaitFor([&] { return device->HeartbeatEchoes() >= 3; }, 10000));
    // The alarm is followed on the same channel by a status message and a heartbeat, so the parser
    // must pick the alarm out of a mixed stream.
    device->SendMessage(RmFakeDevice::Alarm(36, 0x06, 0x04, 13, 5, 7, 10, 20, 30));
    device->SendMessage(RmFakeDevice::DevStatus());
    device->SendMessage(RmFakeDevice::Heartbeat(7));   // puts 72 bytes behind the status
    _AlarmInfo alarm{};
    EXPECT_TRUE(device->WaitFor([&] { return p.GetNextAlarm(alarm) != nullptr; }, 10000));
    // The alarm is reported on the prepared channel 2.
    EXPECT_EQ(alarm.Channel, 2);
    EXPECT_EQ(alarm.AlarmTime.year, 2013);
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    // Both the media and message connections must reach zero, and ProtocolErrors counts client
    // bytes the fake rejected.
    EXPECT_TRUE(device->WaitFor([&] { return device->MediaConnections() == 0 && device->MessageChannels() == 0; }, 10000));
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(RmDeviceTest, LoginNeedsAWholeAcceptedAnswer) {
    // A short answer head never logs in, whatever its first bytes say.
    for (size_t bytes = 1; bytes <= 7; ++bytes) {
        auto device = Device();
        // Each answer head is cut to 1 through 7 bytes. The 300 ms receive timeout makes the wait
        // for the missing remainder fail fast, and it is set back to 3000 after the loop.
        device->SetShortLoginAnswer(bytes);
        SetRecvTimeoutMs(300);
        RmParser p;
        PrepareFor(p, *device);
        EXPECT_EQ(p.StartStream(), 0) << bytes;
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL) << bytes;
        p.Stop();
    }
    SetRecvTimeoutMs(3000);
    // A wrong password is refused (-1); a registration answer other than
    // 9-11 leaves the session without a message channel but streaming.
    auto device = Device();
    RmParser p;
    // With the wrong password StartStream gives 0 and the status tells the refusal apart from a
    // connect failure.
    PrepareFor(p, *device, 0, "wrong");
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_PASSWORD_ERROR);
    p.Stop();

    RmFakeDeviceOptions o;
    // 0 lies outside 9-11, so no message channel opens, yet StartStream still succeeds with status
    // CONNECTED.
    o.registrationAnswer = 0;
    auto quiet = Device(o);
    // The same parser is prepared again after Stop, so Stop must leave it ready for another
    // Prepare.
    PrepareFor(p, *quiet);
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_FALSE(p.MessageChannelOpen());
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);
    p.Stop();
    EXPECT_EQ(device->ProtocolErrors() + quiet->ProtocolErrors(), 0);
}

TEST_F(RmDeviceTest, PtzCommandThenStopOnTheCommandsCamera) {
    auto device = Device();
    RmParser p;
    PrepareFor(p, *device, 1);
    // Zoom tele on camera 3 (the prepared one is 1): the stop goes to 3 too.
    ASSERT_EQ(p.DoPtzControl(6, 0, 3), 1);
    // The command and its delayed stop give exactly two requests of kind 24.
    ASSERT_TRUE(device->WaitFor([&] { return device->Requests(24).size() == 2; }, 10000));
    auto ptz = device->Requests(24);
    // Player command 6 goes out as 7 in byte 24, and the stop as 20.
    EXPECT_EQ(ptz[0].bytes[24], 7);
    EXPECT_EQ(ptz[1].bytes[24], 20);
    EXPECT_EQ(ptz[0].bytes[20], 8);
    EXPECT_EQ(ptz[1].bytes[20], 8) << "the stop carries the command's camera";
    // 150 ms against the 200 ms delay from SetUp leaves slack for timestamp jitter while still
    // catching an early stop.
    EXPECT_GE(ptz[1].when - ptz[0].when, std::chrono::milliseconds(150));
    // Player command 0 sends the stop only; start tour its 232-byte request.
    ASSERT_EQ(p.DoPtzControl(0, 0, 0), 1);
    // The total grows from 2 to 5: one lone stop for command 0, then the tour request (16, length
    // byte 232) followed by its own stop.
    ASSERT_EQ(p.DoPtzControl(15, 0, 0), 1);
    ASSERT_TRUE(device->WaitFor([&] { return device->Requests(24).size() == 5; }, 10000));
    ptz = device->Requests(24);
    EXPECT_EQ(ptz[2].bytes[24], 20);
    EXPECT_EQ(ptz[3].bytes[24], 16);
    EXPECT_EQ(ptz[3].bytes[19], 232);
    EXPECT_EQ(ptz[4].bytes[24], 20);
    // Every request took its own sequence number.
    for (size_t i = 1; i < ptz.size(); ++i) EXPECT_NE(ptz[i].sequence, ptz[i - 1].sequence);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(RmDeviceTest, SearchAnswers) {
    const struct {
        int recordings;
        uint32_t a;   // 0: as built
        int result;
    } cases[] = {{0, 0, 0}, {2, 0, 2}, {0, 4, -1}, {2, 1000000000u, -1}, {2, 8 + 148 + 100, 1}};
    for (const auto &c : cases) {
        RmFakeDeviceOptions o;
        o.recordings = c.recordings;
        auto device = Device(o);
        device->SetSearchAnswerA(c.a);
        // Only the 1000000000 case exceeds 1000, and there the parser waits for bytes that never
        // come.
        SetRecvTimeoutMs(c.a > 1000 ? 300 : 3000);
        RmParser p;
        PrepareFor(p, *device);
        EXPECT_EQ(p.SearchVideoFile(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 9, 30, 0), 3, 5), c.result) << c.a;
        EXPECT_EQ(p.GetStatus(), c.result < 0 ? Statue_NET_ERROR : Statue_CONNECTING);
        // Recording k starts at hour 8 + k, and its name is rec-0k.264 with first byte k + 1. With
        // two recordings that gives 8:00 with rec-00.264, then 9:00 with rec-01.264.
        for (int k = 0; k < c.result; ++k) {
            VideoFileCopy f;
            ASSERT_NE(p.GetNextVideoFile(f), nullptr);
            EXPECT_EQ(f.info.Channel, 3);
            EXPECT_EQ(f.info.StartTime.year, 2013);
            EXPECT_EQ(f.info.StartTime.day, 7);
            EXPECT_EQ(f.info.StartTime.hour, 8 + k);
            EXPECT_EQ(f.info.EndTime.minute, 30);
            EXPECT_EQ(f.info.nFileType, 1);
            EXPECT_EQ(f.info.VideoFileName[0], k + 1);
            EXPECT_EQ(std::string(f.info.pFileName), "rec-0" + std::to_string(k) + ".264");
        }
        VideoFileCopy none;
        // Once the expected count has been taken the queue is empty.
        EXPECT_EQ(p.GetNextVideoFile(none), nullptr);
        EXPECT_EQ(device->ProtocolErrors(), 0);
    }
}

TEST_F(RmDeviceTest, ChannelSettingsReadAndWrite) {
    const struct {
        uint32_t type;
        int channels;
    } types[] = {{0x0884, 16}, {0x0858, 4}, {0x0860, 0}};
    for (const auto &t : types) {
        auto device = Device();
        device->SetDeviceType(t.type);
        RmParser p;
        PrepareFor(p, *device);
        EXPECT_EQ(p.GetDeviceChanelInfo(), t.channels) << std::hex << t.type;
        int queued = 0;
        _ChannelInfoSetting s;
        // GetNextChanelInfo drains the queue. Only the first entry's frame rates and name are
        // checked.
        while (p.GetNextChanelInfo(s)) {
            if (queued == 0) {
                EXPECT_EQ(s.mainStream.frameRate, 25) << "30 in the block";
                EXPECT_EQ(s.subStream.frameRate, 25) << "0 in the block";
                EXPECT_EQ(SettingText(s.name), "Camera 01 long name");
            }
            ++queued;
        }
        EXPECT_EQ(queued, t.channels);
    }

    // A block too short for the offsets used, or longer than the device's
    // buffer, is refused rather than read past or overrun.
    for (uint32_t length : {13000u, 61441u, 100000u}) {
        RmFakeDeviceOptions o;
        o.configLength = length;
        auto device = Device(o);
        RmParser p;
        PrepareFor(p, *device);
        EXPECT_EQ(p.GetDeviceChanelInfo(), -1) << length;
        EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR) << length;
        _ChannelInfoSetting none;
        // A refused read queues nothing, and a later write fails with -4 before any block reaches
        // the device.
        EXPECT_EQ(p.GetNextChanelInfo(none), nullptr) << length;
        _ChannelInfoSetting one{};
        one.channel = 1;
        EXPECT_EQ(p.SetDeviceChannelInfo(one), -4) << length;
        EXPECT_TRUE(device->WrittenBlocks().empty()) << length;
    }

    // Network settings: nothing is sent, and nothing reports success.
    {
        auto device = Device();
        RmParser p;
        PrepareFor(p, *device);
        EXPECT_EQ(p.SetNetwork(_NetworkSetting{}, 0), 0);
        EXPECT_EQ(p.GetNetwork(0), 0);
        // Kinds 15 and 14 must both stay empty, so neither call reached the device.
        EXPECT_EQ(device->Requests(15).size() + device->Requests(14).size(), 0u);
    }

    // Channel 255 on a 4-channel device changes channels 0-3 only.
    RmFakeDeviceOptions o;
    o.deviceType = 0x0858;
    o.configLength = 50000;   // longer than the part the device once copied
    auto device = Device(o);
    // Snapshot taken before the write, so every byte outside the allowed positions can be compared
    // exactly.
    const std::vector<uint8_t> before = device->Block();
    RmParser p;
    PrepareFor(p, *device);
    _ChannelInfoSetting all{};
    all.channel = 255;
    all.mainStream.rate = 6, all.mainStream.kind = 5, all.mainStream.frameRate = 15;
    all.subStream.rate = 4, all.subStream.kind = 1, all.subStream.frameRate = 5;
    // No name-slot byte (3612 onward) is among the allowed positions, so a name given with channel
    // 255 is never written.
    std::strcpy(all.name, "ignored");
    all.alarm.alarm[0] = 7, all.alarm.alarm[3] = 8, all.alarm.alarm[4] = 9, all.alarm.alarm[5] = 1;
    EXPECT_EQ(p.SetDeviceChannelInfo(all), 1);
    const auto written = device->WrittenBlocks();
    ASSERT_EQ(written.size(), 1u);
    const std::vector<uint8_t> &after = written[0];
    ASSERT_EQ(after.size(), before.size());
    // For each c in 0..3 the allowed bytes are 148, 164, 196, 3520, 13464 and 13480 plus c, and
    // the four bytes from 13496 + 4c (for c = 3: 13508-13511). Bytes 3555-3557 are allowed too.
    for (size_t i = 0; i < after.size(); ++i) {
        bool named = (i >= 3555 && i <= 3557);
        for (int c = 0; c < 4; ++c)
            named = named || i == size_t(148 + c) || i == size_t(164 + c) || i == size_t(196 + c) ||
                    i == size_t(3520 + c) || i == size_t(13464 + c) || i == size_t(13480 + c) ||
                    (i >= size_t(13496 + 4 * c) && i < size_t(13500 + 4 * c));
        if (!named) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    for (int c = 0; c < 4; ++c) {
        // Each of the four channels gets the main frame rate 15 and the sub frame rate 5 at these
        // offsets, a 1 at 13464 + c, and zeros at 148 + c and 3520 + c.
        EXPECT_EQ(after[164 + c], 15);
        EXPECT_EQ(after[13480 + c], 5);
        EXPECT_EQ(after[13464 + c], 1);
        EXPECT_EQ(after[148 + c], 0);
        EXPECT_EQ(after[3520 + c], 0);
    }
    // alarm[0] lands at 3555, alarm[4] at 3556 and alarm[3] at 3557.
    EXPECT_EQ(after[3555], 7);
    EXPECT_EQ(after[3556], 9);
    EXPECT_EQ(after[3557], 8);

    // A name replaces the first 8 bytes of its 20-byte slot; the other 12
    // go back as the device has them (the fake checks every slot too).
    const struct {
        const char *name;
        std::string before;   // the slot's 20 bytes on the device
        std::string after;
    } names[] = {
        {"CAMERA 10", std::string("CAMERA 10") + std::string(11, '\0'), std::string("CAMERA 10") + std::string(11, '\0')},
        {"Backyard-long", "Camera 03 long name" + std::string(1, '\0'), "Backyard3 long name" + std::string(1, '\0')},
        {"Gate", "Camera 03 long name" + std::string(1, '\0'),
         "Gate" + std::string(4, '\0') + "3 long name" + std::string(1, '\0')},
        {"", "Camera 03 long name" + std::string(1, '\0'), "Camera 03 long name" + std::string(1, '\0')},
    };
    _ChannelInfoSetting one{};
    // Channel 9's slot starts at 3612 + 20 * 9 = 3792.
    one.channel = 9;
    one.mainStream.rate = 3, one.mainStream.kind = 4, one.mainStream.frameRate = 25;
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        std::vector<uint8_t> block = device->Block();
        // The slot is seeded before each case, so every case starts from its own before bytes.
        std::memcpy(block.data() + 3612 + 20 * 9, n.before.data(), 20);
        device->SetBlock(block);
        std::memset(one.name, 0, sizeof one.name);
        std::strcpy(one.name, n.name);
        // "Backyard-long" keeps "Backyard" and then the device's "3 long name". "Gate" is padded
        // with four zeros up to 8 bytes. An empty name changes nothing.
        EXPECT_EQ(p.SetDeviceChannelInfo(one), 1);
        const std::vector<uint8_t> named = device->Block();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(named.data()) + 3612 + 20 * 9, 20), n.after);
    }
    EXPECT_EQ(device->ProtocolErrors(), 0);

    // An answer that never comes is no success.
    device->SetSilentWriteAnswer(true);
    // A silent device must give -1 and NET_ERROR once the 300 ms receive wait runs out, not a
    // success.
    SetRecvTimeoutMs(300);
    EXPECT_EQ(p.SetDeviceChannelInfo(one), -1);
    EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(RmDeviceTest, PlaybackPauseResumeSeek) {
    RmFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 100;
    auto device = Device(o);
    RmParser p;
    PrepareFor(p, *device, 1);
    _VideoFileInfo file{};
    file.Channel = 1;
    // A non-zero mode word makes frames carry time-of-day stamps, which the lower bound below
    // relies on.
    file.VideoFileName[0] = 1;   // a playback mode word above 0: time-of-day stamps
    file.StartTime = Time(2013, 5, 7, 10, 0, 0);
    file.EndTime = Time(2013, 5, 7, 11, 0, 0);
    ASSERT_EQ(p.PlayVideoFile(file), 1);
    FrameCopy f;
    ASSERT_TRUE(device->WaitFor([&] { return p.GetNextFrame(f) != nullptr; }, 10000));
    EXPECT_GE(f.info.nTimeStamp, 37230000u);
    EXPECT_EQ(p.Pause(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    EXPECT_TRUE(device->PlaybackPaused());
    // Frames still on their way keep the pause.
    const uint64_t sent = device->ChunksSent();
    const std::vector<uint8_t> marker(10, 0xEE);
    device->SendMedia(RmFakeDevice::Chunk("10dcH264", marker, 0, {}));
    ASSERT_TRUE(device->WaitFor([&] {
        FrameCopy c;
        while (p.GetNextFrame(c))
            if (std::vector<uint8_t>(c.info.pContent, c.info.pContent + c.info.nLength) == marker) return true;
        return false;
    }, 10000));
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    EXPECT_EQ(p.Resume(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    // After Resume the device must send more than three chunks beyond the paused count.
    EXPECT_TRUE(device->WaitFor([&] { return device->ChunksSent() > sent + 3; }, 10000));
    EXPECT_EQ(p.Seek(Time(2013, 5, 7, 10, 30, 15)), 0);
    const auto ops = device->Requests(52);
    // One request of kind 52 per call: PlayVideoFile and Resume send 0, Pause sends 1, and Seek
    // sends 2 with the seek's hour, minute and second in bytes 48-50.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].bytes[21], 0);
    EXPECT_EQ(ops[1].bytes[21], 1);
    EXPECT_EQ(ops[2].bytes[21], 0);
    EXPECT_EQ(ops[3].bytes[21], 2);
    EXPECT_EQ(ops[3].bytes[48], 10);
    EXPECT_EQ(ops[3].bytes[49], 30);
    EXPECT_EQ(ops[3].bytes[50], 15);
    // A refused pause leaves the status alone.
    device->SetRefusePlayback(true);
    EXPECT_EQ(p.Pause(), -1);
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    // Unlike the refused pause, a refused seek moves the status to NET_ERROR.
    EXPECT_EQ(p.Seek(Time(2013, 5, 7, 10, 0, 0)), -1);
    EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR);
    p.Stop();
    EXPECT_TRUE(device->WaitFor([&] { return device->MediaConnections() == 0; }, 10000));
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

TEST_F(RmDeviceTest, PlaybackEndsTheLiveStreamFirst) {
    RmFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 100;
    auto device = Device(o);
    RmParser p;
    PrepareFor(p, *device);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(device->WaitFor([&] { return device->MediaConnections() == 1; }, 10000));
    _VideoFileInfo file{};
    file.StartTime = Time(2013, 5, 7, 10, 0, 0);
    file.EndTime = Time(2013, 5, 7, 11, 0, 0);
    ASSERT_EQ(p.PlayVideoFile(file), 1);
    // Exactly one media connection together with one playback request means the live connection
    // was closed when playback opened its own.
    EXPECT_TRUE(device->WaitFor([&] { return device->MediaConnections() == 1 && device->Requests(52).size() == 1; }, 10000));
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

}  // namespace
