// Preferences, folders and the one-button alert.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "AppTestEnv.h"
#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "WQAlert.h"

namespace {
// Returns true only when stat succeeds and the path is a directory; a missing path or a plain file
// gives false, which is how the tests tell whether a folder was created.
bool IsDir(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

TEST(Preferences, FreshUserGetsTheDefaultsAndTheDefaultMediaFoldersAreCreated) {
    apptest::App();
    // Every path and the config file below are built from this name, so each test picks its own
    // name and never sees settings another test wrote.
    ConfigParamTool::setAppName("PrefFresh");
    // With nothing stored yet, the getters fall back to their defaults: 900 seconds of recording,
    // priority 0, title hidden.
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 900);
    EXPECT_EQ(ConfigParamTool::priority(), 0);
    EXPECT_FALSE(ConfigParamTool::isShowTitle());
    // A key that was never written gives an empty optional, not 0, so a caller can tell "unset"
    // apart from a stored zero.
    EXPECT_FALSE(ConfigParamTool::integerForKey("kDefaultSreemLayout").has_value());

    const std::string home = apptest::TempHome();
    // The default media folders sit under TempHome()/Downloads/<app name>. Just asking for them
    // leaves both directories on disk, as the IsDir checks confirm.
    EXPECT_EQ(FilePathManager::videoFolderPath(), home + "/Downloads/PrefFresh/Record");
    EXPECT_EQ(FilePathManager::imageFolderPath(), home + "/Downloads/PrefFresh/Image");
    EXPECT_TRUE(IsDir(home + "/Downloads/PrefFresh/Record"));
    EXPECT_TRUE(IsDir(home + "/Downloads/PrefFresh/Image"));
    // The app's own data lives under data/<app name>, with the device and user files in its Config
    // subfolder.
    EXPECT_EQ(FilePathManager::appHomeDirectory(), home + "/data/PrefFresh");
    EXPECT_EQ(FilePathManager::deviceFilePath(), home + "/data/PrefFresh/Config/Device.data");
    EXPECT_EQ(FilePathManager::userFilePath(), home + "/data/PrefFresh/Config/user.data");
}

TEST(Preferences, WritesAreStoredUnderTheExactKeysAndSyncedAtOnce) {
    apptest::App();
    ConfigParamTool::setAppName("PrefWrite");
    ConfigParamTool::setPriority(2);
    ConfigParamTool::setShowTitle(true);
    // 20 * 60 = 1200 seconds; it is read back and found on disk as 1200, with no change of unit.
    ConfigParamTool::setMaxSecondRecord(20 * 60);
    EXPECT_EQ(ConfigParamTool::priority(), 2);
    EXPECT_TRUE(ConfigParamTool::isShowTitle());
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 1200);

    // Another reader of the file on disk sees them: they were synced.
    const std::string conf = apptest::TempHome() + "/config/PrefWrite/PrefWrite.conf";
    // A second QSettings reads the INI file straight from disk, so these values are found only if
    // each setter wrote the file before returning.
    QSettings onDisk(QString::fromStdString(conf), QSettings::IniFormat);
    EXPECT_EQ(onDisk.value("kPriorityType").toInt(), 2);
    // The boolean is stored as the integer 1.
    EXPECT_EQ(onDisk.value("kShowTittle").toInt(), 1);
    EXPECT_EQ(onDisk.value("kMaxMinRecord").toInt(), 1200);

    // Turning it off again checks that false is written too, not just the first true.
    ConfigParamTool::setShowTitle(false);
    EXPECT_FALSE(ConfigParamTool::isShowTitle());
}

