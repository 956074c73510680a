// Record search and remote playback of the ZSLB client against the fake device.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "ZslbFakeDevice.h"
#include "ZslbTestUtil.h"

using zslbtest::Bytes;
using zslbtest::WaitFor;

namespace {

// Fills only the six date and time fields; the value-initialised rest stays zero, so two calls
// with the same arguments give equal values.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    _DateTime t{};
    t.year = int16_t(y);
    t.month = int16_t(mo);
    t.day = uint8_t(d);
    t.hour = uint8_t(h);
    t.minute = uint8_t(mi);
    t.second = uint8_t(s);
    return t;
}

// Each test sets options in `o` before calling Start, which builds the fake device from them.
// TearDown stops it and expects the device to have logged no request that broke the layout.
class ZslbPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.fps = 0;  // as fast as the client reads
    }
    void TearDown() override {
        // Null when a test never called Start, and then there is no device to check.
        if (device) {
            device->Stop();
            EXPECT_EQ(device->LayoutErrors(), std::vector<std::string>());
        }
    }
    ZslbFakeDevice &Start() {
        // Replaces any earlier device, so a test can change `o` and start again, as the search
        // test does on each pass after stopping the last device.
        device = std::make_unique<ZslbFakeDevice>(o);
        EXPECT_TRUE(device->Start());
        return *device;
    }
    // Connects to the fake device on loopback at the port it chose; the tests treat a return of 1
    // as ready for searches and playback.
    int Prepare(ZslbParser &p) { return p.Prepare("127.0.0.1", device->Port(), "admin", "", 0, 0); }
    std::vector<VideoFileCopy> Recordings(ZslbParser &p) {
        std::vector<VideoFileCopy> out;
        VideoFileCopy c;
        // `c` is reused on every pass, so a copied pFileName would point at whatever `c` holds
        // later; it is cleared, and names are checked through the copy's own `name`.
        while (p.GetNextVideoFile(c)) {
            out.push_back(c);
            out.back().info.pFileName = nullptr;  // points into c
        }
        return out;
    }

    zslbtest::FastTimings timings;
    ZslbFakeDeviceOptions o;
    std::unique_ptr<ZslbFakeDevice> device;
};

// One recording on `channel` from 09:15:00 to 11:45:30 on 7 May 2013; the playback tests read
// these times back out of the request the device received.
_VideoFileInfo Recording(int channel) {
    _VideoFileInfo f{};
    f.Channel = int16_t(channel);
    f.StartTime = Time(2013, 5, 7, 9, 15, 0);
    f.EndTime = Time(2013, 5, 7, 11, 45, 30);
    return f;
}

// One 148-byte search entry: three little-endian words at offsets 0, 4 and 8, a name field of 128
// bytes at 12 and time bytes from 140. For example, word0 0x11223344 is stored as 44 33 22 11.
Bytes Entry(uint32_t word0, uint32_t type, uint32_t mask, const std::string &name, std::vector<uint8_t> times) {
    Bytes e(148, 0);
    for (int i = 0; i < 4; ++i) {
        e[size_t(i)] = uint8_t(word0 >> (8 * i));
        e[size_t(4 + i)] = uint8_t(type >> (8 * i));
        e[size_t(8 + i)] = uint8_t(mask >> (8 * i));
    }
    // A name longer than 128 bytes is cut at the field; a shorter one leaves zero bytes after it.
    std::memcpy(e.data() + 12, name.data(), std::min<size_t>(name.size(), 128));
    // With {12, 0, 1, 12, 30, 2}, the search test reads a start of 12:00:01 and an end of
    // 12:30:02.
    std::copy(times.begin(), times.end(), e.begin() + 140);
    return e;
}

}  // namespace

// ---------------------------------------------------------------- search

