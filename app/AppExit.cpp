#include "AppExit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "ConfigParamTool.h"
#include "LiveView/PlayerStopper.h"
#include "MP4RecordWriter.h"
#include "MP4Recovery.h"
#include "NotificationCenter.h"
#include "Notifications.h"

namespace {

struct Hooks {
    std::mutex lock;
    std::chrono::milliseconds bound = AppExit::kDefaultBound;
    AppExit::RecoveryWait recoveryWait;
    std::function<void(const char *)> step;
    std::function<void(int)> end;
};
Hooks &TheHooks() {
    static Hooks *hooks = new Hooks;   // never destroyed: the exit itself uses it
    return *hooks;
}

std::atomic<bool> g_leaving{false};

void Step(const std::function<void(const char *)> &hook, const char *name) {
    if (hook) hook(name);
}

// Every window off the screen, at once: hidden here, and, on X11, the
// display connection closed, which makes the server destroy every window of
// this process even while its threads are held by a hung disk (a process
// whose thread is stuck in the kernel does not end, and its connection with
// it). Qt never reads the connection again: the process ends after the wait.
void CloseDisplay() {
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    // Qt's X platform has libxcb loaded; the program itself does not link it.
    void *xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!xcb) return;
    using Flush = int (*)(xcb_connection_t *);
    using Descriptor = int (*)(xcb_connection_t *);
    auto flush = reinterpret_cast<Flush>(dlsym(xcb, "xcb_flush"));
    auto descriptor = reinterpret_cast<Descriptor>(dlsym(xcb, "xcb_get_file_descriptor"));
    if (flush && descriptor) {
        flush(x11->connection());
        const int fd = descriptor(x11->connection());
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    dlclose(xcb);
}

}  // namespace

void AppExit::setBound(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> guard(TheHooks().lock);
    TheHooks().bound = bound;
}

void AppExit::setRecoveryWait(RecoveryWait wait) {
    std::lock_guard<std::mutex> guard(TheHooks().lock);
    TheHooks().recoveryWait = std::move(wait);
}

void AppExit::setStepHook(std::function<void(const char *)> hook) {
    std::lock_guard<std::mutex> guard(TheHooks().lock);
    TheHooks().step = std::move(hook);
}

void AppExit::setEndHandler(std::function<void(int)> handler) {
    std::lock_guard<std::mutex> guard(TheHooks().lock);
    TheHooks().end = std::move(handler);
}

void AppExit::leave(int status) {
    if (g_leaving.exchange(true)) return;
    std::chrono::milliseconds bound;
    RecoveryWait recoveryWait;
    std::function<void(const char *)> step;
    std::function<void(int)> end;
    {
        Hooks &h = TheHooks();
        std::lock_guard<std::mutex> guard(h.lock);
        bound = h.bound;
        recoveryWait = h.recoveryWait;
        step = h.step;
        end = h.end;
    }

    // The tiles and windows are the application thread's: an exit() called
    // on another thread leaves them alone, and waits for what is already
    // under way.
    QCoreApplication *app = QCoreApplication::instance();
    const bool appThread = !app || QThread::currentThread() == app->thread();

    // 1. Every live tile stops first: a recording hands its finish to its
    // writer, which a process ended now would leave unfinished.
    Step(step, "stop tiles");
    RequestRecoveryStop();
    if (appThread) WQNotificationCenter::defaultCenter().post(WQNotificationName::StopDeviceLive);

    // 2. Off the screen before any wait.
    Step(step, "windows off screen");
    if (appThread && qobject_cast<QApplication *>(app))
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->hide();
    if (!end && appThread) {
        Step(step, "display closed");
        CloseDisplay();
    }

    // 3. One bound for everything still under way.
    Step(step, "wait");
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    const bool playersStopped = PlayerStopper::shared().waitUntilIdle(left());
    const bool written = MP4RecordWriter::WaitForAll(int(left().count()));
    const bool recovered = !recoveryWait || recoveryWait(deadline);

    // 4. What the next start finishes, and what failed meanwhile, by folder:
    // the window's thread that would tell the user never runs again.
    Step(step, "left");
    const std::string name = ConfigParamTool::appName();
    if (!playersStopped)
        std::fprintf(stderr, "%s: %d players still stopping at exit\n", name.c_str(),
                     PlayerStopper::shared().pending());
    for (const std::string &folder : MP4RecordWriter::TakeUnheardFailures())
        std::fprintf(stderr, "%s: recording into %s failed\n", name.c_str(), folder.c_str());
    if (!written) {
        const std::vector<std::string> running = MP4RecordWriter::RunningRecordings();
        for (const std::string &recording : running)
            std::fprintf(stderr, "%s: recording %s still being written at exit; the next start finishes it\n",
                         name.c_str(), recording.c_str());
        // Only the sync threads were still at work.
        if (running.empty())
            std::fprintf(stderr, "%s: recordings still being written at exit; the next start finishes them\n",
                         name.c_str());
    }
    if (!recovered)
        std::fprintf(stderr, "%s: finishing the recordings of the last run was cut short; the next start goes on\n",
                     name.c_str());

    // 5. Stores are written as they change: nothing is left to flush but
    // the standard streams.
    if (end) {
        end(status);
        // A test's process goes on: so may a later recovery and exit.
        ClearRecoveryStop();
        g_leaving = false;
        return;
    }
    std::fflush(nullptr);
    std::_Exit(status);
}
