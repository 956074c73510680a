// Record search, remote playback and channel settings of the SDVR client
// against the fake recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HbTestUtil.h"

namespace {

using hbtest::Eventually;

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

uint32_t Le32(const std::vector<uint8_t> &v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

class HbRecordsTest : public hbtest::HbTest {
protected:
    std::unique_ptr<HbFakeDevice> device;
    HbParser parser;

    void Open(int recordings, bool clip = false, int channels = 4) {
        HbFakeDeviceOptions o;
        o.password = "1234";
        o.recordings = recordings;
        o.channels = channels;
        if (clip) o.clipPath = wqtest::FixturePath("cif_25.h264");
        device = std::make_unique<HbFakeDevice>(o);
        ASSERT_TRUE(device->Start());
        ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 0, 0), 1);
    }
    void TearDown() override {
        parser.Stop();
        if (device) {
            EXPECT_EQ(device->ProtocolErrors(), 0);
        }
        hbtest::HbTest::TearDown();
    }
    std::vector<VideoFileCopy> Recordings() {
        std::vector<VideoFileCopy> files;
        VideoFileCopy f;
        while (parser.GetNextVideoFile(f)) files.push_back(f);
        return files;
    }
};

TEST_F(HbRecordsTest, SearchPagesByHundreds) {
    const struct {
        int recordings;
        int shortPage;
        long long claimed;
        int result;
        std::vector<int> firstIndexes;
    } cases[] = {
        {0, -1, -1, 0, {0}},
        {150, -1, -1, 150, {0, 100}},
        {200, -1, -1, 200, {0, 100}},
        {250, 1, -1, 150, {0, 100}},          // the second page is short: the search ends there
        {120, -1, 1000000000, 120, {0, 100}},  // a huge N: stops at the first short page
        {30, -1, 80, 30, {0}},                // N above the entries that came: only those
    };
    for (const auto &c : cases) {
        Open(c.recordings);
        device->SetShortPage(c.shortPage);
        device->SetClaimedTotal(c.claimed);
        EXPECT_EQ(parser.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 1, 3), c.result)
            << c.recordings;
        const auto searches = device->Searches();
        std::vector<int> indexes;
        for (const auto &s : searches) {
            indexes.push_back(s.firstIndex);
            EXPECT_EQ(s.mask, 15);
            EXPECT_EQ(s.channel, 1);
            EXPECT_EQ(s.start, 894304256u);
        }
        EXPECT_EQ(indexes, c.firstIndexes) << c.recordings;
        EXPECT_EQ(static_cast<int>(Recordings().size()), c.result) << c.recordings;
        parser.Stop();
        EXPECT_EQ(device->ProtocolErrors(), 0);
        device.reset();
    }
}

TEST_F(HbRecordsTest, SearchRecordsCarryTheEntries) {
    Open(10);
    EXPECT_EQ(parser.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 2, 7), 10);
    const auto files = Recordings();
    ASSERT_EQ(files.size(), 10u);
    // Entry 3 (mask 8 as searched): 00:03:00 to 00:03:30.
    const _VideoFileInfo &f = files[3].info;
    EXPECT_EQ(files[3].name, "channal:8:13-5-7:0:3.mp4");
    EXPECT_EQ(f.nFileType, 7);
    EXPECT_EQ(f.Channel, 2);
    EXPECT_EQ(f.StartTime.year, 2013);
    EXPECT_EQ(f.StartTime.minute, 3);
    EXPECT_EQ(f.EndTime.second, 30);
    EXPECT_EQ(Le32(std::vector<uint8_t>(f.VideoFileName, f.VideoFileName + 4), 0), 0xA0000003u);
    EXPECT_EQ(static_cast<int32_t>(f.nParam1), -4);
}

TEST_F(HbRecordsTest, FileTypesChooseTheMasks) {
    const struct {
        int fileType;
        std::vector<int> masks;
    } cases[] = {{1, {2, 1}}, {2, {4, 2}}, {3, {15}}, {4, {1}}, {6, {4}}, {0, {15}}};
    for (const auto &c : cases) {
        Open(5);
        const int expected = 5 * static_cast<int>(c.masks.size());
        EXPECT_EQ(parser.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 0, c.fileType), expected);
        std::vector<int> masks;
        for (const auto &s : device->Searches()) masks.push_back(s.mask);
        EXPECT_EQ(masks, c.masks) << c.fileType;
        parser.Stop();
        device.reset();
    }
}

