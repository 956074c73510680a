// Live recording onto a disk slower than the cameras: sixteen recordings of a
// 600 kbit/s clip (cif_25 looped, 25 fps, stamps 40 ms apart) in real time,
// each fed by a frame thread of its own that sleeps until each frame is due,
// onto one disk held to 1 MiB/s and 10 requests a second (SlowDisk.h), for
// the given number of seconds. Two runs in this process on the same disk:
//   (a) reference: each frame thread calls MP4Maker::addH264Frame itself,
//       as the player did before recordings had a writer, and the stop is
//       writeMP4ToPath on the stopping thread;
//   (b) each frame thread hands its frames to an MP4RecordWriter
//       (addFrame), then stop() and MP4RecordWriter::WaitForAll.
// Printed for each: the longest frame call, how late frames were handed over,
// the memory held (writers' queues at their peak, summed, and the growth of
// the process's resident size at its peak), frames given up, files finished,
// the longest stop call and how long until every file was finished; then the
// ratio of the longest frame calls, (b)/(a), on one line.
//
// SlowDisk is a model of a disk in the file layer, not a disk: it charges a
// sync's journal commit and cache flush nothing, and it knows nothing of the
// kernel's write-back. What frames a recording loses on a slow disk is
// measured on a real block device by bench/throttled_disk.sh; this compares
// the frame thread writing itself with the writer under the same model.
//
//   bench_recorder_slow_disk [seconds] [recordings] [drain bound s]   (30, 16, 10)
//   WQ_BENCH_DISK="MiB/s,requests/s,cache KiB" (1,10,1024) shapes the disk.
#include "BenchUtil.h"
#include "H264Clip.h"
#include "Cameras.h"
#include "SlowDisk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MP4Maker.h"
#include "MP4RecordWriter.h"

namespace {

using namespace bench;

// The highest resident size while it runs.
class ResidentPeak {
public:
    ResidentPeak() : m_start(bench::ResidentMiB()), m_peak(m_start) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const double now = bench::ResidentMiB();
                double seen = m_peak.load();
                while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~ResidentPeak() { stop(); }
    double growth() {
        stop();
        return m_peak - m_start;
    }

private:
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    const double m_start;
    std::atomic<double> m_peak;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct RunFigures {
    const char *name = "";
    FeedStats feed;              // summed counts, worst times
    double residentGrowthMiB = 0;
    double queuedPeakMiB = 0;
    uint64_t givenUp = 0;
    int files = 0, failed = 0;
    double longestStopMs = 0;
    double finishedAfterS = 0;   // from the first stop call to every file finished
    bool drainBounded = false;   // the disk was let go to end the drain
    int filesAtBound = 0;        // files finished by then
    double drainBoundS = 0;
    double backlogAtStopS = 0;
};

std::string Folder(const std::string &root, const char *run, int i) {
    return root + "/" + run + "/ch" + std::to_string(i + 1);
}

RunFigures Direct(const std::string &root, int recordings, double seconds, const Units &units,
                  bench::SlowDisk &disk) {
    RunFigures r;
    r.name = "(a) frame thread writes";
    ResidentPeak resident;
    std::vector<std::unique_ptr<MP4Maker>> makers;
    for (int i = 0; i < recordings; ++i) {
        makers.emplace_back(new MP4Maker);
        makers.back()->initMP4(25, 352, 288);
        makers.back()->setRecordTarget(Folder(root, "a", i), std::to_string(i));
    }
    r.feed = FeedAll(recordings, seconds, units, [&](int i) {
        MP4Maker *m = makers[size_t(i)].get();
        return [m](const wqtest::H264AccessUnit &u, int64_t stamp) {
            return m->addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), stamp);
        };
    });
    r.backlogAtStopS = disk.backlogSeconds();
    // The stop as it was: the index, sync and rename on the stopping thread.
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < recordings; ++i) {
        const Clock::time_point t0 = Clock::now();
        const std::string path = makers[size_t(i)]->writeMP4ToPath(Folder(root, "a", i), std::to_string(i));
        r.longestStopMs = std::max(r.longestStopMs, Ms(Clock::now() - t0));
        if (path.empty()) ++r.failed; else ++r.files;
    }
    r.finishedAfterS = Seconds(Clock::now() - first);
    makers.clear();
    r.residentGrowthMiB = resident.growth();
    return r;
}

