// The remote playback view, offscreen: which pane a recording starts in, the
// time slider's axis and labels (a recording across midnight included), which
// position reports count, the seek the slider sends, and the pane controls.
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "AppTestEnv.h"
#include "FakeParser.h"
#include "HzxmFakeDevice.h"
#include "HzxmParser.h"
#include "NewDeviceManager.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "PlaybackViewController.h"
#include "StatusCodes.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "WQPlayer.h"
#include "WQSlider.h"

namespace {

_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{int16_t(y), int16_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

// Checks done first, so a condition already true returns at once. Otherwise it processes events
// for up to 10 ms and sleeps 2 ms per round, and returns false once timeoutMs has passed.
bool Spin(const std::function<bool()> &done, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// snprintf truncates a name longer than VideoFileName and always writes its terminating zero.
_VideoFileInfo Recording(const _DateTime &start, const _DateTime &end, const char *name = "/r/rec.h264") {
    _VideoFileInfo f{};
    f.StartTime = start;
    f.EndTime = end;
    std::snprintf(f.VideoFileName, sizeof f.VideoFileName, "%s", name);
    return f;
}

// The port is a parameter so ASeekPastMidnightReachesTheDeviceAsTheNextDay can point the pane at
// its fake device.
DeviceParams Params(int port = 9000) {
    return DeviceParams{{kName, std::string("Gate")},     {kAddress, std::string("127.0.0.1")},
                        {kPort, int64_t(port)},           {kUserName, std::string("admin")},
                        {kPassword, std::string("1234")}, {kMaxChannelNumber, int64_t(4)}};
}

class PlaybackView : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        store = std::make_unique<NewDeviceManager>(dir.path + "/Device.data");
        view = std::make_unique<PlaybackViewController>(nullptr, store.get());
        view->resize(1200, 700);
        // With useDevice set, the pane gets an HzxmParser with 5 ms poll and action gaps that
        // talks to a fake device. Otherwise it gets a FakeParser, first shaped by script if one is
        // set. fakes keeps only the newest parser per pane, and created counts them.
        view->setParserFactory([this](int pane) -> IUSParser * {
            if (useDevice) {
                auto *p = new HzxmParser;
                HzxmTimings t;
                t.pollMs = 5;
                t.actionGapMs = 5;
                p->SetTimings(t);
                return p;
            }
            auto *fake = new wqtest::FakeParser;
            if (script) script(*fake);
            fakes[pane] = fake;
            ++created[pane];
            return fake;
        });
    }
    // The view goes first, while the store and temporary folder it uses still exist.
    void TearDown() override { view.reset(); }

    void Select(int pane) {
        // The move starts from the pane currently selected, so the view updates both the old and
        // the new pane.
        view->displayView()->updateCurrentSelectFrom(view->displayView()->currentSelected(), pane);
        apptest::ProcessEvents();
    }
    // Starts a recording in a pane, as a choice in the search view does.
    void StartIn(int pane, const _VideoFileInfo &file, int port = 9000) {
        Select(pane);
        // Posts the file and device the way the search view does; the view starts the recording in
        // whichever pane is selected.
        WQNotificationCenter::defaultCenter().post(WQNotificationName::StartRemoteRecord, std::any(file),
                                                   Params(port));
        apptest::ProcessEvents();
    }
    void Report(int pane, uint32_t ms) {
        // Positions are in milliseconds: 30605000 is 30605 s, shown as 08:30:05.
        view->playerFeedbackStatusPts(view->player(pane), 1, ms);
        apptest::ProcessEvents();
    }
    int SliderValue() { return view->timeSlider()->value(); }
    std::string StartLabel() { return view->startTimeLabel()->text().toStdString(); }
    std::string EndLabel() { return view->endTimeLabel()->text().toStdString(); }

    wqtest::TempDir dir;
    std::unique_ptr<NewDeviceManager> store;
    std::unique_ptr<PlaybackViewController> view;
    std::array<wqtest::FakeParser *, 4> fakes{};
    std::array<int, 4> created{};
    std::function<void(wqtest::FakeParser &)> script;
    bool useDevice = false;
};

TEST_F(PlaybackView, SliderFollowsTheSelectedPane) {
    StartIn(0, Recording(Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 10, 20, 0)));
    StartIn(2, Recording(Time(2013, 5, 7, 8, 30, 0), Time(2013, 5, 7, 9, 0, 0)));
    ASSERT_NE(nullptr, view->player(0));
    ASSERT_NE(nullptr, view->player(2));

