// Recording tiles that decoding cannot keep up with: the live view plays and
// records N tiles of a 1080p25 clip, each tile from a fake live-protocol
// device of its own on loopback, for a fixed time, and then every recording
// is matched frame by frame against what its device sent.
//
// Two processes: this one runs the devices (N fakes, one channel each, so
// that each tile's frames sent are its device's) and measures; a second run
// of this program, in the role "app", runs the application's own live view
// (LiveViewController, real parsers, decoders, grid and recorders) with REC
// switched on in every tile as soon as it starts, so that each recording
// begins at its stream's first key frame. Hold the whole to fewer cores than
// decoding needs with taskset: the devices cost little next to decoding.
//
// At the end, either
//   - (default) REC is switched off in every tile, the app waits until every
//     writer has finished its file, and ends; or
//   - (WQ_BENCH_KILL=1) the app is killed with SIGKILL, and the recordings
//     are finished the way the next start does (RecoverRecordings).
// The frames each device had sent are read once REC is off in every tile,
// or just before the kill.
//
// Each recording is read in process (libavformat) sample by sample. A
// sample's time in the file gives its frame number in the stream (the
// device stamps frame k with k * 40 ms; the recorder times each sample by
// its stamp), and its bytes are checked against that frame of the clip, as
// the recorder stores it (NAL units behind their lengths). The first
// sample's bytes name its frame in the clip; the recording is taken to have
// begun within the clip's first pass (4 s).
// Printed per tile: frames sent; frames recorded; missing inside the
// recording (runs of missing frame numbers between two samples: "gaps");
// before the first sample (head) and after the last one (tail: still in the
// queues, or lost to the kill); samples whose bytes are not the frame their
// time names; files. Then the totals, the queue resets ("reset frame list"),
// the longest gap of the GUI thread's 10 ms timer while recording (and
// before any tile, the reference), the app's CPU and the cores it may use,
// and the ratio recorded/sent against the device's count of the same run.
// With WQ_BENCH_FFPROBE=1 (default) every file is checked by ffprobe too:
// no error, as many frames decoded as packets. With WQ_BENCH_KILL=1, per
// tile the frames and seconds lost to the kill (sent before it, not in the
// recovered file), and the worst.
//
//   bench_live_recording [seconds]       (20; WQ_BENCH_TILES=N, 8, at most 16)
//   WQ_BENCH_CLIP=<fixture>              (fhd_25_64k.h264)
//   WQ_BENCH_START_TIMEOUT=s             (60: until every tile showed a picture)
//   WQ_BENCH_STOP_TIMEOUT=s              (120: until every file is finished)
//   WQ_BENCH_KEEP=1                      keeps the recordings (the folder is printed)
//   WQ_BENCH_LIVE_REFERENCE=1            first the same tiles without recording, as the
//                                        reference of the GUI stall (ratio line)
//   WQ_BENCH_APP_LOG=1                   shows the app's log (else only its lines on frames
//                                        given up, gaps and failures are shown, counted)
// Needs a display: without one it runs itself under xvfb-run.
#include "BenchUtil.h"
#include "H264Clip.h"
#include "LiveHarness.h"
#include "RecordingCheck.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ConfigParamTool.h"
#include "DeviceParams.h"
#include "LiveView/DisplayManager.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "MP4RecordWriter.h"
#include "MP4Recovery.h"
#include "NewDeviceManager.h"
#include "OpenDisplay.h"
#include "OwspFakeDevice.h"