RunFigures Writer(const std::string &root, int recordings, double seconds, const Units &units,
                  bench::SlowDisk &disk, double drainBoundS) {
    RunFigures r;
    r.name = "(b) MP4RecordWriter";
    r.drainBoundS = drainBoundS;
    ResidentPeak resident;
    std::vector<std::unique_ptr<MP4RecordWriter>> writers;
    for (int i = 0; i < recordings; ++i) {
        MP4RecordWriter::Settings s;
        s.fps = 25;
        s.width = 352;
        s.height = 288;
        s.folder = Folder(root, "b", i);
        s.channelText = std::to_string(i);
        writers.emplace_back(new MP4RecordWriter(std::move(s)));
    }
    r.feed = FeedAll(recordings, seconds, units, [&](int i) {
        MP4RecordWriter *w = writers[size_t(i)].get();
        return [w](const wqtest::H264AccessUnit &u, int64_t stamp) {
            return w->addFrame(u.bytes.data(), u.bytes.size(), stamp);
        };
    });
    r.backlogAtStopS = disk.backlogSeconds();
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < recordings; ++i) {
        const Clock::time_point t0 = Clock::now();
        writers[size_t(i)]->stop(Folder(root, "b", i), std::to_string(i));
        r.longestStopMs = std::max(r.longestStopMs, Ms(Clock::now() - t0));
    }
    if (!MP4RecordWriter::WaitForAll(int(drainBoundS * 1000))) {
        // Measured long enough: the rest is written at full speed so the
        // figures below are complete.
        r.drainBounded = true;
        for (const auto &w : writers) r.filesAtBound += int(w->finishedFiles().size());
        disk.lift();
        MP4RecordWriter::WaitForAll(600000);
    }
    r.finishedAfterS = Seconds(Clock::now() - first);
    for (const auto &w : writers) {
        r.queuedPeakMiB += double(w->peakQueuedBytes()) / (1024.0 * 1024.0);
        r.givenUp += w->framesGivenUp();
        r.files += int(w->finishedFiles().size());
        r.failed += w->failed() ? 1 : 0;
    }
    writers.clear();
    r.residentGrowthMiB = resident.growth();
    return r;
}

