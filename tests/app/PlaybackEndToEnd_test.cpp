// The Playback screen end to end under a display (Xvfb in CI): the
// "vKeloSuper" window with two stored devices that point at two fake JSON
// devices on loopback. A search lists the recordings, a double click plays
// one in pane 0 and another in pane 1; Pause, Play, a slider release and Stop
// reach the device and the panes as they should.
#include <QComboBox>
#include <QDateEdit>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigParamTool.h"
#include "HzxmFakeDevice.h"
#include "HzxmParser.h"
#include "LiveView/LiveTestEnv.h"
#include "LiveView/DisplayManager.h"
#include "NewDeviceManager.h"
#include "OpenDisplay.h"
#include "PlaybackViewController.h"
#include "StatusCodes.h"
#include "TestEnv.h"
#include "WQAlert.h"
#include "WQP2PWindowController.h"
#include "WQPlayer.h"
#include "WQSAppDelegate.h"
#include "WQSlider.h"
#include "WQVodViewController.h"

namespace {

_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{int16_t(y), int16_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

double Difference(const QImage &a, const QImage &b) {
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

class PlaybackEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        livetest::App();
        if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "needs a display (xvfb-run)";
        ConfigParamTool::setAppName("vKeloSuper");
        WQP2PWindowController::setLockCheck([] { return false; });
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return 0;
        });
        for (int i = 0; i < 2; ++i) {
            hzxmfake::DeviceOptions o;
            o.password = "1234";
            o.clipPath = wqtest::FixturePath("cif_25.h264");
            o.recordings = {
                hzxmfake::MakeRecording(0, Time(2013, 5, 7, 8, 30, 0), Time(2013, 5, 7, 9, 0, 0), 20480, 0),
                hzxmfake::MakeRecording(0, Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 10, 5, 0), 4096, 1)};
            devices[i] = std::make_unique<hzxmfake::FakeDevice>(o);
            ASSERT_TRUE(devices[i]->Start());
            auto item = std::make_shared<VRQDeviceItem>();
            item->setName("Night " + std::to_string(i) + " " + std::to_string(devices[i]->Port()));
            item->setAddress(std::string("127.0.0.1"));
            item->setPort(devices[i]->Port());
            item->setUser(std::string("admin"));
            item->setPassword(std::string("1234"));
            item->setNumChannel(4);
            NewDeviceManager::shareMananger().addDevice(item);
            names[i] = *item->name();
        }
        NewDeviceManager::shareMananger().save();

        app = std::make_unique<WQSAppDelegate>();
        ASSERT_TRUE(app->applicationDidFinishLaunching());
        auto *xm = dynamic_cast<XMWindowController *>(app->windowController());
        ASSERT_NE(nullptr, xm);
        window = xm->window();
        window->resize(1400, 900);
        xm->onPlayback();
        view = dynamic_cast<PlaybackViewController *>(xm->playbackController());
        ASSERT_NE(nullptr, view);
        ASSERT_TRUE(livetest::WaitFor([&] { return window->isVisible() && view->isVisible(); }, 5000));
        livetest::Spin(200);
    }

    void TearDown() override {
        app.reset();
        for (auto &d : devices)
            if (d) d->Stop();
        WQAlert::setHook(nullptr);
        WQP2PWindowController::setLockCheck(nullptr);
    }

    // What the screen shows in a pane's place: what the grid's drawing surface
    // draws there (read from the surface, not the screen, where the windows of
    // other tests running at the same time may lie on top), else read back
    // from the X server.
    QImage TileImage(int tile) {
        OpenDisplay *d = view->displayView()->displayAtChannel(tile);
        if (d->surface()) {
            QCoreApplication::processEvents();
            return d->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        }
        const QPoint at = d->mapTo(window, QPoint(0, 0));
        QScreen *screen = window->screen();
        if (screen && QGuiApplication::platformName() == "xcb") {
            QCoreApplication::processEvents();
            return screen->grabWindow(window->winId(), at.x(), at.y(), d->width(), d->height()).toImage();
        }
        return window->grab(QRect(at, d->size())).toImage();
    }
    bool Changes(int tile, int timeoutMs = 10000) {
        const QImage first = TileImage(tile);
        return livetest::WaitFor([&] { return Difference(TileImage(tile), first) > 0.5; }, timeoutMs);
    }
    void SelectPane(int pane) {
        OpenDisplay *d = view->displayView()->displayAtChannel(pane);
        view->displayView()->mouseDown(QPointF(d->geometry().center()), 1);
        QCoreApplication::processEvents();
        ASSERT_EQ(pane, view->displayView()->currentSelected());
    }
    // Searches a stored device's channel 1 on 2013-05-07 and plays the first
    // result in the selected pane with a double click.
    void SearchAndPlay(int device) {
        WQVodViewController *search = view->searchViewController();
        auto *devicesPB = search->findChild<QComboBox *>("_devicesPB");
        const int index = devicesPB->findText(QString::fromStdString(names[device]));
        ASSERT_GE(index, 0);
        devicesPB->setCurrentIndex(index);
        search->refreshChannel();
        search->findChild<QDateEdit *>("_dayDatePicker")->setDate(QDate(2013, 5, 7));
        search->findChild<QPushButton *>("_searchButton")->click();
        ASSERT_TRUE(livetest::WaitFor([&] { return !search->isSearching(); }, 20000));
        ASSERT_EQ(2, search->numberOfRowsInTableView());
        QTableView *table = search->tableView();
        const QModelIndex first = table->model()->index(0, 0);
        table->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        emit table->doubleClicked(first);
    }
    void Mouse(QWidget *w, QEvent::Type type, QPointF at) {
        QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    std::vector<std::string> Actions(int device) { return devices[device]->PlaybackActions(); }

    std::unique_ptr<hzxmfake::FakeDevice> devices[2];
    std::string names[2];
    std::unique_ptr<WQSAppDelegate> app;
    QWidget *window = nullptr;
    PlaybackViewController *view = nullptr;
    std::vector<WQAlertRequest> alerts;
};