TEST_F(ZslbPlaybackTest, SearchYieldsOneRecordPerEntry) {
    // No entries, one entry, and 150 entries, enough for the minute to wrap into later hours:
    // entry 149 starts at 02:29.
    for (int n : {0, 1, 150}) {
        o.recordings = n;
        Start();
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        // Channel 2 goes out as mask 4 (bit 2), and file type 1 goes out as given, both checked
        // below.
        EXPECT_EQ(p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 2, 1), n);
        auto files = Recordings(p);
        ASSERT_EQ(int(files.size()), n);
        for (int i = 0; i < n; ++i) {
            const _VideoFileInfo &f = files[size_t(i)].info;
            EXPECT_EQ(f.Channel, 2);
            EXPECT_EQ(f.StartTime.hour, i / 60) << i;
            EXPECT_EQ(f.StartTime.minute, i % 60) << i;
            EXPECT_EQ(f.EndTime.second, 59);
            const int16_t kinds[] = {3, 1, 6, 7};  // device types 1 to 4
            // The device types run 1, 2, 3, 4 in turn, and each must map to its kind in the table.
            EXPECT_EQ(f.nFileType, kinds[i % 4]);
        }
        if (n) {
            EXPECT_EQ(files[0].name, "ch03_20130507_000000.264");
        }
        auto search = device->Requests(kZslbSearch);
        ASSERT_EQ(search.size(), 1u);
        EXPECT_EQ(search[0].channelMask, 4u);
        EXPECT_EQ(search[0].fileType, 1);
        // Stopped here because the next pass's Start replaces the device.
        device->Stop();
    }
}

TEST_F(ZslbPlaybackTest, SearchAnswerWithAnIncompleteTail) {
    Start();
    // 8 + 2 x 148 + 100 bytes: two entries and a piece of a third.
    Bytes answer = ZslbFakeDevice::AnswerHead(8 + 2 * 148 + 100, 0);
    Bytes first = Entry(0x11223344, 2, 0x8, "first", {12, 0, 1, 12, 30, 2});
    Bytes second = Entry(7, 9, 0, std::string(128, 'x'), {23, 59, 0, 23, 59, 59});
    answer.insert(answer.end(), first.begin(), first.end());
    answer.insert(answer.end(), second.begin(), second.end());
    answer.insert(answer.end(), 100, 0x5A);
    // The device closes after this answer, so the parser must keep the two whole entries and drop
    // the 100-byte piece instead of waiting for the rest of a third.
    device->SetAnswer(kZslbSearch, answer, /*closeAfter*/ true);
    // The answer arrives in 100-byte writes, so the head and each entry straddle reads.
    device->SetWriteSplit(100);

    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    // Each recording keeps the dates of the search.
    ASSERT_EQ(p.SearchVideoFile(Time(2013, 5, 7, 12, 0, 0), Time(2013, 5, 8, 18, 0, 0), 3, 0), 2);
    auto files = Recordings(p);
    ASSERT_EQ(files.size(), 2u);
    const _VideoFileInfo &a = files[0].info;
    EXPECT_EQ(files[0].name, "first");
    EXPECT_EQ(a.nFileNameLength, 5u);
    // VideoFileName carries the entry's first word as its four stored bytes, then a zero.
    EXPECT_EQ(std::vector<uint8_t>(a.VideoFileName, a.VideoFileName + 5), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0}));
    // Device type 2 maps to kind 1, as in the table of the search test.
    EXPECT_EQ(a.nFileType, 1);
    // Mask 0x8 has bit 3 set and gives channel 3; the second entry's mask 0 gives channel 0.
    EXPECT_EQ(a.Channel, 3);
    EXPECT_EQ(a.StartTime.year, 2013);
    EXPECT_EQ(a.StartTime.day, 7);
    EXPECT_EQ(a.StartTime.hour, 12);
    // Times come from the entry bytes, days from the search: start 12:00:01 on the 7th, end
    // 12:30:02 on the 8th.
    EXPECT_EQ(a.StartTime.second, 1);
    EXPECT_EQ(a.EndTime.day, 8);
    EXPECT_EQ(a.EndTime.minute, 30);
    EXPECT_EQ(a.EndTime.second, 2);
    // A name that fills its field: the length stops at the field.
    EXPECT_EQ(files[1].info.nFileNameLength, 128u);
    EXPECT_EQ(files[1].name, std::string(128, 'x'));
    EXPECT_EQ(files[1].info.nFileType, 0);  // type 9: none of the four kinds
    EXPECT_EQ(files[1].info.Channel, 0);
    EXPECT_EQ(device->Requests(kZslbSearch).at(0).year, 2013);
}