TEST_F(HbRecordsTest, AnAlarmBeforeTheSearchAnswerIsReportedToo) {
    Open(3);
    std::vector<uint8_t> table(528, 0);
    table[256 + 1] = 1;   // motion on channel 1
    device->SetAlarmBeforeAnswers(table);
    EXPECT_EQ(parser.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 0, 3), 3);
    EXPECT_EQ(Recordings().size(), 3u);
    _AlarmInfo alarm{};
    ASSERT_TRUE(Eventually([&] { return parser.GetNextAlarm(alarm) != nullptr; }));
    EXPECT_EQ(alarm.nAlarmType, 2);
    EXPECT_EQ(alarm.Channel, 1);
}

TEST_F(HbRecordsTest, SearchLogsInByItself) {
    Open(4);
    parser.Stop();
    EXPECT_FALSE(parser.LoggedIn());
    EXPECT_EQ(parser.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 1, 0, 0), 0, 3), 4);
    EXPECT_EQ(device->Logins(), 2);
    EXPECT_TRUE(parser.LoggedIn());
}

TEST_F(HbRecordsTest, PlaybackPausesResumesAndSeeks) {
    Open(0, true);
    _VideoFileInfo file{};
    file.Channel = 1;
    file.StartTime = Time(2013, 5, 7, 10, 0, 0);
    file.EndTime = Time(2013, 5, 7, 11, 0, 0);
    ASSERT_EQ(parser.PlayVideoFile(file), 1);
    ASSERT_EQ(device->PlayStarts().size(), 1u);
    const std::vector<uint8_t> start = device->PlayStarts()[0];
    ASSERT_EQ(start.size(), 24u);
    EXPECT_EQ(start[8], 73);
    EXPECT_EQ(start[16], 1);
    EXPECT_EQ(Le32(start, 18), (13u << 26 | 5u << 22 | 7u << 17 | 10u << 12));
    ASSERT_TRUE(Eventually([&] { return parser.GetStatus() == Statue_PLAYING; }));

    // Pause: two identical 24-byte messages with bytes 20-23 = 1, 0, 0, 0.
    EXPECT_EQ(parser.Pause(), 0);
    EXPECT_EQ(parser.GetStatus(), Statue_PAUSE);
    ASSERT_TRUE(device->WaitFor([&] { return device->PlayControls().size() >= 2; }, 3000));
    auto controls = device->PlayControls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].bytes, controls[1].bytes);
    ASSERT_EQ(controls[0].bytes.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(controls[0].bytes.begin() + 20, controls[0].bytes.end()),
              (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(device->PlaybackPaused());

    EXPECT_EQ(parser.Resume(), 0);
    EXPECT_EQ(parser.GetStatus(), Statue_PLAYING);
    ASSERT_TRUE(device->WaitFor([&] { return device->PlayControls().size() >= 4; }, 3000));
    EXPECT_FALSE(device->PlaybackPaused());

    const struct {
        _DateTime at;
        int position;
    } seeks[] = {{Time(2013, 5, 7, 10, 15, 0), 25}, {Time(2013, 5, 7, 10, 0, 0), 1}, {Time(2013, 5, 7, 10, 30, 0), 50}};
    for (const auto &s : seeks) {
        const size_t before = device->PlayControls().size();
        EXPECT_EQ(parser.Seek(s.at), 0);
        // The seek is sent, not acknowledged: wait for the device to have read it.
        ASSERT_TRUE(device->WaitFor([&] { return device->PlayControls().size() > before; }, 10000));
        EXPECT_EQ(device->PlaybackPosition(), static_cast<uint32_t>(s.position));
        EXPECT_EQ(device->PlayControls().back().action[2], 1);
    }
    EXPECT_TRUE(Eventually([&] { return parser.GetVideoFrameLeft() > 0; }));
}

TEST_F(HbRecordsTest, PlaybackAcrossMidnightAndAgainEndsTheFirstStream) {
    Open(0, true);
    _VideoFileInfo file{};
    file.StartTime = Time(2013, 5, 7, 23, 30, 0);
    file.EndTime = Time(2013, 5, 8, 0, 30, 0);
    ASSERT_EQ(parser.PlayVideoFile(file), 1);
    EXPECT_EQ(parser.Seek(Time(2013, 5, 8, 0, 0, 0)), 0);
    EXPECT_EQ(device->PlaybackPosition(), 50u);
    // A second playback: the first media connection is closed first.
    ASSERT_EQ(parser.PlayVideoFile(file), 1);
    EXPECT_TRUE(device->WaitFor([&] { return device->MediaConnections() == 1; }, 3000));
    EXPECT_EQ(device->PlayStarts().size(), 2u);
}

_ChannelInfoSetting ReadChannel(HbParser &parser, int channel) {
    _ChannelInfoSetting s{};
    _ChannelInfoSetting out;
    while (parser.GetNextChanelInfo(out))
        if (out.channel == channel) s = out;
    return s;
}

TEST_F(HbRecordsTest, SettingsReadChangeWriteReadBack) {
    Open(0);
    device->SetAlarmMask(0x0005);
    ASSERT_EQ(parser.GetDeviceChanelInfo(), 4);
    _ChannelInfoSetting s = ReadChannel(parser, 1);
    EXPECT_EQ(std::string(s.name), "Camera 2");
    EXPECT_EQ(s.mainStream.kind, 4);        // code 1
    EXPECT_EQ(s.mainStream.rate, 5);        // code 2
    EXPECT_EQ(s.mainStream.frameRate, 25);
    EXPECT_EQ(s.subStream.kind, 3);         // code 0
    EXPECT_EQ(s.subStream.rate, 4);         // code 3
    EXPECT_EQ(s.subStream.frameRate, 12);
    EXPECT_EQ(s.alarm.alarm[0], 0);         // mask 0x0005: channel 1 off
    const std::vector<uint8_t> before = device->VideoBlocks(1);

    s.subStream.kind = 4;
    s.subStream.rate = 6;
    s.subStream.frameRate = 15;
    std::memset(s.alarm.alarm, 1, sizeof s.alarm.alarm);
    std::strcpy(s.name, "Gate");
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), 1);
    EXPECT_EQ(device->ChannelName(1), "Gate");
    EXPECT_EQ(device->AlarmMask(), 0x0007);
    const std::vector<uint8_t> after = device->VideoBlocks(1);
    // Main block unchanged; sub kind code 1, rate code 1, the rate word, frame rate 15.
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 12), std::vector<uint8_t>(before.begin(), before.begin() + 12));
    EXPECT_EQ(after[12 + 1], 1);
    EXPECT_EQ(after[12 + 3], 1);
    EXPECT_EQ(Le32(after, 12 + 4), 6u);
    EXPECT_EQ(Le32(after, 12 + 8), 15u);
    EXPECT_EQ(after[12 + 0], before[12 + 0]);
    EXPECT_EQ(after[12 + 2], before[12 + 2]);

    ASSERT_EQ(parser.GetDeviceChanelInfo(), 4);
    const _ChannelInfoSetting back = ReadChannel(parser, 1);
    EXPECT_EQ(back.subStream.kind, 4);
    EXPECT_EQ(back.subStream.rate, 6);
    EXPECT_EQ(back.subStream.frameRate, 15);
    EXPECT_EQ(back.alarm.alarm[0], 1);

    // Switching one channel's alarm off leaves the others on.
    s.channel = 0;
    std::memset(s.alarm.alarm, 0, sizeof s.alarm.alarm);
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), 1);
    EXPECT_EQ(device->AlarmMask(), 0x0006);
}

