// End to end: a player of protocol type 3 against the fake recorder of the
// 500-byte request protocol.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>

#include "H264Clip.h"
#include "NetUtils.h"
#include "RMParser/RmParser.h"
#include "RmFakeDevice.h"
#include "WQPlayerTestKit.h"

namespace {

class RmPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Receive and connect timeouts are capped at 3000 ms, and the parser's pauses are cut to
        // zero (PTZ stop delay to 100 ms) to keep the tests quick; TearDown restores the defaults
        // for the next test.
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        RmTimings t;
        t.ptzStopDelayMs = 100;
        t.settingsPauseMs = 0;
        t.configChunkPauseMs = 0;
        RmParser::SetTimings(t);
    }
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        RmParser::SetTimings(RmTimings());
    }
    // Builds on the kit's live parameters, with the fake device's port and the password "1234"
    // that Options also gives the device.
    WQParams Params(int port, int channel) {
        WQParams p = wqtest::LiveParams(channel);
        p.set(kPort, port);
        p.set(kPassword, "1234");
        return p;
    }
    // The options shared by every test: the CIF clip at 50 fps and a password matching Params.
    RmFakeDeviceOptions Options() {
        RmFakeDeviceOptions o;
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.fps = 50;
        o.password = "1234";
        return o;
    }
};

// Fills only the date and time fields, narrowing them to the struct's widths; 2013 fits the 16-bit
// year and every other part fits a byte.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    _DateTime t{};
    t.year = int16_t(y), t.month = int16_t(mo), t.day = uint8_t(d);
    t.hour = uint8_t(h), t.minute = uint8_t(mi), t.second = uint8_t(s);
    return t;
}

TEST_F(RmPlayerTest, EveryPictureOfTheClipReachesTheDisplay) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    RmFakeDeviceOptions o = Options();
    // The clip is sent once, and the device's frame count is checked against the clip, so reaching
    // clip.size() pictures means every frame was shown.
    o.loop = false;
    // With a heartbeat every 100 ms, two echoes within the wait show that the client answers
    // heartbeats while it plays.
    o.heartbeatMs = 100;
    o.otherChannels = true;
    RmFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    ASSERT_EQ(device.ClipFrameCount(), clip.size());

    wqtest::RecordingDisplay display;
    wqtest::RecordingDelegate delegate;
    WQPlayer player(3);
    ASSERT_NE(player.parser(), nullptr);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    player.setDelegate(&delegate);
    player.start(Params(device.Port(), 1), 0);
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() >= static_cast<int>(clip.size()); }, 20000))
        << display.Pictures() << " of " << clip.size();
    EXPECT_EQ(display.Sizes().front(), std::make_pair(352, 288));
    EXPECT_EQ(player.status(), Statue_PLAYING);
    EXPECT_TRUE(device.WaitFor([&] { return device.HeartbeatEchoes() >= 2; }, 10000));

    // An alarm reaches the delegate with its century.
    device.SendMessage(RmFakeDevice::Alarm(36, 0x2, 0x2, 13, 5, 7, 10, 20, 30));
    device.SendMessage(RmFakeDevice::Heartbeat(3));
    ASSERT_TRUE(wqtest::WaitFor([&] { return !delegate.AlarmCalls().empty(); }, 10000));
    EXPECT_EQ(delegate.AlarmCalls()[0].at(0).Channel, 1);
    // The alarm is sent with the two-digit year 13, and the delegate must see 2013.
    EXPECT_EQ(delegate.AlarmCalls()[0].at(0).AlarmTime.year, 2013);

    // One PTZ call must lead to at least two requests of kind 24 at the device.
    player.ptzControlWithCmd(11, 0);
    EXPECT_TRUE(device.WaitFor([&] { return device.Requests(24).size() >= 2; }, 10000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
    // After stop, both the media connection and the message channel must be closed, and the device
    // must have seen no malformed request.
    EXPECT_TRUE(device.WaitFor([&] { return device.MediaConnections() == 0 && device.MessageChannels() == 0; }, 10000));
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

TEST_F(RmPlayerTest, SilentMessageChannelKeepsPlayingSilentStreamIsNoData) {
    // The message channel counts as silent after 200 ms and the live stream after 1500 ms, so both
    // timeouts fall well inside the waits.
    RmTimings t = RmParser::Timings();
    t.messageSilenceMs = 200;
    t.liveNoDataMs = 1500;
    RmParser::SetTimings(t);
    RmFakeDeviceOptions o = Options();
    RmFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    device.SetMessagesSilent(true);

    wqtest::RecordingDisplay display;
    WQPlayer player(3);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    player.start(Params(device.Port(), 0), 0);
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > 0; }, 10000));
    // Exactly one request of kind 48 must be seen before the silent message channel is closed.
    ASSERT_TRUE(device.WaitFor([&] { return device.Requests(48).size() == 1; }, 10000));
    // The client gives the silent channel up; the video goes on.
    ASSERT_TRUE(device.WaitFor([&] { return device.MessageChannels() == 0; }, 10000));
    // More than five new pictures after the channel closed show that losing the message channel
    // does not stop the video.
    const int shown = display.Pictures();
    EXPECT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > shown + 5; }, 10000));
    EXPECT_EQ(player.status(), Statue_PLAYING);

    // With the clip stopped the stream goes silent, and after liveNoDataMs the player reports no
    // data.
    device.SetSendClip(false);
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_NODATA_ERROR; }, 10000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