TEST_F(ZslbPlaybackTest, SearchChannels) {
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    const _DateTime day = Time(2013, 5, 7, 0, 0, 0);
    // Channels 16 and -1 are refused before any request is sent, as the count below shows.
    EXPECT_EQ(p.SearchVideoFile(day, day, 16, 0), -1);
    EXPECT_EQ(p.SearchVideoFile(day, day, -1, 0), -1);
    EXPECT_EQ(device->Requests(kZslbSearch).size(), 0u);
    // 255 asks for all channels, mask 0xFFFF; channel 15 gives the single top bit 0x8000. Each
    // search finds the three recordings the default options produce.
    EXPECT_EQ(p.SearchVideoFile(day, day, 255, 0), 3);
    EXPECT_EQ(p.SearchVideoFile(day, day, 15, 0), 3);
    auto search = device->Requests(kZslbSearch);
    ASSERT_EQ(search.size(), 2u);
    EXPECT_EQ(search[0].channelMask, 0xFFFFu);
    EXPECT_EQ(search[1].channelMask, 0x8000u);
}

TEST_F(ZslbPlaybackTest, SearchFailures) {
    Start();
    const struct {
        const char *name;
        Bytes answer;
    } cases[] = {
        {"refused", ZslbFakeDevice::AnswerHead(8, 1)},
        {"5 bytes", Bytes{8, 0, 0, 0, 0}},
        {"nothing", Bytes{}},
    };
    for (const auto &c : cases) {
        // Each case uses its own parser and connection, because the device closes after its
        // answer.
        device->SetAnswer(kZslbSearch, c.answer, /*closeAfter*/ true);
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        const _DateTime day = Time(2013, 5, 7, 0, 0, 0);
        EXPECT_EQ(p.SearchVideoFile(day, day, 0, 0), -1) << c.name;
    }
}

// ---------------------------------------------------------------- playback

