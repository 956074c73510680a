// The client against the fake device on loopback: login and its refusals,
// keep-alive, live video that decodes, alarms, PTZ, record search, playback
// with pause, resume and seek, a device that falls silent, device-ID lookup.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "HzxmFakeDevice.h"
#include "HzxmParser.h"
#include "HzxmTestUtil.h"
#include "NetUtils.h"
#include "TestEnv.h"
#include "ThreadStart.h"

using namespace hzxmtest;
using hzxmfake::DeviceOptions;
using hzxmfake::FakeDevice;
using hzxmfake::FakeLookup;

namespace {

DeviceOptions Options() {
    DeviceOptions o;
    o.user = "admin";
    o.password = "secret";
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.frameIntervalMs = 8;
    return o;
}

// Waits (bounded) until a condition holds.
template <typename Fn>
bool Eventually(Fn fn, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fn();
}

Json::Value ParseBody(const std::string &body) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    r->parse(body.data(), body.data() + body.size(), &v, &err);
    return v;
}

std::vector<hzxmfake::Message> Of(FakeDevice &d, uint16_t id) {
    std::vector<hzxmfake::Message> out;
    for (const auto &m : d.Received())
        if (m.id == id) out.push_back(m);
    return out;
}

std::vector<std::string> Actions(FakeDevice &d) {
    std::vector<std::string> out;
    for (const auto &m : Of(d, HZXM_PLAYBACK_REQ)) out.push_back(ParseBody(m.body)["OPPlayBack"]["Action"].asString());
    return out;
}

struct Session {
    FakeDevice device;
    HzxmParser parser;
    explicit Session(DeviceOptions o = Options(), HzxmTimings t = FastTimings()) : device(std::move(o)) {
        EXPECT_TRUE(device.Start());
        parser.SetTimings(t);
    }
    int Prepare(const char *user = "admin", const char *password = "secret", int channel = 0) {
        return parser.Prepare("127.0.0.1", device.Port(), user, password, channel, 0);
    }
};

_DateTime T(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<uint8_t>(d),
                     static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s), 0};
}

// ---------------------------------------------------------------- login

TEST(HzxmDevice, LoginAndStop) {
    Session s;
    ASSERT_EQ(s.Prepare(), 1);
    EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECTED);
    EXPECT_TRUE(s.parser.IsLoggedIn());
    EXPECT_EQ(s.parser.SessionId(), 0x1bu);
    EXPECT_EQ(s.parser.GetChannelNum(), 4);
    EXPECT_EQ(s.parser.KeepAliveIntervalMs(), 20000);
    int messages = static_cast<int>(s.device.Received().size());
    s.parser.Stop();
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(s.parser.SessionId(), 0u);
    EXPECT_EQ(s.parser.KeepAliveIntervalMs(), 0);
    EXPECT_FALSE(s.parser.IsLoggedIn());
    EXPECT_EQ(static_cast<int>(s.device.Received().size()), messages) << "Stop without playback sends nothing";
}

TEST(HzxmDevice, LoginRefusalsMapToStatus) {
    const struct {
        const char *user;
        const char *password;
        int force;
        int status;
    } cases[] = {
        {"admin", "wrong", 0, Statue_PASSWORD_ERROR}, {"guest", "secret", 0, Statue_USER_ERROR},
        {"admin", "secret", 104, -4},                 {"admin", "secret", 107, Statue_NO_AUTHORITY},
        {"admin", "secret", 212, -4},                 {"admin", "secret", 999, Statue_CONNECT_FAIL},
    };
    for (const auto &c : cases) {
        DeviceOptions o = Options();
        o.forceLoginResult = c.force;
        Session s(o);
        EXPECT_EQ(s.Prepare(c.user, c.password), -3) << c.user << " " << c.force;
        EXPECT_EQ(s.parser.GetStatus(), c.status) << c.user << " " << c.force;
        EXPECT_FALSE(s.parser.IsLoggedIn());
        EXPECT_EQ(s.parser.SearchVideoFile(T(2014, 1, 1, 0, 0, 0), T(2014, 1, 1, 1, 0, 0), 0, 1), 0);
    }
}

TEST(HzxmDevice, NoLoginReplyAndNoDevice) {
    DeviceOptions o = Options();
    o.answerLogin = false;
    HzxmTimings t = FastTimings();
    t.loginPolls = 40;
    Session s(o, t);
    EXPECT_EQ(s.Prepare(), -2);
    EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);

    // Nothing listens: the login is not sent.
    int port = s.device.Port();
    s.device.Stop();
    HzxmParser p;
    p.SetTimings(t);
    EXPECT_EQ(p.Prepare("127.0.0.1", port, "admin", "secret", 0, 0), -1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

// Stop does not wait for a login the device never answers: the search and
// playback views stop their players on the GUI thread.
TEST(HzxmDevice, StopEndsALoginWaitAtOnce) {
    DeviceOptions o = Options();
    o.answerLogin = false;
    HzxmTimings t = FastTimings();
    t.pollMs = 20;
    t.loginPolls = 100000;   // half an hour of polls
    Session s(o, t);
    std::atomic<int> prepared{100};
    std::thread preparing([&] { prepared = s.Prepare(); });
    ASSERT_TRUE(s.device.WaitFor(HZXM_LOGIN_REQ, 1, 20000));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        s.parser.Stop();
        stopped = true;
    });
    EXPECT_TRUE(Eventually([&] { return stopped.load(); }, 20000));
    stopper.join();
    preparing.join();
    EXPECT_LE(prepared.load(), 0);
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
}