TEST_F(RmPlayerTest, SearchThroughThePlayer) {
    // Runs once with no recordings and once with two; the search status must equal the number
    // found, 0 in the empty case.
    for (int recordings : {0, 2}) {
        RmFakeDeviceOptions o = Options();
        o.recordings = recordings;
        RmFakeDevice device(o);
        ASSERT_TRUE(device.Start());
        wqtest::SearchResult result;
        {
            // The player lives in its own scope, so it is destroyed before the device's requests
            // are counted, and the count of exactly one search request covers its whole life.
            WQPlayer player(3);
            WQPlayerTimings t = wqtest::FastTimings();
            // A zero searchWait lets the result arrive without the usual delay.
            t.searchWait = std::chrono::milliseconds(0);
            player.setTimings(t);
            player.setDelegate(&result);
            player.searchVideoFile(Params(device.Port(), 3), Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 9, 30, 0), 5);
            ASSERT_TRUE(result.Wait()) << recordings;
        }
        EXPECT_EQ(result.status, recordings);
        if (recordings > 0) {
            EXPECT_EQ(result.count, recordings);
            EXPECT_EQ(result.firstName, "rec-00.264");
        }
        EXPECT_EQ(device.Requests(9).size(), 1u);
        EXPECT_EQ(device.ProtocolErrors(), 0);
    }
}

TEST_F(RmPlayerTest, PlaybackThroughThePlayerPausesResumesAndSeeks) {
    RmFakeDevice device(Options());
    ASSERT_TRUE(device.Start());
    wqtest::RecordingDisplay display;
    WQPlayer player(3);
    player.setTimings(wqtest::FastTimings());
    player.setOpenDisplay(&display);
    // The file's channel and its hour-long window are all that is filled in before play.
    _VideoFileInfo file{};
    file.Channel = 1;
    file.StartTime = Time(2013, 5, 7, 10, 0, 0);
    file.EndTime = Time(2013, 5, 7, 11, 0, 0);
    player.play(Params(device.Port(), 1), file);
    ASSERT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > 5 && player.status() == Statue_PLAYING; }, 10000));

    player.pause();
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_PAUSE; }, 10000));
    EXPECT_TRUE(device.PlaybackPaused());
    player.resume();
    EXPECT_TRUE(wqtest::WaitFor([&] { return player.status() == Statue_PLAYING; }, 10000));
    EXPECT_FALSE(device.PlaybackPaused());
    const int shown = display.Pictures();
    EXPECT_TRUE(wqtest::WaitFor([&] { return display.Pictures() > shown + 3; }, 10000));
    player.seek(Time(2013, 5, 7, 10, 30, 0));
    // Play, pause, resume and seek give four requests of kind 52, and byte 21 of each is checked
    // in call order as 0, 1, 0, 2.
    const auto ops = device.Requests(52);
    ASSERT_EQ(ops.size(), 4u);
    const int expected[] = {0, 1, 0, 2};
    for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i].bytes[21], expected[i]) << i;
    // Byte 49 of the seek request must be 30, the minute of the 10:30:00 seek time.
    EXPECT_EQ(ops[3].bytes[49], 30);
    player.stop();
    EXPECT_TRUE(device.WaitFor([&] { return device.MediaConnections() == 0; }, 10000));
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

