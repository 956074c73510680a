// The application end to end under a display (Xvfb in CI): the "KeloPro"
// window with a device that points at the fake live-protocol device on
// loopback, four channels in layout 4. The tiles show the clip, a recording
// and a snapshot land on disk in the right form, a PTZ press and release reach
// the device, and the watchdog brings dropped tiles back but leaves refused
// logins alone.
#include "MP4RecordWriter.h"
#include "LiveView/DisplayManager.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "LiveView/WQButton.h"
#include "LiveView/WQPTZViewController.h"
#include "LiveTestEnv.h"

#include "ConfigParamTool.h"
#include "DeviceManagerViewController.h"
#include "FilePathManager.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "OwspFakeDevice.h"
#include "OwspParser.h"
#include "StatusCodes.h"
#include "TestEnv.h"
#include "WQAlert.h"
#include "WQP2PWindowController.h"
#include "WQSAppDelegate.h"
#include "TestFiles.h"

#include <QImage>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kTiles = 4;

// Mean absolute difference of two same-sized images, per channel (0..255).
double Difference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull()) return 255;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    long count = 0;
    for (int row = 0; row < x.height(); row += 2) {
        const QRgb *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const QRgb *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); col += 2) {
            sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col]));
            count += 3;
        }
    }
    return count ? sum / count : 0;
}

class LiveEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        livetest::App();
        if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "needs a display (xvfb-run)";
        ConfigParamTool::setAppName("KeloPro");
        WQP2PWindowController::setLockCheck([] { return false; });
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return 0;
        });
        OwspFakeDeviceOptions options;
        options.clipPath = wqtest::FixturePath("cif_25.h264");
        options.user = "admin";
        options.password = "1234";
        options.channels = kTiles;
        device = std::make_unique<OwspFakeDevice>(options);
        ASSERT_TRUE(device->Start());

        // The device as the user would have entered it in the device sheet.
        deviceName = "Lobby " + std::to_string(device->Port());
        auto item = std::make_shared<VRQDeviceItem>();
        item->setName(deviceName);
        item->setAddress(std::string("127.0.0.1"));
        item->setPort(device->Port());
        item->setUser(std::string("admin"));
        item->setPassword(std::string("1234"));
        item->setNumChannel(kTiles);
        NewDeviceManager::shareMananger().addDevice(item);
        NewDeviceManager::shareMananger().save();

        app = std::make_unique<WQSAppDelegate>();
        ASSERT_TRUE(app->applicationDidFinishLaunching());
        window = app->windowController()->window();
        window->resize(1400, 900);
        live = dynamic_cast<LiveViewController *>(app->windowController()->liveController());
        ASSERT_NE(nullptr, live);
        ASSERT_TRUE(livetest::WaitFor([&] { return window->isVisible() && live->isVisible(); }, 30000));
        livetest::Spin(200);
    }

    void TearDown() override
    {
        app.reset();   // the window, the live view and its players
        if (device) device->Stop();
        OwspParser::SetTimings(OwspTimings());
        WQAlert::setHook(nullptr);
        WQP2PWindowController::setLockCheck(nullptr);
    }

    // What the screen shows in a tile's place: read back from the X server,
    // so a picture that never reaches the window counts as missing. The
    // window is raised first: tests running at the same time share the
    // display, and their windows may lie on top (callers retry).
    QImage TileImage(int tile)
    {
        OpenDisplay *d = live->displayManager()->displayAtChannel(tile);
        const QPoint at = d->mapTo(window, QPoint(0, 0));
        QScreen *screen = window->screen();
        if (screen && QGuiApplication::platformName() == "xcb") {
            window->raise();
            livetest::Spin(30);
            return screen->grabWindow(window->winId(), at.x(), at.y(), d->width(), d->height()).toImage();
        }
        return window->grab(QRect(at, d->size())).toImage();
    }

    void ConnectDevice()
    {
        DeviceManagerViewController *list = live->deviceViewController();
        const WQTreeNode *node = nullptr;
        for (const auto &child : list->childrensOfItem(nullptr)) {
            if (child->device() && child->device()->name() == deviceName) node = child.get();
        }
        ASSERT_NE(nullptr, node);
        list->selectNode(node);
        list->onConnectDevice();   // the double-click action
    }

    int Status(int slot)
    {
        int status = -100;
        live->withPlayer(slot, [&](LivePlayer &p) { status = p.status(); });
        return status;
    }

    bool AllStatus(int status, int timeoutMs)
    {
        return livetest::WaitFor(
            [&] {
                for (int i = 0; i < kTiles; ++i) {
                    if (Status(i) != status) return false;
                }
                return true;
            },
            timeoutMs);
    }

    // Every tile shows something other than the empty tile and keeps changing.
    void ExpectTilesPlay(const std::vector<QImage> &empty)
    {
        std::vector<QImage> first(kTiles);
        const bool shown = livetest::WaitFor(
            [&] {
                for (int i = 0; i < kTiles; ++i) {
                    first[i] = TileImage(i);
                    if (Difference(first[i], empty[i]) < 10) return false;
                }
                return true;
            },
            30000);
        ASSERT_TRUE(shown) << "not every tile shows the clip";
        for (int i = 0; i < kTiles; ++i) {
            SCOPED_TRACE(i);
            const bool changes = livetest::WaitFor([&] { return Difference(TileImage(i), first[i]) > 0.5; }, 30000);
            EXPECT_TRUE(changes) << "tile " << i << " shows a still picture";
        }
    }

    void Click(WQButton *button)
    {
        ASSERT_NE(nullptr, button);
        button->click();
        QCoreApplication::processEvents();
    }

    void Mouse(QWidget *w, QEvent::Type type)
    {
        const QPointF at = QRectF(w->rect()).center();
        QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }

    // The packets' presentation times (seconds) and the stream's duration of
    // a recording, as ffprobe reads them.
    static bool ProbeTimes(const std::string &path, std::vector<double> &pts, double &duration)
    {
        const std::string packets = wqtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                       "packet=pts_time -of csv=p=0 '" + path + "' 2>&1");
        pts.clear();
        for (size_t at = 0; at < packets.size();) {
            const size_t nl = packets.find('\n', at);
            const std::string line = packets.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!line.empty()) pts.push_back(std::atof(line.c_str()));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        const std::string d = wqtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                 "stream=duration -of csv=p=0 '" + path + "' 2>&1");
        duration = std::atof(d.c_str());
        return !pts.empty() && duration > 0;
    }

    // Starts a channel of a device in a tile, as a double click on its row
    // with that tile selected does.
    void StartInTile(int tile, const OwspFakeDevice &fake)
    {
        live->displayManager()->updateCurrentSelectFrom(live->displayManager()->currentSelected(), tile);
        VRQDeviceItem item;
        item.setName("Rate " + std::to_string(fake.Port()));
        item.setAddress(std::string("127.0.0.1"));
        item.setPort(fake.Port());
        item.setUser(std::string("admin"));
        item.setPassword(std::string("1234"));
        item.setNumChannel(1);
        DeviceParams params = item.deviceInformation();
        params[kChannelNumber] = int64_t(0);
        WQNotificationCenter::defaultCenter().post(WQNotificationName::NewPlayerStartLive, std::any(), params);
    }

    void ToggleRecording(int tile)
    {
        live->displayManager()->updateCurrentSelectFrom(live->displayManager()->currentSelected(), tile);
        WQNotificationCenter::defaultCenter().post(WQNotificationName::CaptureRecord);
    }

    std::unique_ptr<OwspFakeDevice> device;
    std::string deviceName;
    std::unique_ptr<WQSAppDelegate> app;
    QMainWindow *window = nullptr;
    LiveViewController *live = nullptr;
    std::vector<WQAlertRequest> alerts;
};

