// The live view over scripted parsers: which tiles a device or channel start
// fills, which tiles a stop scans, the reconnect watchdog (settable period and
// threshold), PTZ, recording into the device's folder and snapshots.
#include "MP4RecordWriter.h"
#include "LiveView/DisplayManager.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "LiveView/PlayerStopper.h"
#include "LiveTestEnv.h"

#include "ConfigParamTool.h"
#include "FakeParser.h"
#include "FilePathManager.h"
#include "H264Clip.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "TestEnv.h"
#include "WQAlert.h"
#include "TestFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using wqtest::FakeParser;

DeviceParams Device(const std::string &name, int64_t channels, const std::string &address = "127.0.0.1",
                    int64_t port = 5000)
{
    return DeviceParams{{kName, name},          {kAddress, address},           {kPort, port},
                        {kUserName, "admin"},   {kPassword, "secret"},         {kMaxChannelNumber, channels}};
}

DeviceParams Channel(DeviceParams device, int64_t channel)
{
    device[kChannelNumber] = channel;
    return device;
}

class LiveViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        livetest::App();
        ConfigParamTool::setAppName("KeloPro");
        ConfigParamTool::setIntegerForKey(WQDefaults::kDefaultSreemLayout, 4);
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return 0;
        });
        storeFile = livetest::MakeTempDir("wq_live_store_") + "/Device.data";
        store = std::make_unique<NewDeviceManager>(storeFile);
        window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        live = new LiveViewController(window.get(), store.get());
        live->resize(1280, 800);
        live->setParserFactory([this](int slot) {
            auto *p = new FakeParser;
            p->SetStatusAfterStart(statusAfterStart.load());
            p->SetStopGate(gate);
            std::lock_guard<std::mutex> g(lock);
            made.push_back(slot);
            return p;
        });
        // The watchdog is driven by hand unless a test lets the timer run.
        live->setWatchdogPeriod(3600 * 1000);
        window->show();
    }
    void TearDown() override
    {
        gate->Open();
        delete live;
        window.reset();
        // Every player handed to the background stopper is gone before the next test.
        EXPECT_TRUE(PlayerStopper::shared().waitUntilIdle(std::chrono::seconds(60)));
        EXPECT_EQ(0, gate->GaveUp());
        // A stopped player reports a recording it could not finish once its
        // stop is over: let that alert reach this test's hook, not a dialog.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        WQAlert::setHook(nullptr);
    }

    void Post(const char *name, std::optional<DeviceParams> info = std::nullopt, std::any object = {})
    {
        WQNotificationCenter::defaultCenter().post(name, object, info);
    }

    int Made(int slot = -1)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (int s : made) n += (slot < 0 || s == slot);
        return n;
    }

    std::vector<int> Occupied() const
    {
        std::vector<int> occupied;
        for (int i = 0; i < 16; ++i) {
            if (live->hasPlayer(i)) occupied.push_back(i);
        }
        return occupied;
    }

    // The status a slot's player polls (-100 when empty).
    int Status(int slot)
    {
        int status = -100;
        live->withPlayer(slot, [&](LivePlayer &p) { status = p.status(); });
        return status;
    }

    FakeParser *ParserOf(LivePlayer &p) { return static_cast<FakeParser *>(p.parser()); }

    bool WaitStatus(int slot, int status, int timeoutMs = 30000)
    {
        return livetest::WaitFor([&] { return Status(slot) == status; }, timeoutMs);
    }

    std::unique_ptr<QWidget> window;
    LiveViewController *live = nullptr;
    std::unique_ptr<NewDeviceManager> store;
    std::string storeFile;
    std::atomic<int> statusAfterStart{1};
    // Every parser's Stop passes it: shut, stops wait until the test opens it.
    std::shared_ptr<wqtest::StopGate> gate = std::make_shared<wqtest::StopGate>();
    std::mutex lock;
    std::vector<int> made;
    std::vector<WQAlertRequest> alerts;
};

