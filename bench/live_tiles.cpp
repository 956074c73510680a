// Live tiles on screen: the live view plays N channels of a 1080p25 clip from
// the fake live-protocol device on loopback, in layout N, for a fixed time cut
// into five equal runs. Printed per tile: pictures decoded per second
// (pictures the player decoded and handed to its tile) and pictures shown per
// second (new pictures the grid drew on screen), and their ratio; for each
// run the slowest tile's shown/s; then the process's CPU in cores,
// the window and grid sizes, the machine's load, and the frames dropped by the
// queue's reset rule (a backlog above 100 frames is thrown away at the next
// key frame). The reference of the ratio is the decoded count of the same run.
// The device runs in a child process, so the CPU is the client's alone.
// Needs a display: without one it runs itself under xvfb-run.
// The clip is the 1080p one whose frames fit the protocol's 64 KB items
// (WQ_BENCH_CLIP=<name of another clip in the fixtures> to compare).
//
// With WQ_BENCH_RECONNECTS=n the device then drops every connection n times;
// after each drop, once every tile shows pictures again, the process's
// resident size is printed, and the last against the first on a ratio line.
//
//   bench_live_tiles [seconds]          (WQ_BENCH_TILES=1,4,9,16 for several
//                                        tile counts; 16 when unset)
#include "BenchUtil.h"
#include "LiveHarness.h"
#include "H264Clip.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <array>
#include <functional>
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
#include "LiveView/DisplayManager.h"
#include "LiveView/LiveViewController.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OWSPParser/OwspParser.h"
#include "OpenDisplay.h"
#include "OwspFakeDevice.h"

