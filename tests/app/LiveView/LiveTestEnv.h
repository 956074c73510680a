#pragma once
// Shared set-up of the live view's tests: a private home (settings, record
// and snapshot folders of this test program only, so programs running in
// parallel never see each other's defaults) and one QApplication.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace livetest {

inline void RemoveTree(const std::string &root)
{
    ::nftw(
        root.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// This program's private home; removed when the program ends.
inline const std::string &PrivateHomeDir()
{
    static const std::string &home = *new std::string([] {
        std::string pattern = "/tmp/wq_live_XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (!made) return std::string("/tmp");
        std::atexit([] { RemoveTree(PrivateHomeDir()); });
        return std::string(made);
    }());
    return home;
}

// A new folder inside the private home.
inline std::string MakeTempDir(const char *prefix)
{
    std::string pattern = PrivateHomeDir() + "/" + prefix + "XXXXXX";
    char *made = mkdtemp(pattern.data());
    return made ? std::string(made) : PrivateHomeDir();
}

// Call first, before anything reads the settings.
inline void UsePrivateHome()
{
    const std::string &home = PrivateHomeDir();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (home + "/Downloads").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    // No session bus: tests need nothing from the desktop, and the X
    // platform's D-Bus client keeps memory the leak checker would report.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

inline std::string PrivateHome() { return getenv("HOME") ? getenv("HOME") : "/tmp"; }

inline QApplication *&AppSlot()
{
    static QApplication *app = nullptr;
    return app;
}

// The QApplication ends with the tests, before the process exits: its X
// connection has a reader thread of its own, which must not outlive the
// libraries' static data (an X event read during exit crashes it).
class AppEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        QApplication *&app = AppSlot();
        if (!app) return;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        delete app;
        app = nullptr;
    }
};
inline ::testing::Environment *const kAppEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

inline QApplication &App()
{
    static int argc = 1;
    static char name[] = "live_test";
    static char *argv[] = {name, nullptr};
    QApplication *&app = AppSlot();
    if (!app) {
        UsePrivateHome();
        app = new QApplication(argc, argv);
    }
    return *app;
}

// Runs the event loop until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

inline void Spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

}  // namespace livetest
