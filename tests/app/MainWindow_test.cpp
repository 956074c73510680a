// Editions and the main window on the offscreen platform: which window each
// program name opens, the toolbar and its labels, the lock's first screen,
// view switching, the "Exit" item, resize and close.
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QToolBar>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "AppTestEnv.h"
#include "FilePathManager.h"
#include "H264Clip.h"
#include "MP4Maker.h"
#include "TestFiles.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "PropertyList.h"
#include "TestEnv.h"
#include "UserManager.h"
#include "ViewRegistry.h"
#include "WQP2PWindowController.h"
#include "WQSAppDelegate.h"

namespace {

// Watches one notification name, keeps a copy of each post and calls onPost during the post, so a
// test can see the window's state at that moment. The destructor removes the observer by this
// object's address.
struct Counter {
    explicit Counter(const char *name) {
        WQNotificationCenter::defaultCenter().addObserver(name, this, [this](const WQNotification &n) {
            seen.push_back(n);
            if (onPost) onPost(n);
        });
    }
    ~Counter() { WQNotificationCenter::defaultCenter().removeObserver(static_cast<const void *>(this)); }
    std::vector<WQNotification> seen;
    std::function<void(const WQNotification &)> onPost;
};

// Every screen is a plain named widget, the app name is KeloPro, and the lock check reads lockOn,
// which is false unless a test sets it before building the window.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        // The window is tested with plain stand-in views: the real live view
        // draws with OpenGL, which the offscreen platform has not.
        for (const char *name : {"LiveViewController", "LocalRecordViewController", "LocalImageViewControllerEx",
                                 "LocalConfigViewController", "LoginViewController", "PlaybackViewController"}) {
            ViewRegistry::shared().registerFactory(name, [name](const WQViewContext &context) {
                auto *view = new QWidget(context.parent);
                view->setObjectName(name);
                return view;
            });
        }
        ConfigParamTool::setAppName("KeloPro");
        WQP2PWindowController::setLockCheck([this] { return lockOn; });
    }
    void TearDown() override {
        // The exit handler is replaced by one that does nothing, because tests set handlers that
        // capture their own locals by reference.
        WQP2PWindowController::setLockCheck(nullptr);
        WQP2PWindowController::setProcessExitHandler([](int) {});
        // Lets any work the window queued run before the next test.
        apptest::ProcessEvents();
    }
    bool lockOn = false;
};

// The text of each toolbar action, in toolbar order.
QStringList Labels(WQP2PWindowController &c) {
    QStringList labels;
    for (QAction *a : c.mainToolBar()->actions()) labels << a->text();
    return labels;
}

}  // namespace