// Pause, resume and seek come from the GUI thread: while another thread of
// the player waits for a login, they return at once instead of waiting
// behind it.
TEST(HzxmDevice, PlaybackControlsDoNotWaitBehindALogin) {
    DeviceOptions o = Options();
    o.answerLogin = false;
    HzxmTimings t = FastTimings();
    t.pollMs = 20;
    t.loginPolls = 100000;   // half an hour: only Stop ends this login wait
    Session s(o, t);
    std::thread preparing([&] { s.Prepare(); });
    ASSERT_TRUE(s.device.WaitFor(HZXM_LOGIN_REQ, 1, 20000));
    std::atomic<bool> done{false};
    std::thread gui([&] {
        s.parser.Pause();
        s.parser.Resume();
        s.parser.Seek(T(2014, 3, 15, 10, 0, 0));
        done = true;
    });
    // Controls that waited behind the login would wait for the half hour.
    EXPECT_TRUE(Eventually([&] { return done.load(); }, 60000));
    EXPECT_FALSE(s.parser.IsLoggedIn());
    s.parser.Stop();
    gui.join();
    preparing.join();
    EXPECT_EQ(s.device.CountOf(HZXM_PLAYBACK_REQ), 0);
}

TEST(HzxmDevice, ChannelBeyondTheDevice) {
    Session s;
    EXPECT_EQ(s.Prepare("admin", "secret", 4), -3);
    EXPECT_EQ(s.parser.GetStatus(), Statue_CHANNEL_OVER);
    EXPECT_FALSE(s.parser.IsLoggedIn());
    EXPECT_EQ(s.parser.StartStream(), 0);
}

TEST(HzxmDevice, KeepAliveAtTheDevicesInterval) {
    DeviceOptions o = Options();
    o.aliveIntervalSec = 2;
    HzxmTimings t = FastTimings();
    t.keepAliveUnitMs = 50;   // the device's 2 s become 100 ms
    Session s(o, t);
    ASSERT_EQ(s.Prepare(), 1);
    EXPECT_EQ(s.parser.KeepAliveIntervalMs(), 100);
    ASSERT_TRUE(s.device.WaitFor(HZXM_KEEPALIVE_REQ, 5, 20000));
    s.parser.Stop();
    std::vector<hzxmfake::Message> ka = Of(s.device, HZXM_KEEPALIVE_REQ);
    EXPECT_EQ(ka[0].body, "{ \"Name\" : \"KeepAlive\", \"session_id\" : \"0x0000001b\" }\n");
    for (size_t i = 1; i < ka.size(); ++i) {
        int64_t gap = ka[i].atMs - ka[i - 1].atMs;
        EXPECT_GE(gap, 50) << i;    // not every pass; slack for when the device reads late
        EXPECT_LE(gap, 1500) << i;   // loose: passes stretch under a loaded machine
    }
}

TEST(HzxmDevice, SecondPrepareEndsTheFirstSession) {
    Session s;
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.Prepare(), 1);
    EXPECT_EQ(s.device.CountOf(HZXM_LOGIN_REQ), 2);
    EXPECT_TRUE(s.parser.IsLoggedIn());
    s.parser.Stop();
    // After Stop the count is no longer known: it is asked for with a login.
    EXPECT_EQ(s.parser.GetChannelNum(), 4);
    EXPECT_EQ(s.device.CountOf(HZXM_LOGIN_REQ), 3);
}

// ---------------------------------------------------------------- live

// Writes the frames as one Annex-B stream and has ffprobe decode it.
std::string Probe(const std::vector<FrameCopy> &frames) {
    char path[] = "/tmp/hzxmliveXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto &f : frames) out.write(reinterpret_cast<const char *>(f.data.data()), f.data.size());
    }
    std::string cmd = std::string("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=width,height,nb_read_frames -of csv=p=0 -f h264 ") +
                      path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string result;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) result += buf;
    if (p) pclose(p);
    std::remove(path);
    while (!result.empty() && (result.back() == '\n' || result.back() == ',')) result.pop_back();
    return result;
}