namespace {

constexpr int kMaxTiles = 16;
using Clock = std::chrono::steady_clock;

// Child: serves the clip at 25 fps per connection; answers each byte read
// from `askPipe` with the number of frames sent so far, ends when it closes.
[[noreturn]] void RunDevice(const std::string &clip, int portPipe, int askPipe, int answerPipe)
{
    OwspFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 25;
    o.loop = true;
    o.channels = kMaxTiles;
    OwspFakeDevice device(o);
    int port = device.Start() ? device.Port() : -1;
    if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(askPipe, &c, 1) > 0) {
        if (c == 'd') device.DropConnections();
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
    CFrameList *GetVideoFrameList() override { return m_inner->GetVideoFrameList(); }
    _AlarmInfo *GetNextAlarm(_AlarmInfo &out) override { return m_inner->GetNextAlarm(out); }

    std::atomic<uint64_t> taken{0};

private:
    OwspParser *m_inner;
};

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Spin(double seconds)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// One measurement: `tiles` channels in layout `tiles`.
bool RunTiles(int tiles, double seconds, int port, const std::string &home, const std::string &clip,
              const std::function<uint64_t(char)> &askDevice, bench::ResetCounter &resets, int reconnects)
{
    auto framesSent = [&] { return askDevice('q'); };
    NewDeviceManager store(home + "/Device.data");
    QWidget window;
    window.resize(1920, 1000);
    auto *live = new LiveViewController(&window, &store);
    // A dropped tile is restarted after a few failing polls, not 21 of 0.5 s.
    live->setWatchdogPeriod(200);
    live->setWatchdogThreshold(3);
    live->resize(window.size());
    std::mutex made;
    std::array<CountingParser *, kMaxTiles> parsers{};
    live->setParserFactory([&](int slot) {
        auto *p = new CountingParser;
        std::lock_guard<std::mutex> g(made);
        parsers[slot] = p;
        return p;
    });
    WQDisplayManager *grid = live->displayManager();
    grid->setLayout(tiles);
    window.show();
    Spin(0.3);

    WQNotificationCenter::defaultCenter().post(
        WQNotificationName::NewDeviceStartLive, {},
        DeviceParams{{kName, std::string("bench")}, {kAddress, std::string("127.0.0.1")}, {kPort, int64_t(port)},
                     {kUserName, std::string("admin")}, {kPassword, std::string("")},
                     {kMaxChannelNumber, int64_t(tiles)}});
    // Connect and reach the steady state: the first pictures allocate the
    // tiles' textures, which can take seconds on a loaded machine and must
    // not count. Then one more second.
    {
        QElapsedTimer waited;
        waited.start();
        auto allShown = [&] {
            for (int i = 0; i < tiles; ++i)
                if (grid->displayAtChannel(i)->picturesShown() < 3) return false;
            return true;
        };
        while (!allShown() && waited.elapsed() < 60000) Spin(0.05);
        if (!allShown()) std::fprintf(stderr, "not every tile showed a picture within 60 s\n");
        Spin(1.0);
    }

    struct Counts {
        std::array<uint64_t, kMaxTiles> taken{}, decoded{}, shown{};
        std::array<int, kMaxTiles> left{};
    };
    auto snapshot = [&](Counts &c) {
        std::lock_guard<std::mutex> g(made);
        for (int i = 0; i < tiles; ++i) {
            c.taken[i] = parsers[i] ? parsers[i]->taken.load() : 0;
            c.decoded[i] = grid->displayAtChannel(i)->picturesReceived();
            c.shown[i] = grid->displayAtChannel(i)->picturesShown();
            c.left[i] = parsers[i] ? parsers[i]->GetVideoFrameLeft() : 0;
        }
    };
    Counts c0, c1;
    const std::string load0 = bench::LoadAverage();
    snapshot(c0);
    const uint64_t sent0 = framesSent();
    const uint64_t resets0 = resets.resets.load();
    const double cpu0 = bench::ProcessCpuSeconds();
    const auto t0 = Clock::now();
    // Five runs back to back; each one's slowest tile.
    constexpr int kRuns = 5;
    std::vector<double> slowest;
    {
        Counts a = c0, b;
        auto ta = Clock::now();
        for (int run = 0; run < kRuns; ++run) {
            Spin(seconds / kRuns);
            snapshot(b);
            const auto tb = Clock::now();
            const double w = std::chrono::duration<double>(tb - ta).count();
            double low = 1e9;
            for (int i = 0; i < tiles; ++i) low = std::min(low, (b.shown[i] - a.shown[i]) / w);
            slowest.push_back(low);
            a = b;
            ta = tb;
        }
    }
    snapshot(c1);
    const uint64_t sent1 = framesSent();
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t resetCount = resets.resets.load() - resets0;
    const std::string load1 = bench::LoadAverage();
    const QSize windowSize = window.size(), gridSize = grid->size();
    const QSize tileSize = grid->displayAtChannel(0)->size();

    // Resident size after each reconnect, once every tile shows pictures again.
    std::vector<double> resident;
    for (int r = 1; r <= reconnects; ++r) {
        Counts before, now;
        snapshot(before);
        askDevice('d');
        QElapsedTimer waited;
        waited.start();
        auto allBack = [&] {
            snapshot(now);
            for (int i = 0; i < tiles; ++i)
                if (now.shown[i] < before.shown[i] + 25) return false;
            return true;
        };
        while (!allBack() && waited.elapsed() < 120000) Spin(0.1);
        if (!allBack()) std::fprintf(stderr, "reconnect %d: not every tile came back within 120 s\n", r);
        Spin(1.0);
        resident.push_back(bench::ResidentMiB());
        std::fprintf(stderr, "reconnect %2d: resident %.1f MiB (%.1f s to come back, load %s)\n", r, resident.back(),
                     waited.elapsed() / 1000.0, bench::LoadAverage().c_str());
    }

    delete live;   // stops the players
    Spin(0.2);

    uint64_t takenAll = 0;
    long leftChange = 0;
    std::vector<double> decoded, shown, ratio;
    std::fprintf(stderr, "\n%d tile%s of %s (25 fps from the device), %.1f s measured\n", tiles, tiles > 1 ? "s" : "",
                 clip.c_str(), wall);
    std::fprintf(stderr, "window %dx%d, grid %dx%d, tile %dx%d\n", windowSize.width(), windowSize.height(),
                 gridSize.width(), gridSize.height(), tileSize.width(), tileSize.height());
    std::fprintf(stderr, "tile  decoded/s  shown/s  shown/decoded\n");
    for (int i = 0; i < tiles; ++i) {
        const double d = (c1.decoded[i] - c0.decoded[i]) / wall, s = (c1.shown[i] - c0.shown[i]) / wall;
        std::fprintf(stderr, "%4d  %9.1f  %7.1f  %13.2f\n", i + 1, d, s, d > 0 ? s / d : 0.0);
        decoded.push_back(d);
        shown.push_back(s);
        ratio.push_back(d > 0 ? s / d : 0.0);
        takenAll += c1.taken[i] - c0.taken[i];
        leftChange += c1.left[i] - c0.left[i];
    }
    // The device serves every channel it was asked for; only the ones this
    // run started count.
    const uint64_t sent = sent1 - sent0;
    const long dropped = static_cast<long>(sent) - static_cast<long>(takenAll) - leftChange;
    std::fprintf(stderr, "device sent %llu frames (%.1f per tile per second)\n", (unsigned long long)sent,
                 sent / wall / tiles);
    std::fprintf(stderr, "dropped by the queue reset rule: %llu resets; sent - decoded - growth of the queues = %ld "
                 "frames (frames in flight count here)\n",
                 (unsigned long long)resetCount, dropped);
    std::fprintf(stderr, "process CPU %.2f cores (%.1f s CPU in %.1f s); %d processors allowed of %d online\n",
                 cpu / wall, cpu, wall, bench::AllowedCpus(), bench::OnlineCpus());
    std::fprintf(stderr, "machine load average before %s, after %s\n", load0.c_str(), load1.c_str());
    const auto [dMin, dMax] = std::minmax_element(decoded.begin(), decoded.end());
    const auto [sMin, sMax] = std::minmax_element(shown.begin(), shown.end());
    std::fprintf(stderr, "decoded/s per tile: median %.1f, min %.1f, max %.1f\n", Median(decoded), *dMin, *dMax);
    std::fprintf(stderr, "shown/s per tile:   median %.1f, min %.1f, max %.1f\n", Median(shown), *sMin, *sMax);
    const auto [lMin, lMax] = std::minmax_element(slowest.begin(), slowest.end());
    std::fprintf(stderr, "slowest tile shown/s in %d runs: median %.1f, min %.1f, max %.1f\n", kRuns, Median(slowest),
                 *lMin, *lMax);
    if (!resident.empty()) {
        const auto [mMin, mMax] = std::minmax_element(resident.begin(), resident.end());
        std::fprintf(stderr, "ratio reconnect_resident_%d last/first: %.3f (first %.1f MiB, min %.1f, max %.1f, "
                     "%zu reconnects)\n",
                     tiles, resident.back() / resident.front(), resident.front(), *mMin, *mMax, resident.size());
    }
    const auto [rMin, rMax] = std::minmax_element(ratio.begin(), ratio.end());
    std::fprintf(stderr, "ratio live_tiles_%d shown/decoded: median %.2f, min %.2f, max %.2f (%.2f cores, window %dx%d)\n",
                 tiles, Median(ratio), *rMin, *rMax, cpu / wall, windowSize.width(), windowSize.height());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    if (seconds <= 0) seconds = 8;
    std::vector<int> counts;
    if (const char *list = std::getenv("WQ_BENCH_TILES")) {
        for (const char *p = list; *p;) {
            char *end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p) break;
            if (n == 1 || n == 4 || n == 9 || n == 16) counts.push_back(static_cast<int>(n));
            p = *end ? end + 1 : end;
        }
    }
    if (counts.empty()) counts.push_back(kMaxTiles);