// Names must match exactly: a case change, a trailing space or an empty name gives None and no
// window. P2P and XM windows have a device-list controller and the object name WQP2PWindow. Only
// the XM controller is an XMWindowController. WQS has no controller and is named NewWQSWindow.
TEST_F(MainWindow, EachEditionNameGivesItsWindowOrNone) {
    struct Case {
        const char *name;
        WQSAppDelegate::WindowKind kind;
    } cases[] = {
        {"KeloPro", WQSAppDelegate::WindowKind::P2P},      {"KeloProLite", WQSAppDelegate::WindowKind::P2P},
        {"KeloWQS", WQSAppDelegate::WindowKind::WQS},      {"vKeloSuper", WQSAppDelegate::WindowKind::XM},
        {"kelopro", WQSAppDelegate::WindowKind::None},     {"VKeloSuper", WQSAppDelegate::WindowKind::None},
        {"KeloPro ", WQSAppDelegate::WindowKind::None},    {"", WQSAppDelegate::WindowKind::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigParamTool::setAppName(c.name);
        WQSAppDelegate delegate;
        const bool opened = delegate.applicationDidFinishLaunching();
        EXPECT_EQ(delegate.windowKind(), c.kind);
        EXPECT_EQ(opened, c.kind != WQSAppDelegate::WindowKind::None);
        if (c.kind == WQSAppDelegate::WindowKind::None) {
            EXPECT_EQ(delegate.window(), nullptr);
            continue;
        }
        ASSERT_NE(delegate.window(), nullptr);
        EXPECT_TRUE(delegate.window()->isVisible());
        const bool deviceList = c.kind != WQSAppDelegate::WindowKind::WQS;
        EXPECT_EQ(delegate.windowController() != nullptr, deviceList);
        EXPECT_EQ(delegate.window()->objectName(), deviceList ? "WQP2PWindow" : "NewWQSWindow");
        if (c.kind == WQSAppDelegate::WindowKind::XM) {
            EXPECT_NE(dynamic_cast<XMWindowController *>(delegate.windowController()), nullptr);
        }
        if (c.kind == WQSAppDelegate::WindowKind::P2P) {
            EXPECT_EQ(dynamic_cast<XMWindowController *>(delegate.windowController()), nullptr);
        }
    }
}

// A recording whose process died mid-way (no stop, no destructor) is
// finished by the next start into a file named by its start time that plays
// every frame it was given; the window does not wait for it.
TEST_F(MainWindow, StartUpFinishesARecordingTheLastProcessLeftUnfinished) {
    // The child process records 40 frames and ends through _exit, skipping every destructor, so
    // the recording is never finished.
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string folder = FilePathManager::videoFolderPath() + "/127.0.0.1_8800";
    // A fixed clock makes the finished file's name predictable: 2026-12-14 08:30 appears as
    // "20261214-083000".
    const time_t start = wqtest::LocalTime(2026, 12, 14, 8, 30);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto *maker = new MP4Maker;   // never deleted: the process just ends
        maker->initMP4(25, 352, 288);
        maker->setRecordTarget(folder, "1");
        maker->setClock([start] { return start; }, nullptr);
        for (int i = 0; i < 40; ++i)
            maker->addH264Frame(reinterpret_cast<const char *>(clip[size_t(i)].bytes.data()),
                                int(clip[size_t(i)].bytes.size()));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Before start-up the folder holds exactly the unfinished media and its journal.
    ASSERT_EQ(wqtest::ListFolder(folder).size(), 2u) << "the media and its journal";

    WQSAppDelegate delegate;
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    // Launching does not wait for recovery, so the test waits for it explicitly before listing the
    // folder.
    delegate.waitForRecordRecovery();
    EXPECT_EQ(wqtest::ListFolder(folder), std::vector<std::string>{"02-20261214-083000.mp4"});
    const std::string frames = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                  "stream=nb_read_frames -of csv=p=0 '" + folder +
                                                  "/02-20261214-083000.mp4' 2>&1");
    // ffprobe counts the decoded frames of the first video stream; all 40 written frames must be
    // there.
    EXPECT_EQ(frames, "40\n");
}

// The built program: an unknown name says so in one line and exits 1.
TEST_F(MainWindow, TheProgramUnderAnUnknownNameExitsWithOneLine) {
    // Skipped when the program is not built. The link name differs from KeloPro only in case, so
    // it is an unknown name. timeout bounds a hang, and a timed-out run fails the exit-1 check.
    const std::string program = wqtest::BinaryPath("KeloPro");
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "KeloPro is not built";
    const std::string link = apptest::TempHome() + "/KeloPRO";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
    const std::string errFile = apptest::TempHome() + "/stderr.txt";
    const std::string cmd = "timeout 20 " + link + " 2>" + errFile + " >/dev/null";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(errFile);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stderr must hold exactly one line break, and the line must name the program as it was
    // called.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_NE(all.find("KeloPRO"), std::string::npos);
}

TEST_F(MainWindow, ToolbarItemsCarryTheirLabelsAndTheLiveViewIsTheFirstScreen) {
    // With the lock off, the first show posts no StopDeviceLive. It posts exactly one
    // ChanngeUserLoginCheck carrying int 0.
    Counter stops(WQNotificationName::StopDeviceLive);
    Counter checks(WQNotificationName::ChanngeUserLoginCheck);
    WQP2PWindowController c;
    c.showWindow();
    EXPECT_EQ(c.window()->windowTitle(), "KeloPro");
    // Identifiers and labels match item by item, and with the lock off there is no Exit item.
    EXPECT_EQ(c.toolbarIdentifiers(), (QStringList{"live", "record", "image", "config", "home", "login"}));
    EXPECT_EQ(Labels(c), (QStringList{"Surveillance", "Record", "Snap-shot", "Config", "Home", "Logout"}));
    EXPECT_TRUE(c.isToolbarShown());
    ASSERT_NE(c.mainViewController(), nullptr);
    EXPECT_EQ(c.mainViewController()->objectName(), "LiveViewController");
    EXPECT_TRUE(stops.seen.empty());
    ASSERT_EQ(checks.seen.size(), 1u);
    EXPECT_EQ(std::any_cast<int>(checks.seen[0].object), 0);
}

