// End to end: a player of protocol type 1 against the ZSLB fake device on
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
#include "TestEnv.h"
#include "WQPlayer.h"
#include "ZSLBParser/ZslbParser.h"
#include "ZslbFakeDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

using wqtest::FingerprintDisplay;
using wqtest::ReferencePrints;

// Polls the condition every 5 ms until the deadline, then checks it once more, so a condition that
// turns true during the last sleep still counts; a timeout of zero or less makes it a single
// check.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Builds the connect parameters for the fake on loopback; the password "1234" matches the one
// every test in this file gives its fake device, and the channel is 0 unless a test names one.
WQParams Params(int port, int channel = 0) {
    WQParams p;
    p.set(kName, "zslb");
    p.set(kAddress, "127.0.0.1");
    p.set(kPort, port);
    p.set(kUserName, "admin");
    p.set(kPassword, "1234");
    p.set(kChannelNumber, channel);
    return p;
}

class ZslbPlayerTest : public ::testing::Test {
protected:
    // The parser's timings are static, so both SetUp and TearDown put back the defaults; otherwise
    // the 300 ms no-data timeout of the silence test would carry over into later tests.
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        ZslbParser::SetTimings(ZslbTimings());
    }
    // Zero timeouts are restored after each test so that tests elsewhere in the program do not
    // inherit the 3000 ms limits.
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        ZslbParser::SetTimings(ZslbTimings());
    }
};

}  // namespace

// The reference prints come from decoding the clip directly, and the device streams that clip
// exactly once, so the display must show the same prints in the same order, with none missing or
// added.
TEST_F(ZslbPlayerTest, EveryDecodedPictureReachesTheDisplay) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::vector<uint64_t> expected = ReferencePrints(clip);
    ASSERT_EQ(expected.size(), clip.size());

    ZslbFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    // Without looping, the device stops after one pass, which bounds the number of pictures to the
    // clip's frame count.
    o.loop = false;
    o.password = "1234";
    ZslbFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    ASSERT_EQ(device.ClipFrameCount(), clip.size());

    FingerprintDisplay display;
    WQPlayer player(1);
    ASSERT_NE(dynamic_cast<ZslbParser *>(player.parser()), nullptr);
    player.setOpenDisplay(&display);
    // Asking for channel 3 is expected to reach the device as bit 3 of the live request's channel
    // mask: 1 << 3 = 8, checked below.
    player.start(Params(device.Port(), 3), 0);
    // The wait ends once at least as many prints have arrived; the exact equality that follows
    // then catches extra, missing or reordered pictures.
    ASSERT_TRUE(WaitUntil([&] { return display.Prints().size() >= expected.size(); }, 15000))
        << display.Prints().size() << " of " << expected.size();
    EXPECT_EQ(display.Prints(), expected);
    EXPECT_EQ(player.status(), Statue_PLAYING);
    ASSERT_EQ(device.Requests(kZslbLive).size(), 1u);
    EXPECT_EQ(device.Requests(kZslbLive)[0].channelMask, 8u);
    EXPECT_EQ(player.parser()->GetChannelNum(), 8);

    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);
    // Stopping must close every connection the player opened; the device counts the ones still
    // open.
    EXPECT_TRUE(WaitUntil([&] { return device.OpenConnections() == 0; }, 3000));
    EXPECT_EQ(device.LayoutErrors(), std::vector<std::string>());
}

// Each case starts a fresh player on the same device. Pausing the streams must end in the no-data
// status within the shortened 300 ms timeout, while resetting the connections must end in the
// network-error status. Each status has its own display title.
TEST_F(ZslbPlayerTest, SilenceAndResetShowTheirStatus) {
    ZslbTimings t;
    t.noDataTimeoutMs = 300;
    ZslbParser::SetTimings(t);
    ZslbFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 50;
    o.password = "1234";
    ZslbFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    const struct {
        const char *name;
        int status;
        const char *title;
    } cases[] = {{"silence", Statue_NODATA_ERROR, "No response"}, {"reset", Statue_NET_ERROR, "Network error"}};
    for (const auto &c : cases) {
        // Streams are unpaused at the top of every case, because the silence case leaves the
        // device paused.
        device.SetStreamsPaused(false);
        FingerprintDisplay display;
        WQPlayer player(1);
        player.setOpenDisplay(&display);
        player.start(Params(device.Port()), 0);
        // The first picture must arrive before the fault is injected, so the status reached is
        // caused by the fault and not by a failed start.
        ASSERT_TRUE(WaitUntil([&] { return !display.Prints().empty(); }, 5000)) << c.name;
        if (c.status == Statue_NODATA_ERROR)
            device.SetStreamsPaused(true);
        else
            device.ResetConnections();
        EXPECT_TRUE(WaitUntil([&] { return player.status() == c.status; }, 5000)) << c.name;
        // Only the most recent title counts: earlier titles shown while connecting are ignored.
        EXPECT_EQ(display.Titles().back(), c.title) << c.name;
        player.stop();
        EXPECT_EQ(player.status(), Statue_STOPPED) << c.name;
    }
}

