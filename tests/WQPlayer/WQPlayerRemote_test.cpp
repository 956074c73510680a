// The player's record search, playback controls and download, driven by a
// scripted parser: what reaches the parser, what reaches the delegate and the
// tile, and that every thread is done when stop() or the destructor returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "StatusCodes.h"
#include "TestFiles.h"
#include "WQPlayerTestKit.h"

using namespace wqtest;

namespace {

// Narrows each part to its field's width and leaves the last field 0; the seek test passes Time(0,
// 0, 0, 8, 30, 5) because only the hour and second of a seek target are checked.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{int16_t(y), int16_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

// Builds one listing entry of 5 MiB (5u << 20 = 5242880 bytes) that runs from startHour:00:00 to
// startHour:15:00 on the same day; f{} zeroes every other field, so pFileName stays null.
_VideoFileInfo Recording(const char *name, int startHour, int channel = 0) {
    _VideoFileInfo f{};
    std::snprintf(f.VideoFileName, sizeof f.VideoFileName, "%s", name);
    f.nFileNameLength = uint32_t(std::strlen(name));
    f.nFileSize = 5u << 20;
    f.Channel = int16_t(channel);
    f.StartTime = Time(2013, 5, 7, startHour, 0, 0);
    f.EndTime = Time(2013, 5, 7, startHour, 15, 0);
    return f;
}

// Records the one search result; the player may be released once it came.
class SearchDelegate : public WQPlayerDelegate {
public:
    // One callback's arguments, copied so they can be checked after the player is gone.
    struct Result {
        int status = 0;
        bool hasArray = false;
        std::vector<_VideoFileInfo> files;
        std::vector<std::string> names;   // *pFileName, read during the call
    };
    // A null array is recorded as hasArray false rather than as an empty list. The copy is built
    // before taking the lock, then appended and waiters woken.
    void playerFeedbackStatusVideoFiles(WQPlayer *, int status, const std::vector<_VideoFileInfo> *files) override {
        Result r;
        r.status = status;
        r.hasArray = files != nullptr;
        if (files) {
            r.files = *files;
            // A null pFileName becomes "(null)", so a name check fails with a readable value
            // instead of crashing.
            for (const auto &f : *files) r.names.push_back(f.pFileName ? std::string(f.pFileName) : "(null)");
        }
        std::lock_guard<std::mutex> l(m);
        results.push_back(r);
        cv.notify_all();
    }
    // Returns the first result without removing it, so Count still includes it; an empty optional
    // means nothing arrived within timeoutMs.
    std::optional<Result> Wait(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !results.empty(); })) return {};
        return results.front();
    }
    // Read after the player is released to prove exactly one callback came, none late.
    size_t Count() {
        std::lock_guard<std::mutex> l(m);
        return results.size();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<Result> results;
};

// Fast timings with no wait before the search asks the parser; a test that needs the wait sets
// searchWait again.
WQPlayerTimings Timings() {
    WQPlayerTimings t = FastTimings();
    t.searchWait = std::chrono::milliseconds(0);
    return t;
}

// ---------------------------------------------------------------- search

struct SearchCase {
    const char *name;
    int prepare;
    // INT32_MIN leaves the fake's search result unset.
    int searchResult;   // INT32_MIN: the number queued
    int queued;
    int expectStatus;
    // False when a failed prepare must keep the player from ever calling search.
    bool expectSearched;
};

class PlayerSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PlayerSearch, ReportsOnceWhatTheDeviceListed) {
    const SearchCase &c = GetParam();
    auto *fake = new FakeParser;
    fake->SetPrepareResult(c.prepare);
    if (c.searchResult != INT32_MIN) fake->SetSearchResult(c.searchResult);
    const char *names[] = {"/a/08.00.00.h264", "/a/09.00.00.h264", "/a/10.00.00.h264"};
    // Entry i gets name i, start hour 8 + i and channel i, so the order and channel checks below
    // line up; queued may not exceed the three names.
    for (int i = 0; i < c.queued; ++i) fake->QueueVideoFile(Recording(names[i], 8 + i, i), names[i]);
    SearchDelegate delegate;
    {
        WQPlayer player(4, fake);
        player.setTimings(Timings());
        player.setDelegate(&delegate);
        // Channel 2, the whole day and file type 3, all four of which reach the parser unchanged,
        // as the checks on calls[0] show.
        player.searchVideoFile(LiveParams(2), Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 3);
        auto result = delegate.Wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(c.expectStatus, result->status);
        // Only a positive status comes with an array; status 0 and failures come with none.
        EXPECT_EQ(c.expectStatus >= 1, result->hasArray);
        if (c.expectStatus >= 1) {
            ASSERT_EQ(size_t(c.queued), result->files.size());
            for (int i = 0; i < c.queued; ++i) {
                EXPECT_STREQ(names[i], result->files[i].VideoFileName);
                EXPECT_EQ(names[i], result->names[i]);
                EXPECT_EQ(i, result->files[i].Channel);
            }
        }
        const auto calls = fake->SearchCalls();
        // Exactly one search call when prepare succeeded, none otherwise.
        ASSERT_EQ(c.expectSearched ? 1u : 0u, calls.size());
        if (c.expectSearched) {
            EXPECT_EQ(2, calls[0].channel);
            EXPECT_EQ(3, calls[0].fileType);
            EXPECT_EQ(23, calls[0].end.hour);
            EXPECT_EQ(59, calls[0].end.second);
        }
        // Released right after the result, as the search view does.
    }
    // The destructor has returned here, so a second callback would already have been counted.
    EXPECT_EQ(1u, delegate.Count());
}

