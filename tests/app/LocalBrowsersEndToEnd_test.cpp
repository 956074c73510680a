// The local browsers end to end under a display (Xvfb in CI), in the
// "KeloPro" window: the live view records channel 3 of the fake live device
// and takes a snapshot; the Record screen finds today's recording by "All"
// and by channel 3 and plays it in its tile; a copy cut short is refused with
// an alert while the movie plays on; the Snap-shot screen shows the JPEG,
// hands a selected picture to the desktop, and a removal touches the list
// only until the next rescan.
#include "MP4RecordWriter.h"
#include "LiveView/LiveTestEnv.h"
#include "LiveView/DisplayManager.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"

#include "ConfigParamTool.h"
#include "DeviceManagerViewController.h"
#include "FilePathManager.h"
#include "LocalImageViewControllerEx.h"
#include "LocalRecordViewController.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "OwspFakeDevice.h"
#include "RecSearchViewController.h"
#include "StatusCodes.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "WQAlert.h"
#include "WQP2PWindowController.h"
#include "WQSAppDelegate.h"
#include "WQWorkspace.h"

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QImage>
#include <QListWidget>
#include <QMainWindow>
#include <QTableWidget>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kChannels = 4;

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

class LocalBrowsersEndToEnd : public ::testing::Test {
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
        WQWorkspace::setHook([this](const std::string &path) {
            opened.push_back(path);
            return true;
        });
        OwspFakeDeviceOptions options;
        options.clipPath = wqtest::FixturePath("cif_25.h264");
        options.user = "admin";
        options.password = "1234";
        options.channels = kChannels;
        device = std::make_unique<OwspFakeDevice>(options);
        ASSERT_TRUE(device->Start());

        deviceName = "Yard " + std::to_string(device->Port());
        auto item = std::make_shared<VRQDeviceItem>();
        item->setName(deviceName);
        item->setAddress(std::string("127.0.0.1"));
        item->setPort(device->Port());
        item->setUser(std::string("admin"));
        item->setPassword(std::string("1234"));
        item->setNumChannel(kChannels);
        NewDeviceManager::shareMananger().addDevice(item);
        NewDeviceManager::shareMananger().save();

        app = std::make_unique<WQSAppDelegate>();
        ASSERT_TRUE(app->applicationDidFinishLaunching());
        window = app->windowController()->window();
        window->resize(1400, 900);
        live = dynamic_cast<LiveViewController *>(app->windowController()->liveController());
        ASSERT_NE(nullptr, live);
        ASSERT_TRUE(livetest::WaitFor([&] { return window->isVisible() && live->isVisible(); }, 30000));
    }

    void TearDown() override
    {
        app.reset();
        if (device) device->Stop();
        WQAlert::setHook(nullptr);
        WQWorkspace::setHook(nullptr);
        WQP2PWindowController::setLockCheck(nullptr);
    }

    // What a tile shows: what its drawing surface draws there (a native
    // window a widget grab does not see), else the widget itself.
    QImage Grab(OpenDisplay *tile)
    {
        if (tile->surface()) {
            QCoreApplication::processEvents();
            const QImage shown = tile->grabFramebuffer();
            if (!shown.isNull()) return shown.convertToFormat(QImage::Format_RGB32);
        }
        return Grab(static_cast<QWidget *>(tile));
    }
    QImage Grab(QWidget *w)
    {
        const QPoint at = w->mapTo(window, QPoint(0, 0));
        return window->grab(QRect(at, w->size())).toImage();
    }

    int Search(RecSearchViewController *form, int channelIndex)
    {
        form->channelPopUpButton()->setCurrentIndex(channelIndex);
        form->onSearch();
        EXPECT_TRUE(livetest::WaitFor([&] { return !form->searching(); }, 30000));
        return form->recResultTableView()->rowCount();
    }

    std::unique_ptr<OwspFakeDevice> device;
    std::string deviceName;
    std::unique_ptr<WQSAppDelegate> app;
    QMainWindow *window = nullptr;
    LiveViewController *live = nullptr;
    std::vector<WQAlertRequest> alerts;
    std::vector<std::string> opened;
};

