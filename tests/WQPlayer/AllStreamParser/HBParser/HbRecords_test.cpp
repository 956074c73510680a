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

_VideoFileInfo Recording(const _DateTime &start, const _DateTime &end) {
    _VideoFileInfo file{};
    file.StartTime = start;
    file.EndTime = end;
    return file;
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

// A seek is accepted when the answer's result is 1 or its command is 76;
// any other answer is a refusal, and no answer at all is a failure.
TEST_F(HbRecordsTest, SeekAnswers) {
    Open(0, true);
    ASSERT_EQ(parser.PlayVideoFile(Recording(Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 11, 0, 0))), 1);
    const struct {
        int command, result;
        int expected;
    } cases[] = {
        {76, 1, 0}, {75, 1, 0}, {76, 0, 0}, {75, 0, -1}, {-1, 0, -1},
    };
    SetRecvTimeoutMs(300);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.result));
        device->SetSeekAnswer(c.command, c.result);
        const size_t before = device->PlayControls().size();
        EXPECT_EQ(parser.Seek(Time(2013, 5, 7, 10, 15, 0)), c.expected);
        EXPECT_TRUE(device->WaitFor([&] { return device->PlayControls().size() == before + 1; }, 10000));
    }
}

TEST_F(HbRecordsTest, PlaybackAcrossMidnightAndAgainEndsTheFirstStream) {
    Open(0, true);
    const _VideoFileInfo file = Recording(Time(2013, 5, 7, 23, 30, 0), Time(2013, 5, 8, 0, 30, 0));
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

// The video settings writes (command 45) the device received.
std::vector<HbControlRecord> VideoWrites(const HbFakeDevice &device) {
    std::vector<HbControlRecord> writes;
    for (const auto &m : device.ControlMessages())
        if (m.command == 45) writes.push_back(m);
    return writes;
}

// A write returns the bytes of the video request it sent; the device never
// answers that request, so nothing waits for an answer.
constexpr int kVideoWriteBytes = 16 + 30;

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
    const std::vector<uint8_t> recordBefore = device->ChannelRecord(1);

    s.subStream.kind = 4;
    s.subStream.rate = 6;
    s.subStream.frameRate = 15;
    std::memset(s.alarm.alarm, 1, sizeof s.alarm.alarm);
    std::strcpy(s.name, "Gate");
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), kVideoWriteBytes);
    ASSERT_TRUE(device->WaitFor([&] { return VideoWrites(*device).size() == 1; }, 10000));
    EXPECT_EQ(device->ChannelName(1), "Gate");
    // Only the name and its end were written into the record.
    const std::vector<uint8_t> record = device->ChannelRecord(1);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 10, record.end()),
              std::vector<uint8_t>(recordBefore.begin() + 10, recordBefore.end()));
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
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), kVideoWriteBytes);
    EXPECT_EQ(device->AlarmMask(), 0x0006);
}

// The name goes into the 32-byte field NUL-terminated; the field's bytes
// behind that end stay as the device has them (the fake checks every write).
TEST_F(HbRecordsTest, ANameWriteChangesOnlyTheNameAndItsEnd) {
    Open(0);
    const struct {
        std::string name;
        std::string stored;
    } cases[] = {
        {"Camera 3", "Camera 3"},             // written back unchanged
        {"Gate", "Gate"},                     // shorter than the old name
        {"A longer name here", "A longer name here"},
        {std::string(127, 'n'), std::string(31, 'n')},   // cut to the device's 31 characters
        {"", ""},
    };
    _ChannelInfoSetting s = {};
    s.channel = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> before = device->ChannelRecord(2);
        std::memset(s.name, 0, sizeof s.name);
        std::memcpy(s.name, c.name.data(), c.name.size());
        EXPECT_EQ(parser.SetDeviceChannelInfo(s), kVideoWriteBytes);
        EXPECT_EQ(device->ChannelName(2), c.stored);
        const std::vector<uint8_t> after = device->ChannelRecord(2);
        const size_t end = 5 + c.stored.size() + 1;
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + long(end), after.end()),
                  std::vector<uint8_t>(before.begin() + long(end), before.end()));
    }
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