TEST_F(LiveEndToEnd, FourChannelsPlayRecordSnapshotAndSteer)
{
    ASSERT_EQ(4, live->displayManager()->layout());
    std::vector<QImage> empty;
    for (int i = 0; i < kTiles; ++i) empty.push_back(TileImage(i));

    ConnectDevice();
    ASSERT_TRUE(device->WaitForLogins(kTiles, 30000));
    std::vector<int> channels;
    for (const OwspLoginRecord &login : device->Logins()) channels.push_back(login.channel);
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), channels);
    ExpectTilesPlay(empty);
    ASSERT_TRUE(AllStatus(Statue_PLAYING, 30000));
    for (int i = kTiles; i < 16; ++i) EXPECT_FALSE(live->hasPlayer(i));

    // PTZ on the selected tile (0): press and release of "up".
    WQPTZViewController *panel = live->ptzViewController();
    WQButton *up = panel->findChild<WQButton *>("_ptzUpButton");
    ASSERT_NE(nullptr, up);
    Mouse(up, QEvent::MouseButtonPress);
    livetest::Spin(100);
    Mouse(up, QEvent::MouseButtonRelease);
    ASSERT_TRUE(device->WaitForPtzRequests(2, 30000));
    const std::vector<OwspPtzRecord> ptz = device->PtzRequests();
    ASSERT_EQ(2u, ptz.size());
    EXPECT_EQ(9, ptz[0].command);
    EXPECT_EQ(0, ptz[1].command);
    EXPECT_EQ(0, ptz[0].channel);
    EXPECT_EQ(0, ptz[1].channel);
    EXPECT_EQ(20u, ptz[0].bytes.size());

    // Recording of the selected tile. The recorder begins at the next key
    // frame, with its temporary file; from then on it records while the
    // device sends about 1.6 s of video to each tile. Counted in frames the
    // device sent rather than in time, so a busy machine changes nothing.
    const std::string folder = FilePathManager::videoFolderPath() + "/127.0.0.1_" + std::to_string(device->Port());
    const uint64_t sentBefore = device->FramesSent();
    Click(panel->findChild<WQButton *>("_captureRecordButton"));
    bool recording = false;
    live->withPlayer(0, [&](LivePlayer &p) { recording = p.bLocalRecing(); });
    EXPECT_TRUE(recording);
    EXPECT_TRUE(live->displayManager()->displayAtChannel(0)->isRecording());
    const bool begun = livetest::WaitFor([&] { return !wqtest::ListFolder(folder).empty(); }, 30000);
    EXPECT_TRUE(begun) << "no recording file in " << folder;
    const uint64_t sentAtBegin = device->FramesSent();
    ASSERT_TRUE(livetest::WaitFor([&] { return device->FramesSent() >= sentAtBegin + kTiles * 40; }, 60000));
    Click(panel->findChild<WQButton *>("_captureRecordButton"));
    const uint64_t sentDuring = device->FramesSent() - sentBefore;
    live->withPlayer(0, [&](LivePlayer &p) { recording = p.bLocalRecing(); });
    EXPECT_FALSE(recording);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(30000)) << "the writer finishes the file";
    const std::vector<std::string> files = wqtest::ListFolder(folder);
    ASSERT_EQ(1u, files.size()) << folder;
    EXPECT_EQ(0u, files[0].find("01-"));
    // ffprobe reads it, at the stream's size, with more than its first key
    // frame and no more frames than the device sent meanwhile.
    const std::string probe = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                  folder + "/" + files[0] + "' 2>&1");
    int width = 0, height = 0, frames = 0;
    char codec[32] = {0};
    ASSERT_EQ(4, sscanf(probe.c_str(), "%31[^,],%d,%d,%d", codec, &width, &height, &frames)) << probe;
    EXPECT_STREQ("h264", codec);
    EXPECT_EQ(352, width);
    EXPECT_EQ(288, height);
    EXPECT_GE(frames, 2) << probe;
    EXPECT_LE(static_cast<uint64_t>(frames), sentDuring) << probe;

    // A snapshot: announced with its file name, a JPEG of the stream's size.
    Click(panel->findChild<WQButton *>("_captureImageButton"));
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ("Image save", alerts[0].messageText);
    const std::string image = FilePathManager::imageFolderPath() + "/" + alerts[0].informativeText.toStdString();
    QImage jpeg;
    ASSERT_TRUE(jpeg.load(QString::fromStdString(image), "JPEG")) << image;
    EXPECT_EQ(QSize(352, 288), jpeg.size());
}

// Another view over the live view and back: the grid is drawn again and keeps
// changing, and its players were left alone (no new connection).
TEST_F(LiveEndToEnd, GridIsDrawnAgainAfterAnotherView)
{
    std::vector<QImage> empty;
    for (int i = 0; i < kTiles; ++i) empty.push_back(TileImage(i));
    ConnectDevice();
    ASSERT_TRUE(AllStatus(Statue_PLAYING, 30000));
    ExpectTilesPlay(empty);
    const int connections = device->TotalConnections();

    WQP2PWindowController *controller = app->windowController();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) controller->onLocalRecord(); else controller->onConfig();
        ASSERT_TRUE(livetest::WaitFor([&] { return !live->isVisible(); }, 30000));
        livetest::Spin(300);
        controller->onLive();
        ASSERT_TRUE(livetest::WaitFor([&] { return live->isVisible(); }, 30000));
        ExpectTilesPlay(empty);
    }
    EXPECT_EQ(connections, device->TotalConnections());
    EXPECT_TRUE(AllStatus(Statue_PLAYING, 30000));
}