namespace {

// Collects the result of one file search. The status and a copy of the file list are stored under
// the lock before the done flag is set, so a caller that sees Done() true also reads the finished
// status and files.
class SearchDelegate : public WQPlayerDelegate {
public:
    void playerFeedbackStatusVideoFiles(WQPlayer *, int status, const std::vector<_VideoFileInfo> *files) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_status = status;
        // A null list leaves the earlier copy in place and still marks the search done.
        if (files) m_files = *files;
        for (auto &f : m_files) f.pFileName = nullptr;  // valid only during the call
        m_done = true;
    }
    bool Done() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_done;
    }
    int Status() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_status;
    }
    std::vector<_VideoFileInfo> Files() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_files;
    }

private:
    std::mutex m_lock;
    bool m_done = false;
    int m_status = 0;
    std::vector<_VideoFileInfo> m_files;
};

// Every search and seek in this file uses one fixed day, so only the time of day varies; the brace
// initialisation zeroes all other fields.
_DateTime Day(int h, int m, int s) {
    _DateTime t{};
    t.year = 2013;
    t.month = 5;
    t.day = 7;
    t.hour = uint8_t(h);
    t.minute = uint8_t(m);
    t.second = uint8_t(s);
    return t;
}

}  // namespace

TEST_F(ZslbPlayerTest, SearchThenPlaybackWithPauseResumeAndSeek) {
    ZslbFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 0;  // the device sends as fast as the player reads
    o.password = "1234";
    o.recordings = 2;
    ZslbFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    SearchDelegate delegate;
    WQPlayer searcher(1);
    searcher.setDelegate(&delegate);
    // Searches channel 1 from 10:00:00 to 23:00:00 with a separate player, then waits for the
    // delegate's single callback; the completed search is expected to report status 2.
    searcher.searchVideoFile(Params(device.Port(), 1), Day(10, 0, 0), Day(23, 0, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return delegate.Done(); }, 10000));
    ASSERT_EQ(delegate.Status(), 2);
    const std::vector<_VideoFileInfo> files = delegate.Files();
    // The device was given two recordings, and the second must start at 10:01 on the searched
    // channel.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].Channel, 1);
    EXPECT_EQ(files[1].StartTime.hour, 10);
    EXPECT_EQ(files[1].StartTime.minute, 1);

    FingerprintDisplay display;
    WQPlayer player(1);
    player.setOpenDisplay(&display);
    player.play(Params(device.Port(), 1), files[0]);
    ASSERT_TRUE(WaitUntil([&] { return player.status() == Statue_PLAYING && !display.Prints().empty(); }, 10000));
    // Paused: the parser queues what the device sends, up to 96 frames.
    player.pause();
    ASSERT_TRUE(WaitUntil([&] { return player.status() == Statue_PAUSE; }, 5000));
    // While paused, the parser's queue must fill to 96 frames. The test then waits for the device
    // to send more than 20 further frames, or more than 400 in all, and checks that the queue
    // still holds exactly 96, so the cap holds under continued input.
    ASSERT_TRUE(WaitUntil([&] { return player.parser()->GetVideoFrameLeft() >= 96; }, 10000));
    const uint64_t sent = device.FramesSent();
    ASSERT_TRUE(WaitUntil([&] { return device.FramesSent() > sent + 20 || device.FramesSent() > 400; }, 10000));
    EXPECT_EQ(player.parser()->GetVideoFrameLeft(), 96);
    player.resume();
    EXPECT_TRUE(WaitUntil([&] { return player.status() == Statue_PLAYING; }, 5000));
    // Seek: the device is asked again from the new start.
    player.seek(Day(10, 30, 0));
    // A seek must send a second playback request. That request carries the new start of 10:30:00
    // and keeps the end minute of the first request.
    ASSERT_TRUE(device.WaitForRequests(kZslbPlayback, 2, 5000));
    const auto play = device.Requests(kZslbPlayback);
    EXPECT_EQ(play[1].hour, 10);
    EXPECT_EQ(play[1].minute, 30);
    EXPECT_EQ(play[1].second, 0);
    EXPECT_EQ(play[1].endMinute, play[0].endMinute);
    // More than five new pictures after the seek show that playback continues from the new
    // request.
    const size_t shown = display.Prints().size();
    EXPECT_TRUE(WaitUntil([&] { return display.Prints().size() > shown + 5; }, 10000));
    player.stop();
    EXPECT_EQ(player.status(), Statue_STOPPED);

    // A device that answers the playback request with one byte plays nothing.
    device.SetAnswer(kZslbPlayback, {16}, /*closeAfter*/ true);
    FingerprintDisplay other;
    WQPlayer refused(1);
    refused.setOpenDisplay(&other);
    refused.play(Params(device.Port(), 1), files[0]);
    // The player must leave its starting state and settle on connect failure, without showing a
    // picture.
    EXPECT_TRUE(WaitUntil([&] { return !refused.isStartingPlayback() && refused.status() == Statue_CONNECT_FAIL; },
                          10000));
    EXPECT_TRUE(other.Prints().empty());
    refused.stop();
    // The fake found no layout errors in anything the players sent during the whole test.
    EXPECT_EQ(device.LayoutErrors(), std::vector<std::string>());
}
