// Sixteen live tiles at once: the live view in layout 16 plays sixteen
// channels of a 1080p25 clip from the fake live-protocol device on loopback
// for a fixed time. Printed per tile: frames taken from the parser's queue per
// second and frames shown (tile repaints) per second; frames dropped by the
// queue's reset rule (a backlog above 100 frames is thrown away at the next
// key frame); and the process's CPU time per shown frame against the time one
// thread needs to decode one frame of the same clip (the reference, measured
// in the same run). The device runs in a child process, so the CPU time is the
// client's alone. Needs a display: without one it runs itself under xvfb-run.
// The clip is the 1080p one whose frames fit the protocol's 64 KB items
// (WQ_BENCH_CLIP=<name of another clip in the fixtures> to compare).
//
//   bench_live_tiles [seconds]
#include "BenchUtil.h"
#include "H264Clip.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ConfigParamTool.h"
#include "FfmpegH264Decoder.h"
#include "LiveView/DisplayManager.h"
#include "LiveView/LiveViewController.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OWSPParser/OwspParser.h"
#include "OpenDisplay.h"
#include "OwspFakeDevice.h"

namespace {

constexpr int kTiles = 16;
using Clock = std::chrono::steady_clock;

// Child: serves the clip at 25 fps per connection; answers each byte read
// from `askPipe` with the number of frames sent so far, ends when it closes.
[[noreturn]] void RunDevice(const std::string &clip, int portPipe, int askPipe, int answerPipe)
{
    OwspFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 25;
    o.loop = true;
    o.channels = kTiles;
    OwspFakeDevice device(o);
    int port = device.Start() ? device.Port() : -1;
    if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(askPipe, &c, 1) > 0) {
        uint64_t sent = device.FramesSent();
        if (write(answerPipe, &sent, sizeof sent) != sizeof sent) break;
    }
    device.Stop();
    _exit(0);
}

// The live protocol's parser with a count of the frames the player took.
class CountingParser : public IUSParser {
public:
    CountingParser() : m_inner(new OwspParser) {}
    ~CountingParser() override { delete m_inner; }

    int Open(const char *a, int p) override { return m_inner->Open(a, p); }
    int Prepare(const char *a, int p, const char *u, const char *w, int c, int s) override
    {
        return m_inner->Prepare(a, p, u, w, c, s);
    }
    int StartStream() override { return m_inner->StartStream(); }
    int GetChannelNum() override { return m_inner->GetChannelNum(); }
    void Stop() override { m_inner->Stop(); }
    int GetStatus() override { return m_inner->GetStatus(); }
    void SetStatus(int s) override { m_inner->SetStatus(s); }
    void ClearLists() override { m_inner->ClearLists(); }
    int DoPtzControl(int c, int p, int ch) override { return m_inner->DoPtzControl(c, p, ch); }
    int DoPtzControlEx(int c, int p, int ch) override { return m_inner->DoPtzControlEx(c, p, ch); }
    int SetDeviceChannelInfo(_ChannelInfoSetting i) override { return m_inner->SetDeviceChannelInfo(i); }
    int GetDeviceChanelInfo() override { return m_inner->GetDeviceChanelInfo(); }
    int PlayVideoFile(_VideoFileInfo f) override { return m_inner->PlayVideoFile(f); }
    int Seek(_DateTime t) override { return m_inner->Seek(t); }
    int Pause() override { return m_inner->Pause(); }
    int Resume() override { return m_inner->Resume(); }
    int SearchVideoFile(_DateTime s, _DateTime e, int c, int t) override { return m_inner->SearchVideoFile(s, e, c, t); }
    _FrameInfo *GetNextFrame(FrameCopy &out) override
    {
        _FrameInfo *f = m_inner->GetNextFrame(out);
        if (f) ++taken;
        return f;
    }
    _FrameInfo *GetNextKeyFrame(FrameCopy &out) override { return GetNextFrame(out); }
    int GetVideoFrameLeft() override { return m_inner->GetVideoFrameLeft(); }
    _AlarmInfo *GetNextAlarm(_AlarmInfo &out) override { return m_inner->GetNextAlarm(out); }

    std::atomic<uint64_t> taken{0};

private:
    OwspParser *m_inner;
};