TEST_F(PlaybackEndToEnd, SearchPlayPauseSeekAndStop) {
    const QImage empty0 = TileImage(0);
    ASSERT_EQ(4, view->displayView()->layout());
    ASSERT_EQ(0, view->displayView()->currentSelected());

    // Device 0's first recording in pane 0: pictures and a moving slider.
    SearchAndPlay(0);
    ASSERT_TRUE(livetest::WaitFor([&] { return Difference(TileImage(0), empty0) > 10; }, 10000))
        << "pane 0 shows nothing";
    ASSERT_TRUE(Changes(0));
    EXPECT_EQ(30600, view->timeSlider()->minimum());
    EXPECT_EQ(32400, view->timeSlider()->maximum());
    ASSERT_TRUE(livetest::WaitFor([&] { return view->timeSlider()->value() > 30600; }, 10000))
        << "the slider does not move";
    EXPECT_EQ("09:00:00", view->endTimeLabel()->text().toStdString());
    const auto queries = devices[0]->FileQueries();
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ("2013-05-07 23:59:59", queries[0].endTime);

    // Device 1's recording in pane 1, which plays meanwhile.
    SelectPane(1);
    SearchAndPlay(1);
    ASSERT_TRUE(Changes(1));
    SelectPane(0);

    // Pause freezes pane 0 while pane 1 plays on; Play resumes it.
    view->findChild<QPushButton *>("_pauseButton")->click();
    ASSERT_TRUE(livetest::WaitFor([&] { return Actions(0).size() >= 2; }, 5000));
    EXPECT_EQ("Pause", Actions(0).back());
    ASSERT_TRUE(livetest::WaitFor([&] { return view->player(0)->status() == Statue_PAUSE; }, 5000));
    // Frames already decoded when the pause came may still reach the screen;
    // wait until the pane holds one picture while pane 1 moves on.
    QImage paused = TileImage(0);
    ASSERT_TRUE(livetest::WaitFor(
        [&] {
            const size_t sent = devices[1]->VideoFramesSent();
            if (!devices[1]->WaitFramesSent(sent + 5, 5000)) return false;
            livetest::Spin(50);
            const QImage now = TileImage(0);
            const bool still = Difference(now, paused) < 0.5;
            paused = now;
            return still;
        },
        15000))
        << "pane 0 never settled after the pause";
    const size_t sent1 = devices[1]->VideoFramesSent();
    ASSERT_TRUE(devices[1]->WaitFramesSent(sent1 + 25, 10000));
    ASSERT_TRUE(Changes(1));
    EXPECT_LT(Difference(TileImage(0), paused), 0.5) << "pane 0 did not freeze";
    view->findChild<QPushButton *>("_playButton")->click();
    ASSERT_TRUE(livetest::WaitFor([&] { return Actions(0).size() >= 4; }, 5000));
    ASSERT_TRUE(Changes(0));

    // A release on the slider seeks once: Pause, Locate at the time of day
    // the knob shows, Continue.
    WQSlider *slider = view->timeSlider();
    const size_t before = Actions(0).size();
    const QPointF at(slider->width() * 0.75, slider->height() / 2.0);
    Mouse(slider, QEvent::MouseButtonPress, at);
    Mouse(slider, QEvent::MouseButtonRelease, at);
    const int target = slider->value();
    EXPECT_GT(target, 30600 + 1800 / 2);
    ASSERT_TRUE(livetest::WaitFor([&] { return Actions(0).size() >= before + 3; }, 5000));
    const std::vector<std::string> actions = Actions(0);
    EXPECT_EQ((std::vector<std::string>{"Start", "Pause", "Fast", "Continue", "Pause", "Locate", "Continue"}),
              actions);
    char expected[32];
    std::snprintf(expected, sizeof expected, "2013-05-07 %02d:%02d:%02d", target / 3600, target % 3600 / 60,
                  target % 60);
    ASSERT_EQ(1u, devices[0]->LocateTimes().size());
    EXPECT_EQ(expected, devices[0]->LocateTimes()[0]);
    // Reports from the new place move the slider on from there.
    ASSERT_TRUE(livetest::WaitFor([&] { return view->timeSlider()->value() >= target; }, 10000));

    // Stop empties pane 0 only.
    view->findChild<QPushButton *>("_stopButton")->click();
    EXPECT_EQ(nullptr, view->player(0));
    EXPECT_TRUE(view->displayView()->displayAtChannel(0)->isCleared());
    ASSERT_TRUE(livetest::WaitFor([&] { return Actions(0).back() == "Stop"; }, 5000));
    ASSERT_NE(nullptr, view->player(1));
    ASSERT_TRUE(Changes(1));
    EXPECT_TRUE(alerts.empty());
}

}  // namespace