TEST_F(LiveViewTest, ScreenIsBuiltFromTheDefaults)
{
    ASSERT_NE(nullptr, live->displayManager());
    ASSERT_NE(nullptr, live->ptzViewController());
    ASSERT_NE(nullptr, live->deviceViewController());
    EXPECT_EQ(4, live->displayManager()->layout());
    EXPECT_FALSE(live->watchdogRunning());   // until the first start
    EXPECT_TRUE(Occupied().empty());
}

TEST_F(LiveViewTest, DeviceStartFillsTilesUpToLayoutAndChannels)
{
    struct Case {
        int layout;
        int64_t channels;
        std::vector<int> tiles;
    };
    const Case cases[] = {
        {4, 8, {0, 1, 2, 3}},
        {16, 4, {0, 1, 2, 3}},
        {16, 32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {9, 0, {}},
        {1, 2, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << ", " << c.channels << " channels");
        Post(WQNotificationName::StopDeviceLive);
        live->displayManager()->setLayout(c.layout);
        Post(WQNotificationName::NewDeviceStartLive, Device("dvr", c.channels));
        EXPECT_TRUE(live->watchdogRunning());
        EXPECT_EQ(c.tiles, Occupied());
        for (int t : c.tiles) EXPECT_EQ(t, ParamInt(*live->slotInformation(t), kChannelNumber).value_or(-1));
    }
    // Tiles beyond the device keep what they played.
    Post(WQNotificationName::StopDeviceLive);
    live->displayManager()->setLayout(16);
    Post(WQNotificationName::NewDeviceStartLive, Device("big", 16, "10.0.0.1"));
    Post(WQNotificationName::NewDeviceStartLive, Device("small", 2, "10.0.0.2"));
    EXPECT_EQ("small", ParamText(*live->slotInformation(1), kName).value_or(""));
    EXPECT_EQ("big", ParamText(*live->slotInformation(2), kName).value_or(""));
    EXPECT_EQ(16u, Occupied().size());
}

// A device stop and a channel stop scan all sixteen tiles: a tile started in a
// larger layout keeps playing, unseen, after a switch to a smaller one.
TEST_F(LiveViewTest, StopsScanEveryTileWhateverTheLayout)
{
    live->displayManager()->setLayout(16);
    const DeviceParams a = Device("A", 16, "10.0.0.1");
    Post(WQNotificationName::NewDeviceStartLive, a);
    ASSERT_EQ(16u, Occupied().size());
    live->displayManager()->setLayout(4);

    Post(WQNotificationName::StopChannelLive, Channel(a, 12));
    EXPECT_FALSE(live->hasPlayer(12));
    EXPECT_EQ(15u, Occupied().size());
    // Another device's channel stop touches nothing.
    Post(WQNotificationName::StopChannelLive, Channel(Device("B", 16, "10.0.0.1"), 3));
    EXPECT_EQ(15u, Occupied().size());

    Post(WQNotificationName::StopDeviceLive, Device("A", 99, "10.0.0.1"));   // identity: name, address, port
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    EXPECT_TRUE(Occupied().empty());
}

TEST_F(LiveViewTest, LogoutStopsEveryTileAndOtherDevicesStay)
{
    live->displayManager()->setLayout(16);
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 16, "10.0.0.1"));
    Post(WQNotificationName::NewDeviceStartLive, Device("B", 2, "10.0.0.2"));
    Post(WQNotificationName::StopDeviceLive, Device("B", 2, "10.0.0.2"));
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), Occupied());
    Post(WQNotificationName::StopDeviceLive);
    EXPECT_TRUE(Occupied().empty());
}