TEST_F(HbRecordsTest, AWriteWithoutAReadKeepsTheDevicesOtherBytes) {
    Open(0);
    const std::vector<uint8_t> before = device->VideoBlocks(2);
    _ChannelInfoSetting s{};
    s.channel = 2;
    // The values as the device has them, the sub frame rate changed.
    s.mainStream.kind = 4;
    s.mainStream.rate = 5;
    s.mainStream.frameRate = 25;
    s.subStream.kind = 3;
    s.subStream.rate = 4;
    s.subStream.frameRate = 10;
    std::string longName(127, 'n');
    std::strcpy(s.name, longName.c_str());
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), 1);
    const std::vector<uint8_t> after = device->VideoBlocks(2);
    std::vector<uint8_t> expected = before;
    expected[12 + 8] = 10;
    expected[12 + 9] = expected[12 + 10] = expected[12 + 11] = 0;
    EXPECT_EQ(after, expected);
    // The name is cut to the device's 31 characters.
    EXPECT_EQ(device->ChannelName(2), std::string(31, 'n'));
}

TEST_F(HbRecordsTest, AllChannelsWritesEachChannel) {
    Open(0, false, 3);
    ASSERT_EQ(parser.GetDeviceChanelInfo(), 3);
    _ChannelInfoSetting s = ReadChannel(parser, 0);
    s.channel = 255;
    s.subStream.frameRate = 8;
    std::memset(s.alarm.alarm, 0, sizeof s.alarm.alarm);
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Le32(device->VideoBlocks(c), 12 + 8), 8u) << c;
    EXPECT_EQ(device->AlarmMask(), 0);
    // No name exchange for all channels.
    for (const auto &m : device->ControlMessages()) EXPECT_NE(m.command, 42);
}

TEST_F(HbRecordsTest, ManyChannelsAreReadUpToTheSettingsLimit) {
    Open(0, false, 255);
    EXPECT_EQ(parser.GetDeviceChanelInfo(), 16);
    _ChannelInfoSetting s{};
    s.channel = 16;   // beyond what the settings cover
    EXPECT_LE(parser.SetDeviceChannelInfo(s), 0);
}

}  // namespace