void Print(FILE *out, const RunFigures &r, int recordings) {
    std::fprintf(out, "%s\n", r.name);
    std::fprintf(out, "  longest frame call %9.1f ms; frames handed over %ld of %ld due, taken %ld; latest %.0f ms late, "
                 "%ld more than 1 s late\n",
                 r.feed.longestCallMs, r.feed.handed, r.feed.due, r.feed.taken, r.feed.latestMs,
                 r.feed.lateOverSecond);
    std::fprintf(out, "  memory held: writers' queues at peak %.2f MiB (summed), resident size grew %.1f MiB at peak\n",
                 r.queuedPeakMiB, r.residentGrowthMiB);
    std::fprintf(out, "  frames given up %llu; files finished %d of %d (%d failed); disk backlog at the stop %.1f s\n",
                 (unsigned long long)r.givenUp, r.files, recordings, r.failed, r.backlogAtStopS);
    if (r.drainBounded)
        std::fprintf(out, "  stop: longest call %.2f ms; %d files finished %.0f s after the first stop, then the disk "
                     "was let go: all finished after %.2f s\n",
                     r.longestStopMs, r.filesAtBound, r.drainBoundS, r.finishedAfterS);
    else
        std::fprintf(out, "  stop: longest call %.2f ms; every file finished %.2f s after the first stop\n",
                     r.longestStopMs, r.finishedAfterS);
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 30;
    const int recordings = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 16;
    // How long (b)'s files may take to be finished on the slow disk before
    // it is let go; keeps the default run near 75 s.
    const double drainBound = argc > 3 && std::atof(argv[3]) > 0 ? std::atof(argv[3]) : 10;
    bench::SlowDisk::Limits limits;
    if (const char *shape = std::getenv("WQ_BENCH_DISK")) {
        double mib = 0, ops = 0, cacheKiB = -1;
        if (std::sscanf(shape, "%lf,%lf,%lf", &mib, &ops, &cacheKiB) >= 2 && mib > 0 && ops > 0) {
            limits.bytesPerSecond = mib * 1024 * 1024;
            limits.opsPerSecond = ops;
            if (cacheKiB >= 0) limits.cacheBytes = cacheKiB * 1024;
        }
    }

    const std::string clipPath = std::string(WQ_FIXTURE_DIR) + "/cif_25.h264";
    const wqtest::H264Clip clip(clipPath);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clipPath.c_str());
        return 1;
    }
    const double kbits = double(clip.raw().size()) * 8 / 1000.0 / (double(clip.size()) * kFrameMs / 1000.0);

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-slow-disk-XXXXXX";
    if (!mkdtemp(&pattern[0])) return 1;
    const std::string root = pattern;

    FILE *out = bench::FiguresStreamApartFromRecorderOutput();
    if (!out) return 1;

    // Outlives any writer the drain bound left running.
    auto *disk = new bench::SlowDisk(limits);
    MP4SetFileSystem(disk);
    std::fprintf(out, "%d recordings of %s (%.0f kbit/s, %zu frames looped, 25 fps) for %.0f s each run, onto one "
                 "disk of %.2f MiB/s, %.0f requests/s, %.0f KiB of cache\n",
                 recordings, clipPath.c_str(), kbits, clip.size(), seconds, limits.bytesPerSecond / 1048576.0,
                 limits.opsPerSecond, limits.cacheBytes / 1024.0);
    std::fprintf(out, "(a model of a disk in the file layer, not a disk: frames given up on a real slow disk are "
                 "measured by bench/throttled_disk.sh)\n");
    std::fflush(out);

    const RunFigures a = Direct(root, recordings, seconds, clip.units(), *disk);
    Print(out, a, recordings);
    std::fflush(out);
    const bench::SlowDisk::Counts afterA = disk->counts();
    const RunFigures b = Writer(root, recordings, seconds, clip.units(), *disk, drainBound);
    Print(out, b, recordings);
    const bench::SlowDisk::Counts all = disk->counts();
    std::fprintf(out, "disk: (a) %.1f MiB in %ld writes, %ld requests, %ld flushes for %ld syncs; "
                 "(b) %.1f MiB in %ld writes, %ld requests, %ld flushes for %ld syncs; longest sleep in a call %.2f s\n",
                 afterA.bytes / 1048576.0, afterA.writeCalls, afterA.requests, afterA.flushes, afterA.syncCalls,
                 (all.bytes - afterA.bytes) / 1048576.0, all.writeCalls - afterA.writeCalls,
                 all.requests - afterA.requests, all.flushes - afterA.flushes, all.syncCalls - afterA.syncCalls,
                 all.longestSleep);
    std::fprintf(out, "ratio recorder_slow_disk longest frame call writer/direct: %.4f (%.2f ms / %.1f ms); "
                 "stop longest call %.2f ms / %.1f ms\n",
                 b.feed.longestCallMs / std::max(a.feed.longestCallMs, 1e-3), b.feed.longestCallMs,
                 a.feed.longestCallMs, b.longestStopMs, a.longestStopMs);
    std::fflush(out);

    MP4SetFileSystem(nullptr);
    if (!b.drainBounded || MP4RecordWriter::WaitForAll(0)) delete disk;
    ::nftw(
        root.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return (a.failed || b.failed) ? 1 : 0;
}