void LiveFramesDecode(DeviceOptions o) {
    Session s(o);
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_EQ(s.parser.StartStream(), 0) << "already live";
    std::vector<FrameCopy> frames;
    ASSERT_TRUE(Eventually([&] {
        FrameCopy c;
        while (frames.size() < 50 && s.parser.GetNextFrame(c)) frames.push_back(c);
        return frames.size() >= 50;
    }, 8000));
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);
    EXPECT_EQ(s.device.CountOf(HZXM_MONITOR_START_REQ), 1);
    std::vector<hzxmfake::Message> claims = Of(s.device, HZXM_MONITOR_CLAIM_REQ);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_NE(claims[0].body.find("\"Action\" : \"Claim\""), std::string::npos);
    EXPECT_EQ(frames[0].info.nFrameType, 1);
    EXPECT_EQ(frames[0].info.nTimeStamp, 37845000u);   // 10:30:45
    EXPECT_EQ(frames[25].info.nFrameType, 1);
    EXPECT_EQ(frames[25].info.nTimeStamp, 37846000u);
    EXPECT_EQ(Probe(frames), "352,288,50");
    FrameCopy a;
    EXPECT_TRUE(Eventually([&] { return s.parser.GetNextAudioFrame(a) != nullptr; }));
    EXPECT_EQ(a.info.nMediaType, 11);
    s.parser.Stop();
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
}

TEST(HzxmDevice, LiveFramesDecode) { LiveFramesDecode(Options()); }

TEST(HzxmDevice, LiveFramesDecodeWithUnitsSplitAcrossPacketsAndReceives) {
    DeviceOptions o = Options();
    o.packetBodyMax = 333;   // every frame spans many packets
    o.writePiece = 701;      // and packets run across receives
    LiveFramesDecode(o);
}

// Stray bytes between packets of a busy stream: the reader finds the next
// packet at once, so no frame is lost.
TEST(HzxmDevice, LiveFramesDecodeWithStrayBytesInTheStream) {
    DeviceOptions o = Options();
    o.garbageEvery = 7;
    o.frameIntervalMs = 2;   // busy: reads seldom begin at a packet head
    LiveFramesDecode(o);
}

// A stream faster than one receive per pass (a D1 clip sent at once, with
// long passes) is taken in as fast as it arrives while the player keeps up;
// one 3 KB read per 400 ms pass would need minutes for these 420 KB.
TEST(HzxmDevice, FastStreamIsTakenInAsItArrives) {
    DeviceOptions o = Options();
    o.clipPath = wqtest::FixturePath("d1_25.h264");
    o.frameIntervalMs = 0;
    HzxmTimings t = FastTimings();
    t.pollMs = 400;
    t.loginPolls = 50;
    Session s(o, t);
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    size_t frames = 0;
    EXPECT_TRUE(Eventually([&] {
        FrameCopy c;
        while (s.parser.GetNextFrame(c)) ++frames;
        return frames >= 50;
    }, 10000)) << frames << " frames taken in";
    s.parser.Stop();
}

TEST(HzxmDevice, AlarmsOnlyWhileLive) {
    Session s;
    ASSERT_EQ(s.Prepare(), 1);
    s.device.SendAlarm(2, "VideoMotion", "2014-03-15 10:30:45");
    ASSERT_TRUE(Eventually([&] { return s.parser.AlarmsForTest().GetLeftSize() == 1; }));
    _AlarmInfo a{};
    EXPECT_EQ(s.parser.GetNextAlarm(a), nullptr) << "not live: the alarm stays queued";
    ASSERT_EQ(s.parser.StartStream(), 1);
    s.device.SendAlarm(1, "LocalIO", "2014-03-15 10:31:00");
    std::vector<_AlarmInfo> got;
    ASSERT_TRUE(Eventually([&] {
        while (s.parser.GetNextAlarm(a)) got.push_back(a);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[0].nAlarmType, 2);
    EXPECT_EQ(got[0].Channel, 2);
    EXPECT_EQ(got[1].nAlarmType, 20);
    EXPECT_EQ(got[1].AlarmTime.minute, 31);
}

TEST(HzxmDevice, PtzCommandsAndTheirStopMessages) {
    // The device notes when it reads a message; a device thread busy sending
    // video may read late, so the delay is long against such a stall.
    HzxmTimings t = FastTimings();
    t.ptzStopDelayMs = 300;
    Session s(Options(), t);
    ASSERT_EQ(s.Prepare("admin", "secret", 2), 1);
    EXPECT_EQ(s.parser.DoPtzControlEx(9, 4, 0), 0) << "not live";
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_EQ(s.parser.DoPtzControlEx(9, 4, 7), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PTZ_REQ, 2, 20000));
    EXPECT_EQ(s.parser.DoPtzControl(15, 1, 0), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PTZ_REQ, 3, 20000));
    std::vector<hzxmfake::Message> ptz = Of(s.device, HZXM_PTZ_REQ);
    ASSERT_GE(ptz.size(), 3u);
    Json::Value first = ParseBody(ptz[0].body)["OPPTZControl"], stop = ParseBody(ptz[1].body)["OPPTZControl"];
    EXPECT_EQ(first["Command"].asString(), "DirectionUp");
    EXPECT_EQ(first["Parameter"]["Channel"].asInt(), 2);   // the prepared channel, not the argument
    EXPECT_EQ(first["Parameter"]["Preset"].asInt(), 65535);
    EXPECT_EQ(stop["Parameter"]["Preset"].asInt(), -1);
    EXPECT_GE(ptz[1].atMs - ptz[0].atMs, 150);   // the stop message waits; slack for a late read
    EXPECT_EQ(ParseBody(ptz[2].body)["OPPTZControl"]["Command"].asString(), "StartTour");

    // Stop right after a command still lets its stop message out first.
    EXPECT_EQ(s.parser.DoPtzControlEx(11, 2, 0), 1);
    s.parser.Stop();
    EXPECT_TRUE(s.device.WaitFor(HZXM_PTZ_REQ, 5, 20000));
    // Requests go out in order and a stop message never before its own
    // command's, so a stop owed by the tour start would sit before the last
    // command's stop: the tour start has none.
    ptz = Of(s.device, HZXM_PTZ_REQ);
    ASSERT_EQ(ptz.size(), 5u);
    Json::Value last = ParseBody(ptz[3].body)["OPPTZControl"], lastStop = ParseBody(ptz[4].body)["OPPTZControl"];
    EXPECT_EQ(last["Command"].asString(), lastStop["Command"].asString());
    EXPECT_NE(last["Parameter"]["Preset"].asInt(), -1);
    EXPECT_EQ(lastStop["Parameter"]["Preset"].asInt(), -1);
}