TEST_F(LiveEndToEnd, WatchdogRestartsDroppedTilesButNotRefusedLogins)
{
    // A dropped connection reads as "no data" after this much silence: long
    // enough that a busy machine never starves a playing tile for so long,
    // so each drop restarts each tile exactly once.
    OwspTimings timings = OwspParser::Timings();
    timings.noDataTimeoutMs = 1000;
    OwspParser::SetTimings(timings);
    live->setWatchdogPeriod(50);
    live->setWatchdogThreshold(6);
    std::vector<QImage> empty;
    for (int i = 0; i < kTiles; ++i) empty.push_back(TileImage(i));
    ConnectDevice();
    ASSERT_TRUE(AllStatus(Statue_PLAYING, 30000));
    ASSERT_EQ(kTiles, device->TotalConnections());

    // The device drops every connection: the tiles go quiet, are restarted
    // after the set number of failing polls, and play again.
    device->DropConnections();
    ASSERT_TRUE(livetest::WaitFor([&] { return device->TotalConnections() >= 2 * kTiles; }, 30000));
    ASSERT_TRUE(AllStatus(Statue_PLAYING, 30000));
    ExpectTilesPlay(empty);

    // Now the device refuses the login: the tiles show the refusal and stay
    // stopped, however long the watchdog runs.
    device->SetLoginResult(2);
    device->DropConnections();
    ASSERT_TRUE(AllStatus(Statue_USER_ERROR, 30000));
    const int connections = device->TotalConnections();
    EXPECT_EQ(3 * kTiles, connections);
    // 30 watchdog passes, 5 times the threshold, counted rather than timed.
    const int passes = live->watchdogPasses();
    ASSERT_TRUE(livetest::WaitFor([&] { return live->watchdogPasses() >= passes + 30; }, 60000));
    EXPECT_EQ(connections, device->TotalConnections());
    for (int i = 0; i < kTiles; ++i) {
        EXPECT_EQ(Statue_USER_ERROR, Status(i));
        EXPECT_FALSE(live->displayManager()->displayAtChannel(i)->title().isEmpty());
    }
}

// A watchdog restart while the selected tile records: the recording goes on
// after the restart, and both files play.
TEST_F(LiveEndToEnd, WatchdogRestartDuringARecordingLeavesTwoPlayableFiles)
{
    OwspTimings timings = OwspParser::Timings();
    timings.noDataTimeoutMs = 1000;
    OwspParser::SetTimings(timings);
    live->setWatchdogPeriod(50);
    live->setWatchdogThreshold(6);
    ConnectDevice();
    ASSERT_TRUE(AllStatus(Statue_PLAYING, 30000));
    const std::string folder = FilePathManager::videoFolderPath() + "/127.0.0.1_" + std::to_string(device->Port());
    ToggleRecording(0);
    ASSERT_TRUE(livetest::WaitFor([&] { return !wqtest::ListFolder(folder).empty(); }, 30000));
    uint64_t sent = device->FramesSent();
    ASSERT_TRUE(livetest::WaitFor([&] { return device->FramesSent() >= sent + kTiles * 25; }, 60000));

    device->DropConnections();
    ASSERT_TRUE(livetest::WaitFor([&] { return device->TotalConnections() >= 2 * kTiles; }, 30000));
    ASSERT_TRUE(AllStatus(Statue_PLAYING, 30000));
    // The first file is finished under its name, the second one begun (a
    // recording under way also keeps its frame log beside it).
    auto recordings = [&] {
        size_t n = 0;
        for (const std::string &name : wqtest::ListFolder(folder)) n += name.size() < 4 || name.substr(name.size() - 4) != ".idx";
        return n;
    };
    ASSERT_TRUE(livetest::WaitFor([&] { return recordings() == 2; }, 30000));
    EXPECT_TRUE(live->displayManager()->displayAtChannel(0)->isRecording());
    sent = device->FramesSent();
    ASSERT_TRUE(livetest::WaitFor([&] { return device->FramesSent() >= sent + kTiles * 25; }, 60000));
    ToggleRecording(0);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(30000)) << "the writers finish the files";

    const std::vector<std::string> files = wqtest::ListFolder(folder);
    ASSERT_EQ(2u, files.size());
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(".mp4", name.substr(name.size() - 4));
        const std::string probe = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                                                     "-show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" +
                                                     folder + "/" + name + "' 2>&1");
        char codec[32] = {0};
        int frames = 0;
        ASSERT_EQ(2, sscanf(probe.c_str(), "%31[^,],%d", codec, &frames)) << probe;
        EXPECT_STREQ("h264", codec);
        EXPECT_GE(frames, 1);
    }
    int failures = 0;
    for (const WQAlertRequest &r : alerts) failures += r.informativeText.startsWith("The recording could not");
    EXPECT_EQ(0, failures);
}