// However slowly players stop, the window does not wait: the tiles are
// cleared and their slots emptied when the handler returns, the stops run
// side by side in the background, and each player is released once its
// stop ends.
TEST_F(LiveViewTest, TilesAreClearedAtOnceWhileTheirPlayersStopSlowly)
{
    struct Case {
        const char *name;
        int layout;
        int stopped;                       // tiles 0 to stopped - 1 lose their players
        std::function<void()> action;
        bool background;                   // the handler hands the slot work to a thread
    };
    const DeviceParams dvr = Device("dvr", 16);
    const Case cases[] = {
        {"logout", 16, 16, [&] { Post(WQNotificationName::StopDeviceLive); }, false},
        {"device deleted", 4, 4, [&] { Post(WQNotificationName::StopDeviceLive, dvr); }, true},
        {"channel stop", 4, 1, [&] { Post(WQNotificationName::StopChannelLive, Channel(dvr, 0)); }, false},
        {"one tile by index", 4, 1, [&] { live->_stopPlayerAtIndex(0); }, false},
    };
    int released = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        live->displayManager()->setLayout(c.layout);
        Post(WQNotificationName::NewDeviceStartLive, dvr);
        for (int i = 0; i < c.stopped; ++i) {
            ASSERT_TRUE(WaitStatus(i, Statue_PLAYING));
            ASSERT_EQ("127.0.0.1/CH" + std::to_string(i + 1),
                      live->displayManager()->displayAtChannel(i)->deviceName().toStdString());
        }
        released += static_cast<int>(Occupied().size());   // the next start replaces every player

        gate->Shut();
        c.action();
        if (c.background) {
            ASSERT_TRUE(live->waitForBackgroundWork(30000));
        }
        // Every stop is under way at once, and none of them has ended.
        ASSERT_TRUE(gate->WaitUntilHeld(c.stopped));
        for (int i = 0; i < c.stopped; ++i) {
            OpenDisplay *tile = live->displayManager()->displayAtChannel(i);
            EXPECT_FALSE(live->hasPlayer(i)) << i;
            EXPECT_TRUE(tile->isCleared()) << i;
            EXPECT_EQ("", tile->deviceName().toStdString()) << i;
        }
        EXPECT_EQ(c.stopped, gate->Held());

        gate->Open();
        ASSERT_TRUE(PlayerStopper::shared().waitUntilIdle(std::chrono::seconds(60)));
        EXPECT_EQ(0, PlayerStopper::shared().pending());
        // Released once stopped: a device connection ends with its player.
        EXPECT_GE(gate->Destroyed(), c.stopped);
        Post(WQNotificationName::StopDeviceLive);
        ASSERT_TRUE(PlayerStopper::shared().waitUntilIdle(std::chrono::seconds(60)));
    }
    EXPECT_EQ(released, gate->Destroyed());
}