TEST(HzxmDevice, DeviceThatFallsSilentGivesNoData) {
    HzxmTimings t = FastTimings();
    t.mediaIdlePasses = 60;
    Session s(Options(), t);
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(Eventually([&] { return s.parser.GetStatus() == Statue_PLAYING; }));
    s.device.SetMediaSilent(true);
    EXPECT_TRUE(Eventually([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; }, 20000));
}

// ---------------------------------------------------------------- search

TEST(HzxmDevice, SearchReturnsTheDevicesRecordings) {
    for (int count : {0, 5, 150}) {
        DeviceOptions o = Options();
        o.recordings = hzxmfake::MakeRecordings(count, 1, 2014, 3, 15);
        Session s(o);
        ASSERT_EQ(s.Prepare(), 1);
        int n = s.parser.SearchVideoFile(T(2014, 3, 15, 0, 0, 0), T(2014, 3, 15, 23, 59, 59), 1, 3);
        EXPECT_EQ(n, count);
        Json::Value q = ParseBody(Of(s.device, HZXM_FILEQUERY_REQ).at(0).body)["OPFileQuery"];
        EXPECT_EQ(q["Event"].asString(), "*");
        EXPECT_EQ(q["BeginTime"].asString(), "2014-03-15 00:00:00");
        EXPECT_EQ(q["Channel"].asInt(), 1);
        std::vector<VideoFileCopy> files;
        VideoFileCopy c;
        while (s.parser.GetNextVideoFile(c)) files.push_back(c);
        ASSERT_EQ(static_cast<int>(files.size()), count);
        for (int i = 0; i < count; ++i) {
            const auto &rec = o.recordings[i];
            EXPECT_EQ(files[i].info.VideoFileName, rec.fileName);
            EXPECT_EQ(files[i].info.Channel, 1);
            EXPECT_EQ(files[i].info.nFileSize, rec.sizeKb * 1024u);
            EXPECT_EQ(hzxmfake::TimeText(files[i].info.StartTime), hzxmfake::TimeText(rec.start));
            EXPECT_EQ(hzxmfake::TimeText(files[i].info.EndTime), hzxmfake::TimeText(rec.end));
        }
    }
}

TEST(HzxmDevice, SearchWithoutLoginOrWithoutReply) {
    HzxmParser idle;
    EXPECT_EQ(idle.SearchVideoFile(T(2014, 3, 15, 0, 0, 0), T(2014, 3, 15, 1, 0, 0), 0, 1), 0);

    DeviceOptions o = Options();
    o.answerFileQuery = false;
    HzxmTimings t = FastTimings();
    t.searchPolls = 40;
    Session s(o, t);
    ASSERT_EQ(s.Prepare(), 1);
    EXPECT_EQ(s.parser.SearchVideoFile(T(2014, 3, 15, 0, 0, 0), T(2014, 3, 15, 1, 0, 0), 0, 1), -1);
}

// ---------------------------------------------------------------- playback

_VideoFileInfo Recording(const _DateTime &start, const _DateTime &end) {
    _VideoFileInfo f{};
    std::snprintf(f.VideoFileName, sizeof f.VideoFileName, "/idea0/2014-03-15/001/rec.h264");
    f.StartTime = start;
    f.EndTime = end;
    return f;
}

