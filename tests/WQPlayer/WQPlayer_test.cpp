// The player object with a scripted parser: start guards, stop in every
// state, status titles, alarms, PTZ and the parameters Prepare receives.
#include <gtest/gtest.h>

#include <dirent.h>

#include "ThreadStart.h"
#include "WQPlayerTestKit.h"

using namespace wqtest;

namespace {

// Counts the entries of /proc/self/task, one per thread on Linux, skipping "." and "..". If the
// directory cannot be opened it returns 0, and a before/after comparison would then see 0 both
// times.
int ThreadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Members are built in declaration order: fake first, then the player that takes it. The
// destructor body runs before any member is destroyed, so stop() ends the player's threads while
// the display and delegate still exist.
struct Rig {
    FakeParser *fake = new FakeParser;   // owned by the player
    WQPlayer player{0, fake};
    RecordingDisplay display;
    RecordingDelegate delegate;
    Rig() {
        player.setTimings(FastTimings());
        player.setOpenDisplay(&display);
        player.setDelegate(&delegate);
    }
    ~Rig() { player.stop(); }
};

}  // namespace

// Only statuses 0 and 2 allow a start. Every other code, negative errors included, must leave
// Prepare uncalled and the stream type at 0.
TEST(WQPlayerStart, StartsOnlyFromReadyOrStopped) {
    const struct { int status; bool starts; } cases[] = {
        {0, true}, {2, true}, {1, false}, {3, false}, {4, false}, {5, false}, {6, false}, {-1, false}, {-9, false},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.fake->SetStatus(c.status);
        rig.player.start(LiveParams(), 1);
        if (c.starts) {
            ASSERT_TRUE(WaitFor([&] { return rig.fake->StartStreamCount() == 1; })) << "status " << c.status;
            EXPECT_EQ(rig.player.streamType(), 1);
        } else {
            // A refused start gives nothing to wait for, so a fixed pause gives any wrongly
            // started thread time to reach Prepare.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(rig.fake->PrepareCount(), 0) << "status " << c.status;
            EXPECT_EQ(rig.player.streamType(), 0) << "status " << c.status;
            EXPECT_TRUE(rig.player.protocolExit());
        }
    }
}

// HoldPrepare keeps the protocol thread inside Prepare, so the player stays connecting. The decode
// thread has not started yet, so exitDecodeThread reads true while protocolExit reads false.
TEST(WQPlayerStart, SecondStartWhileConnectingChangesNothing) {
    Rig rig;
    rig.fake->HoldPrepare(true);
    WQParams first = LiveParams(0);
    rig.player.start(first, 0);
    ASSERT_TRUE(rig.fake->WaitUntilHeld());
    EXPECT_TRUE(rig.player.playerConnecting());
    EXPECT_TRUE(rig.player.exitDecodeThread());
    EXPECT_FALSE(rig.player.protocolExit());

    rig.player.start(LiveParams(3));      // refused by the guard
    rig.player.start(LiveParams(3), 2);   // refused: the status is 4
    EXPECT_EQ(rig.player.information(), first);
    EXPECT_EQ(rig.player.streamType(), 0);
    rig.fake->ReleaseHold();
    // The decode thread starts only after the held Prepare and then StartStream succeed. Each must
    // have run once, proving the refused starts queued nothing.
    ASSERT_TRUE(WaitFor([&] { return !rig.player.exitDecodeThread(); }));
    EXPECT_EQ(rig.fake->PrepareCount(), 1);
    EXPECT_EQ(rig.fake->StartStreamCount(), 1);
}