// A tile restarted while its old player is still stopping belongs to the new
// player: whatever the old one does on its way out never reaches the tile.
TEST_F(LiveViewTest, AnOldPlayerStoppingLateLeavesItsSuccessorsTileAlone)
{
    struct Case {
        const char *name;
        std::function<void()> restart;
    };
    const DeviceParams dvr = Device("dvr", 1);
    const Case cases[] = {
        {"watchdog",
         [&] {
             live->setWatchdogThreshold(1);
             live->_getStatue();
         }},
        {"device started again", [&] { Post(WQNotificationName::NewDeviceStartLive, dvr); }},
        {"same slot started again", [&] { live->_startPlayerAtIndex(0, Channel(dvr, 0)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int destroyedBefore = gate->Destroyed();
        statusAfterStart = Statue_NODATA_ERROR;   // a failure the watchdog mends
        Post(WQNotificationName::NewDeviceStartLive, dvr);
        ASSERT_TRUE(WaitStatus(0, Statue_NODATA_ERROR));
        const int madeBefore = Made(0);

        statusAfterStart = Statue_PLAYING;
        gate->Shut();
        c.restart();
        ASSERT_TRUE(gate->WaitUntilHeld(1));   // the old player is still stopping
        ASSERT_EQ(madeBefore + 1, Made(0));
        ASSERT_TRUE(WaitStatus(0, Statue_PLAYING));
        OpenDisplay *tile = live->displayManager()->displayAtChannel(0);
        EXPECT_EQ("127.0.0.1/CH1", tile->deviceName().toStdString());

        // The old player ends (its stop empties the tile it was given) and is
        // released.
        gate->Open();
        ASSERT_TRUE(gate->WaitUntilDestroyed(destroyedBefore + 1));
        ASSERT_TRUE(PlayerStopper::shared().waitUntilIdle(std::chrono::seconds(60)));
        EXPECT_EQ("127.0.0.1/CH1", tile->deviceName().toStdString());
        EXPECT_EQ(Statue_PLAYING, Status(0));

        Post(WQNotificationName::StopDeviceLive);
        ASSERT_TRUE(PlayerStopper::shared().waitUntilIdle(std::chrono::seconds(60)));
    }
}

TEST_F(LiveViewTest, ChannelStartGoesToTheSelectedTile)
{
    live->displayManager()->updateCurrentSelectFrom(0, 2);
    Post(WQNotificationName::NewPlayerStartLive);   // without user info: ignored
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    EXPECT_TRUE(Occupied().empty());
    EXPECT_FALSE(live->watchdogRunning());

    Post(WQNotificationName::NewPlayerStartLive, Channel(Device("A", 8), 5));
    // The selection was read when the request came: a later change does not
    // move the start.
    live->displayManager()->updateCurrentSelectFrom(2, 3);
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    EXPECT_EQ(std::vector<int>{2}, Occupied());
    EXPECT_EQ(5, ParamInt(*live->slotInformation(2), kChannelNumber).value_or(-1));
    EXPECT_TRUE(live->watchdogRunning());
    // Again in the same tile: the old player is stopped first.
    live->displayManager()->updateCurrentSelectFrom(3, 2);
    Post(WQNotificationName::NewPlayerStartLive, Channel(Device("A", 8), 6));
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    EXPECT_EQ(std::vector<int>{2}, Occupied());
    EXPECT_EQ(6, ParamInt(*live->slotInformation(2), kChannelNumber).value_or(-1));
    EXPECT_EQ(2, Made(2));
}

TEST_F(LiveViewTest, WatchdogRestartsOnlyMendableFailures)
{
    live->setWatchdogThreshold(3);
    struct Case {
        int status;
        bool restarts;
    };
    const Case cases[] = {
        {-10, true}, {-9, true}, {3, true}, {-11, true},   // a broken stream is restarted too
        {-1, false}, {-2, false}, {-13, false}, {-14, false}, {-16, false}, {1, false}, {5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Post(WQNotificationName::StopDeviceLive);
        statusAfterStart = c.status;
        const int before = Made(0);
        Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
        ASSERT_TRUE(WaitStatus(0, c.status));
        for (int poll = 1; poll <= 7; ++poll) {
            live->_getStatue();
            // A restart after polls 3 and 6, each with a new player.
            const int expected = before + 1 + (c.restarts ? poll / 3 : 0);
            ASSERT_EQ(expected, Made(0)) << "poll " << poll;
            if (c.restarts && poll % 3 == 0) {
                ASSERT_TRUE(WaitStatus(0, c.status));
            }
        }
        // The restarted tile plays the same channel of the same device.
        EXPECT_TRUE(live->hasPlayer(0));
        EXPECT_EQ("A", ParamText(*live->slotInformation(0), kName).value_or(""));
        EXPECT_EQ(0, ParamInt(*live->slotInformation(0), kChannelNumber).value_or(-1));
    }
}

TEST_F(LiveViewTest, UserStartAndStopClearTheCount)
{
    live->setWatchdogThreshold(5);
    statusAfterStart = -9;
    Post(WQNotificationName::NewPlayerStartLive, Channel(Device("A", 4), 0));
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    ASSERT_TRUE(WaitStatus(0, -9));
    for (int i = 0; i < 4; ++i) live->_getStatue();
    EXPECT_EQ(4, live->watchdog().count(0));
    // The user starts the tile again: earlier failures no longer count.
    Post(WQNotificationName::NewPlayerStartLive, Channel(Device("A", 4), 0));
    EXPECT_EQ(0, live->watchdog().count(0));
    ASSERT_TRUE(live->waitForBackgroundWork(30000));
    ASSERT_TRUE(WaitStatus(0, -9));
    for (int i = 0; i < 4; ++i) live->_getStatue();
    EXPECT_EQ(2, Made(0));   // no restart yet
    // The user stops it: cleared as well.
    Post(WQNotificationName::StopChannelLive, Channel(Device("A", 4), 0));
    EXPECT_EQ(0, live->watchdog().count(0));
    // And a device start clears the tiles it fills.
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
    ASSERT_TRUE(WaitStatus(0, -9));
    for (int i = 0; i < 4; ++i) live->_getStatue();
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
    EXPECT_EQ(0, live->watchdog().count(0));
}

TEST_F(LiveViewTest, WatchdogTimerRunsFromTheFirstStart)
{
    live->setWatchdogThreshold(3);
    live->setWatchdogPeriod(20);
    statusAfterStart = -10;
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
    EXPECT_TRUE(live->watchdogRunning());
    EXPECT_TRUE(livetest::WaitFor([&] { return Made(0) >= 3; }, 30000));
    // It keeps running with every tile stopped.
    Post(WQNotificationName::StopDeviceLive);
    EXPECT_TRUE(live->watchdogRunning());
}

TEST_F(LiveViewTest, PTZGoesToTheSelectedTileWithoutSpeed)
{
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 4));
    live->displayManager()->updateCurrentSelectFrom(0, 1);
    Post(WQNotificationName::PTZController, DeviceParams{{kPTZCmd, int64_t(9)}, {kPTZData, int64_t(5)},
                                                         {kPTZSpeed, int64_t(10)}});
    Post(WQNotificationName::PTZController, DeviceParams{{kPTZCmd, int64_t(0)}, {kPTZData, int64_t(5)},
                                                         {kPTZSpeed, int64_t(29)}});
    Post(WQNotificationName::PTZController);   // no user info: nothing
    std::vector<FakeParser::PtzCall> calls, others;
    live->withPlayer(1, [&](LivePlayer &p) { calls = ParserOf(p)->PtzCalls(); });
    live->withPlayer(0, [&](LivePlayer &p) { others = ParserOf(p)->PtzCalls(); });
    ASSERT_EQ(2u, calls.size());
    EXPECT_TRUE(calls[0].extended);
    EXPECT_EQ(9, calls[0].command);
    EXPECT_EQ(5, calls[0].parameter);
    EXPECT_EQ(1, calls[0].channel);
    EXPECT_EQ(0, calls[1].command);
    EXPECT_EQ(5, calls[1].parameter);
    EXPECT_TRUE(others.empty());
    // An empty selected tile: nothing happens.
    live->displayManager()->updateCurrentSelectFrom(1, 3);
    Post(WQNotificationName::StopChannelLive, Channel(Device("A", 4), 3));
    Post(WQNotificationName::PTZController, DeviceParams{{kPTZCmd, int64_t(9)}, {kPTZData, int64_t(1)}});
}

TEST_F(LiveViewTest, RecordingGoesIntoTheDevicesFolderAndSnapshotsAreAnnouncedWhenSaved)
{
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string recordRoot = livetest::MakeTempDir("wq_live_rec_");
    const std::string imageRoot = livetest::MakeTempDir("wq_live_img_");
    FilePathManager::saveVideoFolderPath(recordRoot);
    FilePathManager::saveImageFolderPath(imageRoot);

    // A typed address that would climb out of the record folder.
    statusAfterStart = 4;   // connecting
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 1, "../../escape/x", 8000));
    ASSERT_TRUE(WaitStatus(0, 4));
    Post(WQNotificationName::CaptureRecord);
    Post(WQNotificationName::CaptureImage);
    bool recording = true;
    live->withPlayer(0, [&](LivePlayer &p) { recording = p.bLocalRecing(); });
    EXPECT_FALSE(recording);   // a connecting tile does nothing
    EXPECT_TRUE(alerts.empty());

    live->withPlayer(0, [&](LivePlayer &p) { ParserOf(p)->SetStatus(1); });
    ASSERT_TRUE(WaitStatus(0, 1));
    Post(WQNotificationName::CaptureRecord);
    live->withPlayer(0, [&](LivePlayer &p) {
        recording = p.bLocalRecing();
        ParserOf(p)->QueueClip(clip, 25);
    });
    EXPECT_TRUE(recording);
    bool drained = false;
    live->withPlayer(0, [&](LivePlayer &p) { drained = ParserOf(p)->WaitUntilDrained(10000); });
    ASSERT_TRUE(drained);
    Post(WQNotificationName::CaptureRecord);   // again: stops
    live->withPlayer(0, [&](LivePlayer &p) { recording = p.bLocalRecing(); });
    EXPECT_FALSE(recording);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    // Only the device folder below the record folder, with the file in it.
    EXPECT_EQ(std::vector<std::string>{"___.._escape_x_8000"}, wqtest::ListFolder(recordRoot));
    const std::vector<std::string> files = wqtest::ListFolder(recordRoot + "/___.._escape_x_8000");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(".mp4", files[0].substr(files[0].size() - 4));

    // Snapshot of the playing tile: announced with the file's name.
    Post(WQNotificationName::CaptureImage);
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ("Image save", alerts[0].messageText);
    const std::vector<std::string> images = wqtest::ListFolder(imageRoot);
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(QString::fromStdString(images[0]), alerts[0].informativeText);
    EXPECT_EQ(0u, images[0].find("Image-"));

    // A snapshot that cannot be written is not announced as saved.
    const std::string blocker = imageRoot + "/not-a-folder";
    std::ofstream(blocker) << "x";
    FilePathManager::saveImageFolderPath(blocker + "/sub");
    Post(WQNotificationName::CaptureImage);
    ASSERT_EQ(2u, alerts.size());
    EXPECT_NE("Image save", alerts[1].messageText);
    ConfigParamTool::removeKey(WQDefaults::kImagePath);
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

namespace {

bool IsRecording(LiveViewController &live, int slot)
{
    bool recording = false;
    live.withPlayer(slot, [&](LivePlayer &p) { recording = p.bLocalRecing(); });
    return recording;
}

int RecordFailureAlerts(const std::vector<WQAlertRequest> &alerts, const std::string &folder)
{
    int n = 0;
    for (const WQAlertRequest &r : alerts)
        n += r.informativeText == QString::fromStdString("The recording could not be written: " + folder);
    return n;
}

}  // namespace

// A watchdog restart while the user records: the recording goes on in a new
// file after the restart. When the new file cannot be written, the REC marker
// goes and the user is told.
TEST_F(LiveViewTest, WatchdogRestartRecordsAgainIntoANewFileOrSaysWhyNot)
{
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string recordRoot = livetest::MakeTempDir("wq_live_restart_");
    FilePathManager::saveVideoFolderPath(recordRoot);
    const std::string folder = recordRoot + "/127.0.0.1_5000";
    live->setWatchdogThreshold(3);
    auto feedAndDrain = [&] {
        bool drained = false;
        live->withPlayer(0, [&](LivePlayer &p) {
            ParserOf(p)->QueueClip(clip, 25, 0, 10);
            drained = ParserOf(p)->WaitUntilDrained(30000);
        });
        return drained;
    };
    auto restart = [&] {
        const int before = Made(0);
        live->withPlayer(0, [&](LivePlayer &p) { ParserOf(p)->SetStatus(-10); });
        for (int i = 0; i < 3; ++i) live->_getStatue();
        return Made(0) == before + 1;
    };

    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable);
        alerts.clear();
        livetest::RemoveTree(folder);
        Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
        ASSERT_TRUE(WaitStatus(0, 1));
        Post(WQNotificationName::CaptureRecord);
        ASSERT_TRUE(IsRecording(*live, 0));
        ASSERT_TRUE(feedAndDrain());
        if (!writable) {
            // The folder goes and a plain file takes its place: the first
            // file can no longer be finished, and no new one can be made.
            // The writer may notice its file gone and make the folder again
            // between the two steps: then they are taken again.
            for (int i = 0; i < 100 && !std::filesystem::is_regular_file(folder); ++i) {
                livetest::RemoveTree(folder);
                std::ofstream(folder) << "x";
            }
            ASSERT_TRUE(std::filesystem::is_regular_file(folder));
        }
        ASSERT_TRUE(restart());
        if (writable) {
            EXPECT_TRUE(IsRecording(*live, 0));
            EXPECT_TRUE(live->displayManager()->displayAtChannel(0)->isRecording());
            ASSERT_TRUE(feedAndDrain());
            Post(WQNotificationName::CaptureRecord);   // the user stops it
            EXPECT_FALSE(IsRecording(*live, 0));
            ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writers finish the files";
            const std::vector<std::string> files = wqtest::ListFolder(folder);
            ASSERT_EQ(2u, files.size()) << "one file before the restart, one after";
            for (const std::string &f : files) EXPECT_EQ(".mp4", f.substr(f.size() - 4)) << f;
            QCoreApplication::processEvents();   // an alert would have been queued by now
            EXPECT_EQ(0, RecordFailureAlerts(alerts, folder));
        } else {
            // The restart touches no disk: the new recording's writer finds
            // the folder cannot be made at its first key frame, and ends it.
            ASSERT_TRUE(feedAndDrain());
            EXPECT_TRUE(livetest::WaitFor(
                [&] {
                    live->_getStatue();
                    return RecordFailureAlerts(alerts, folder) >= 1;
                },
                30000));
            EXPECT_FALSE(IsRecording(*live, 0));
            EXPECT_FALSE(live->displayManager()->displayAtChannel(0)->isRecording());
            ::remove(folder.c_str());
        }
        Post(WQNotificationName::StopDeviceLive);
        ASSERT_TRUE(live->waitForBackgroundWork(30000));
    }
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

