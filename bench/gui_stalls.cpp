// How long the window stops answering: the application's own views run with
// the project's fakes while a 10 ms timer ticks on the GUI thread; for each
// scenario the longest gap between two ticks is printed, with its ratio to
// the longest gap of an idle spell measured first in the same run (the
// reference: what the machine's load alone costs). Last line: the worst
// scenario, "longest GUI stall: N ms".
// Needs a display: without one it runs itself under xvfb-run.
//
//   bench_gui_stalls [SCENARIO...]      (default: all of them)
//   scenarios: record_stop tiles_stop logout snapshots search movies
//              platform_silent platform_slow
//   record_stop: sixteen live tiles record onto a slow disk (SlowDisk.h: 1 MiB/s,
//   10 requests/s, shared by every recording) for WQ_BENCH_RECORD_SECONDS (5);
//   then Record is pressed on each selected tile in turn, 100 ms apart, which
//   stops its recording; it ends when every file is finished. The longest
//   single Stop is printed too (target: under 250 ms).
//   tiles_stop: sixteen live tiles (fifteen of the live-protocol fake, one of
//   the ZSLB fake with a PTZ move whose stop is still owed) stopped at once,
//   after the ZSLB fake stopped taking connections; logout: the toolbar's
//   Logout with sixteen playing tiles.
//   WQ_BENCH_DEVICES=N (200) and WQ_BENCH_NODE_DELAY_MS=MS (1000) shape the
//   slow platform server.
#include <QApplication>
#include <QDate>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "LiveHarness.h"
#include "LiveView/DisplayManager.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "LiveView/PlayerStopper.h"
#include "LocalImageViewControllerEx.h"
#include "LocalRecordViewController.h"
#include "MP4FileSystem.h"
#include "MP4RecordWriter.h"
#include "NewDeviceManager.h"
#include "NewWQSWindowController.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "OwspFakeDevice.h"
#include "PlatformFakeServer.h"
#include "RecSearchViewController.h"
#include "SlowDisk.h"
#include "StalledPeers.h"
#include "TileCanvas.h"
#include "TestEnv.h"
#include "VRQDeviceItem.h"
#include "VxaLog.h"
#include "WQAlert.h"
#include "WQLocalFolderEntity.h"
#include "WQP2PWindowController.h"
#include "WQPlayer.h"
#include "WQPlayerClient.h"
#include "ZSLBParser/ZslbParser.h"
#include "ZslbFakeDevice.h"