TEST(WQPlayerStart, FailedPrepareOrStartStreamStartsNoDecodeThread) {
    // Pass 0 fails Prepare, so StartStream never runs and its count stays 0. Pass 1 fails
    // StartStream after Prepare, so its count is 1. In neither pass is a frame fetched.
    for (int failing = 0; failing < 2; ++failing) {
        Rig rig;
        if (failing == 0)
            rig.fake->SetPrepareResult(0);
        else
            rig.fake->SetStartStreamResult(0);
        H264Clip clip(FixturePath("cif_25.h264"));
        rig.fake->QueueClip(clip, 25, 0, 5);
        rig.player.start(LiveParams(), 0);
        ASSERT_TRUE(WaitFor([&] { return rig.player.protocolExit(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(rig.player.exitDecodeThread());
        EXPECT_EQ(rig.fake->GetNextFrameCount(), 0);
        EXPECT_EQ(rig.fake->StartStreamCount(), failing == 0 ? 0 : 1);
        // The tile keeps the title it was given at start.
        EXPECT_EQ(rig.display.Titles(), std::vector<std::string>{"Player Ready"});
        // Reading status 4 sets the tile's title itself, so the title list grows by "Connect to
        // server..." only after this call.
        EXPECT_EQ(rig.player.status(), 4);
        EXPECT_EQ(rig.display.Titles().back(), "Connect to server...");
        rig.player.stop();
        EXPECT_EQ(rig.player.status(), 2);
        // Stopped: the player may start again.
        rig.fake->SetPrepareResult(1);
        rig.fake->SetStartStreamResult(1);
        rig.player.start(LiveParams(), 0);
        // After stop sets status 2, the guard lets a new start through, and with both results
        // restored, pictures arrive.
        ASSERT_TRUE(WaitFor([&] { return rig.display.Pictures() > 0; }));
    }
}

// A system with no thread left: the start fails (status 3, which the tile's
// watchdog restarts), the process goes on, and a later start works.
TEST(WQPlayerStart, AProtocolThreadThatCannotStartFailsThatStartOnly) {
    // The failed thread start makes start() return with the protocol side already exited and
    // Prepare never called.
    Rig rig;
    H264Clip clip(FixturePath("cif_25.h264"));
    rig.fake->QueueClip(clip, 25, 0, 5);
    FailNextThreadStartsForTest(1);
    rig.player.start(LiveParams(), 0);
    EXPECT_TRUE(rig.player.protocolExit());
    EXPECT_EQ(rig.fake->PrepareCount(), 0);
    EXPECT_EQ(rig.player.status(), Statue_CONNECT_FAIL);
    rig.player.stop();
    // The fake still reports CONNECT_FAIL, which the start guard refuses, so it is set to stopped
    // first.
    rig.fake->SetStatus(Statue_STOPPED);
    rig.player.start(LiveParams(), 0);
    ASSERT_TRUE(WaitFor([&] { return rig.display.Pictures() > 0; }));
}

// A player that never started must make no display call and no parser Stop call.
TEST(WQPlayerStop, NeverStartedReturnsAtOnceAndLeavesTheTile) {
    Rig rig;
    rig.player.stop();
    EXPECT_EQ(rig.display.Calls(), 0);
    EXPECT_EQ(rig.fake->StopCount(), 0);
    EXPECT_EQ(rig.player.status(), 0);
}

TEST(WQPlayerStop, WhileConnectingWaitsAndLeavesStopped) {
    Rig rig;
    // Holding StartStream keeps status at 4. stop() must still return only after both threads have
    // ended.
    rig.fake->HoldStartStream(true);
    rig.player.start(LiveParams(), 0);
    ASSERT_TRUE(rig.fake->WaitUntilHeld());
    EXPECT_EQ(rig.player.status(), 4);
    rig.player.stop();
    EXPECT_TRUE(rig.player.protocolExit());
    EXPECT_TRUE(rig.player.exitDecodeThread());
    EXPECT_EQ(rig.player.status(), 2);
    EXPECT_EQ(rig.display.Titles().back(), "Stopped");
    EXPECT_EQ(rig.fake->GetNextFrameCount(), 0);
}

// A device that finishes connecting just as stop() runs must not leave a
// decode thread (or a connection) behind a player that has been stopped.
TEST(WQPlayerStop, DeviceConnectingDuringStopLeavesNothingRunning) {
    // SetHeldCallSucceedsOnStop lets the held StartStream succeed while stop runs. The frame count
    // must stay put for 30 ms with no picture shown, and StopCount of 2 shows a second Stop closed
    // the late connection.
    const int before = ThreadCount();
    {
        Rig rig;
        H264Clip clip(FixturePath("cif_25.h264"));
        rig.fake->QueueClip(clip, 25);
        rig.fake->HoldStartStream(true);
        rig.fake->SetHeldCallSucceedsOnStop(true);
        rig.player.start(LiveParams(), 0);
        ASSERT_TRUE(rig.fake->WaitUntilHeld());
        rig.player.stop();
        EXPECT_TRUE(rig.player.exitDecodeThread());
        EXPECT_TRUE(rig.player.protocolExit());
        const int taken = rig.fake->GetNextFrameCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(rig.fake->GetNextFrameCount(), taken);
        EXPECT_EQ(rig.display.Pictures(), 0);
        // The late connection was closed again.
        EXPECT_EQ(rig.fake->GetStatus(), 2);
        EXPECT_EQ(rig.fake->StopCount(), 2);
        EXPECT_EQ(ThreadCount(), before);
    }
}

TEST(WQPlayerStop, HundredsOfStartStopCyclesLeaveNoThread) {
    const int before = ThreadCount();
    H264Clip clip(FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    Rig rig;
    int pictures = 0;
    // i % 3 chooses when stop lands: at once, once the decode thread runs, or once a picture newer
    // than the last cycle's total appears. Channel i % 4 and stream type i % 3 also vary across
    // cycles.
    for (int i = 0; i < 300; ++i) {
        // Every start waits for a key frame again: give it one.
        rig.fake->ClearLists();
        rig.fake->QueueClip(clip, 25, 0, 4);
        rig.player.start(LiveParams(i % 4), i % 3);
        // Vary where the stop lands: before Prepare, while decoding, later.
        if (i % 3 == 1) {
            ASSERT_TRUE(WaitFor([&] { return !rig.player.exitDecodeThread(); })) << "cycle " << i;
        }
        if (i % 3 == 2) {
            ASSERT_TRUE(WaitFor([&] { return rig.display.Pictures() > pictures; })) << "cycle " << i;
        }
        rig.player.stop();
        ASSERT_TRUE(rig.player.exitDecodeThread()) << "cycle " << i;
        ASSERT_TRUE(rig.player.protocolExit()) << "cycle " << i;
        ASSERT_EQ(rig.player.status(), 2) << "cycle " << i;
        pictures = rig.display.Pictures();
    }
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(ThreadCount(), before);
}

// The application starts a channel and stops a device's tiles on short
// threads of its own, so start and stop may overlap.
TEST(WQPlayerStop, OverlappingStartsAndStopsFromSeveralThreads) {
    const int before = ThreadCount();
    H264Clip clip(FixturePath("cif_25.h264"));
    {
        Rig rig;
        rig.fake->QueueClip(clip, 25);
        std::vector<std::thread> threads;
        // Thread t starts when i + t is even, so threads 0 and 2 start on the same iterations
        // while thread 1 stops on them. Starts and stops therefore collide every iteration.
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 60; ++i) {
                    if ((i + t) % 2 == 0)
                        rig.player.start(LiveParams(t), 0);
                    else
                        rig.player.stop();
                    rig.player.status();
                }
            });
        }
        for (auto &th : threads) th.join();
        rig.player.stop();
        EXPECT_TRUE(rig.player.exitDecodeThread());
        EXPECT_TRUE(rig.player.protocolExit());
        EXPECT_EQ(ThreadCount(), before);
    }
    EXPECT_EQ(ThreadCount(), before);
}

namespace {
// A delegate that takes its time over each picture, as one that hands work
// to the GUI thread might: a stop that did not wait for the decode thread
// would let calls land after it returned.
class SlowDelegate : public RecordingDelegate {
public:
    // The 2 ms delay widens the window in which a stop that did not join the decode thread would
    // let a report land afterwards.
    void playerFeedbackStatusPts(WQPlayer *player, int status, uint32_t pts) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        RecordingDelegate::playerFeedbackStatusPts(player, status, pts);
    }
};
}  // namespace