// With the lock on, the login view comes first, the toolbar is hidden, Exit is appended, and one
// StopDeviceLive is posted.
TEST_F(MainWindow, WithTheLockOnTheLoginViewComesFirstWithoutToolbarThenLoginFromAnyThreadShowsLive) {
    lockOn = true;
    Counter stops(WQNotificationName::StopDeviceLive);
    WQP2PWindowController c;
    c.showWindow();
    ASSERT_NE(c.mainViewController(), nullptr);
    EXPECT_EQ(c.mainViewController(), c.loginViewController());
    EXPECT_EQ(c.mainViewController()->objectName(), "LoginViewController");
    EXPECT_FALSE(c.isToolbarShown());
    EXPECT_FALSE(c.mainToolBar()->isVisible());
    EXPECT_EQ(c.toolbarIdentifiers().back(), "Exit");
    EXPECT_EQ(stops.seen.size(), 1u);

    // loginSuccess may be called from any thread. false changes nothing; true is only queued for
    // the GUI thread and takes effect once events are processed.
    std::thread([&c] { c.loginSuccess(false); }).join();
    apptest::ProcessEvents();
    EXPECT_EQ(c.mainViewController(), c.loginViewController());
    std::thread([&c] { c.loginSuccess(true); }).join();
    EXPECT_EQ(c.mainViewController(), c.loginViewController());  // only scheduled
    apptest::ProcessEvents();
    EXPECT_EQ(c.mainViewController(), c.liveController());
    EXPECT_TRUE(c.isToolbarShown());
    EXPECT_TRUE(c.mainToolBar()->isVisible());
}

// The lock switch is read from the lock file.
TEST_F(MainWindow, LockSwitchIsReadFromTheLockFile) {
    const std::string path = apptest::TempHome() + "/user.data";
    // Each flag is written with PropertyList and read back through a fresh UserManager. A missing
    // file reads as lock off.
    for (int flag : {1, 0}) {
        std::string error;
        ASSERT_TRUE(PropertyList::writeFileAtomically(
            path, PropertyList::serialize(PlistValue(PlistDict{{"kLoginUserCheck", PlistValue(flag)}})), &error));
        EXPECT_EQ(UserManager(path).loginUserCheck(), flag == 1);
    }
    EXPECT_FALSE(UserManager(apptest::TempHome() + "/missing.data").loginUserCheck());
}

// Switching hides the live view but keeps the same object, which comes back on onLive.
TEST_F(MainWindow, LogoutStopsEveryTileBeforeTheLoginViewAndSwitchingKeepsTheSameLiveView) {
    WQP2PWindowController c;
    c.showWindow();
    QWidget *live = c.liveController();
    ASSERT_NE(live, nullptr);
    c.onLocalImage();
    EXPECT_EQ(c.mainViewController()->objectName(), "LocalImageViewControllerEx");
    EXPECT_FALSE(live->isVisible());
    c.onLive();
    EXPECT_EQ(c.mainViewController(), live);
    EXPECT_TRUE(live->isVisible());
    c.onConfig();
    EXPECT_EQ(c.mainViewController()->objectName(), "LocalConfigViewController");
    c.onLocalRecord();
    EXPECT_EQ(c.mainViewController()->objectName(), "LocalRecordViewController");

    // The counter is made after the switches, so only the logout's stop is seen.
    Counter stops(WQNotificationName::StopDeviceLive);
    bool loginShownAtStop = true;
    // Records whether the login view was already showing when the stop was posted. It must not be,
    // so the stop comes before the switch, and the absent userInfo means it covers every tile.
    stops.onPost = [&](const WQNotification &n) {
        EXPECT_FALSE(n.userInfo.has_value());
        loginShownAtStop = c.mainViewController() && c.mainViewController()->objectName() == "LoginViewController";
    };
    c.toolbarItem("login")->trigger();
    ASSERT_EQ(stops.seen.size(), 1u);
    EXPECT_FALSE(loginShownAtStop);
    EXPECT_EQ(c.mainViewController()->objectName(), "LoginViewController");
    EXPECT_FALSE(c.isToolbarShown());
    apptest::ProcessEvents();
    // After events are processed, the login view fills the whole content view, including where the
    // toolbar was.
    EXPECT_EQ(c.mainViewController()->geometry(), c.contentView()->rect());  // grew into the toolbar's place
    c.loginSuccess(true);
    apptest::ProcessEvents();
    EXPECT_EQ(c.mainViewController(), live);
    EXPECT_EQ(live->geometry(), c.contentView()->rect());
}