    struct Step {
        const char *what;
        std::function<void()> act;
        int min, max, value;
        const char *left, *right;
    };
    // The steps run in order, each on the state the previous left. 30600 is 08:30:00 and 32400 is
    // 09:00:00. Pane 0's 36000 to 37200 is 10:00:00 to 10:20:00. A report from pane 0 while pane 2
    // is selected leaves the slider at 30605.
    const Step steps[] = {
        {"started in pane 2", [] {}, 30600, 32400, 30600, "08:30:00", "09:00:00"},
        {"report from pane 2", [&] { Report(2, 30605000); }, 30600, 32400, 30605, "08:30:05", "09:00:00"},
        {"report from pane 0 counts not", [&] { Report(0, 36010000); }, 30600, 32400, 30605, "08:30:05", "09:00:00"},
        {"held: stored, not shown",
         [&] {
             // While the slider is held, pane 2's report of 30610 s is stored but the slider stays
             // at 30605.
             view->_timeSliderSeekStart();
             Report(2, 30610000);
         },
         30600, 32400, 30605, "08:30:05", "09:00:00"},
        {"pane 0", [&] { view->_timeSliderSeekEnd(); Select(0); }, 36000, 37200, 36000, "10:00:00", "10:20:00"},
        {"pane 2 again, as last stored", [&] { Select(2); }, 30600, 32400, 30610, "08:30:10", "09:00:00"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        apptest::ProcessEvents();
        EXPECT_EQ(s.min, view->timeSlider()->minimum());
        EXPECT_EQ(s.max, view->timeSlider()->maximum());
        EXPECT_EQ(s.value, SliderValue());
        EXPECT_EQ(s.left, StartLabel());
        EXPECT_EQ(s.right, EndLabel());
    }
    // The position stored during the hold is what reselecting pane 2 showed.
    EXPECT_EQ(30610, view->curPTS(2));
    EXPECT_EQ(36000, view->curPTS(0));   // pane 0's report came while pane 2 was selected

    // A release of the slider 5 s past 08:30:00 seeks once, to a time of day.
    view->timeSlider()->setValue(30605);
    // Only the selected pane 2 seeks. The date fields stay 0 and the time is 30605 s, which is
    // 08:30:05.
    view->onSeek();
    const auto seeks = fakes[2]->SeekCalls();
    ASSERT_EQ(1u, seeks.size());
    EXPECT_EQ(0, seeks[0].year);
    EXPECT_EQ(0, seeks[0].month);
    EXPECT_EQ(0, seeks[0].day);
    EXPECT_EQ(8, seeks[0].hour);
    EXPECT_EQ(30, seeks[0].minute);
    EXPECT_EQ(5, seeks[0].second);
    EXPECT_TRUE(fakes[0]->SeekCalls().empty());
}

// min, max and value are seconds on the slider's axis; report is in milliseconds.
struct AxisCase {
    const char *name;
    _DateTime start, end;
    int min, max;
    uint32_t report;
    int value;
    const char *label;
};

class PlaybackAxis : public PlaybackView, public ::testing::WithParamInterface<AxisCase> {};

// The axis counts from midnight of the start's day, so times after the next midnight go past
// 86400. The seek sends only the time of day.
TEST_P(PlaybackAxis, OneAxisFromTheStartsMidnight) {
    const AxisCase &c = GetParam();
    StartIn(1, Recording(c.start, c.end));
    EXPECT_EQ(c.min, view->timeSlider()->minimum());
    EXPECT_EQ(c.max, view->timeSlider()->maximum());
    EXPECT_LE(view->timeSlider()->minimum(), view->timeSlider()->maximum());
    Report(1, c.report);
    EXPECT_EQ(c.value, SliderValue());
    EXPECT_EQ(c.label, StartLabel());
    view->onSeek();
    const auto seeks = fakes[1]->SeekCalls();
    ASSERT_EQ(1u, seeks.size());
    // For example, 86430 gives s = 30, so the seek asks for 00:00:30.
    const int s = c.value % 86400;
    EXPECT_EQ(s / 3600, seeks[0].hour);
    EXPECT_EQ(s % 3600 / 60, seeks[0].minute);
    EXPECT_EQ(s % 60, seeks[0].second);
}

// 23:58 is 86280 and the next day's 00:02 is 86400 + 120 = 86520. A report of 30000 ms lands at
// 86430 (00:00:30), while 86300000 ms stays before midnight at 86300 (23:58:20). In the undated
// case the end's clock time is before its start's, and 60000 ms gives 86460.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackAxis,
    ::testing::Values(
        AxisCase{"SameDay", Time(2013, 5, 7, 8, 30, 0), Time(2013, 5, 7, 9, 0, 0), 30600, 32400, 30605000, 30605,
                 "08:30:05"},
        AxisCase{"AcrossMidnightAfter", Time(2013, 5, 7, 23, 58, 0), Time(2013, 5, 8, 0, 2, 0), 86280, 86520, 30000,
                 86430, "00:00:30"},
        AxisCase{"AcrossMidnightBefore", Time(2013, 5, 7, 23, 58, 0), Time(2013, 5, 8, 0, 2, 0), 86280, 86520,
                 86300000, 86300, "23:58:20"},
        AxisCase{"AcrossMonthEnd", Time(2013, 5, 31, 23, 59, 0), Time(2013, 6, 1, 0, 1, 0), 86340, 86460, 0, 86400,
                 "00:00:00"},
        AxisCase{"UndatedAcrossMidnight", Time(0, 0, 0, 23, 58, 0), Time(0, 0, 0, 0, 2, 0), 86280, 86520, 60000,
                 86460, "00:01:00"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlaybackView, PaneControlsActOnTheSelectedPaneOnly) {
    StartIn(0, Recording(Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 10, 20, 0)));
    StartIn(1, Recording(Time(2013, 5, 7, 8, 30, 0), Time(2013, 5, 7, 9, 0, 0)));
    // The controls are clicked only after pane 1's single play call, once its start has finished.
    ASSERT_TRUE(Spin([&] { return fakes[1]->PlayCalls().size() == 1 && !view->player(1)->isStartingPlayback(); }));
    auto click = [&](const char *name) { view->findChild<QPushButton *>(name)->click(); };
    click("_playButton");   // playing, not paused: nothing
    EXPECT_EQ(0, fakes[1]->ResumeCount());
    click("_pauseButton");
    EXPECT_EQ(1, fakes[1]->PauseCount());
    click("_pauseButton");   // paused already
    EXPECT_EQ(1, fakes[1]->PauseCount());
    click("_playButton");
    EXPECT_EQ(1, fakes[1]->ResumeCount());
    EXPECT_EQ(0, fakes[0]->PauseCount());
    // 30900 s is 08:35:00, which the stopped pane keeps as its position.
    Report(1, 30900000);
    click("_stopButton");
    EXPECT_EQ(nullptr, view->player(1));
    EXPECT_NE(nullptr, view->player(0));
    // The pane keeps its record and position; its controls do nothing now.
    EXPECT_EQ(30900, view->curPTS(1));
    // Only the first character of the start label is compared.
    EXPECT_EQ("08:30:00"[0], StartLabel()[0]);
    // With no player in pane 1, pause, stop and seek must simply return.
    click("_pauseButton");
    click("_stopButton");
    view->onSeek();
}

TEST_F(PlaybackView, ANewRecordingStopsTheOldPlayerFirstEvenWhilePreparing) {
    // The first parser holds in its prepare step, so pane 3's player is still connecting when it
    // is replaced.
    script = [](wqtest::FakeParser &f) { f.HoldPrepare(true); };
    StartIn(3, Recording(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 8, 10, 0)));
    wqtest::FakeParser *first = fakes[3];
    ASSERT_TRUE(first->WaitUntilHeld());
    EXPECT_EQ(Statue_CONNECTING, first->GetStatus());
    // Parsers created from here on start normally.
    script = nullptr;
    StartIn(0, Recording(Time(2013, 5, 7, 9, 0, 0), Time(2013, 5, 7, 9, 10, 0)));
    // The old player of pane 3 is stopped (its start ends) before it goes.
    StartIn(3, Recording(Time(2013, 5, 7, 11, 0, 0), Time(2013, 5, 7, 11, 10, 0)));
    // Pane 3 got a second parser, and that newest one plays the 11:00 file.
    ASSERT_EQ(2, created[3]);
    ASSERT_NE(nullptr, view->player(3));
    ASSERT_TRUE(Spin([&] { return fakes[3]->PlayCalls().size() == 1; }));
    EXPECT_STREQ("/r/rec.h264", fakes[3]->PlayCalls()[0].VideoFileName);
    EXPECT_EQ(11, fakes[3]->PlayCalls()[0].StartTime.hour);
    EXPECT_NE(nullptr, view->player(0));
    // 39600 is 11:00:00, because pane 3 was selected last.
    EXPECT_EQ(39600, view->timeSlider()->minimum());
}