TEST(WQPlayerStop, NoCallbackOrTileCallAfterStopReturns) {
    H264Clip clip(FixturePath("cif_25.h264"));
    for (int round = 0; round < 3; ++round) {
        Rig rig;
        SlowDelegate slow;
        rig.player.setDelegate(&slow);
        rig.fake->QueueClip(clip, 25);
        rig.player.start(LiveParams(), 0);
        // Rounds wait for 3, 8 and 13 reports, so stop lands at different points of the stream.
        ASSERT_TRUE(WaitFor([&] { return slow.Pts().size() >= size_t(3 + round * 5); }));
        rig.player.stop();
        const size_t pts = slow.Pts().size();
        const int calls = rig.display.Calls();
        // Frames are still left in the clip, so the silence that follows comes from stop and not
        // from the clip ending.
        EXPECT_GT(rig.fake->FramesLeft(), 0);   // stopped mid-stream
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(slow.Pts().size(), pts) << "round " << round;
        EXPECT_EQ(rig.display.Calls(), calls) << "round " << round;
    }
}

// There is no Rig and no stop() here: destroying the player, which owns fake, must end its threads
// alone. The display is declared outside the scope so it outlives the player.
TEST(WQPlayerStop, ReleasingARunningPlayerStopsIt) {
    const int before = ThreadCount();
    RecordingDisplay display;
    {
        auto *fake = new FakeParser;
        WQPlayer player(0, fake);
        player.setTimings(FastTimings());
        player.setOpenDisplay(&display);
        H264Clip clip(FixturePath("cif_25.h264"));
        fake->QueueClip(clip, 25);
        player.start(LiveParams(), 0);
        ASSERT_TRUE(WaitFor([&] { return display.Pictures() > 0; }));
    }
    EXPECT_EQ(ThreadCount(), before);
}