// A recording whose folder cannot be made: the button touches no disk (REC
// shows at once); the recording's writer finds it out at the first key
// frame and ends it, REC goes, and the user is told once.
TEST_F(LiveViewTest, ARecordingThatCannotBeWrittenIsReportedOnce)
{
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string root = livetest::MakeTempDir("wq_live_blocked_");
    const std::string blocker = root + "/not-a-folder";
    std::ofstream(blocker) << "x";
    FilePathManager::saveVideoFolderPath(blocker);
    const std::string folder = blocker + "/127.0.0.1_5000";
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
    ASSERT_TRUE(WaitStatus(0, 1));
    Post(WQNotificationName::CaptureRecord);
    EXPECT_TRUE(IsRecording(*live, 0));
    bool drained = false;
    live->withPlayer(0, [&](LivePlayer &p) {
        ParserOf(p)->QueueClip(clip, 25, 0, 10);
        drained = ParserOf(p)->WaitUntilDrained(30000);
    });
    ASSERT_TRUE(drained);
    EXPECT_TRUE(livetest::WaitFor(
        [&] {
            live->_getStatue();
            return RecordFailureAlerts(alerts, folder) == 1;
        },
        30000));
    EXPECT_FALSE(IsRecording(*live, 0));
    EXPECT_FALSE(live->displayManager()->displayAtChannel(0)->isRecording());
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
    for (int i = 0; i < 3; ++i) live->_getStatue();
    QCoreApplication::processEvents();
    EXPECT_EQ(alerts.size(), 1u) << "one message";
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

// The record folder removed under a tile's recording: the user is told the
// file went with it and that the recording goes on, not that it failed.
TEST_F(LiveViewTest, ARemovedRecordFolderIsToldAsARecordingThatGoesOn)
{
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string recordRoot = livetest::MakeTempDir("wq_live_removed_");
    FilePathManager::saveVideoFolderPath(recordRoot);
    const std::string folder = recordRoot + "/127.0.0.1_5000";
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 1));
    ASSERT_TRUE(WaitStatus(0, 1));
    Post(WQNotificationName::CaptureRecord);
    auto feed = [&](size_t first, size_t count) {
        bool drained = false;
        live->withPlayer(0, [&](LivePlayer &p) {
            ParserOf(p)->QueueClip(clip, 25, first, count);
            drained = ParserOf(p)->WaitUntilDrained(30000);
        });
        return drained;
    };
    ASSERT_TRUE(feed(0, 25));
    ASSERT_TRUE(livetest::WaitFor([&] { return !wqtest::ListFolder(folder).empty(); }, 30000));
    livetest::RemoveTree(folder);
    const QString told = QString::fromStdString(
        "The recording's folder was removed and the file being written with it; the recording goes on in a new "
        "file: " + folder);
    auto toldCount = [&] {
        int n = 0;
        for (const WQAlertRequest &r : alerts) n += r.informativeText == told;
        return n;
    };
    // The recorder looks for its file once a second: frames without a key
    // frame keep coming until it has.
    EXPECT_TRUE(livetest::WaitFor(
        [&] {
            if (!feed(1, 24)) return false;
            live->_getStatue();
            QCoreApplication::processEvents();
            return toldCount() > 0;
        },
        30000));
    EXPECT_EQ(toldCount(), 1);
    EXPECT_EQ(RecordFailureAlerts(alerts, folder), 0);
    EXPECT_TRUE(IsRecording(*live, 0)) << "the recording goes on";
    Post(WQNotificationName::CaptureRecord);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