// A prepare of 1 lets the search run; 0 gives Statue_NET_ERROR and -1 gives Statue_LOGIN_FAIL,
// neither searching. A search result of 0 passes through as status 0, and -1 (no reply) passes
// through as -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerSearch,
    ::testing::Values(SearchCase{"ThreeInQueueOrder", 1, INT32_MIN, 3, 3, true},
                      SearchCase{"PrepareZero", 0, INT32_MIN, 3, Statue_NET_ERROR, false},
                      SearchCase{"PrepareNegativeIsNotReady", -1, INT32_MIN, 3, Statue_LOGIN_FAIL, false},
                      SearchCase{"DeviceListedNone", 1, 0, 0, 0, true},
                      SearchCase{"NoReply", 1, -1, 0, -1, true}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

// With a 30 s wait set, releasing the player must end the wait early; finishing in under 10 s
// shows it did.
TEST(PlayerSearchWait, TheWaitBeforeAskingIsSettable) {
    // A player released while its search still waits does not wait the
    // whole time, and no callback reaches a delegate after the release.
    auto *fake = new FakeParser;
    SearchDelegate delegate;
    const auto t0 = std::chrono::steady_clock::now();
    {
        WQPlayer player(4, fake);
        WQPlayerTimings t = Timings();
        t.searchWait = std::chrono::seconds(30);
        player.setTimings(t);
        player.setDelegate(&delegate);
        player.searchVideoFile(LiveParams(0), Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 1);
        // Waiting for the prepare call makes sure the search thread is running when the player is
        // released.
        ASSERT_TRUE(WaitFor([&] { return fake->PrepareCount() == 1; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // The one result, given before the release ended.
    EXPECT_EQ(1u, delegate.Count());
}

// ---------------------------------------------------------------- playback

class PlayerPlayback : public ::testing::Test {
protected:
    // The delegate and display are set before any test starts playback; clip.ok() fails the test
    // early when the fixture file could not be read.
    void SetUp() override {
        fake = new FakeParser;
        player = std::make_unique<WQPlayer>(4, fake);
        player->setTimings(Timings());
        player->setDelegate(&delegate);
        player->setOpenDisplay(&display);
        ASSERT_TRUE(clip.ok());
    }
    // player may already be null when a test released it; stop() runs before reset so the
    // destructor is also exercised with nothing running.
    void TearDown() override {
        if (player) player->stop();
        player.reset();
    }
    // Plays and waits until the decode thread is up.
    void Play() {
        player->play(LiveParams(1), Recording("/r/08.h264", 8));
        // Playback is up once the start thread has finished and the decode thread has not exited.
        ASSERT_TRUE(WaitFor([&] { return !player->isStartingPlayback() && !player->exitDecodeThread(); }));
    }

    FakeParser *fake = nullptr;
    RecordingDelegate delegate;
    RecordingDisplay display;
    std::unique_ptr<WQPlayer> player;
    H264Clip clip{FixturePath("cif_25.h264")};
};

// Ten frames queued give ten pictures and ten time stamps, the first being 30600000.
TEST_F(PlayerPlayback, PlaysTheRecordingAndReportsItsTimeStamps) {
    Play();
    const auto plays = fake->PlayCalls();
    ASSERT_EQ(1u, plays.size());
    EXPECT_STREQ("/r/08.h264", plays[0].VideoFileName);
    // The player forwards the listing entry as given, and Recording left pFileName null.
    EXPECT_EQ(nullptr, plays[0].pFileName);
    EXPECT_EQ(1, fake->PrepareCalls()[0].channel);
    EXPECT_TRUE(player->isPlaybackMode());
    fake->QueueClip(clip, 25, 0, 10, 0, 30600000);
    ASSERT_TRUE(fake->WaitUntilDrained());
    EXPECT_EQ(10, display.Pictures());
    ASSERT_EQ(10u, delegate.Pts().size());
    EXPECT_EQ(30600000u, delegate.Pts()[0]);
}

// With the parser reporting Statue_CONNECTING, play() is refused synchronously, so prepare is
// never called.
TEST_F(PlayerPlayback, PlayWhileConnectingIsIgnored) {
    fake->SetStatus(Statue_CONNECTING);
    player->play(LiveParams(1), Recording("/r/08.h264", 8));
    // The refusal is made before any thread could start.
    EXPECT_FALSE(player->isStartingPlayback());
    EXPECT_FALSE(player->isPlaybackMode());
    EXPECT_EQ(0, fake->PrepareCount());
}

// Pause and resume act on the status the last poll read, not on the parser's.
struct ControlStep {
    // Which call a step makes; the remaining fields are the expected totals after it.
    const char *op;     // "poll", "pause", "resume"
    int pauses, resumes;
    bool paused;
};

TEST_F(PlayerPlayback, PauseAndResumeFollowThePolledStatus) {
    Play();
    // The fake's PlayVideoFile set status 1, but no poll has read it yet.
    const ControlStep steps[] = {
        {"pause", 0, 0, false},   // cached status still 0
        {"poll", 0, 0, false},    // reads 1
        {"pause", 1, 0, true},
        {"pause", 1, 0, true},    // already paused
        {"resume", 1, 0, true},   // cached status still 1
        {"poll", 1, 0, true},     // reads 6
        {"resume", 1, 1, false},
        {"resume", 1, 1, false},  // not paused
    };
    // Each step makes one call, then checks cumulative pause and resume counts, so a forwarded
    // call shows up as a count increasing by one.
    for (const ControlStep &s : steps) {
        SCOPED_TRACE(s.op);
        // status() is the poll that updates the cached status which pause and resume act on.
        if (!std::strcmp(s.op, "poll")) player->status();
        if (!std::strcmp(s.op, "pause")) player->pause();
        if (!std::strcmp(s.op, "resume")) player->resume();
        EXPECT_EQ(s.pauses, fake->PauseCount());
        EXPECT_EQ(s.resumes, fake->ResumeCount());
        EXPECT_EQ(s.paused, player->isPaused());
    }
}

// Five frames before the seek give five time stamps; five more decoded inside the seek hook reach
// the display (ten pictures in total) but give none; one frame after the seek gives exactly one
// more.
TEST_F(PlayerPlayback, NoTimeStampsWhileSeeking) {
    Play();
    fake->QueueClip(clip, 25, 0, 5, 0, 1000);
    ASSERT_TRUE(fake->WaitUntilDrained());
    size_t duringSeek = 0, beforeSeek = 0;
    fake->SetSeekHook([&](const _DateTime &) {
        beforeSeek = delegate.Pts().size();
        // Frames decoded while the seek runs report nothing.
        fake->QueueClip(clip, 25, 5, 5, 0, 2000);
        // Draining inside the hook ensures those frames are decoded before seek() returns.
        fake->WaitUntilDrained();
        duringSeek = delegate.Pts().size() - beforeSeek;
    });
    player->seek(Time(0, 0, 0, 8, 30, 5));
    EXPECT_EQ(10, display.Pictures());
    EXPECT_EQ(0u, duringSeek);
    ASSERT_EQ(1u, fake->SeekCalls().size());
    // Only the time of day of the seek target is checked.
    EXPECT_EQ(8, fake->SeekCalls()[0].hour);
    EXPECT_EQ(5, fake->SeekCalls()[0].second);
    fake->QueueClip(clip, 25, 10, 1, 0, 3000);
    ASSERT_TRUE(fake->WaitUntilDrained());
    EXPECT_EQ(beforeSeek + 1, delegate.Pts().size());
}

// HoldPrepare blocks the fake inside prepare; WaitUntilHeld confirms the start thread reached it
// before stop() is called.
TEST_F(PlayerPlayback, StopWhilePreparingEndsTheStartAtOnce) {
    fake->HoldPrepare(true);
    player->play(LiveParams(1), Recording("/r/08.h264", 8));
    ASSERT_TRUE(fake->WaitUntilHeld());
    player->stop();
    // stop returned: the start thread is over and started nothing.
    EXPECT_FALSE(player->isStartingPlayback());
    EXPECT_TRUE(player->exitDecodeThread());
    // No play call proves the start thread gave up after the held prepare instead of continuing.
    EXPECT_TRUE(fake->PlayCalls().empty());
    EXPECT_EQ(Statue_STOPPED, player->status());
    // Released straight away: nothing of it runs any more.
    player.reset();
}

// Passes if the destructor returns without hanging or crashing while the start thread is blocked
// in prepare.
TEST_F(PlayerPlayback, ReleasedWhilePreparingIsSafe) {
    fake->HoldPrepare(true);
    player->play(LiveParams(1), Recording("/r/08.h264", 8));
    ASSERT_TRUE(fake->WaitUntilHeld());
    player.reset();   // no stop: the destructor waits for the start thread
}

// A pane shows failures and the pause, not the steps of a working start.
TEST_F(PlayerPlayback, PlaybackTitlesShowFailures) {
    // Sets playback mode directly, without starting a playback, so each status poll sets a pane
    // title.
    WQPlayerTestAccess::SetPlaybackMode(*player, true);
    const struct {
        int status;
        bool shown;
    } cases[] = {{Statue_CONNECTING, false}, {Statue_CONNECTED, false}, {Statue_PLAYING, false},
                 {Statue_PAUSE, true},       {Statue_STOPPED, true},    {Statue_CONNECT_FAIL, true},
                 {Statue_NET_ERROR, true},   {Statue_PASSWORD_ERROR, true}, {Statue_NODATA_ERROR, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        fake->SetStatus(c.status);
        // Each poll must append a title: empty for connecting, connected and playing, and the
        // code's description for every other status.
        player->status();
        ASSERT_FALSE(display.Titles().empty());
        EXPECT_EQ(c.shown ? WQPlayerDescription::localizedDescriptionWithCode(c.status) : std::string(),
                  display.Titles().back());
    }
}

struct FailedStart {
    const char *name;
    int prepare;
    int play;
};

// Reuses the playback fixture with a parameter per failing start.
class PlayerFailedStart : public PlayerPlayback, public ::testing::WithParamInterface<FailedStart> {};

// A prepare of 0 or below, or a refused play, must end the start with the decode thread exited,
// the protocol exit flag set and the failure text as the last title.
TEST_P(PlayerFailedStart, ShowsAFailureTextAndStartsNoDecoder) {
    fake->SetPrepareResult(GetParam().prepare);
    fake->SetPlayResult(GetParam().play);
    player->play(LiveParams(1), Recording("/r/08.h264", 8));
    ASSERT_TRUE(WaitFor([&] { return !player->isStartingPlayback(); }));
    EXPECT_TRUE(player->exitDecodeThread());
    EXPECT_TRUE(player->protocolExit());
    ASSERT_FALSE(display.Titles().empty());
    EXPECT_EQ(WQPlayer::playbackFailureText(), display.Titles().back());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerFailedStart,
                         ::testing::Values(FailedStart{"PrepareFails", 0, 1}, FailedStart{"PrepareNegative", -3, 1},
                                           FailedStart{"PlayRefused", 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- download

// Captures this process's standard error (the log) while it lives.
class StderrCapture {
public:
    // Flushing first keeps output buffered before the capture out of the file; fd 2 is saved with
    // dup, then replaced by the file, whose own descriptor is closed once duplicated.
    StderrCapture() {
        std::fflush(stderr);
        m_saved = dup(2);
        m_file = dir.path + "/stderr.txt";
        int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // The destructor body runs before the member dir is destroyed, so restoring still finds the
    // file.
    ~StderrCapture() { Restore(); }
    // Restoring happens at most once because m_saved is set to -1; each call then returns the
    // whole captured file.
    std::string Restore() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
        }
        std::vector<uint8_t> bytes = ReadFileBytes(m_file);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    TempDir dir;
    std::string m_file;
    int m_saved = -1;
};

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ffprobe's codec, size, rate and frame count of a file; empty on failure.
struct Probe {
    std::string codec;
    int width = 0, height = 0, frames = 0;
    std::string rate;
};
// Asks ffprobe for the first video stream with frames actually counted, as bare CSV; when the
// output does not parse into all five fields, every field stays at its default.
Probe ProbeFile(const std::string &path) {
    Probe p;
    const std::string out =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=codec_name,width,height,avg_frame_rate,nb_read_frames -of csv=p=0 '" + path + "'");
    char codec[32] = {0}, rate[32] = {0};
    // %31[^,] reads at most 31 characters up to a comma, fitting the 32-byte buffers.
    if (std::sscanf(out.c_str(), "%31[^,],%d,%d,%31[^,],%d", codec, &p.width, &p.height, rate, &p.frames) == 5) {
        p.codec = codec;
        p.rate = rate;
    }
    return p;
}

// The player polls an empty queue for over twenty rounds but logs the failure once; the frames
// before the first key frame are dropped, so with frames 10 to 49 queued and the key frame at 25
// the file and the delegate both get clip.size() - 25 frames.
TEST_F(PlayerPlayback, DownloadBeginsAtTheFirstKeyFrameAndEndsWithTheStream) {
    TempDir dir;
    const std::string path = dir.path + "/rec.mp4";
    StderrCapture log;
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/08.h264", 8), path);
    ASSERT_TRUE(player->isDownloading());
    // An empty queue for a while: logged once, not at every poll.
    const int polls = fake->GetNextFrameCount();
    ASSERT_TRUE(WaitFor([&] { return fake->GetNextFrameCount() > polls + 20; }));
    // Frames as a device without rates or sizes sends them, beginning in the
    // middle of a key-frame interval: frames 10 to 49, key frame at 25.
    fake->QueueClip(clip, 25, 10, 0, 0, 5000, 0, 0);
    // A Statue_NODATA_ERROR status is what ends the download without a stop call.
    fake->SetStatus(Statue_NODATA_ERROR);   // the device ended the stream
    ASSERT_TRUE(WaitFor([&] { return !player->isDownloading(); }));
    const std::string text = log.Restore();
    // The log line is matched exactly as the player writes it.
    EXPECT_EQ(1u, Occurrences(text, "GetNextDowloadFrame Fail")) << text;
    // Every queued frame was consumed, including the dropped ones before the key frame.
    EXPECT_EQ(0, fake->FramesLeft());
    const Probe p = ProbeFile(path);
    EXPECT_EQ("h264", p.codec);
    EXPECT_EQ(352, p.width);
    EXPECT_EQ(288, p.height);
    EXPECT_EQ("25/1", p.rate);
    EXPECT_EQ(int(clip.size()) - 25, p.frames);
    // Time stamps of the frames written reached the delegate.
    EXPECT_EQ(clip.size() - 25, delegate.Pts().size());
    // The parser is stopped once, by the player itself, when the stream ends.
    EXPECT_EQ(1, fake->StopCount());
    // Nothing is left to stop.
    EXPECT_EQ("", player->onStopDownloadRemoteFile());
}

TEST_F(PlayerPlayback, DownloadStoppedMidwayLeavesACompleteFile) {
    TempDir dir;
    const std::string path = dir.path + "/stopped midway.mp4";
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/08.h264", 8), path);
    // A second download while one runs only logs.
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/09.h264", 9), dir.path + "/other.mp4");
    // So does a playback on the same player: the two would share one queue.
    player->play(LiveParams(1), Recording("/r/09.h264", 9));
    EXPECT_FALSE(player->isStartingPlayback());
    EXPECT_FALSE(player->isPlaybackMode());
    fake->QueueClip(clip, 25, 0, 30, 0, 5000, 0, 0);
    ASSERT_TRUE(fake->WaitUntilDrained());
    // Stopping returns the path of the download it ended, and the file holds all 30 frames queued
    // from frame 0.
    EXPECT_EQ(path, player->onStopDownloadRemoteFile());
    EXPECT_FALSE(player->isDownloading());
    ASSERT_EQ(1u, fake->PlayCalls().size());
    EXPECT_STREQ("/r/08.h264", fake->PlayCalls()[0].VideoFileName);
    const Probe p = ProbeFile(path);
    EXPECT_EQ("h264", p.codec);
    EXPECT_EQ(30, p.frames);
    EXPECT_FALSE(access((dir.path + "/other.mp4").c_str(), F_OK) == 0);
}

TEST_F(PlayerPlayback, DownloadRefusedWhilePlayingAndForOverlongPaths) {
    TempDir dir;
    // A 1024-character path and an empty path are both refused before any download starts.
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/08.h264", 8), std::string(1024, 'a'));
    EXPECT_FALSE(player->isDownloading());
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/08.h264", 8), "");
    EXPECT_FALSE(player->isDownloading());
    Play();
    // Refused while playing; the single play call is the one Play() made.
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/08.h264", 8), dir.path + "/x.mp4");
    EXPECT_FALSE(player->isDownloading());
    EXPECT_EQ(1u, fake->PlayCalls().size());
}

// With nothing downloading, the stop returns an empty path and never stops the parser.
TEST_F(PlayerPlayback, StopWithoutDownloadChangesNothing) {
    EXPECT_EQ("", player->onStopDownloadRemoteFile());
    EXPECT_EQ(0, fake->StopCount());
}

// stop() ends the download as well, and the file it leaves is complete with all ten frames
// readable.
TEST_F(PlayerPlayback, StopEndsARunningDownload) {
    TempDir dir;
    const std::string path = dir.path + "/rec.mp4";
    player->onStartDownloadRemoteFile(LiveParams(1), Recording("/r/08.h264", 8), path);
    fake->QueueClip(clip, 25, 0, 10, 0, 5000, 0, 0);
    ASSERT_TRUE(fake->WaitUntilDrained());
    player->stop();
    EXPECT_FALSE(player->isDownloading());
    EXPECT_EQ(10, ProbeFile(path).frames);
}

}  // namespace