TEST_F(ZslbPlaybackTest, PlaybackPauseResumeSeek) {
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    ASSERT_EQ(p.PlayVideoFile(Recording(5)), 1);
    EXPECT_TRUE(p.GetStatus() == Statue_CONNECTED || p.GetStatus() == Statue_PLAYING);
    auto play = device->Requests(kZslbPlayback);
    ASSERT_EQ(play.size(), 1u);
    // Playback sends the channel number itself (5), not the bit that a search would send.
    EXPECT_EQ(play[0].channelMask, 5u);
    EXPECT_EQ(play[0].year, 2013);
    EXPECT_EQ(play[0].hour, 9);
    EXPECT_EQ(play[0].minute, 15);
    EXPECT_EQ(play[0].endHour, 11);
    EXPECT_EQ(play[0].endSecond, 30);
    ASSERT_TRUE(WaitFor([&] { return p.GetStatus() == Statue_PLAYING; }));

    // Paused: the device keeps sending, the queue stops at 96 frames and the
    // status stays paused.
    EXPECT_EQ(p.Pause(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    EXPECT_EQ(p.SpeedWord(), 1000);
    // While paused, the queue fills to its cap of 96 and holds there: the check waits until 20
    // more frames have been sent, or 200 in all.
    ASSERT_TRUE(WaitFor([&] { return p.GetVideoFrameLeft() >= 96; }));
    const uint64_t sent = device->FramesSent();
    ASSERT_TRUE(WaitFor([&] { return device->FramesSent() > sent + 20 || device->FramesSent() >= 200; }));
    EXPECT_EQ(p.GetVideoFrameLeft(), 96);
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    // First frame of the recording: stamped with its start time.
    FrameCopy f;
    ASSERT_NE(p.GetNextFrame(f), nullptr);
    // Stamps are milliseconds since midnight: 09:15:00 gives 33,300,000.
    EXPECT_EQ(f.info.nTimeStamp, uint32_t((9 * 3600 + 15 * 60) * 1000));

    EXPECT_EQ(p.Resume(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    EXPECT_EQ(p.SpeedWord(), 100);

    // Seek: the device gets the request again with the new start and the
    // kept end.
    EXPECT_EQ(p.Seek(Time(2013, 5, 7, 10, 30, 0)), 1);
    play = device->Requests(kZslbPlayback);
    ASSERT_EQ(play.size(), 2u);
    EXPECT_EQ(play[1].hour, 10);
    EXPECT_EQ(play[1].minute, 30);
    EXPECT_EQ(play[1].second, 0);
    EXPECT_EQ(play[1].endHour, 11);
    EXPECT_EQ(play[1].endMinute, 45);
    EXPECT_EQ(play[1].channelMask, 5u);
    // Frames queued before the seek are drained until one stamped 10:30:00, that is 37,800,000 ms,
    // arrives.
    ASSERT_TRUE(WaitFor([&] {
        FrameCopy g;
        return p.GetNextFrame(g) && g.info.nTimeStamp == uint32_t((10 * 3600 + 30 * 60) * 1000);
    }));
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    // Stop must close every connection the parser held on the device.
    EXPECT_TRUE(WaitFor([&] { return device->OpenConnections() == 0; }));
}

TEST_F(ZslbPlaybackTest, PlaybackSilenceKeepsTheStream) {
    // A silence here lasts 100 ms; a 300 ms pause in the stream must leave the parser playing, not
    // failed.
    zslbtest::FastTimings shortSilence(100);
    Start();
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    ASSERT_EQ(p.PlayVideoFile(Recording(0)), 1);
    ASSERT_TRUE(WaitFor([&] { return p.GetVideoFrameLeft() > 0; }));
    device->SetStreamsPaused(true);
    FrameCopy f;
    // Empties the queue so that only frames sent after the pause ends can make the count non-zero.
    while (p.GetNextFrame(f)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three silences long
    device->SetStreamsPaused(false);
    EXPECT_TRUE(WaitFor([&] { return p.GetVideoFrameLeft() > 0; }));
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
}

TEST_F(ZslbPlaybackTest, ShortOrRefusedPlaybackAnswersFail) {
    Start();
    struct Case {
        const char *name;
        Bytes answer;
        bool negative;
    };
    std::vector<Case> cases;
    // Answers of 1 to 7 bytes, all shorter than the 8-byte answer head.
    for (size_t n = 1; n <= 7; ++n) cases.push_back({"short answer", Bytes(n, 16), false});
    cases.push_back({"refused", ZslbFakeDevice::AnswerHead(8, 4), true});
    cases.push_back({"refused, code 0xFFFFFFFF", ZslbFakeDevice::AnswerHead(8, 0xFFFFFFFF), true});
    cases.push_back({"answer length beyond reason", ZslbFakeDevice::AnswerHead(0xFFFFFFF0, 0), false});
    for (const auto &c : cases) {
        device->SetAnswer(kZslbPlayback, c.answer, /*closeAfter*/ true);
        ZslbParser p;
        ASSERT_EQ(Prepare(p), 1);
        const int r = p.PlayVideoFile(Recording(1));
        // Short answers may give 0 or a negative result; refusals must give a negative one.
        EXPECT_LE(r, 0) << c.name << " " << c.answer.size();
        if (c.negative) {
            EXPECT_LT(r, 0) << c.name;
        }
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL) << c.name << " " << c.answer.size();
    }
    // A seek whose answer is short fails too.
    device->ClearAnswer(kZslbPlayback);
    ZslbParser p;
    ASSERT_EQ(Prepare(p), 1);
    ASSERT_EQ(p.PlayVideoFile(Recording(1)), 1);
    device->SetAnswer(kZslbPlayback, Bytes(3, 16), /*closeAfter*/ true);
    EXPECT_EQ(p.Seek(Time(2013, 5, 7, 10, 0, 0)), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}