// Bytes 22-25 of the request always carry the sub-stream rate, changed or
// not; the device's other bytes go back as it has them, also without a read
// before the write.
TEST_F(HbRecordsTest, AWriteWithoutAReadKeepsTheDevicesOtherBytes) {
    const struct {
        int rate;
        uint8_t code;
        uint32_t word;
    } cases[] = {
        {4, 3, 4},   // as the device has it (code 3)
        {6, 1, 6},
        {2, 5, 2},
        {0, 4, 0},   // no rate of the map: code 4, the value itself in the word
    };
    Open(0);
    int channel = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        const std::vector<uint8_t> before = device->VideoBlocks(channel);
        _ChannelInfoSetting s{};
        s.channel = channel;
        // The values as the device has them, the sub rate and frame rate set.
        s.mainStream.kind = 4;
        s.mainStream.rate = 5;
        s.mainStream.frameRate = 25;
        s.subStream.kind = 3;
        s.subStream.rate = c.rate;
        s.subStream.frameRate = 10;
        std::strcpy(s.name, "Name");
        const size_t writes = VideoWrites(*device).size();
        EXPECT_EQ(parser.SetDeviceChannelInfo(s), kVideoWriteBytes);
        ASSERT_TRUE(device->WaitFor([&] { return VideoWrites(*device).size() == writes + 1; }, 10000));
        const std::vector<uint8_t> sent = VideoWrites(*device).back().bytes;
        ASSERT_EQ(sent.size(), 46u);
        EXPECT_EQ(sent[16], channel);
        EXPECT_EQ(sent[16 + 21], c.code);
        EXPECT_EQ(Le32(sent, 16 + 22), c.word);
        std::vector<uint8_t> expected = before;
        expected[12 + 3] = c.code;
        expected[12 + 4] = static_cast<uint8_t>(c.word);
        expected[12 + 5] = expected[12 + 6] = expected[12 + 7] = 0;
        expected[12 + 8] = 10;
        expected[12 + 9] = expected[12 + 10] = expected[12 + 11] = 0;
        EXPECT_EQ(device->VideoBlocks(channel), expected);
        ++channel;
    }
}

// Channel 255: no name exchange, the alarm switch for every channel, and one
// video request with byte 0 = 255 (channel 0's blocks as its pattern).
TEST_F(HbRecordsTest, AllChannelsIsOneWrite) {
    Open(0, false, 3);
    ASSERT_EQ(parser.GetDeviceChanelInfo(), 3);
    _ChannelInfoSetting s = ReadChannel(parser, 0);
    const std::vector<uint8_t> first = device->VideoBlocks(0);
    s.channel = 255;
    s.subStream.frameRate = 8;
    std::memset(s.alarm.alarm, 0, sizeof s.alarm.alarm);
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), kVideoWriteBytes);
    ASSERT_TRUE(device->WaitFor([&] { return VideoWrites(*device).size() == 1; }, 10000));
    const std::vector<HbControlRecord> writes = VideoWrites(*device);
    ASSERT_EQ(writes.size(), 1u);
    const std::vector<uint8_t> &sent = writes[0].bytes;
    ASSERT_EQ(sent.size(), 46u);
    EXPECT_EQ(sent[16], 255);
    EXPECT_EQ(sent[16 + 5], 0x0F);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 22, sent.begin() + 34),
              std::vector<uint8_t>(first.begin(), first.begin() + 12));
    EXPECT_EQ(Le32(sent, 16 + 26), 8u);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Le32(device->VideoBlocks(c), 12 + 8), 8u) << c;
    EXPECT_EQ(device->AlarmMask(), 0);
    // No name exchange for all channels.
    for (const auto &m : device->ControlMessages()) EXPECT_NE(m.command, 42);

    // The next write of one channel reads its blocks again first.
    s.channel = 1;
    EXPECT_EQ(parser.SetDeviceChannelInfo(s), kVideoWriteBytes);
    int reads = 0;
    for (const auto &m : device->ControlMessages()) reads += m.command == 44;
    EXPECT_EQ(reads, 3 + 1);
}

TEST_F(HbRecordsTest, ManyChannelsAreReadUpToTheSettingsLimit) {
    Open(0, false, 255);
    EXPECT_EQ(parser.GetDeviceChanelInfo(), 16);
    _ChannelInfoSetting s{};
    s.channel = 16;   // beyond what the settings cover
    EXPECT_LE(parser.SetDeviceChannelInfo(s), 0);
}

}  // namespace