TEST_F(PlaybackView, AFailedStartShowsOnItsPane) {
    // A play result of 0 makes the start fail, and the pane's title shows the player's failure
    // text.
    script = [](wqtest::FakeParser &f) { f.SetPlayResult(0); };
    // A status poll period of 5 makes the timer pick up status changes quickly.
    view->setStatusPollPeriod(5);
    StartIn(2, Recording(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 8, 10, 0)));
    EXPECT_TRUE(view->statusTimerRunning());
    OpenDisplay *tile = view->displayView()->displayAtChannel(2);
    ASSERT_TRUE(Spin([&] { return tile->title().toStdString() == WQPlayer::playbackFailureText(); }));
    // A refused login shows its own text through the status poll.
    script = [](wqtest::FakeParser &f) { f.SetPrepareResult(0); };
    StartIn(1, Recording(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 8, 10, 0)));
    ASSERT_TRUE(Spin([&] { return !view->player(1)->isStartingPlayback(); }));
    // The status poll, not the start, turns this status into the pane's title.
    fakes[1]->SetStatus(Statue_PASSWORD_ERROR);
    OpenDisplay *tile1 = view->displayView()->displayAtChannel(1);
    ASSERT_TRUE(Spin([&] { return tile1->title() == "Invalid password"; }));
}