    // A display is needed for the OpenGL grid: borrow a virtual one.
    if (!bench::EnsureDisplay(argc, argv)) return 1;

    const char *clipName = std::getenv("WQ_BENCH_CLIP");
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/" + (clipName ? clipName : "fhd_25_64k.h264");
    if (wqtest::ReadFileBytes(clip).empty()) {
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
    auto askDevice = [&](char c) -> uint64_t {
        uint64_t sent = 0;
        if (write(askPipe[1], &c, 1) != 1 || read(answerPipe[0], &sent, sizeof sent) != sizeof sent) return 0;
        return sent;
    };

    // ---- the live view, with settings of its own
    const std::string h = bench::MakeAppHome("wq_bench_live");
    if (h.empty()) return 1;
    ConfigParamTool::setAppName("KeloPro");
    QApplication app(argc, argv);
    bench::ResetCounter resets;
    resets.Start();
    const char *reconnectsText = std::getenv("WQ_BENCH_RECONNECTS");
    const int reconnects = reconnectsText ? std::max(0, std::atoi(reconnectsText)) : 0;
    for (int tiles : counts) RunTiles(tiles, seconds, port, h, clip, askDevice, resets, reconnects);
    resets.Stop();
    close(askPipe[1]);
    waitpid(child, nullptr, 0);

    std::string cleanup = "rm -rf '" + h + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", h.c_str());
    return 0;
}