TEST(HzxmDevice, PlaybackPauseResumeAndSeek) {
    Session s;
    _VideoFileInfo rec = Recording(T(2014, 3, 15, 10, 59, 50), T(2014, 3, 15, 11, 5, 0));
    EXPECT_EQ(s.parser.PlayVideoFile(rec), 0) << "not logged in";
    ASSERT_EQ(s.Prepare(), 1);
    EXPECT_EQ(s.parser.Pause(), 0);
    EXPECT_EQ(s.device.CountOf(HZXM_PLAYBACK_REQ), 0) << "Pause without playback sends nothing";
    EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECTED);

    ASSERT_EQ(s.parser.PlayVideoFile(rec), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 1, 20000));
    EXPECT_EQ(Actions(s.device), std::vector<std::string>{"Start"});
    ASSERT_TRUE(Eventually([&] { return s.parser.GetStatus() == Statue_PLAYING && s.parser.GetVideoFrameLeft() > 5; }));
    FrameCopy c;
    ASSERT_NE(s.parser.GetNextFrame(c), nullptr);
    EXPECT_EQ(c.info.nFrameType, 1);
    EXPECT_EQ(c.info.nTimeStamp, (10u * 3600 + 59 * 60 + 50) * 1000);

    s.parser.Pause();
    EXPECT_EQ(s.parser.GetStatus(), Statue_PAUSE);
    ASSERT_TRUE(Eventually([&] { return s.device.Paused(); }));
    // Paused for more empty passes than the no-data limit: still paused,
    // never -10.
    const uint64_t passes = s.parser.EmptyMediaPasses();
    ASSERT_TRUE(Eventually([&] {
        return s.parser.EmptyMediaPasses() > passes + static_cast<uint64_t>(FastTimings().mediaIdlePasses) + 2;
    }, 60000));
    EXPECT_EQ(s.parser.GetStatus(), Statue_PAUSE);

    // Fast and Continue go out a pause apart. Timed on the caller: the
    // device may read both in one receive on a loaded machine.
    auto resumeStart = std::chrono::steady_clock::now();
    s.parser.Resume();
    auto resumeTook = std::chrono::steady_clock::now() - resumeStart;
    EXPECT_GE(resumeTook, std::chrono::milliseconds(FastTimings().actionGapMs));
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 4, 20000));
    std::vector<hzxmfake::Message> pb = Of(s.device, HZXM_PLAYBACK_REQ);
    EXPECT_EQ(Actions(s.device), (std::vector<std::string>{"Start", "Pause", "Fast", "Continue"}));

    // 75 s into the recording.
    s.parser.Seek(T(2014, 3, 15, 11, 1, 5));
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 7, 20000));
    pb = Of(s.device, HZXM_PLAYBACK_REQ);
    EXPECT_EQ(Actions(s.device),
              (std::vector<std::string>{"Start", "Pause", "Fast", "Continue", "Pause", "Locate", "Continue"}));
    Json::Value locate = ParseBody(pb[5].body)["OPPlayBack"];
    EXPECT_EQ(locate["StartTime"].asString(), "2014-03-15 11:01:05");
    EXPECT_EQ(locate["EndTime"].asString(), "2014-03-15 11:05:00");
    EXPECT_EQ(ParseBody(pb[4].body)["OPPlayBack"]["StartTime"].asString(), "2014-03-15 10:59:50");
    // Frames from the new position arrive again.
    ASSERT_TRUE(Eventually([&] {
        FrameCopy f;
        while (s.parser.GetNextFrame(f))
            if (f.info.nTimeStamp >= (11u * 3600 + 1 * 60 + 5) * 1000) return true;
        return false;
    }));

    // Past the end: nothing sent. The playback stop that Stop sends comes
    // behind anything the seek might have sent on the same connection.
    s.parser.Seek(T(2014, 3, 15, 11, 5, 1));
    s.parser.Stop();
    EXPECT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 8, 20000));
    EXPECT_EQ(s.device.CountOf(HZXM_PLAYBACK_REQ), 8);
    EXPECT_EQ(Actions(s.device).back(), "Stop");
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
}

TEST(HzxmDevice, SeekAcrossMidnight) {
    Session s;
    ASSERT_EQ(s.Prepare(), 1);
    _VideoFileInfo rec = Recording(T(2014, 3, 31, 23, 58, 0), T(2014, 4, 1, 0, 4, 0));
    ASSERT_EQ(s.parser.PlayVideoFile(rec), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 1, 20000));
    s.parser.Seek(T(2014, 3, 31, 0, 1, 30));   // the caller's date does not matter
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 4, 20000));
    std::vector<hzxmfake::Message> pb = Of(s.device, HZXM_PLAYBACK_REQ);
    Json::Value locate = ParseBody(pb[2].body)["OPPlayBack"];
    EXPECT_EQ(locate["Action"].asString(), "Locate");
    EXPECT_EQ(locate["StartTime"].asString(), "2014-04-01 00:01:30");
    EXPECT_EQ(locate["EndTime"].asString(), "2014-04-01 00:04:00");
    s.parser.Seek(T(2014, 3, 31, 23, 59, 0));   // before midnight, same recording
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 7, 20000));
    pb = Of(s.device, HZXM_PLAYBACK_REQ);
    EXPECT_EQ(ParseBody(pb[5].body)["OPPlayBack"]["StartTime"].asString(), "2014-03-31 23:59:00");
}