TEST_F(LiveViewTest, LayoutNotifications)
{
    Post(WQNotificationName::ChanngeScreemMode, std::nullopt, 9);
    EXPECT_EQ(9, live->displayManager()->layout());
    Post(WQNotificationName::ChanngeScreemMode, std::nullopt, 16);
    EXPECT_EQ(16, live->displayManager()->layout());
    if (QGuiApplication::platformName() == "offscreen") return;   // full screen needs a display
    Post(WQNotificationName::ChanngeScreemMode, std::nullopt, -1);
    EXPECT_TRUE(live->displayManager()->isFullScreen());
    EXPECT_EQ(16, live->displayManager()->layout());
    Post(WQNotificationName::ChanngeScreemFull);
    EXPECT_FALSE(live->displayManager()->isFullScreen());
    // Back in its pane, filling it, with the layout's tiles inside.
    WQDisplayManager *grid = live->displayManager();
    EXPECT_FALSE(grid->isWindow());
    EXPECT_TRUE(livetest::WaitFor([&] { return grid->size() == grid->parentWidget()->size(); }, 30000))
        << grid->size().width() << "x" << grid->size().height();
    const int cw = grid->width() / 4, ch = grid->height() / 4;
    EXPECT_EQ(QRect(3 * cw, grid->height() - ch, cw, ch), grid->displayAtChannel(15)->geometry());
    EXPECT_TRUE(grid->displayAtChannel(15)->isVisibleTo(grid));
}

TEST_F(LiveViewTest, SettingsReachEveryTileAndPlayer)
{
    ConfigParamTool::setShowTitle(true);
    Post(WQNotificationName::ChangeShowTitle);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(live->displayManager()->displayAtChannel(i)->showTitle());
    ConfigParamTool::setShowTitle(false);
    Post(WQNotificationName::ChangeShowTitle);
    EXPECT_FALSE(live->displayManager()->displayAtChannel(7)->showTitle());
    Post(WQNotificationName::NewDeviceStartLive, Device("A", 2));
    ConfigParamTool::setPriority(1);
    Post(WQNotificationName::ChangePriority);
    ConfigParamTool::setPriority(0);
}

}  // namespace