namespace {

constexpr int kMaxTiles = 16;
constexpr int64_t kFrameMs = 40;   // the devices send 25 frames a second
using Clock = std::chrono::steady_clock;

int EnvInt(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

bool EnvOn(const char *name, bool fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strcmp(v, "0") != 0 : fallback;
}

std::string TileFolder(const std::string &root, int tile) { return root + "/tile" + std::to_string(tile + 1); }

// ---------------------------------------------------------------- the lines between the processes

// Reads one line from `fd` within `timeoutMs`; false on timeout or end.
bool ReadLine(int fd, std::string &line, int timeoutMs) {
    line.clear();
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, int(std::min<long long>(left, 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

bool WriteLine(int fd, const std::string &line) {
    const std::string text = line + "\n";
    return write(fd, text.data(), text.size()) == ssize_t(text.size());
}

// ---------------------------------------------------------------- the app's role

// The live view with `ports.size()` tiles, each recording from the start
// into its folder under `root` ("": none records).
// Answers "started" once every tile showed pictures, then, on "stop",
// switches REC off everywhere, answers "recoff", waits for the writers and
// answers
// "stopped <resets> <stall ms> <reference stall ms> <cpu s> <wall s>
// <longest stop ms> <cores allowed>".
int RunAppRole(const std::vector<int> &ports, const std::string &root, int in, int out, int argc, char **argv) {
    const std::string home = bench::MakeAppHome("wq_bench_rec");
    if (home.empty()) return 1;
    ConfigParamTool::setAppName("KeloPro");
    QApplication app(argc, argv);
    bench::ResetCounter resets;
    resets.Start();
    const int tiles = int(ports.size());
    {
        NewDeviceManager store(home + "/Device.data");
        QWidget window;
        window.resize(1920, 1000);
        auto *live = new LiveViewController(&window, &store);
        live->resize(window.size());
        WQDisplayManager *grid = live->displayManager();
        grid->setLayout(tiles);
        window.show();
        bench::StallMeter stalls;
        stalls.Spin(300);
        stalls.Reset();
        stalls.Spin(1000);
        const qint64 referenceStall = stalls.Longest();

        // No watchdog: a tile it restarted would begin its stream again,
        // and its frames would no longer be the device's count.
        const double cpu0 = bench::ProcessCpuSeconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < tiles; ++i) {
            DeviceParams params{{kName, std::string("bench") + std::to_string(i + 1)},
                                {kAddress, std::string("127.0.0.1")},
                                {kPort, int64_t(ports[size_t(i)])},
                                {kUserName, std::string("admin")},
                                {kPassword, std::string("")},
                                {kMaxChannelNumber, int64_t(1)},
                                {kChannelNumber, int64_t(0)}};
            live->_startPlayerAtIndex(i, params);
            if (!root.empty())
                live->withPlayer(i, [&](LivePlayer &p) { p.startRecordToPath(TileFolder(root, i)); });
        }
        stalls.Reset();
        const int startBound = EnvInt("WQ_BENCH_START_TIMEOUT", 60) * 1000;
        const bool shown = stalls.SpinUntil(
            [&] {
                for (int i = 0; i < tiles; ++i)
                    if (grid->displayAtChannel(i)->picturesShown() < 1) return false;
                return true;
            },
            startBound);
        if (!shown) std::fprintf(stderr, "not every tile showed a picture within %d s\n", startBound / 1000);
        // The stalls of the first pictures (textures allocated) are the
        // live view's start, not the recording's.
        stalls.Reset();
        WriteLine(out, "started");

        // Until told to stop; the GUI thread keeps answering meanwhile.
        std::string command;
        stalls.SpinUntil(
            [&] {
                struct pollfd p = {in, POLLIN, 0};
                return poll(&p, 1, 0) > 0;
            },
            24 * 3600 * 1000);
        if (!ReadLine(in, command, 1000) || command != "stop") return 2;
        const qint64 stall = stalls.Longest();

        double longestStopMs = 0;
        for (int i = 0; i < tiles; ++i) {
            const auto s0 = Clock::now();
            if (!root.empty()) live->withPlayer(i, [&](LivePlayer &p) { p.stopRecordToPath(); });
            longestStopMs = std::max(longestStopMs, std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        }
        // The devices' counts are read now: what they send from here on is
        // not the recordings'.
        WriteLine(out, "recoff");
        const int stopBound = EnvInt("WQ_BENCH_STOP_TIMEOUT", 120) * 1000;
        if (!MP4RecordWriter::WaitForAll(stopBound))
            std::fprintf(stderr, "not every recording was finished within %d s\n", stopBound / 1000);
        const double cpu = bench::ProcessCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        delete live;
        stalls.Spin(200);
        resets.Stop();
        char text[256];
        std::snprintf(text, sizeof text, "stopped %llu %lld %lld %.2f %.2f %.1f %d",
                      (unsigned long long)resets.resets.load(), (long long)stall, (long long)referenceStall, cpu, wall,
                      longestStopMs, bench::AllowedCpus());
        WriteLine(out, text);
    }
    std::string cleanup = "rm -rf '" + home + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home.c_str());
    return 0;
}

// ---------------------------------------------------------------- reading the recordings

// Files named `suffix` under `folder`, at any depth, sorted by path (the
// recorder names files by their start time).
void FindFiles(const std::string &folder, const std::string &suffix, std::vector<std::string> &files) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            FindFiles(path, suffix, files);
        else if (S_ISREG(st.st_mode) && name.size() > suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
}

// The clip's frames as the device sends them (cut the same way, frames too
// large for the protocol left out) and as the recorder stores them.
std::vector<std::vector<uint8_t>> ClipAsStored(const std::string &clip) {
    std::vector<OwspClipFrame> frames = OwspCutAccessUnits(wqtest::ReadFileBytes(clip));
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [](const OwspClipFrame &f) { return f.bytes.size() > 65535; }),
                 frames.end());
    return bench::StoredFrames(frames, [](const OwspClipFrame &f) -> const std::vector<uint8_t> & { return f.bytes; });
}

struct TileFigures {
    uint64_t sent = 0;
    long recorded = 0, gaps = 0, inGaps = 0, largestGap = 0, head = 0, tail = 0, mismatched = 0;
    long firstFrame = -1, lastFrame = -1;
    int files = 0, leftParts = 0, unreadable = 0, probeFailures = 0, boundaries = 0;
    std::vector<std::string> paths;
};

TileFigures Analyse(const std::string &folder, const std::vector<std::vector<uint8_t>> &clip, uint64_t sent) {
    TileFigures f;
    f.sent = sent;
    FindFiles(folder, ".mp4", f.paths);
    std::vector<std::string> parts;
    FindFiles(folder, ".part", parts);
    f.leftParts = int(parts.size());
    f.files = int(f.paths.size());
    const long n = long(clip.size());
    long previous = -1;   // frame number of the last sample so far
    for (const std::string &path : f.paths) {
        std::vector<bench::Sample> samples;
        if (!bench::ReadSamples(path, samples)) {
            ++f.unreadable;
            continue;
        }
        if (samples.empty()) continue;
        // Where this file begins in the stream: the first sample's frame of
        // the clip, in its first pass (the recording began within 4 s of the
        // stream), or, after an earlier file, the first such frame after it.
        const long index = bench::IndexOfFrame(clip, samples.front().bytes);
        long base;
        if (previous < 0) {
            base = index >= 0 ? index : 0;
        } else {
            ++f.boundaries;
            base = previous + 1;
            if (index >= 0) base += ((index - base) % n + n) % n;
        }
        const int64_t t0 = samples.front().ms;
        for (const bench::Sample &s : samples) {
            const long frame = base + long((s.ms - t0 + kFrameMs / 2) / kFrameMs);
            if (previous < 0) {
                f.firstFrame = frame;
            } else if (frame > previous + 1) {
                ++f.gaps;
                f.inGaps += frame - previous - 1;
                f.largestGap = std::max(f.largestGap, frame - previous - 1);
            }
            if (clip[size_t(frame % n)] != s.bytes) ++f.mismatched;
            previous = std::max(previous, frame);
            ++f.recorded;
        }
    }
    f.lastFrame = previous;
    f.head = f.firstFrame >= 0 ? f.firstFrame : 0;
    f.tail = long(sent) - 1 - previous;
    return f;
}

// What one run of the app gave.
struct AppRun {
    std::vector<uint64_t> sent;   // each device's frames, at the stop or the kill
    unsigned long long resets = 0;
    long long stallMs = -1, referenceStallMs = -1;
    double cpu = 0, wall = 0, longestStopMs = 0, measured = 0;
    int cores = 0, reconnected = 0;
    std::string load0;
    bool ok = false;
};

// `tiles` devices and the app playing them for `seconds` once every tile
// shows pictures, recording into `root` when `record`; then the app is
// stopped, or killed with `kill`. Its log goes to `appLog` ("" : shown).
AppRun RunApp(const char *self, const std::string &clip, int tiles, double seconds, const std::string &root,
              bool record, bool kill, const std::string &appLog) {
    AppRun run;
    std::vector<std::unique_ptr<OwspFakeDevice>> devices;
    std::string ports;
    for (int i = 0; i < tiles; ++i) {
        OwspFakeDeviceOptions o;
        o.clipPath = clip;
        o.fps = 25;
        o.loop = true;
        o.channels = 1;
        devices.emplace_back(new OwspFakeDevice(o));
        if (!devices.back()->Start()) {
            std::fprintf(stderr, "fake device %d did not start\n", i + 1);
            return run;
        }
        ports += (i ? "," : "") + std::to_string(devices.back()->Port());
    }
    auto sentNow = [&] {
        std::vector<uint64_t> sent;
        for (auto &d : devices) sent.push_back(d->FramesSent());
        return sent;
    };

    // ---- the app, a second run of this program
    int toApp[2], fromApp[2];
    if (pipe(toApp) != 0 || pipe(fromApp) != 0) return run;
    setenv("WQ_BENCH_ROLE", "app", 1);
    setenv("WQ_BENCH_PORTS", ports.c_str(), 1);
    setenv("WQ_BENCH_ROOT", record ? root.c_str() : "", 1);
    setenv("WQ_BENCH_IN", std::to_string(toApp[0]).c_str(), 1);
    setenv("WQ_BENCH_OUT", std::to_string(fromApp[1]).c_str(), 1);
    const pid_t appPid = fork();
    if (appPid < 0) return run;
    if (appPid == 0) {
        close(toApp[1]);
        close(fromApp[0]);
        if (!appLog.empty()) {
            const int log = ::open(appLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) dup2(log, STDERR_FILENO);
        }
        execl("/proc/self/exe", self, static_cast<char *>(nullptr));
        _exit(127);
    }
    unsetenv("WQ_BENCH_ROLE");
    close(toApp[0]);
    close(fromApp[1]);

    std::string line;
    if (!ReadLine(fromApp[0], line, (EnvInt("WQ_BENCH_START_TIMEOUT", 60) + 30) * 1000) || line != "started") {
        std::fprintf(stderr, "the app did not start its tiles\n");
        ::kill(appPid, SIGKILL);
        waitpid(appPid, nullptr, 0);
        close(toApp[1]);
        close(fromApp[0]);
        return run;
    }
    run.load0 = bench::LoadAverage();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.measured = std::chrono::duration<double>(Clock::now() - started).count();
    if (kill) {
        run.sent = sentNow();
        ::kill(appPid, SIGKILL);
        waitpid(appPid, nullptr, 0);
        const std::vector<uint64_t> after = sentNow();
        uint64_t late = 0;
        for (size_t i = 0; i < run.sent.size(); ++i) late += after[i] - run.sent[i];
        std::fprintf(stderr, "killed the app after %.1f s (%llu frames sent while it died)\n", run.measured,
                     (unsigned long long)late);
        run.ok = true;
    } else {
        // Each device's count once REC is off in every tile (frames on their
        // way then count as sent and not recorded).
        WriteLine(toApp[1], "stop");
        const bool off = ReadLine(fromApp[0], line, 120 * 1000) && line == "recoff";
        run.sent = sentNow();
        const bool stopped = off && ReadLine(fromApp[0], line, (EnvInt("WQ_BENCH_STOP_TIMEOUT", 120) + 60) * 1000);
        run.ok = stopped && std::sscanf(line.c_str(), "stopped %llu %lld %lld %lf %lf %lf %d", &run.resets,
                                        &run.stallMs, &run.referenceStallMs, &run.cpu, &run.wall,
                                        &run.longestStopMs, &run.cores) == 7;
        if (!run.ok) std::fprintf(stderr, "the app did not finish%s\n", record ? " its recordings" : "");
        int status = 0;
        waitpid(appPid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "the app ended badly (%d)\n", status);
    }
    for (auto &d : devices) {
        d->Stop();
        run.reconnected += d->TotalConnections() > 1;
    }
    close(toApp[1]);
    close(fromApp[0]);
    return run;
}

}  // namespace

// ---------------------------------------------------------------- the devices and the measurement

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (const char *role = std::getenv("WQ_BENCH_ROLE"); role && std::strcmp(role, "app") == 0) {
        std::vector<int> ports;
        for (const char *p = std::getenv("WQ_BENCH_PORTS"); p && *p;) {
            char *end = nullptr;
            ports.push_back(int(std::strtol(p, &end, 10)));
            p = *end ? end + 1 : end;
        }
        const char *root = std::getenv("WQ_BENCH_ROOT");
        return RunAppRole(ports, root ? root : "", EnvInt("WQ_BENCH_IN", 0), EnvInt("WQ_BENCH_OUT", 1), argc,
                      argv);
    }
    if (!bench::EnsureDisplay(argc, argv)) return 1;

