#pragma once
// Shared set-up of the application tests: a private temporary HOME / XDG tree
// (made before Qt or the stores first look at them), one QApplication on the
// offscreen platform unless a test asks for the real display, alert and exit
// hooks so that no test blocks on a dialog or ends the process.
#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <cstdlib>
#include <functional>
#include <ftw.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigParamTool.h"
#include "LiveView/LiveTestEnv.h"
#include "WQAlert.h"
#include "WQP2PWindowController.h"

namespace apptest {

const std::string &TempHome();

inline void RemoveTempHome() {
    ::nftw(
        TempHome().c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

inline const std::string &TempHome() {
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string &home = *new std::string([] {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wqapp-test-XXXXXX";
        char *made = ::mkdtemp(tmpl.data());
        std::string dir = made ? made : "/tmp";
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_DOWNLOAD_DIR", (dir + "/Downloads").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        if (made && !std::getenv("WQ_KEEP_TEST_HOME")) std::atexit(RemoveTempHome);
        return dir;
    }());
    return home;
}

inline QApplication *&AppSlot() {
    static QApplication *app = nullptr;
    return app;
}

// The QApplication ends with the tests, before the process exits: on a real
// display its X connection has a reader thread of its own, which must not
// outlive the libraries' static data during exit.
class AppEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        QApplication *&app = AppSlot();
        if (!app) return;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        delete app;
        app = nullptr;
    }
};
inline ::testing::Environment *const kAppEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The QApplication of this test program. realDisplay: use the X display when
// there is one (screenshots under Xvfb); otherwise the offscreen platform.
inline QApplication *App(bool realDisplay = false) {
    QApplication *&app = AppSlot();
    if (!app) {
        TempHome();
        const char *display = std::getenv("DISPLAY");
        if (!realDisplay || !display || !*display) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // No session bus: the X platform's D-Bus client keeps memory that the
        // leak checker would report, and tests need nothing from the desktop.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        static int argc = 1;
        static char name[] = "wqapp_test";
        static char *argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        // No test may end the process or wait on a dialog.
        WQP2PWindowController::setProcessExitHandler([](int) {});
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
    }
    return app;
}

inline void ProcessEvents(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

// Runs the event loop until the condition holds; false when the time is up.
inline bool WaitFor(const std::function<bool()> &done, int timeoutMs = 15000) {
    return livetest::WaitFor(done, timeoutMs);
}

// Runs python3 with a script; returns its standard output ("" on failure).
inline std::string Python(const std::string &script, int *status = nullptr) {
    std::string path = TempHome() + "/script.py";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return "";
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string out;
    FILE *p = ::popen(("python3 " + path + " 2>&1").c_str(), "r");
    if (!p) return "";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace apptest