TEST(WQPlayerStatus, TitlesFollowStatusChanges) {
    Rig rig;
    // Nine codes give eight titles because the repeated 1 is not a change. 4, 5, 1, 3, -9, 2, 6
    // and 0 map in order to the titles below.
    const int codes[] = {4, 5, 1, 1, 3, -9, 2, 6, 0};
    for (int code : codes) {
        rig.fake->SetStatus(code);
        EXPECT_EQ(rig.player.status(), code);
    }
    // Only changes reach the tile (1 twice gives one title).
    EXPECT_EQ(rig.display.Titles(),
              (std::vector<std::string>{"Connect to server...", "Connect to server successfully", "Playing",
                                        "Connect to server fail", "Network error", "Stopped", "Pause",
                                        "Player Ready"}));
}

// A playback that falls silent at its recording's end shows that it ended;
// silence before the end is still "No response".
TEST(WQPlayerStatus, SilenceAtTheRecordingsEndShowsThatItEnded) {
    // Converts a time of day to milliseconds since midnight, e.g. at(8, 0, 9) = (28800 + 9) * 1000
    // = 28809000.
    auto at = [](int h, int m, int s) { return uint32_t((h * 3600 + m * 60 + s) * 1000); };
    struct Case {
        _DateTime end;
        uint32_t shown;   // last picture's time stamp; 0: none shown
        const char *title;
    } cases[] = {
        {{2013, 5, 7, 8, 0, 10, 0}, at(8, 0, 9), "Record file over"},
        {{2013, 5, 7, 8, 0, 10, 0}, at(8, 0, 5), "Record file over"},
        {{2013, 5, 7, 8, 0, 10, 0}, at(8, 0, 12), "Record file over"},   // the device ran a little long
        {{2013, 5, 7, 8, 0, 10, 0}, at(7, 59, 0), "No response"},
        {{2013, 5, 7, 8, 0, 10, 0}, 0, "No response"},
        {{2013, 5, 8, 0, 0, 2, 0}, at(23, 59, 59), "Record file over"},    // across midnight
        {{2013, 5, 8, 0, 2, 0, 0}, at(23, 59, 59), "No response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.shown));
        Rig rig;
        WQPlayerTestAccess::SetPlaybackMode(rig.player, true);
        _VideoFileInfo file{};
        file.EndTime = c.end;
        rig.player.setCurrentVideoFile(file);
        if (c.shown) WQPlayerTestAccess::ShowPlaybackPicture(rig.player, c.shown);
        // The no-data status is the silence whose title depends on the file's end time and the
        // last shown picture.
        rig.fake->SetStatus(Statue_NODATA_ERROR);
        rig.player.status();
        ASSERT_FALSE(rig.display.Titles().empty());
        EXPECT_EQ(rig.display.Titles().back(), c.title);
    }
}

// A playback pane hides the steps of a working connection but shows the
// pause, the stop and every failure (else a failed pane stays blank).
TEST(WQPlayerStatus, PlaybackModeShowsPauseStopAndFailures) {
    Rig rig;
    WQPlayerTestAccess::SetPlaybackMode(rig.player, true);
    // Each code differs from the one before it, so every call yields a title. The connecting and
    // playing steps give an empty title.
    for (int code : {4, 1, 6, 1, 3, 2, -10}) {
        rig.fake->SetStatus(code);
        rig.player.status();
    }
    EXPECT_EQ(rig.display.Titles(),
              (std::vector<std::string>{"", "", "Pause", "", "Connect to server fail", "Stopped", "No response"}));
}

// status() reporting 4 while Prepare is held keeps the connecting flag set. The first other
// status, 5 once the decode thread runs, clears it.
TEST(WQPlayerStatus, ConnectingFlagClearsOnFirstStatusOtherThanConnecting) {
    Rig rig;
    rig.fake->HoldPrepare(true);
    rig.player.start(LiveParams(), 0);
    ASSERT_TRUE(rig.fake->WaitUntilHeld());
    rig.player.status();
    EXPECT_TRUE(rig.player.playerConnecting());
    rig.fake->ReleaseHold();
    ASSERT_TRUE(WaitFor([&] { return !rig.player.exitDecodeThread(); }));
    EXPECT_EQ(rig.player.status(), 5);
    EXPECT_FALSE(rig.player.playerConnecting());
}

// With no parser, status and prepare read 0, PTZ calls return quietly, and a started protocol
// thread ends by itself.
TEST(WQPlayerStatus, PlayerWithoutParser) {
    WQPlayer player(99);
    EXPECT_EQ(player.parser(), nullptr);
    EXPECT_EQ(player.status(), 0);
    EXPECT_EQ(player.prepare(), 0);
    player.ptzControlWithCmd(1, 2);
    player.setTimings(FastTimings());
    player.start(LiveParams(), 0);
    EXPECT_TRUE(WaitFor([&] { return player.protocolExit(); }));
    player.stop();
}

TEST(WQPlayerAlarms, DeliveredInQueueOrderAndOnlyWhenQueued) {
    Rig rig;
    rig.player.start(LiveParams(), 0);
    ASSERT_TRUE(WaitFor([&] { return !rig.player.exitDecodeThread(); }));
    // Several alarm intervals pass with nothing queued: no call.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(rig.delegate.AlarmCalls().empty());

    // Queued as one batch so one drain takes them all.
    rig.player.startGetAlarm();   // nothing queued: no call either
    for (int i = 0; i < 5; ++i) {
        _AlarmInfo a{};
        a.nAlarmType = static_cast<int16_t>(2 + i);
        a.Channel = static_cast<int16_t>(i);
        a.AlarmTime.year = 2015;
        a.AlarmTime.second = static_cast<uint8_t>(i);
        rig.fake->QueueAlarm(a);
    }
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        for (const auto &call : rig.delegate.AlarmCalls()) n += call.size();
        return n == 5;
    }));
    // expected runs across all calls, so the five alarms must arrive in queue order however the
    // drains split them.
    int expected = 0;
    for (const auto &call : rig.delegate.AlarmCalls()) {
        EXPECT_FALSE(call.empty());
        for (const auto &a : call) {
            EXPECT_EQ(a.Channel, expected);
            EXPECT_EQ(a.nAlarmType, 2 + expected);
            EXPECT_EQ(a.AlarmTime.second, expected);
            ++expected;
        }
    }
    rig.player.stop();
    const size_t calls = rig.delegate.AlarmCalls().size();
    // After stop, a queued alarm must never reach the delegate.
    rig.fake->QueueAlarm(_AlarmInfo{});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rig.delegate.AlarmCalls().size(), calls);   // no drain after stop
}