    double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    if (seconds <= 0) seconds = 20;
    const int tiles = std::clamp(EnvInt("WQ_BENCH_TILES", 8), 1, kMaxTiles);
    const bool kill = EnvOn("WQ_BENCH_KILL", false);
    const bool probe = EnvOn("WQ_BENCH_FFPROBE", true);
    const char *clipName = std::getenv("WQ_BENCH_CLIP");
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/" + (clipName ? clipName : "fhd_25_64k.h264");
    const std::vector<std::vector<uint8_t>> stored = ClipAsStored(clip);
    if (stored.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::string root = bench::MakeTempDir("wq_bench_recording");
    if (root.empty()) return 1;

    const bool showLog = EnvOn("WQ_BENCH_APP_LOG", false);
    const std::string appLog = showLog ? "" : root + "/app.log";
    AppRun live;
    if (EnvOn("WQ_BENCH_LIVE_REFERENCE", false)) {
        live = RunApp(argv[0], clip, tiles, seconds, root, false, false, appLog);
        std::fprintf(stderr, "\nreference, the same %d tiles without recording for %.1f s: %llu queue resets, "
                     "longest GUI stall %lld ms (idle, before any tile: %lld ms), app CPU %.2f cores\n",
                     tiles, live.measured, live.resets, live.stallMs, live.referenceStallMs,
                     live.wall > 0 ? live.cpu / live.wall : 0.0);
    }
    const AppRun run = RunApp(argv[0], clip, tiles, seconds, root, true, kill, appLog);
    if (!run.ok && run.sent.empty()) return 1;
    const std::vector<uint64_t> &sent = run.sent;
    const double recorded = run.measured;
    double recoverySeconds = 0;
    size_t recovered = 0;
    if (kill) {
        // The recovery names what it finds on standard output: not here.
        std::fflush(stdout);
        const int savedStdout = dup(STDOUT_FILENO), null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        const auto r0 = Clock::now();
        recovered = RecoverRecordings(root).size();
        recoverySeconds = std::chrono::duration<double>(Clock::now() - r0).count();
        std::fflush(stdout);
        if (savedStdout >= 0) dup2(savedStdout, STDOUT_FILENO);
        if (null >= 0) ::close(null);
        if (savedStdout >= 0) ::close(savedStdout);
    }
    const int reconnected = run.reconnected;

    // ---- the recordings against what the devices sent
    std::fprintf(stderr, "\n%d recording tile%s of %s (25 fps, a device each), %.1f s recorded%s; "
                 "%d processors allowed of %d online\n",
                 tiles, tiles > 1 ? "s" : "", clip.c_str(), recorded, kill ? ", then killed" : "", bench::AllowedCpus(),
                 bench::OnlineCpus());
    std::fprintf(stderr, "tile   sent  recorded  missing  gaps  largest  head  tail  mismatched  files%s\n",
                 kill ? "  lost_s" : "");
    TileFigures all;
    long worstLost = 0;
    std::vector<std::string> probeFailures;
    int probed = 0;
    for (int i = 0; i < tiles; ++i) {
        const TileFigures f = Analyse(TileFolder(root, i), stored, sent[size_t(i)]);
        std::fprintf(stderr, "%4d  %5llu  %8ld  %7ld  %4ld  %7ld  %4ld  %4ld  %10ld  %5d", i + 1,
                     (unsigned long long)f.sent, f.recorded, f.inGaps, f.gaps, f.largestGap, f.head, f.tail,
                     f.mismatched, f.files);
        if (kill) std::fprintf(stderr, "  %6.2f", f.tail * kFrameMs / 1000.0);
        std::fprintf(stderr, "%s%s%s\n", f.leftParts ? "  (.part left)" : "", f.unreadable ? "  (unreadable)" : "",
                     f.boundaries ? "  (gaps across files counted modulo the clip)" : "");
        all.sent += f.sent;
        all.recorded += f.recorded;
        all.inGaps += f.inGaps;
        all.gaps += f.gaps;
        all.largestGap = std::max(all.largestGap, f.largestGap);
        all.head += f.head;
        all.tail += f.tail;
        all.mismatched += f.mismatched;
        all.files += f.files;
        all.leftParts += f.leftParts;
        all.unreadable += f.unreadable;
        worstLost = std::max(worstLost, f.tail);
        if (probe)
            for (const std::string &file : f.paths) {
                std::string why;
                ++probed;
                if (!bench::ProbeClean(file, why)) probeFailures.push_back(file + ": " + why);
            }
    }
    std::fprintf(stderr, "all   %5llu  %8ld  %7ld  %4ld  %7ld  %4ld  %4ld  %10ld  %5d\n", (unsigned long long)all.sent,
                 all.recorded, all.inGaps, all.gaps, all.largestGap, all.head, all.tail, all.mismatched, all.files);
    std::fprintf(stderr, "frames missing from the recordings: %ld in %ld gaps (%.1f %% of the frames sent); "
                 "%ld before the first sample, %ld after the last\n",
                 all.inGaps, all.gaps, all.sent ? 100.0 * all.inGaps / all.sent : 0.0, all.head, all.tail);
    if (all.mismatched) std::fprintf(stderr, "samples that are not the frame their time names: %ld\n", all.mismatched);
    if (all.leftParts || all.unreadable)
        std::fprintf(stderr, "left as .part: %d; unreadable: %d\n", all.leftParts, all.unreadable);
    if (reconnected) std::fprintf(stderr, "%d tile%s connected again: their counts do not hold\n", reconnected,
                                  reconnected > 1 ? "s" : "");
    if (probe) {
        std::fprintf(stderr, "ffprobe: %d of %d files clean, as many frames as samples\n",
                     probed - int(probeFailures.size()), probed);
        for (const std::string &why : probeFailures) std::fprintf(stderr, "  %s", why.c_str());
    }
    if (kill) {
        std::fprintf(stderr, "recovery at the next start: %zu files of %d recordings in %.1f s\n", recovered, tiles,
                     recoverySeconds);
        std::fprintf(stderr, "lost to the kill, worst tile: %ld frames (%.2f s)\n", worstLost,
                     worstLost * kFrameMs / 1000.0);
    } else {
        std::fprintf(stderr, "queue resets (\"reset frame list\"): %llu\n", run.resets);
        std::fprintf(stderr, "longest GUI stall while recording: %lld ms (idle, before any tile: %lld ms); "
                     "longest REC off: %.1f ms\n",
                     run.stallMs, run.referenceStallMs, run.longestStopMs);
        std::fprintf(stderr, "app CPU %.2f cores (%.1f s CPU in %.1f s); %d processors allowed of %d online\n",
                     run.wall > 0 ? run.cpu / run.wall : 0.0, run.cpu, run.wall, run.cores, bench::OnlineCpus());
        if (live.ok && live.stallMs > 0)
            std::fprintf(stderr, "ratio gui_stall_%d recording/live only: %.2f (%lld ms against %lld ms)\n", tiles,
                         double(run.stallMs) / double(live.stallMs), run.stallMs, live.stallMs);
    }
    if (!appLog.empty()) {
        // What the app said of frames it gave up or of failures, if anything.
        FILE *log = std::fopen(appLog.c_str(), "r");
        char text[1024];
        int shown = 0, told = 0;
        while (log && std::fgets(text, sizeof text, log)) {
            const std::string l = text;
            if (l.find("give") == std::string::npos && l.find("gave") == std::string::npos &&
                l.find("given up") == std::string::npos && l.find("lost") == std::string::npos &&
                l.find("fail") == std::string::npos && l.find("gap") == std::string::npos)
                continue;
            ++told;
            if (++shown <= 10) std::fprintf(stderr, "app log: %s", text);
        }
        if (log) std::fclose(log);
        std::fprintf(stderr, "app log lines on frames given up, gaps or failures: %d\n", told);
    }
    std::fprintf(stderr, "machine load average before %s, after %s\n", run.load0.c_str(), bench::LoadAverage().c_str());
    std::fprintf(stderr, "ratio live_recording_%d recorded/sent: %.4f (%ld of %llu; missing %ld in %ld gaps)\n", tiles,
                 all.sent ? double(all.recorded) / double(all.sent) : 0.0, all.recorded,
                 (unsigned long long)all.sent, all.inGaps, all.gaps);

    if (EnvOn("WQ_BENCH_KEEP", false)) {
        std::fprintf(stderr, "recordings kept in %s\n", root.c_str());
    } else {
        std::string cleanup = "rm -rf '" + root + "'";
        if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
    }
    return 0;
}