// The claim reply is the only thing that starts a stream: one whose head is
// split over two receives must still send the start, for live and playback.
TEST(HzxmDevice, ClaimReplySplitOverReceivesStillStartsTheStream) {
    DeviceOptions o = Options();
    o.claimReplySplitMs = 30;
    {
        Session s(o);
        ASSERT_EQ(s.Prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        EXPECT_TRUE(s.device.WaitFor(HZXM_MONITOR_START_REQ, 1, 20000));
        EXPECT_TRUE(Eventually([&] { return s.parser.GetVideoFrameLeft() > 0; }));
        // A second start would have been sent when the reply was read, before
        // the frames behind it were queued: a request sent now comes after it.
        EXPECT_EQ(s.parser.DoPtzControlEx(15, 0, 0), 1);
        EXPECT_TRUE(s.device.WaitFor(HZXM_PTZ_REQ, 1, 20000));
        EXPECT_EQ(s.device.CountOf(HZXM_MONITOR_START_REQ), 1);
    }
    {
        Session s(o);
        ASSERT_EQ(s.Prepare(), 1);
        ASSERT_EQ(s.parser.PlayVideoFile(Recording(T(2014, 3, 15, 10, 0, 0), T(2014, 3, 15, 10, 5, 0))), 1);
        EXPECT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 1, 20000));
        EXPECT_EQ(Actions(s.device), std::vector<std::string>{"Start"});
        EXPECT_TRUE(Eventually([&] { return s.parser.GetStatus() == Statue_PLAYING; }));
    }
}

TEST(HzxmDevice, SecondPlaybackReplacesTheFirst) {
    Session s;
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.parser.PlayVideoFile(Recording(T(2014, 3, 15, 10, 0, 0), T(2014, 3, 15, 10, 5, 0))), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 1, 20000));
    ASSERT_EQ(s.parser.PlayVideoFile(Recording(T(2014, 3, 15, 11, 0, 0), T(2014, 3, 15, 11, 5, 0))), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 3, 20000));
    EXPECT_EQ(Actions(s.device), (std::vector<std::string>{"Start", "Stop", "Start"}));
    EXPECT_EQ(s.device.CountOf(HZXM_PLAYBACK_CLAIM_REQ), 2);
}

// ---------------------------------------------------------------- device-ID lookup

TEST(HzxmDevice, DeviceIdIsLookedUpFirst) {
    FakeDevice device(Options());
    ASSERT_TRUE(device.Start());
    FakeLookup lookup;
    ASSERT_TRUE(lookup.Start());
    lookup.SetReply(1, FakeLookup::ReplyXml("127.0.0.1", device.Port()));
    HzxmParser p;
    p.SetTimings(FastTimings());
    p.SetLookupService("127.0.0.1", lookup.Port());
    ASSERT_EQ(p.Prepare("ABCDEFGHIJ0123456789", 9, "admin", "secret", 0, 0), 1);
    EXPECT_EQ(p.DeviceAddress(), "127.0.0.1");
    EXPECT_EQ(p.DevicePort(), device.Port());
    std::vector<uint8_t> req = lookup.LastRequest();
    EXPECT_EQ(req, HzxmParser::MakeDeviceAddressRequest("ABCDEFGHIJ0123456789"));
    p.Stop();

    // A reply that arrives in two pieces is read whole.
    lookup.SetSplitMs(30);
    ASSERT_EQ(p.Prepare("ABCDEFGHIJ0123456789", 9, "admin", "secret", 0, 0), 1);
    EXPECT_EQ(p.DevicePort(), device.Port());
    p.Stop();

    // A dotted address skips the lookup.
    ASSERT_EQ(p.Prepare("127.0.0.1", device.Port(), "admin", "secret", 0, 0), 1);
    EXPECT_EQ(lookup.Requests(), 2);
    p.Stop();

    // Any declaration is read byte-wise: an address ending in a UTF-8 lead
    // byte is not followed past the reply's end.
    lookup.SetSplitMs(0);
    lookup.SetReply(1, "<?xml version=\"1.0\"?><Reply><Device><DeviceIP>127.0.0.\xC9");
    EXPECT_NE(p.Prepare("ABCDEFGHIJ0123456789", 9, "admin", "secret", 0, 0), 1);
    p.Stop();
}