// Repeated lock-on posts add Exit only once, at the end of the toolbar, and triggering it calls
// the exit handler with 0. Lock-off posts remove it, and repeating them leaves the six base items.
TEST_F(MainWindow, ExitItemFollowsTheLockNotificationOnlyOnce) {
    WQP2PWindowController c;
    c.showWindow();
    auto &nc = WQNotificationCenter::defaultCenter();
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
    EXPECT_EQ(c.toolbarIdentifiers().count("Exit"), 1);
    EXPECT_EQ(c.toolbarIdentifiers().back(), "Exit");
    EXPECT_EQ(c.toolbarItem("Exit")->text(), "Exit");

    int exitStatus = -1;
    WQP2PWindowController::setProcessExitHandler([&](int s) { exitStatus = s; });
    c.toolbarItem("Exit")->trigger();
    EXPECT_EQ(exitStatus, 0);

    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(0));
    EXPECT_EQ(c.toolbarIdentifiers().count("Exit"), 0);
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(0));
    EXPECT_EQ(c.toolbarIdentifiers().size(), 6);

    // The flag as the stores' integer type (int64_t) or a bool works the same.
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(int64_t{1}));
    EXPECT_EQ(c.toolbarIdentifiers().back(), "Exit");
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(false));
    EXPECT_EQ(c.toolbarIdentifiers().count("Exit"), 0);
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(true));
    EXPECT_EQ(c.toolbarIdentifiers().back(), "Exit");
}

// With the lock on, the XM window puts playback at index 3 and Exit last. After login, the
// playback item shows the playback view with the toolbar shown.
TEST_F(MainWindow, PlaybackEditionInsertsPlaybackAtIndexThreeAfterExit) {
    lockOn = true;
    XMWindowController c;
    c.showWindow();
    EXPECT_EQ(c.toolbarIdentifiers(),
              (QStringList{"live", "record", "image", "playback", "config", "home", "login", "Exit"}));
    EXPECT_EQ(c.toolbarItem("playback")->text(), "Playback");
    c.loginSuccess(true);
    apptest::ProcessEvents();
    c.toolbarItem("playback")->trigger();
    EXPECT_EQ(c.mainViewController(), c.playbackController());
    EXPECT_EQ(c.mainViewController()->objectName(), "PlaybackViewController");
    EXPECT_TRUE(c.isToolbarShown());
}

// Each view switch posts one WindowDidResize. A window resize posts one after events are
// processed, and the main view then fills the content view. Closing the window calls the exit
// handler with 0.
TEST_F(MainWindow, ResizeAndEverySwitchPostOneResizeNotificationAndCloseEndsTheProcess) {
    WQP2PWindowController c;
    c.window()->setGeometry(0, 0, 800, 600);
    c.showWindow();
    apptest::ProcessEvents();
    Counter resizes(WQNotificationName::WindowDidResize);
    c.onConfig();
    EXPECT_EQ(resizes.seen.size(), 1u);
    c.onLive();
    EXPECT_EQ(resizes.seen.size(), 2u);

    resizes.seen.clear();
    c.window()->resize(900, 700);
    apptest::ProcessEvents();
    EXPECT_EQ(resizes.seen.size(), 1u);
    EXPECT_EQ(c.mainViewController()->geometry(), c.contentView()->rect());

    int exitStatus = -1;
    WQP2PWindowController::setProcessExitHandler([&](int s) { exitStatus = s; });
    c.window()->close();
    EXPECT_EQ(exitStatus, 0);
}

// Closing the window or choosing "Exit" stops every live tile (no user
// information) before the process ends, so that a recording in progress is
// finished rather than cut off.
TEST_F(MainWindow, CloseAndExitStopEveryLiveTileBeforeTheProcessEnds) {
    // Both routes must post the stop before the exit handler runs. lockOn is true for the Exit
    // route because the Exit item exists only with the lock on. The handler is reset at the end of
    // each pass because it captures order, which dies with that pass.
    for (const bool viaExitItem : {false, true}) {
        SCOPED_TRACE(viaExitItem ? "Exit item" : "window close");
        lockOn = viaExitItem;
        WQP2PWindowController c;
        c.showWindow();
        apptest::ProcessEvents();
        std::vector<std::string> order;
        Counter stops(WQNotificationName::StopDeviceLive);
        stops.onPost = [&](const WQNotification &n) {
            EXPECT_FALSE(n.userInfo.has_value());
            order.push_back("stop");
        };
        WQP2PWindowController::setProcessExitHandler([&](int s) { order.push_back("exit " + std::to_string(s)); });
        if (viaExitItem) {
            ASSERT_NE(c.toolbarItem("Exit"), nullptr);
            c.toolbarItem("Exit")->trigger();
        } else {
            c.window()->close();
        }
        EXPECT_EQ(order, (std::vector<std::string>{"stop", "exit 0"}));
        WQP2PWindowController::setProcessExitHandler([](int) {});
    }
}