TEST_F(LocalBrowsersEndToEnd, RecordAndSnapshotOfTheLiveViewAreFoundPlayedAndBrowsed)
{
    // Live: the device's four channels, channel 3 (tile 2) recorded for a while.
    DeviceManagerViewController *list = live->deviceViewController();
    const WQTreeNode *node = nullptr;
    for (const auto &child : list->childrensOfItem(nullptr))
        if (child->device() && child->device()->name() == deviceName) node = child.get();
    ASSERT_NE(nullptr, node);
    list->selectNode(node);
    list->onConnectDevice();
    ASSERT_TRUE(livetest::WaitFor(
        [&] {
            int status = -100;
            live->withPlayer(2, [&](LivePlayer &p) { status = p.status(); });
            return status == Statue_PLAYING;
        },
        30000));
    live->displayManager()->changeSelectedToChannel(2);
    const std::string folder = FilePathManager::videoFolderPath() + "/127.0.0.1_" + std::to_string(device->Port());
    auto &nc = WQNotificationCenter::defaultCenter();
    nc.post(WQNotificationName::CaptureRecord);
    ASSERT_TRUE(livetest::WaitFor([&] { return !wqtest::ListFolder(folder).empty(); }, 30000));
    livetest::Spin(1600);
    nc.post(WQNotificationName::CaptureRecord);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(30000)) << "the writer finishes the file";
    const std::vector<std::string> files = wqtest::ListFolder(folder);
    ASSERT_EQ(1u, files.size());
    const std::string today = QDate::currentDate().toString("yyyyMMdd").toStdString();
    ASSERT_EQ(0u, files[0].find("03-" + today + "-")) << files[0];

    nc.post(WQNotificationName::CaptureImage);
    ASSERT_EQ(1u, alerts.size());
    const std::string snapshot = FilePathManager::imageFolderPath() + "/" + alerts[0].informativeText.toStdString();
    ASSERT_EQ(0, ::access(snapshot.c_str(), F_OK)) << snapshot;
    alerts.clear();

    // Record screen: today's file by "All" and by channel 3, not by channel 1.
    app->windowController()->onLocalRecord();
    auto *records = qobject_cast<LocalRecordViewController *>(app->windowController()->mainViewController());
    ASSERT_NE(nullptr, records);
    RecSearchViewController *form = records->fileViewController();
    const int deviceIndex = form->devicePopUpButton()->findText(QString::fromStdString(deviceName));
    ASSERT_GE(deviceIndex, 0);
    form->devicePopUpButton()->setCurrentIndex(deviceIndex);
    form->_userChangeDeviceSelected();
    EXPECT_EQ(form->searchDatePicker()->date(), QDate::currentDate());
    EXPECT_EQ(1, Search(form, 0));
    EXPECT_EQ(0, Search(form, 1));
    ASSERT_EQ(1, Search(form, 3));
    EXPECT_EQ(form->recResultTableView()->item(0, 0)->text().toStdString(), files[0]);

    // Played in the movie view's tile: pictures appear and keep changing.
    WQMovieView *movie = records->movieView();
    livetest::Spin(100);
    const QImage blank = Grab(movie->display());
    form->recResultTableView()->selectRow(0);
    form->onPlayback();
    ASSERT_TRUE(livetest::WaitFor([&] { return movie->moviePath() == folder + "/" + files[0]; }, 30000));
    EXPECT_TRUE(alerts.empty());
    QImage first;
    ASSERT_TRUE(livetest::WaitFor(
        [&] {
            first = Grab(movie->display());
            return Difference(first, blank) > 10;
        },
        10000))
        << "the movie view shows nothing";
    EXPECT_TRUE(livetest::WaitFor([&] { return Difference(Grab(movie->display()), first) > 0.5; }, 5000))
        << "the movie view shows a still picture";
    WQPlayer *playing = movie->player();

    // A copy cut short: refused with an alert; the movie view stays as it was.
    struct stat st;
    ASSERT_EQ(0, ::stat((folder + "/" + files[0]).c_str(), &st));
    const std::string cut = folder + "/03-" + today + "-235959.mp4";
    wqtest::RunCommand("head -c " + std::to_string(st.st_size / 2) + " '" + folder + "/" + files[0] + "' > '" + cut +
                       "'");
    ASSERT_EQ(2, Search(form, 3));
    form->recResultTableView()->selectRow(1);
    ASSERT_EQ(form->recResultTableView()->item(1, 0)->text().toStdString(), cut.substr(folder.size() + 1));
    form->onPlayback();
    ASSERT_TRUE(livetest::WaitFor([&] { return !alerts.empty(); }, 30000));
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ(movie->moviePath(), folder + "/" + files[0]);
    // The same player: a refused file neither stops nor replaces it (the
    // short recording may have played to its end meanwhile: the refusal is
    // found off the GUI thread and takes its time under the sanitizers).
    EXPECT_EQ(movie->player(), playing);
    ::unlink(cut.c_str());

    // Snap-shot screen: the JPEG is listed; a selection goes to the desktop.
    app->windowController()->onLocalImage();
    auto *shots = qobject_cast<LocalImageViewControllerEx *>(app->windowController()->mainViewController());
    ASSERT_NE(nullptr, shots);
    ASSERT_TRUE(livetest::WaitFor([&] { return !shots->rescanPending(); }, 30000));
    ASSERT_EQ(1, shots->numberOfItemsInImageBrowser());
    EXPECT_EQ(shots->imageBrowserItemAtIndex(0)->fileName(), snapshot);
    // The thumbnail is decoded once the browser asks for it, off the GUI thread.
    shots->imageBrowser()->item(0)->icon();
    EXPECT_TRUE(livetest::WaitFor([&] { return !shots->imageBrowser()->item(0)->icon().isNull(); }, 30000));
    shots->imageBrowser()->setCurrentRow(0);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(opened[0], snapshot);

    // Removal empties the list and keeps the file; a resize brings it back.
    shots->imageBrowserRemoveItemsAtIndexes({0});
    EXPECT_EQ(0, shots->numberOfItemsInImageBrowser());
    EXPECT_EQ(0, ::access(snapshot.c_str(), F_OK));
    window->resize(1300, 850);
    ASSERT_TRUE(livetest::WaitFor([&] { return shots->numberOfItemsInImageBrowser() == 1; }, 30000));
    EXPECT_EQ(shots->imageBrowserItemAtIndex(0)->fileName(), snapshot);
}

}  // namespace