TEST(HzxmDevice, DeviceIdLookupFailures) {
    FakeLookup lookup;
    ASSERT_TRUE(lookup.Start());
    HzxmTimings t = FastTimings();
    t.lookupPolls = 30;
    auto attempt = [&](uint32_t word, const std::string &xml, bool silent, int *status) {
        lookup.SetReply(word, xml, silent);
        HzxmParser p;
        p.SetTimings(t);
        p.SetLookupService("127.0.0.1", lookup.Port());
        int r = p.Prepare("DEVICE123", 80, "admin", "secret", 0, 0);
        *status = p.GetStatus();
        return std::make_pair(r, p.DevicePort());
    };
    int status = 0;
    EXPECT_EQ(attempt(0, FakeLookup::ReplyXml("127.0.0.1", 1234), false, &status).first, 0);
    EXPECT_EQ(status, Statue_CONNECTING);
    EXPECT_EQ(attempt(1, "", true, &status).first, 0);
    EXPECT_EQ(status, Statue_NET_ERROR);
    EXPECT_EQ(attempt(1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b><DeviceIP>" + std::string(300, '1') +
                              "</DeviceIP></b></a>", false, &status).first, 0);
    EXPECT_EQ(attempt(1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b><DeviceIP", false, &status).first, 0);
    EXPECT_EQ(attempt(1, "short", false, &status).first, 0);
    EXPECT_EQ(attempt(1, std::string(6000, 'x'), false, &status).first, 0);   // fills the buffer, stays terminated

    // No MediaPort: the port stays as it was (80 on a new parser); the address is found.
    {
        lookup.SetReply(1, FakeLookup::ReplyXml("127.0.0.1", 0));
        HzxmParser p;
        p.SetTimings(t);
        p.SetLookupService("127.0.0.1", lookup.Port());
        EXPECT_EQ(p.QueryDeviceAddress("DEVICE123"), 1);
        EXPECT_EQ(p.ReadDeviceAddressReply(), 1);
        EXPECT_EQ(p.DeviceAddress(), "127.0.0.1");
        EXPECT_EQ(p.DevicePort(), 80);
    }
    // The lookup service cannot be reached.
    int port = lookup.Port();
    lookup.Stop();
    HzxmParser p;
    p.SetTimings(t);
    p.SetLookupService("127.0.0.1", port);
    EXPECT_EQ(p.Prepare("DEVICE123", 80, "admin", "secret", 0, 0), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

// Stop does not wait out a device-ID lookup that gets no answer.
TEST(HzxmDevice, StopEndsADeviceIdLookupWaitAtOnce) {
    FakeLookup lookup;
    ASSERT_TRUE(lookup.Start());
    lookup.SetReply(1, "", true);
    HzxmTimings t = FastTimings();
    t.lookupPolls = 400;
    t.lookupPollMs = 20;   // 8 s of polls
    HzxmParser p;
    p.SetTimings(t);
    p.SetLookupService("127.0.0.1", lookup.Port());
    std::atomic<int> prepared{100};
    std::thread preparing([&] { prepared = p.Prepare("DEVICE123", 80, "admin", "secret", 0, 0); });
    ASSERT_TRUE(Eventually([&] { return lookup.Requests() >= 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        p.Stop();
        stopped = true;
    });
    EXPECT_TRUE(Eventually([&] { return stopped.load(); }, 20000));
    stopper.join();
    preparing.join();
    EXPECT_EQ(prepared.load(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST(HzxmDevice, DestroyedWhileLiveWithPtzPending) {
    Session *s = new Session();
    ASSERT_EQ(s->Prepare(), 1);
    ASSERT_EQ(s->parser.StartStream(), 1);
    EXPECT_EQ(s->parser.DoPtzControlEx(10, 1, 0), 1);
    delete s;   // parser threads end before the device goes
}

// A parser released without Stop right after a PTZ move still sends the
// move's stop message, or the camera would keep turning.
TEST(HzxmDevice, DestructionLetsAPendingPtzStopMessageOut) {
    FakeDevice device(Options());
    ASSERT_TRUE(device.Start());
    HzxmTimings t = FastTimings();
    t.ptzStopDelayMs = 150;
    auto *p = new HzxmParser;
    p->SetTimings(t);
    ASSERT_EQ(p->Prepare("127.0.0.1", device.Port(), "admin", "secret", 0, 0), 1);
    ASSERT_EQ(p->StartStream(), 1);
    ASSERT_EQ(p->DoPtzControlEx(12, 3, 0), 1);
    ASSERT_TRUE(device.WaitFor(HZXM_PTZ_REQ, 1, 20000));
    delete p;
    EXPECT_TRUE(device.WaitFor(HZXM_PTZ_REQ, 2, 20000));
    std::vector<hzxmfake::Message> ptz = Of(device, HZXM_PTZ_REQ);
    ASSERT_EQ(ptz.size(), 2u);
    EXPECT_EQ(ParseBody(ptz[1].body)["OPPTZControl"]["Parameter"]["Preset"].asInt(), -1) << "the stop message";
}

}  // namespace

namespace {

// A seek empties only the media side: a command message half received when
// the seek comes still completes.
TEST(HzxmDevice, SeekKeepsAHalfReceivedCommandMessage) {
    DeviceOptions o = Options();
    o.answerActions = false;   // nothing else on the command connection meanwhile
    Session s(o);
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.parser.PlayVideoFile(Recording(T(2014, 3, 15, 10, 0, 0), T(2014, 3, 15, 10, 5, 0))), 1);
    ASSERT_TRUE(s.device.WaitFor(HZXM_PLAYBACK_REQ, 1, 20000));
    std::vector<uint8_t> alarm = FakeDevice::MakeMessage(
        HZXM_ALARM, 0x1b,
        "{\"AlarmInfo\":{\"Channel\":1,\"Event\":\"VideoBlind\",\"StartTime\":\"2014-03-15 10:00:01\"},\"Name\":\"A\"}");
    s.device.SendCommandBytes(std::vector<uint8_t>(alarm.begin(), alarm.begin() + 40));
    ASSERT_TRUE(Eventually([&] { return s.parser.CommandBufferFill() == 40; }));
    s.parser.Seek(T(2014, 3, 15, 10, 2, 0));
    EXPECT_EQ(s.parser.CommandBufferFill(), 40u);
    s.device.SendCommandBytes(std::vector<uint8_t>(alarm.begin() + 40, alarm.end()));
    _AlarmInfo a{};
    ASSERT_TRUE(Eventually([&] { return s.parser.AlarmsForTest().GetNextAlarmCopy(a); }));
    EXPECT_EQ(a.nAlarmType, 5);
}

// Pause and Resume change the status only when their requests went out.
TEST(HzxmDevice, PauseAndResumeKeepTheStatusWhenTheSendFails) {
    Session s;
    ASSERT_EQ(s.Prepare(), 1);
    ASSERT_EQ(s.parser.PlayVideoFile(Recording(T(2014, 3, 15, 10, 0, 0), T(2014, 3, 15, 10, 5, 0))), 1);
    ASSERT_TRUE(Eventually([&] { return s.parser.GetStatus() == Statue_PLAYING; }));
    s.device.ResetCommandConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.parser.Pause();
    EXPECT_NE(s.parser.GetStatus(), Statue_PAUSE);
    s.parser.SetStatus(Statue_PAUSE);
    s.parser.Resume();
    EXPECT_EQ(s.parser.GetStatus(), Statue_PAUSE);
}

}  // namespace

namespace {

TEST(HzxmDevice, OperationsOnAnIdleParser) {
    HzxmParser p;
    p.SetTimings(FastTimings());
    EXPECT_EQ(p.GetStatus(), Statue_READY);
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_EQ(p.DoPtzControlEx(9, 1, 0), 0);
    EXPECT_EQ(p.GetChannelNum(), 0);   // no device known
    EXPECT_EQ(p.Pause(), 0);
    EXPECT_EQ(p.Resume(), 0);
    EXPECT_EQ(p.Seek(T(2014, 3, 15, 10, 0, 0)), 0);
    EXPECT_EQ(p.GetStatus(), Statue_READY) << "pause, resume and seek without playback change nothing";
    EXPECT_EQ(p.SetNetwork(_NetworkSetting{}, 0), 0);
    EXPECT_EQ(p.GetNetwork(0), 0);
    EXPECT_EQ(p.SetDeviceChannelInfo(_ChannelInfoSetting{}), 0);
    EXPECT_EQ(p.GetDeviceChanelInfo(), 0);
    _ChannelInfoSetting ch{};
    EXPECT_EQ(p.GetNextChanelInfo(ch), nullptr);
    _NetworkSetting net{};
    EXPECT_EQ(p.GetNextNetwork(net), nullptr);
    EXPECT_EQ(p.GetVideoFrameLeft(), 0);
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(p.Open("127.0.0.1", 1234), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
    p.Stop();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST(HzxmDevice, ChannelCountProbeWhenTheDeviceIsGone) {
    int port;
    HzxmParser p;
    p.SetTimings(FastTimings());
    {
        Session s;
        port = s.device.Port();
        ASSERT_EQ(p.Prepare("127.0.0.1", port, "admin", "secret", 0, 0), 1);
        p.Stop();
    }
    EXPECT_EQ(p.GetChannelNum(), 0);
}

}  // namespace

// The password is needed while the parser lives (a channel-count probe logs in
// again), but not one byte of it stays in the object's memory once it is
// destroyed.
TEST(HzxmDevice, ThePasswordIsWipedWhenTheParserGoes) {
    FakeDevice device(Options());
    ASSERT_TRUE(device.Start());
    alignas(HzxmParser) unsigned char storage[sizeof(HzxmParser)];
    HzxmParser *parser = new (storage) HzxmParser();
    parser->SetTimings(FastTimings());
    ASSERT_EQ(parser->Prepare("127.0.0.1", device.Port(), "admin", "secret", 0, 0), 1);
    parser->Stop();
    const std::string secret = "secret";
    auto holdsSecret = [&] {
        return std::search(storage, storage + sizeof storage, secret.begin(), secret.end()) != storage + sizeof storage;
    };
    EXPECT_TRUE(holdsSecret()) << "kept for the parser's life";
    parser->~HzxmParser();
    EXPECT_FALSE(holdsSecret());
}

// No thread left for the command or media thread: that Prepare or stream start
// fails, the process goes on, and the parser works once threads are there.
TEST(HzxmDevice, AThreadThatCannotStartFailsThatOperationOnly) {
    Session s;
    FailNextThreadStartsForTest(1);
    EXPECT_EQ(s.Prepare(), 0);
    EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
    ASSERT_EQ(s.Prepare(), 1);
    FailNextThreadStartsForTest(1);
    EXPECT_EQ(s.parser.StartStream(), 0);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_TRUE(Eventually([&] { return s.parser.GetVideoFrameLeft() > 0; }));
    FailNextThreadStartsForTest(1);
    EXPECT_EQ(s.parser.DoPtzControlEx(9, 1, 0), 0);
    EXPECT_EQ(s.parser.DoPtzControlEx(9, 1, 0), 1);
    EXPECT_TRUE(s.device.WaitFor(HZXM_PTZ_REQ, 2, 20000));
}