// Streams at 12.5 and 30 frames per second, each recorded for 20 s of its
// frames: every gap between samples is a whole number of the stream's frame
// periods, and the file is as long as the time its frames cover (within 1 %).
TEST_F(LiveEndToEnd, RecordingsAtFractionalAndHighRatesKeepTheirLength)
{
    const double rates[] = {12.5, 30};
    std::vector<std::unique_ptr<OwspFakeDevice>> devices;
    for (double fps : rates) {
        OwspFakeDeviceOptions options;
        options.clipPath = wqtest::FixturePath("cif_25.h264");
        options.user = "admin";
        options.password = "1234";
        options.channels = 4;
        options.fps = fps;
        devices.push_back(std::make_unique<OwspFakeDevice>(options));
        ASSERT_TRUE(devices.back()->Start());
    }
    for (int i = 0; i < 2; ++i) StartInTile(i, *devices[i]);
    ASSERT_TRUE(livetest::WaitFor([&] { return Status(0) == Statue_PLAYING && Status(1) == Statue_PLAYING; }, 30000));
    std::vector<std::string> folders;
    std::vector<uint64_t> begun;
    for (int i = 0; i < 2; ++i) {
        folders.push_back(FilePathManager::videoFolderPath() + "/127.0.0.1_" + std::to_string(devices[i]->Port()));
        ToggleRecording(i);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(livetest::WaitFor([&] { return !wqtest::ListFolder(folders[i]).empty(); }, 30000));
        begun.push_back(devices[i]->FramesSent());
    }
    // 20 s of each stream, counted in the frames its device sent.
    for (int i = 0; i < 2; ++i) {
        const uint64_t frames = static_cast<uint64_t>(20 * rates[i]);
        ASSERT_TRUE(livetest::WaitFor([&] { return devices[i]->FramesSent() >= begun[i] + frames; }, 120000));
    }
    for (int i = 0; i < 2; ++i) ToggleRecording(i);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(30000)) << "the writers finish the files";

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(rates[i]);
        const std::vector<std::string> files = wqtest::ListFolder(folders[i]);
        ASSERT_EQ(1u, files.size());
        std::vector<double> pts;
        double duration = 0;
        ASSERT_TRUE(ProbeTimes(folders[i] + "/" + files[0], pts, duration));
        const double period = 1.0 / rates[i];
        // Stamps are whole milliseconds, so a single gap is a whole number of
        // periods only to within a millisecond; their sum is exact.
        double periods = 0;
        for (size_t k = 1; k < pts.size(); ++k) {
            const double gap = (pts[k] - pts[k - 1]) / period;
            ASSERT_GE(gap, 0.9) << k;
            ASSERT_NEAR(gap, std::round(gap), 0.1) << k << ": " << pts[k] - pts[k - 1] << " s";
            periods += std::round(gap);
        }
        const double span = pts.back() - pts.front();
        EXPECT_NEAR(span, periods * period, periods * period * 0.01) << "the samples run at another rate";
        // The last sample lasts one period: the file ends where its frames do.
        EXPECT_NEAR(duration, span + period, (span + period) * 0.01);
        // About the 20 s recorded (the client may have had a few frames
        // queued when recording began or stopped).
        EXPECT_GT(duration, 15.0);
        EXPECT_LT(duration, 25.0);
    }
    for (int i = 0; i < 2; ++i) live->_stopPlayerAtIndex(i);
    for (auto &d : devices) d->Stop();
}

}  // namespace