TEST(Preferences, AChosenFolderIsReturnedUnchangedAndNotCreated) {
    apptest::App();
    ConfigParamTool::setAppName("PrefChosen");
    const std::string chosen = apptest::TempHome() + "/nowhere/videos";
    // Saving stores the raw string under "kRecordPath", as the check below reads it back.
    FilePathManager::saveVideoFolderPath(chosen);
    FilePathManager::saveImageFolderPath(chosen + "-img");
    EXPECT_EQ(ConfigParamTool::stringForKey("kRecordPath"), chosen);
    EXPECT_EQ(FilePathManager::videoFolderPath(), chosen);
    EXPECT_EQ(FilePathManager::imageFolderPath(), chosen + "-img");
    // Unlike the default folders, a path the user picked is handed back as it is, and its
    // directory is never made.
    EXPECT_FALSE(IsDir(chosen));
    EXPECT_FALSE(IsDir(chosen + "-img"));
}

TEST(Preferences, ShowAlertOnlyMessageFromAnyThreadRunsOnTheGuiThreadLater) {
    apptest::App();
    const auto guiThread = std::this_thread::get_id();
    std::vector<WQAlertRequest> seen;
    std::thread::id ranOn;
    // The hook stands in for the dialog. It records the request and the thread it ran on, and
    // returns 0 as the pressed button.
    WQAlert::setHook([&](const WQAlertRequest &r) {
        seen.push_back(r);
        ranOn = std::this_thread::get_id();
        return 0;
    });
    // The worker is joined before the check below, so an empty list proves the call was queued
    // rather than run on the worker.
    std::thread worker([] { WQAlert::showAlertOnlyMessage("Search remote record fail"); });
    worker.join();
    EXPECT_TRUE(seen.empty());  // scheduled, not run on the caller's thread
    // Running the event loop delivers the queued call, which must run on the thread that called
    // App().
    apptest::ProcessEvents();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(ranOn, guiThread);
    // The one-button form leaves messageText empty and puts the text in informativeText, with a
    // single "OK" button and the Warning style.
    EXPECT_TRUE(seen[0].messageText.isEmpty());
    EXPECT_EQ(seen[0].informativeText, "Search remote record fail");
    EXPECT_EQ(seen[0].buttons, QStringList{"OK"});
    EXPECT_EQ(seen[0].style, WQAlertRequest::Warning);
    // The hook captures locals by reference, so it is replaced with one that only answers 0 before
    // they go out of scope.
    WQAlert::setHook([](const WQAlertRequest &) { return 0; });
}

// The real dialog (no hook): Escape and Return give the first button, a click
// on the second gives 1. A timer inside the dialog's own loop answers it.
TEST(Preferences, RealAlertDialogReturnsThePressedButton) {
    apptest::App();
    // With no hook, run() shows a real QMessageBox and blocks in that dialog's own event loop
    // until a button is chosen.
    WQAlert::setHook(nullptr);
    // run() blocks, so the answer has to come from inside its loop: a 10 ms repeating timer looks
    // for a visible QMessageBox among the top-level widgets and acts on it.
    auto answer = [](std::function<void(QMessageBox *)> act) {
        auto *timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, act] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) {
                    // The timer stops before acting, so each dialog is answered exactly once. It
                    // has no parent, so deleteLater frees it.
                    timer->stop();
                    timer->deleteLater();
                    act(box);
                    return;
                }
            }
        });
        timer->start(10);
    };
    WQAlertRequest request;
    request.informativeText = "Do you want delete it?";
    request.buttons = QStringList{"Cancel", "Delete"};

    // Escape ends the dialog with index 0, the first button, "Cancel".
    answer([](QMessageBox *box) {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(box, &esc);
    });
    EXPECT_EQ(WQAlert::run(request), 0);

    answer([](QMessageBox *box) {
        // The request's informativeText is shown as the box's main text.
        EXPECT_EQ(box->text(), "Do you want delete it?");
        for (QAbstractButton *b : box->buttons())
            if (b->text() == "Delete") b->click();
    });
    // Clicking "Delete", the second entry in buttons, makes run() return index 1.
    EXPECT_EQ(WQAlert::run(request), 1);
    WQAlert::setHook([](const WQAlertRequest &) { return 0; });
}
