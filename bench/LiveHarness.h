#pragma once
// What the benchmarks of the application's own views share: a display
// (xvfb-run when there is none), a home of their own, the count of queue
// resets the players print, the machine's load, and a 10 ms timer on the GUI
// thread that measures how long the window stops answering.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// Without a display, runs this program again under xvfb-run with the same
// arguments and does not return; returns false when that cannot be done.
// Returns true when there is a display (or this is the run under xvfb-run).
inline bool EnsureDisplay(int argc, char **argv) {
    const char *display = std::getenv("DISPLAY");
    if ((display && *display) || std::getenv("WQ_BENCH_UNDER_XVFB")) return true;
    setenv("WQ_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char *> args = {const_cast<char *>("xvfb-run"), const_cast<char *>("-a"), const_cast<char *>("-s"),
                                const_cast<char *>("-screen 0 1920x1080x24"), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::fprintf(stderr, "no display and no xvfb-run: run under a display\n");
    return false;
}

// A new home under /tmp for the application's settings, folders and
// session bus; "" when it cannot be made.
inline std::string MakeAppHome(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    const std::string home = buf.data();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (home + "/Downloads").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return home;
}

// The load average over 1, 5 and 15 minutes, as text.
inline std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

// Counts "reset frame list" lines the queues print on standard output
// (which goes to a pipe of its own meanwhile; nothing else is shown).
class ResetCounter {
public:
    bool Start() {
        int p[2];
        if (pipe(p) != 0) return false;
        fflush(stdout);
        m_savedStdout = dup(STDOUT_FILENO);
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        m_read = p[0];
        m_thread = std::thread([this] {
            std::string line;
            char buf[4096];
            ssize_t n;
            while ((n = read(m_read, buf, sizeof buf)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] == '\n') {
                        if (line.find("reset frame list") != std::string::npos) ++resets;
                        line.clear();
                    } else {
                        line += buf[i];
                    }
                }
            }
        });
        return true;
    }
    void Stop() {
        if (m_savedStdout < 0) return;
        fflush(stdout);
        dup2(m_savedStdout, STDOUT_FILENO);   // closes the pipe's last write end
        close(m_savedStdout);
        m_savedStdout = -1;
        m_thread.join();
        close(m_read);
    }
    std::atomic<uint64_t> resets{0};

private:
    int m_savedStdout = -1;
    int m_read = -1;
    std::thread m_thread;
};

// The longest gap between the ticks of a 10 ms timer on the GUI thread.
class StallMeter {
public:
    StallMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] { Tick(); });
        _timer.start(10);
        _clock.start();
    }
    void Reset() {
        _last = _clock.elapsed();
        _longest = 0;
    }
    qint64 Longest() const { return std::max(_longest, _clock.elapsed() - _last); }
    // Runs the event loop until done() or the bound; false when the bound came.
    bool SpinUntil(const std::function<bool()> &done, int boundMs) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > boundMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(500);
        }
        return true;
    }
    void Spin(int ms) {
        QElapsedTimer t;
        t.start();
        SpinUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
    }

private:
    void Tick() {
        const qint64 now = _clock.elapsed();
        _longest = std::max(_longest, now - _last);
        _last = now;
    }
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _longest = 0;
};

}  // namespace bench