TEST(WQPlayerPrepare, PassesTheDictionaryAndTextsWithoutAsciiFormAsEmpty) {
    Rig rig;
    WQParams p = LiveParams(2);
    // The port given as text "8001" reaches Prepare as the number 8001. Channel 2 is named "CH3",
    // one more than the zero-based channel.
    p.set(kPort, "8001");   // a number given as text still reads as a number
    rig.player.start(p, 1);
    ASSERT_TRUE(WaitFor([&] { return rig.fake->PrepareCount() == 1; }));
    auto call = rig.fake->PrepareCalls().at(0);
    EXPECT_EQ(call.address, "127.0.0.1");
    EXPECT_EQ(call.port, 8001);
    EXPECT_EQ(call.user, "admin");
    EXPECT_EQ(call.password, "secret");
    EXPECT_EQ(call.channel, 2);
    EXPECT_EQ(call.streamType, 1);
    EXPECT_EQ(rig.display.DeviceNames(), std::vector<std::string>{"127.0.0.1/CH3"});
    EXPECT_EQ(rig.player.getChannelName(), "127.0.0.1/CH3");
    rig.player.stop();

    // The non-ASCII user name and password, and the missing address, all reach Prepare as empty
    // strings, never as null text.
    WQParams odd = LiveParams(0);
    odd.set(kUserName, "caf\xc3\xa9");           // "café"
    odd.set(kPassword, "\xe5\xaf\x86\xe7\xa0\x81");
    odd.remove(kAddress);
    rig.player.start(odd, 0);
    ASSERT_TRUE(WaitFor([&] { return rig.fake->PrepareCount() == 2; }));
    call = rig.fake->PrepareCalls().at(1);
    for (bool isNull : call.nullText) EXPECT_FALSE(isNull);
    EXPECT_EQ(call.address, "");
    EXPECT_EQ(call.user, "");
    EXPECT_EQ(call.password, "");
}