namespace {

void WriteFile(const std::string &path, const QByteArray &bytes) {
    QFile f(QString::fromStdString(path));
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

struct Scenario {
    const char *name;
    const char *what;
    // Sets up, starts the work and returns the condition of its end.
    std::function<std::function<bool()>(bench::StallMeter &)> run;
    int boundMs;
    std::function<void()> after = {};   // undoes what the scenario left, once measured
};

int EnvInt(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char **argv) {
    // A write to a device that has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!bench::EnsureDisplay(argc, argv)) return 1;
    const std::string home = bench::MakeAppHome("wq_stalls");
    if (home.empty()) return 1;
    QApplication app(argc, argv);
    // As the application does at its start, before any window: the check
    // loads the OpenGL driver, which no scenario should pay for.
    if (!TileCanvas::openGLUsable()) std::fprintf(stderr, "no usable OpenGL: the tiles draw nothing\n");
    VXA_F_LOG_SetPrintEnable(0);
    int alerts = 0;
    WQAlert::setHook([&](const WQAlertRequest &) {
        ++alerts;
        return 0;
    });

    const std::string images = home + "/Image", records = home + "/Record";
    ConfigParamTool::setStringForKey(WQDefaults::kImagePath, images);
    ConfigParamTool::setStringForKey(WQDefaults::kRecordPath, records);

    // Kept alive until the end: views whose work may still be running.
    std::vector<std::unique_ptr<QObject>> keep;
    std::unique_ptr<NewDeviceManager> store;
    std::unique_ptr<PlatformFakeServer> server;

    auto platformLogin = [&](PlatformServerOptions options) {
        server = std::make_unique<PlatformFakeServer>(options);
        server->Start();
        auto *window = new NewWQSWindowController();
        keep.emplace_back(window);
        window->show();
        window->serverTextField()->setText(QString("127.0.0.1:%1").arg(server->Port()));
        window->userIdTextField()->setText("admin");
        window->passwordTextField()->setText("admin");
        window->loginButton()->click();
        return window;
    };

    // The live screen of the device-list window, with sixteen tiles of the
    // fake devices. Tile 15 gets the ZSLB parser while `zslbTile` is set; the
    // others the live protocol's own.
    std::unique_ptr<WQP2PWindowController> p2p;
    std::unique_ptr<OwspFakeDevice> owsp;
    std::unique_ptr<ZslbFakeDevice> zslb;
    auto zslbTile = std::make_shared<std::atomic<bool>>(false);
    auto liveScreen = [&]() -> LiveViewController * {
        if (!p2p) {
            WQP2PWindowController::setLockCheck([] { return false; });
            p2p = std::make_unique<WQP2PWindowController>();
            p2p->showWindow();
        }
        p2p->onLive();
        auto *live = dynamic_cast<LiveViewController *>(p2p->liveController());
        if (!live) return nullptr;
        live->setParserFactory([zslbTile](int slot) -> IUSParser * {
            return slot == kWQMaxDisplays - 1 && *zslbTile ? new ZslbParser : nullptr;
        });
        live->displayManager()->setLayout(kWQMaxDisplays);
        return live;
    };
    auto startOwspTiles = [&](int tiles) {
        if (!owsp) {
            OwspFakeDeviceOptions o;
            o.clipPath = wqtest::FixturePath("cif_25.h264");
            o.password = "1234";
            o.channels = kWQMaxDisplays;
            owsp = std::make_unique<OwspFakeDevice>(o);
            if (!owsp->Start()) std::fprintf(stderr, "the live-protocol fake device did not start\n");
        }
        WQNotificationCenter::defaultCenter().post(
            WQNotificationName::NewDeviceStartLive, {},
            DeviceParams{{kName, std::string("Gate")}, {kAddress, std::string("127.0.0.1")},
                         {kPort, int64_t(owsp->Port())}, {kUserName, std::string("admin")},
                         {kPassword, std::string("1234")}, {kMaxChannelNumber, int64_t(tiles)}});
    };
    // Every tile shows pictures (bounded: a loaded machine takes a while).
    auto waitForPictures = [&](bench::StallMeter &meter, LiveViewController *live) {
        const bool all = meter.SpinUntil(
            [live] {
                for (int i = 0; i < kWQMaxDisplays; ++i)
                    if (live->displayManager()->displayAtChannel(i)->picturesShown() < 3) return false;
                return true;
            },
            60000);
        if (!all) std::fprintf(stderr, "not every tile showed pictures within 60 s\n");
        meter.Spin(500);
    };
    auto tilesStopped = [](LiveViewController *live) {
        for (int i = 0; i < kWQMaxDisplays; ++i)
            if (live->hasPlayer(i)) return false;
        // The players' stops, wherever they run, are part of the work.
        return live->waitForBackgroundWork(0) && PlayerStopper::shared().pending() == 0;
    };
    std::vector<int> fillers;   // connections that fill the ZSLB fake's queue

    // record_stop: the disk every recording goes to, the tiles' Stop calls.
    std::unique_ptr<bench::SlowDisk> slowDisk;
    auto stopCalls = std::make_shared<std::vector<qint64>>();
    LiveViewController *recordingLive = nullptr;
    auto tilesRecording = [](LiveViewController *live) {
        int n = 0;
        for (int i = 0; i < kWQMaxDisplays; ++i)
            live->withPlayer(i, [&n](LivePlayer &p) { n += p.bLocalRecing() ? 1 : 0; });
        return n;
    };
    // What the Record button does: the capture-record notification for the
    // selected tile, which starts or stops its recording.
    auto pressRecord = [](LiveViewController *live, int tile) {
        live->displayManager()->changeSelectedToChannel(tile);
        WQNotificationCenter::defaultCenter().post(WQNotificationName::CaptureRecord);
    };

    const std::vector<Scenario> scenarios = {
        {"record_stop", "16 recording tiles stopped one by one, disk 1 MiB/s and 10 requests/s",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             LiveViewController *live = liveScreen();
             if (!live) return [] { return true; };
             recordingLive = live;
             slowDisk = std::make_unique<bench::SlowDisk>();
             MP4SetFileSystem(slowDisk.get());
             startOwspTiles(kWQMaxDisplays);
             waitForPictures(meter, live);
             // Every tile records; a press that found its tile busy is made again.
             for (int attempt = 0; attempt < 5 && tilesRecording(live) < kWQMaxDisplays; ++attempt) {
                 for (int i = 0; i < kWQMaxDisplays; ++i) {
                     bool on = false;
                     live->withPlayer(i, [&on](LivePlayer &p) { on = p.bLocalRecing(); });
                     if (!on) pressRecord(live, i);
                 }
                 meter.Spin(200);
             }
             if (tilesRecording(live) < kWQMaxDisplays)
                 std::fprintf(stderr, "only %d tiles record\n", tilesRecording(live));
             meter.Spin(EnvInt("WQ_BENCH_RECORD_SECONDS", 5) * 1000);
             meter.Reset();
             stopCalls->clear();
             auto clock = std::make_shared<QElapsedTimer>();
             clock->start();
             auto pressed = std::make_shared<int>(0);
             return [live, clock, pressed, pressRecord, calls = stopCalls] {
                 if (*pressed < kWQMaxDisplays) {
                     if (clock->elapsed() >= 100 * *pressed) {
                         QElapsedTimer call;
                         call.start();
                         pressRecord(live, (*pressed)++);
                         calls->push_back(call.elapsed());
                     }
                     return false;
                 }
                 // The REC markers (what the user sees) are off, and every file is finished.
                 for (int i = 0; i < kWQMaxDisplays; ++i)
                     if (live->displayManager()->displayAtChannel(i)->isRecording()) return false;
                 return MP4RecordWriter::WaitForAll(0);
             };
         },
         180000,
         [&] {
             if (!stopCalls->empty())
                 std::printf("%-16s longest single Stop %lld ms of %zu (target under 250 ms)\n", "record_stop",
                             static_cast<long long>(*std::max_element(stopCalls->begin(), stopCalls->end())),
                             stopCalls->size());
             // The tiles go, and what is still being written is let through.
             if (recordingLive) {
                 // The next scenario finds the first tile selected, as the application starts.
                 recordingLive->displayManager()->changeSelectedToChannel(0);
                 WQNotificationCenter::defaultCenter().post(WQNotificationName::StopDeviceLive);
                 QElapsedTimer t;
                 t.start();
                 while (!tilesStopped(recordingLive) && t.elapsed() < 60000) {
                     QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                     QThread::usleep(500);
                 }
             }
             if (slowDisk) slowDisk->lift();
             MP4SetFileSystem(nullptr);
             if (!MP4RecordWriter::WaitForAll(60000)) {
                 std::fprintf(stderr, "recordings still being written\n");
                 slowDisk.release();   // a writer may still be inside one of its calls
             }
         }},
        {"tiles_stop", "16 tiles stopped at once, PTZ stop owed to a device not accepting",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             LiveViewController *live = liveScreen();
             if (!live) return [] { return true; };
             ZslbFakeDeviceOptions o;
             o.clipPath = wqtest::FixturePath("cif_25.h264");
             o.password = "1234";
             zslb = std::make_unique<ZslbFakeDevice>(o);
             if (!zslb->Start()) std::fprintf(stderr, "the ZSLB fake device did not start\n");
             startOwspTiles(kWQMaxDisplays - 1);
             meter.SpinUntil([live] { return live->waitForBackgroundWork(0); }, 60000);
             *zslbTile = true;
             live->_startPlayerAtIndex(kWQMaxDisplays - 1,
                                       DeviceParams{{kName, std::string("Dock")}, {kAddress, std::string("127.0.0.1")},
                                                    {kPort, int64_t(zslb->Port())}, {kUserName, std::string("admin")},
                                                    {kPassword, std::string("1234")}, {kChannelNumber, int64_t(0)}});
             *zslbTile = false;
             waitForPictures(meter, live);
             // A move whose stop is owed long after the tiles are stopped: the
             // stop is what Stop still has to deliver.
             ZslbTimings timings = ZslbParser::Timings();
             const ZslbTimings saved = timings;
             timings.ptzStopDelayMs = 600000;
             ZslbParser::SetTimings(timings);
             live->withPlayer(kWQMaxDisplays - 1, [](LivePlayer &p) { p.player()->ptzControlWithCmd(9, 0); });
             ZslbParser::SetTimings(saved);
             ZslbFakeDevice *device = zslb.get();
             if (!meter.SpinUntil([device] { return !device->Requests(kZslbPtz).empty(); }, 30000))
                 std::fprintf(stderr, "the PTZ move did not reach the device\n");
             device->SetAccepting(false);
             if (!wqtest::FillAcceptQueue(device->Port(), fillers, 1000))
                 std::fprintf(stderr, "the device's queue of connections could not be filled\n");
             meter.Spin(100);
             meter.Reset();
             WQNotificationCenter::defaultCenter().post(WQNotificationName::StopDeviceLive);
             return [live, tilesStopped] { return tilesStopped(live); };
         },
         120000,
         [&] {
             for (int c : fillers) close(c);
             fillers.clear();
             if (zslb) zslb->SetAccepting(true);
         }},
        {"logout", "Logout with 16 playing tiles",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             LiveViewController *live = liveScreen();
             if (!live) return [] { return true; };
             startOwspTiles(kWQMaxDisplays);
             waitForPictures(meter, live);
             meter.Reset();
             WQP2PWindowController *window = p2p.get();
             window->toolbarItem("login")->trigger();
             return [live, window, tilesStopped] {
                 return window->mainViewController() && window->mainViewController() == window->loginViewController() &&
                        tilesStopped(live);
             };
         },
         120000},
        {"snapshots", "snapshot browser opened on 500 1080p snapshots",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             FilePathManager::createFolder(images);
             QImage picture(1920, 1080, QImage::Format_RGB32);
             QPainter painter(&picture);
             QLinearGradient gradient(0, 0, 1920, 1080);
             gradient.setColorAt(0, Qt::darkBlue);
             gradient.setColorAt(1, Qt::yellow);
             painter.fillRect(picture.rect(), gradient);
             painter.drawText(picture.rect(), Qt::AlignCenter, "1080p snapshot");
             painter.end();
             const std::string first = images + "/Image-0000.jpeg";
             picture.save(QString::fromStdString(first), "JPEG", 90);
             QFile in(QString::fromStdString(first));
             in.open(QIODevice::ReadOnly);
             const QByteArray bytes = in.readAll();
             for (int i = 1; i < 500; ++i) {
                 char name[32];
                 std::snprintf(name, sizeof name, "/Image-%04d.jpeg", i);
                 WriteFile(images + name, bytes);
             }
             meter.Spin(100);
             meter.Reset();
             auto *view = new LocalImageViewControllerEx();
             keep.emplace_back(view);
             view->resize(1280, 800);
             view->show();
             auto shown = std::make_shared<QElapsedTimer>();
             shown->start();
             return [view, shown] { return shown->elapsed() > 300 && view->thumbnailsPending() == 0; };
         },
         120000},
        {"search", "recording search on 2,000 files",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             store = std::make_unique<NewDeviceManager>(home + "/Device.data");
             auto item = std::make_shared<VRQDeviceItem>();
             item->setName(std::string("Yard"));
             item->setAddress(std::string("10.0.0.9"));
             item->setPort(34567);
             item->setNumChannel(4);
             store->addDevice(item);
             const std::string folder = records + "/10.0.0.9_34567";
             for (int ch = 1; ch <= 4; ++ch) FilePathManager::createFolder(folder + "/" + std::to_string(ch));
             for (int i = 0; i < 2000; ++i) {
                 char name[64];
                 std::snprintf(name, sizeof name, "/%d/%02d-201305%02d-%02d%02d%02d.mp4", i % 4 + 1, i % 4 + 1,
                               i % 7 + 1, i / 3600 % 24, i / 60 % 60, i % 60);
                 WriteFile(folder + name, QByteArray(64, 'x'));
             }
             auto *form = new RecSearchViewController(nullptr, store.get());
             keep.emplace_back(form);
             form->show();
             form->searchDatePicker()->setDate(QDate(2013, 5, 3));
             meter.Spin(100);
             meter.Reset();
             form->onSearch();
             return [form] { return !form->searching(); };
         },
         120000},
        {"movies", "opening the hostile MP4s",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             auto *screen = new LocalRecordViewController();
             keep.emplace_back(screen);
             screen->resize(1280, 800);
             screen->show();
             meter.Spin(100);
             meter.Reset();
             auto opened = std::make_shared<int>(0);
             auto paths = std::make_shared<std::vector<std::string>>();
             for (const char *seed : {"trun_claims_83886080_samples", "tiny_trun_claims_83886080_samples",
                                      "tfdt_jumps_near_2_63", "tfdt_starts_near_2_63"})
                 paths->push_back(wqtest::SourcePath(std::string("tests/fuzz/corpus/app_local_movie/") + seed));
             // One after the other: each is refused (an alert) or starts playing.
             auto next = std::make_shared<std::function<void()>>();
             auto startAlerts = std::make_shared<int>(alerts);
             *next = [screen, opened, paths, &alerts, startAlerts] {
                 const std::string &path = (*paths)[*opened];
                 WQLocalRecord record;
                 auto bytes = std::make_shared<std::string>(path);
                 record.info.pFileName = bytes->data();
                 record.path = bytes;
                 record.info.nFileNameLength = static_cast<uint32_t>(path.size());
                 *startAlerts = alerts;
                 screen->startRecord(record);
             };
             (*next)();
             return [screen, opened, paths, next, startAlerts, &alerts] {
                 const bool done = alerts > *startAlerts || screen->movieView()->moviePath() == (*paths)[*opened];
                 if (!done) return false;
                 if (++*opened == static_cast<int>(paths->size())) return true;
                 (*next)();
                 return false;
             };
         },
         120000},
        {"platform_silent", "platform login against a server that accepts and stays silent",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             meter.Spin(100);
             meter.Reset();
             const int before = alerts;
             PlatformServerOptions options;
             options.silent = true;
             platformLogin(options);
             return [&alerts, before] { return alerts > before; };
         },
         120000},
        {"platform_slow", "platform login, 200 devices answering each node request after 1 s",
         [&](bench::StallMeter &meter) -> std::function<bool()> {
             meter.Spin(100);
             meter.Reset();
             PlatformServerOptions options;
             options.devices = EnvInt("WQ_BENCH_DEVICES", 200);
             options.nodeDelayMs = EnvInt("WQ_BENCH_NODE_DELAY_MS", 1000);
             const size_t devices = static_cast<size_t>(options.devices);
             const int before = alerts;
             NewWQSWindowController *window = platformLogin(options);
             PlatformFakeServer *fake = server.get();
             return [window, fake, devices, &alerts, before] {
                 return alerts > before || (window->liveViewController() && fake->Requests(0x30208).size() >= devices);
             };
         },
         600000},
    };

    std::vector<std::string> wanted(argv + 1, argv + argc);
    // The application has a window up already: fonts, styles and the display
    // connection are set up before anything is measured.
    QListWidget warmUp;
    warmUp.setViewMode(QListView::IconMode);
    QImageReader::supportedImageFormats();   // loads the image plugins
    QPixmap swatch(32, 32);
    swatch.fill(Qt::gray);
    for (int i = 0; i < 20; ++i) warmUp.addItem(new QListWidgetItem(QIcon(swatch), QString("Image-%1.jpeg").arg(i)));
    warmUp.resize(1280, 800);
    warmUp.show();
    bench::StallMeter meter;
    meter.Spin(200);
    meter.Reset();
    meter.Spin(1000);
    const qint64 idle = std::max<qint64>(meter.Longest(), 1);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("reference: idle GUI thread, longest gap between 10 ms ticks %lld ms (load %.2f)\n",
                static_cast<long long>(idle), load[0]);
    qint64 worst = 0;
    for (const Scenario &s : scenarios) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), s.name) == wanted.end()) continue;
        const auto done = s.run(meter);
        const bool ended = meter.SpinUntil(done, s.boundMs);
        const qint64 longest = meter.Longest();
        worst = std::max(worst, longest);
        std::printf("%-16s %-66s longest stall %6lld ms  (%.1fx idle)%s\n", s.name, s.what,
                    static_cast<long long>(longest), double(longest) / double(idle), ended ? "" : "  [bound reached]");
        std::fflush(stdout);
        if (s.after) s.after();
        meter.Spin(200);
    }
    getloadavg(load, 3);
    std::printf("longest GUI stall: %lld ms (load %.2f %.2f %.2f)\n", static_cast<long long>(worst), load[0], load[1],
                load[2]);
    WQPlayerClient::playerClient()->logout();
    p2p.reset();
    WQP2PWindowController::setLockCheck(nullptr);
    keep.clear();
    if (zslb) zslb->Stop();
    if (owsp) owsp->Stop();
    if (server) server->Stop();
    store.reset();
    ::nftw(
        home.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}
