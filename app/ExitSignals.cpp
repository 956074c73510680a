// The end signals' self-pipe, its reader on the GUI thread, and the exit
// handler a lost display's exit() runs.
#include "ExitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AppExit.h"
#include "ConfigParamTool.h"
#include "LiveView/PlayerStopper.h"
#include "NotificationCenter.h"

namespace {

int g_pipe[2] = {-1, -1};

// Async-signal-safe: one write to a non-blocking pipe, errno kept. A full
// pipe drops the byte: one already waits, and one leave is all it asks.
extern "C" void OnEndSignal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t n;
    do {
        n = ::write(g_pipe[1], &byte, 1);
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

// The first signal number waiting in the pipe (0: none), the pipe emptied.
int TakeSignals() {
    int first = 0;
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return first;
        if (!first) first = buf[0];
    }
}

void OnSignalsReadable() {
    const int signo = TakeSignals();
    if (!signo) return;
    AppExit::leave(128 + signo);
    // Only returns when an end handler replaces the process's end (tests):
    // signals that came while leaving belonged to that leave.
    TakeSignals();
}

void LeaveAtExit() {
    // exit() tells no status to its handlers; Qt's X platform gives 1.
    AppExit::leave(1);
}

}  // namespace

bool ExitSignals::installSignalHandlers() {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return false;
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "%s: cannot take SIGTERM, SIGHUP and SIGINT through the way out: %s\n",
                     ConfigParamTool::appName().c_str(), std::strerror(errno));
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { OnSignalsReadable(); });
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    // System calls a signal interrupts on any thread go on as if none came.
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
        if (::sigaction(signo, &action, nullptr) != 0) {
            std::fprintf(stderr, "%s: cannot take signal %d through the way out: %s\n",
                         ConfigParamTool::appName().c_str(), signo, std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

void ExitSignals::leaveOnExit() {
    // What the way out uses and that a first use would make now: made
    // before the handler is registered, it is torn down after it ran.
    WQNotificationCenter::defaultCenter();
    PlayerStopper::shared();
    ConfigParamTool::appName();
    std::atexit(LeaveAtExit);
}