// Counts the repaints of each tile: a repaint shows the newest picture.
class PaintCounter : public QObject {
public:
    std::array<std::atomic<uint64_t>, kTiles> paints{};
    std::array<QObject *, kTiles> tiles{};
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            for (int i = 0; i < kTiles; ++i) {
                if (tiles[i] == watched) ++paints[i];
            }
        }
        return false;
    }
};

// Counts "reset frame list" lines the queues print on standard output.
class ResetCounter {
public:
    bool Start()
    {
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
    void Stop()
    {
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

void Spin(double seconds)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    if (seconds <= 0) seconds = 8;

    // A display is needed for sixteen OpenGL tiles: borrow a virtual one.
    const char *display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("WQ_BENCH_UNDER_XVFB")) {
        setenv("WQ_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char *> args = {const_cast<char *>("xvfb-run"), const_cast<char *>("-a"),
                                    const_cast<char *>("-s"), const_cast<char *>("-screen 0 1920x1080x24"),
                                    argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::fprintf(stderr, "no display and no xvfb-run: run under a display\n");
        return 1;
    }

    const char *clipName = std::getenv("WQ_BENCH_CLIP");
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/" + (clipName ? clipName : "fhd_25_64k.h264");
    const std::vector<uint8_t> raw = wqtest::ReadFileBytes(clip);
    if (raw.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }

    // ---- the device in a child process
    int portPipe[2], askPipe[2], answerPipe[2];
    if (pipe(portPipe) != 0 || pipe(askPipe) != 0 || pipe(answerPipe) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(portPipe[0]);
        close(askPipe[1]);
        close(answerPipe[0]);
        RunDevice(clip, portPipe[1], askPipe[0], answerPipe[1]);
    }
    close(portPipe[1]);
    close(askPipe[0]);
    close(answerPipe[1]);
    int port = -1;
    if (read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0) {
        std::fprintf(stderr, "the fake device did not start\n");
        return 1;
    }
    auto framesSent = [&]() -> uint64_t {
        char c = 'q';
        uint64_t sent = 0;
        if (write(askPipe[1], &c, 1) != 1 || read(answerPipe[0], &sent, sizeof sent) != sizeof sent) return 0;
        return sent;
    };

    // ---- the live view, with settings of its own
    char home[] = "/tmp/wq_bench_live_XXXXXX";
    if (!mkdtemp(home)) return 1;
    const std::string h = home;
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (h + "/Downloads").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home, 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ConfigParamTool::setAppName("KeloPro");
    QApplication app(argc, argv);
    ResetCounter resets;
    resets.Start();

    NewDeviceManager store(h + "/Device.data");
    QWidget window;
    window.resize(1920, 1000);
    auto *live = new LiveViewController(&window, &store);
    live->resize(window.size());
    std::mutex made;
    std::array<CountingParser *, kTiles> parsers{};
    live->setParserFactory([&](int slot) {
        auto *p = new CountingParser;
        std::lock_guard<std::mutex> g(made);
        parsers[slot] = p;
        return p;
    });
    live->displayManager()->setLayout(kTiles);
    PaintCounter painter;
    for (int i = 0; i < kTiles; ++i) {
        painter.tiles[i] = live->displayManager()->displayAtChannel(i);
        painter.tiles[i]->installEventFilter(&painter);
    }
    window.show();
    Spin(0.3);

    WQNotificationCenter::defaultCenter().post(
        WQNotificationName::NewDeviceStartLive, {},
        DeviceParams{{kName, std::string("bench")}, {kAddress, std::string("127.0.0.1")}, {kPort, int64_t(port)},
                     {kUserName, std::string("admin")}, {kPassword, std::string("")},
                     {kMaxChannelNumber, int64_t(kTiles)}});
    Spin(2.0);   // connect and reach the steady state

    auto snapshot = [&](std::array<uint64_t, kTiles> &taken, std::array<uint64_t, kTiles> &shown,
                        std::array<int, kTiles> &left) {
        std::lock_guard<std::mutex> g(made);
        for (int i = 0; i < kTiles; ++i) {
            taken[i] = parsers[i] ? parsers[i]->taken.load() : 0;
            shown[i] = painter.paints[i].load();
            left[i] = parsers[i] ? parsers[i]->GetVideoFrameLeft() : 0;
        }
    };
    std::array<uint64_t, kTiles> taken0{}, shown0{}, taken1{}, shown1{};
    std::array<int, kTiles> left0{}, left1{};
    snapshot(taken0, shown0, left0);
    const uint64_t sent0 = framesSent();
    const uint64_t resets0 = resets.resets.load();
    const double cpu0 = bench::ProcessCpuSeconds();
    const auto t0 = Clock::now();
    Spin(seconds);
    snapshot(taken1, shown1, left1);
    const uint64_t sent1 = framesSent();
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t resetCount = resets.resets.load() - resets0;

    delete live;   // stops the sixteen players
    resets.Stop();
    close(askPipe[1]);
    waitpid(child, nullptr, 0);

    // ---- reference: decoding frames of the same clip on one thread
    const std::vector<OwspClipFrame> units = OwspCutAccessUnits(raw);
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!dec) return 1;
    std::vector<char> out(1920 * 1080 * 2);
    int pictures = 0;
    const double d0 = bench::ThreadCpuSeconds();
    for (int run = 0; run < 2; ++run) {
        for (const auto &u : units) {
            int size = 0, w = 0, hgt = 0;
            if (dec->decode(reinterpret_cast<const char *>(u.bytes.data()), static_cast<int>(u.bytes.size()),
                            out.data(), static_cast<int>(out.size()), &size, &w, &hgt) == 0)
                ++pictures;
        }
    }
    const double decodePerFrame = pictures ? (bench::ThreadCpuSeconds() - d0) / pictures : 0;

    // ---- report
    uint64_t takenAll = 0, shownAll = 0;
    long leftChange = 0;
    double slowestTaken = 1e9, slowestShown = 1e9;
    std::fprintf(stderr, "16 tiles of %s (25 fps from the device), %.1f s measured\n", clip.c_str(), wall);
    std::fprintf(stderr, "tile  taken/s  shown/s\n");
    for (int i = 0; i < kTiles; ++i) {
        const double t = (taken1[i] - taken0[i]) / wall, s = (shown1[i] - shown0[i]) / wall;
        std::fprintf(stderr, "%4d  %7.1f  %7.1f\n", i + 1, t, s);
        takenAll += taken1[i] - taken0[i];
        shownAll += shown1[i] - shown0[i];
        leftChange += left1[i] - left0[i];
        slowestTaken = std::min(slowestTaken, t);
        slowestShown = std::min(slowestShown, s);
    }
    const uint64_t sent = sent1 - sent0;
    const long dropped = static_cast<long>(sent) - static_cast<long>(takenAll) - leftChange;
    std::fprintf(stderr, "device sent %llu frames (%.1f per tile per second)\n", (unsigned long long)sent,
                 sent / wall / kTiles);
    std::fprintf(stderr, "dropped by the queue reset rule: %ld frames in %llu resets (sent - taken - growth of the "
                 "queues; frames in flight count as dropped)\n",
                 dropped < 0 ? 0 : dropped, (unsigned long long)resetCount);
    std::fprintf(stderr, "slowest tile: %.1f taken/s, %.1f shown/s -> %s\n", slowestTaken, slowestShown,
                 slowestTaken >= 24.0 && slowestShown >= 24.0 ? "every tile keeps up with 25 fps"
                                                              : "NOT every tile keeps up with 25 fps");
    std::fprintf(stderr, "process CPU   %.2f ms per shown frame (%.0f%% of one core for %llu shown frames)\n",
                 shownAll ? cpu / shownAll * 1e3 : 0.0, cpu / wall * 100, (unsigned long long)shownAll);
    std::fprintf(stderr, "process CPU   %.2f ms per frame taken from the queues (%llu frames)\n",
                 takenAll ? cpu / takenAll * 1e3 : 0.0, (unsigned long long)takenAll);
    std::fprintf(stderr, "decode        %.2f ms per frame on one thread (reference)\n", decodePerFrame * 1e3);
    if (decodePerFrame > 0 && shownAll)
        std::fprintf(stderr, "ratio CPU per shown frame / decode per frame  %.2f\n", cpu / shownAll / decodePerFrame);
    std::string cleanup = "rm -rf '" + h + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home);
    return 0;
}