TEST_F(PlaybackView, ASeekPastMidnightReachesTheDeviceAsTheNextDay) {
    hzxmfake::DeviceOptions o;
    o.password = "1234";
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    hzxmfake::FakeDevice device(o);
    ASSERT_TRUE(device.Start());
    useDevice = true;
    const auto rec = hzxmfake::MakeRecording(1, Time(2013, 5, 7, 23, 58, 0), Time(2013, 5, 8, 0, 2, 0), 1024);
    _VideoFileInfo file = Recording(rec.start, rec.end, rec.fileName.c_str());
    StartIn(0, file, device.Port());
    ASSERT_TRUE(device.WaitFor(HZXM_PLAYBACK_REQ, 1, 10000));   // "Start"
    // The user lets the slider go at 00:00:30 on the axis.
    view->_timeSliderSeekStart();
    // 86430 is 86400 + 30, which is 00:00:30 on the day after the start.
    view->timeSlider()->setValue(86430);
    view->onSeek();
    view->_timeSliderSeekEnd();
    // Start, then the seek's Pause, Locate and Continue.
    ASSERT_TRUE(device.WaitFor(HZXM_PLAYBACK_REQ, 4, 10000));
    const std::vector<std::string> actions = device.PlaybackActions();
    EXPECT_EQ((std::vector<std::string>{"Start", "Pause", "Locate", "Continue"}), actions);
    const auto locates = device.LocateTimes();
    ASSERT_EQ(1u, locates.size());
    // The locate carries the next day's date because the value passed 86400.
    EXPECT_EQ("2013-05-08 00:00:30", locates[0]);
    // The view and its players go before the fake device stops.
    view.reset();
    device.Stop();
}

}  // namespace
