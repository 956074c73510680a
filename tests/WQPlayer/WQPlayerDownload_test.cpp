// Downloads of a recording from the fake JSON-protocol device on loopback
// into an MP4 file, checked with ffprobe and ffmpeg's frame hashes against
// the frames the device sent; and what a device family without recordings
// gives the player's search and playback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "FileLayer.h"
#include "HzxmFakeDevice.h"
#include "HzxmParser.h"
#include "OwspFakeDevice.h"
#include "StallingFileSystem.h"
#include "StatusCodes.h"
#include "TestFiles.h"
#include "WQPlayerTestKit.h"

using namespace wqtest;

namespace {

_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{int16_t(y), int16_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

HzxmTimings FastHzxm() {
    HzxmTimings t;
    t.pollMs = 5;
    t.loginPolls = 600;
    t.searchPolls = 600;
    t.mediaIdlePasses = 40;   // a closed media connection reads "no data" after 0.2 s
    t.actionGapMs = 5;
    return t;
}

// The recording as the device lists it.
_VideoFileInfo AsListed(const hzxmfake::Recording &r) {
    _VideoFileInfo f{};
    std::snprintf(f.VideoFileName, sizeof f.VideoFileName, "%s", r.fileName.c_str());
    f.nFileNameLength = uint32_t(r.fileName.size());
    f.nFileSize = r.sizeKb * 1024;
    f.Channel = int16_t(r.channel);
    f.StartTime = r.start;
    f.EndTime = r.end;
    return f;
}

WQParams DeviceParams(int port, int channel) {
    WQParams p;
    p.set(kName, "night");
    p.set(kAddress, "127.0.0.1");
    p.set(kPort, port);
    p.set(kUserName, "admin");
    p.set(kPassword, "1234");
    p.set(kMaxChannelNumber, 4);
    p.set(kChannelNumber, channel);
    return p;
}

// Hashes of the decoded pictures of a file, in order.
std::vector<std::string> FrameHashes(const std::string &path) {
    std::vector<std::string> hashes;
    std::istringstream in(RunCommand("ffmpeg -v error -i '" + path + "' -f framemd5 - 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) hashes.push_back(line.substr(comma + 1));
    }
    return hashes;
}

struct Probe {
    std::string codec, rate;
    int width = 0, height = 0, frames = 0;
};
Probe ProbeFile(const std::string &path) {
    Probe p;
    const std::string out =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=codec_name,width,height,avg_frame_rate,nb_read_frames -of csv=p=0 '" + path + "'");
    char codec[32] = {0}, rate[32] = {0};
    if (std::sscanf(out.c_str(), "%31[^,],%d,%d,%31[^,],%d", codec, &p.width, &p.height, rate, &p.frames) == 5) {
        p.codec = codec;
        p.rate = rate;
    }
    return p;
}

class Download : public ::testing::Test {
protected:
    void StartDevice(bool closeAtEnd, const hzxmfake::Recording &recording) {
        hzxmfake::DeviceOptions o;
        o.password = "1234";
        o.clipPath = FixturePath("cif_25.h264");
        o.frameIntervalMs = 8;
        o.closeAtRecordingEnd = closeAtEnd;
        o.recordings = {recording};
        device = std::make_unique<hzxmfake::FakeDevice>(o);
        ASSERT_TRUE(device->Start());
        auto *parser = new HzxmParser;
        parser->SetTimings(FastHzxm());
        player = std::make_unique<WQPlayer>(4, parser);
        player->setTimings(FastTimings());
        player->setDelegate(&delegate);
    }
    void TearDown() override {
        if (player) player->stop();
        player.reset();
        if (device) device->Stop();
    }

    // The frames the device sent, as one Annex-B file.
    std::string SentFrames(const std::string &folder) {
        const std::vector<hzxmfake::AccessUnit> units =
            hzxmfake::CutAnnexB(hzxmfake::ReadFile(FixturePath("cif_25.h264")));
        const std::string path = folder + "/sent.h264";
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < device->VideoFramesSent(); ++i) {
            const auto &bytes = units[i % units.size()].bytes;
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        }
        return path;
    }

    std::unique_ptr<hzxmfake::FakeDevice> device;
    std::unique_ptr<WQPlayer> player;
    RecordingDelegate delegate;
};

TEST_F(Download, ARecordingAcrossMidnightBecomesAWholeFile) {
    // Four seconds from 23:59:58: the device's time stamps cross into the
    // next day, and the device closes the media at the recording's end.
    const auto recording =
        hzxmfake::MakeRecording(1, Time(2013, 12, 31, 23, 59, 58), Time(2014, 1, 1, 0, 0, 2), 2048);
    StartDevice(true, recording);
    TempDir dir;
    const std::string folder = dir.path + "/Téléchargements vidéo";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string path = folder + "/enregistrement de nuit.mp4";
    player->onStartDownloadRemoteFile(DeviceParams(device->Port(), 1), AsListed(recording), path);
    ASSERT_TRUE(player->isDownloading());
    // It ends by itself when the device has closed the media connection.
    ASSERT_TRUE(WaitFor([&] { return !player->isDownloading(); }, 20000));
    EXPECT_EQ(100u, device->VideoFramesSent());
    EXPECT_EQ("", player->onStopDownloadRemoteFile());

    const Probe p = ProbeFile(path);
    EXPECT_EQ("h264", p.codec);
    EXPECT_EQ(352, p.width);
    EXPECT_EQ(288, p.height);
    EXPECT_EQ("25/1", p.rate);
    EXPECT_EQ(int(device->VideoFramesSent()), p.frames);
    const std::vector<std::string> got = FrameHashes(path);
    const std::vector<std::string> sent = FrameHashes(SentFrames(dir.path));
    ASSERT_EQ(100u, sent.size());
    EXPECT_EQ(sent, got);
    EXPECT_TRUE(ListFolder(folder) == std::vector<std::string>{"enregistrement de nuit.mp4"});

    // The time stamps the delegate saw ran from the old day into the new one.
    const std::vector<uint32_t> pts = delegate.Pts();
    ASSERT_EQ(100u, pts.size());
    EXPECT_EQ((23u * 3600 + 59 * 60 + 58) * 1000, pts.front());
    EXPECT_EQ(1000u, pts.back());
    const std::vector<std::string> actions = device->PlaybackActions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ("Start", actions.front());
}

TEST_F(Download, AStopMidwayLeavesACompleteFile) {
    const auto recording =
        hzxmfake::MakeRecording(0, Time(2013, 5, 7, 8, 30, 0), Time(2013, 5, 7, 9, 0, 0), 4096);
    StartDevice(false, recording);
    TempDir dir;
    const std::string path = dir.path + "/part way.mp4";
    player->onStartDownloadRemoteFile(DeviceParams(device->Port(), 0), AsListed(recording), path);
    ASSERT_TRUE(device->WaitFramesSent(40, 10000));
    // Once the player wrote 30 of them.
    ASSERT_TRUE(WaitFor([&] { return delegate.Pts().size() >= 30; }, 10000));
    EXPECT_EQ(path, player->onStopDownloadRemoteFile());
    EXPECT_FALSE(player->isDownloading());
    ASSERT_TRUE(device->WaitFor(HZXM_PLAYBACK_REQ, 2, 5000));
    EXPECT_EQ("Stop", device->PlaybackActions().back());
    const Probe p = ProbeFile(path);
    EXPECT_EQ("h264", p.codec);
    EXPECT_EQ(int(delegate.Pts().size()), p.frames);
    EXPECT_FALSE(access((path + ".part").c_str(), F_OK) == 0);
}

// A disk that takes no write for a while: the device's frames wait in
// memory, and none of them is dropped when the backlog passes the live
// queue's bound at a key frame (a download has no picture to keep current).
TEST_F(Download, ADiskSlowerThanTheDeviceCostsNoFrame) {
    const auto recording =
        hzxmfake::MakeRecording(2, Time(2013, 5, 7, 8, 30, 0), Time(2013, 5, 7, 8, 30, 10), 4096);
    StartDevice(true, recording);
    TempDir dir;
    const std::string path = dir.path + "/slow disk.mp4";
    StallingFileSystem disk;
    MP4SetFileSystem(&disk);
    player->onStartDownloadRemoteFile(DeviceParams(device->Port(), 2), AsListed(recording), path);
    ASSERT_TRUE(WaitFor([&] { return delegate.Pts().size() >= 5; }, 10000));
    disk.stall();
    ASSERT_TRUE(disk.waitBlocked(20000)) << "the download waits for the disk";
    // Ten seconds of the recording: the device sends every frame meanwhile.
    ASSERT_TRUE(device->WaitFramesSent(250, 20000));
    disk.release();
    ASSERT_TRUE(WaitFor([&] { return !player->isDownloading(); }, 20000));
    wqtest::RestoreRealFileSystem();
    EXPECT_EQ(250u, device->VideoFramesSent());
    const Probe p = ProbeFile(path);
    EXPECT_EQ(int(device->VideoFramesSent()), p.frames);
    EXPECT_EQ(FrameHashes(SentFrames(dir.path)), FrameHashes(path));
}

// ---------------------------------------------------------------- a device without recordings

class SearchResult : public WQPlayerDelegate {
public:
    void playerFeedbackStatusVideoFiles(WQPlayer *, int s, const std::vector<_VideoFileInfo> *files) override {
        std::lock_guard<std::mutex> l(m);
        status = s;
        hadFiles = files != nullptr;
        done = true;
        cv.notify_all();
    }
    bool Wait(int ms) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return done; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false, hadFiles = true;
    int status = 99;
};

TEST(DeviceWithoutRecordings, SearchAndPlaybackGiveNothing) {
    OwspFakeDeviceOptions options;
    options.clipPath = FixturePath("cif_25.h264");
    options.password = "1234";
    OwspFakeDevice live(options);
    ASSERT_TRUE(live.Start());
    WQParams params = DeviceParams(live.Port(), 0);

    // The live family keeps the interface's answers: 0 and nothing listed.
    {
        SearchResult result;
        WQPlayer player(0);
        WQPlayerTimings t = FastTimings();
        t.searchWait = std::chrono::milliseconds(0);
        player.setTimings(t);
        player.setDelegate(&result);
        player.searchVideoFile(params, Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 1);
        ASSERT_TRUE(result.Wait(10000));
        EXPECT_EQ(0, result.status);
        EXPECT_FALSE(result.hadFiles);
    }
    {
        RecordingDisplay display;
        WQPlayer player(0);
        player.setTimings(FastTimings());
        player.setOpenDisplay(&display);
        player.play(params, _VideoFileInfo{});
        ASSERT_TRUE(WaitFor([&] { return !player.isStartingPlayback(); }));
        EXPECT_TRUE(player.exitDecodeThread());
        ASSERT_FALSE(display.Titles().empty());
        EXPECT_EQ(WQPlayer::playbackFailureText(), display.Titles().back());
        player.stop();
    }
    // A JSON-protocol search at the live device: its login goes unanswered
    // and the search fails once the (shortened) login wait is over, as a
    // network error rather than a refused password.
    {
        SearchResult result;
        auto *parser = new HzxmParser;
        HzxmTimings ht = FastHzxm();
        ht.loginPolls = 40;
        parser->SetTimings(ht);
        WQPlayer player(4, parser);
        player.setDelegate(&result);
        player.searchVideoFile(params, Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 1);
        ASSERT_TRUE(result.Wait(10000));
        EXPECT_EQ(Statue_NET_ERROR, result.status);
        EXPECT_FALSE(result.hadFiles);
    }
}

}  // namespace