TEST_F(RmPlayerTest, ChannelSettingsThroughThePlayer) {
    RmFakeDeviceOptions o = Options();
    o.deviceType = 0x0858;   // 4 channels
    RmFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    // The device's settings block before any change, kept to compare byte by byte with the block
    // the client writes back.
    const std::vector<uint8_t> before = device.Block();

    wqtest::SettingsReports reports;
    WQPlayer player(3);
    WQPlayerTimings timings = wqtest::FastTimings();
    // A 1 ms settle time keeps the write and the read-back quick.
    timings.settingsSettle = std::chrono::milliseconds(1);
    player.setTimings(timings);
    player.setDelegate(&reports);
    const WQParams dict = Params(device.Port(), 0);

    // Each report lands at the next index: the first read gives index 1, with status 4 and one
    // setting for each of the four channels.
    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(2));
    std::vector<_ChannelInfoSetting> first;
    {
        std::lock_guard<std::mutex> l(reports.m);
        ASSERT_EQ(reports.statuses[1], 4);
        for (const WQSettingValue &v : reports.records[1]) first.push_back(std::get<_ChannelInfoSetting>(v));
    }
    ASSERT_EQ(first.size(), 4u);
    _ChannelInfoSetting changed = first[2];
    changed.subStream.frameRate = 15;
    // Swapping the kind between 1 and 3 makes sure it differs from what the device had, whatever
    // that was.
    changed.subStream.kind = changed.subStream.kind == 1 ? 3 : 1;
    ASSERT_EQ(player.setDeviceChannelInfo(changed), 1);
    ASSERT_TRUE(reports.Wait(3));
    {
        std::lock_guard<std::mutex> l(reports.m);
        // The set is reported at index 2 with status -111.
        EXPECT_EQ(reports.statuses[2], -111);
    }
    // The block written is the device's but for the offsets the client names.
    const std::vector<uint8_t> after = device.Block();
    ASSERT_EQ(after.size(), before.size());
    std::vector<size_t> differ;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) differ.push_back(i);
    // Only the offsets listed here may change; a byte changed anywhere else fails with its offset.
    for (size_t i : differ) {
        const bool named = i == 148 + 2 || i == 164 + 2 || i == 196 + 2 || i == 3520 + 2 || (i >= 3555 && i <= 3557) ||
                           i == 13464 + 2 || i == 13480 + 2 || (i >= 13496 + 8 && i < 13496 + 12);
        // The name went back as read: its slot stays as the device has it.
        EXPECT_TRUE(named) << "byte " << i;
    }
    // The sub-stream frame rate of channel 2 lands at offset 13482 as 15.
    EXPECT_EQ(after[13480 + 2], 15);

    // A fresh read (reports 3 and 4) must show channel 2's new rate and kind, while channel 1
    // keeps the rate it had.
    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(5));
    std::lock_guard<std::mutex> l(reports.m);
    ASSERT_EQ(reports.statuses[4], 4);
    const _ChannelInfoSetting back = std::get<_ChannelInfoSetting>(reports.records[4][2]);
    EXPECT_EQ(back.subStream.frameRate, 15);
    EXPECT_EQ(back.subStream.kind, changed.subStream.kind);
    EXPECT_EQ(std::get<_ChannelInfoSetting>(reports.records[4][1]).subStream.frameRate, first[1].subStream.frameRate);
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

}  // namespace