TEST(WQPlayerPtz, ForwardsWithTheChannelOnlyOnceADictionaryExists) {
    Rig rig;
    // Before any start the player has no parameters, so both PTZ calls are dropped.
    rig.player.ptzControlWithCmd(3, 5);
    rig.player.ptzControlEXWithCmd(4, 6);
    EXPECT_TRUE(rig.fake->PtzCalls().empty());
    // The test does not wait for a connection here: once start has stored the parameters, PTZ
    // calls are forwarded with their channel.
    rig.player.start(LiveParams(3), 0);
    rig.player.ptzControlWithCmd(3, 5);
    rig.player.ptzControlEXWithCmd(4, 6);
    auto calls = rig.fake->PtzCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].extended);
    EXPECT_EQ(calls[0].command, 3);
    EXPECT_EQ(calls[0].parameter, 5);
    EXPECT_EQ(calls[0].channel, 3);
    EXPECT_TRUE(calls[1].extended);
    EXPECT_EQ(calls[1].command, 4);
    EXPECT_EQ(calls[1].channel, 3);
}

TEST(WQParamsTest, TextsAndNumbers) {
    WQParams p{{kAddress, std::string("cam.local")}, {kPort, 554LL}};
    p.set(kChannelNumber, 0);
    // intValue reads a leading number after spaces, so " -12abc" gives -12. Text with no number,
    // such as an address, gives 0, and a missing key gives the caller's default.
    p.set(kSettingPort, " -12abc");
    // A null text is stored as present but empty.
    p.set(kUserName, nullptr);
    EXPECT_EQ(p.text(kPort), "554");
    EXPECT_EQ(p.intValue(kPort), 554);
    EXPECT_EQ(p.intValue(kSettingPort), -12);
    EXPECT_EQ(p.intValue(kAddress), 0);
    EXPECT_EQ(p.intValue(kPassword, 7), 7);
    EXPECT_EQ(p.text(kUserName), "");
    EXPECT_TRUE(p.has(kUserName));
    EXPECT_FALSE(p.has(kPassword));
    // A number too large for int is clamped to INT32_MAX.
    p.set(kMaxChannelNumber, "99999999999999999999999");
    EXPECT_EQ(p.intValue(kMaxChannelNumber), INT32_MAX);
    EXPECT_TRUE(p.isNumber(kPort));
    EXPECT_TRUE(p.isText(kAddress));
}
