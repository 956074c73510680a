// The recording side of bench/throttled_disk.sh, which holds the disk under
// it to a bandwidth and a number of writes a second (the blkio throttle of a
// loop device): sixteen live recordings in one process, each handed to an
// MP4RecordWriter by a camera thread of its own in real time.
//
//   bench_throttled_disk_driver FOLDER SECONDS [RECORDINGS] [BOUND] [LIFT]
//     Records the looped cif_25 clip (25 fps, a key frame every 2 s) into
//     FOLDER/ch1..chN (16 recordings) for SECONDS, then stops them all and
//     waits until every writer is done, at most BOUND seconds (180). Past
//     the bound it runs the shell command LIFT (the script lets the disk go)
//     and waits for the rest, so every file can still be checked.
//
// Printed, for the script to gather: the frames offered and given up, the
// longest frame call and Stop, the seconds from Stop until every writer was
// done (or how many were by the bound), the longest sync the recordings
// asked for, and the syncs against the cache flushes the device completed
// (DiskProbe.h: WQ_BENCH_FLUSH_STAT names the device's stat file,
// WQ_BENCH_SYNC=perfile makes syncfs fail so every sync is done file by
// file); then one "file <recording> <frames taken> <path>" line per finished
// file, and one "result key=value ..." line.
// WQ_BENCH_STOP_FIRST_S=S stops the first recording S seconds in, while the
// others go on, and prints how long after its Stop its writer was done: a
// Stop waits for its own syncs, not for the others' recording. The others
// are stopped at SECONDS whether or not it is done by then, and how long
// they took is printed apart from it.
#include "BenchUtil.h"
#include "Cameras.h"
#include "DiskProbe.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MP4RecordWriter.h"

namespace {

using namespace bench;


}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || std::atof(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: %s FOLDER SECONDS [RECORDINGS] [BOUND] [LIFT]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const double seconds = std::atof(argv[2]);
    const int recordings = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 16;
    const double bound = argc > 4 && std::atof(argv[4]) > 0 ? std::atof(argv[4]) : 180;
    const std::string lift = argc > 5 ? argv[5] : "";

    const std::string clipPath = std::string(WQ_FIXTURE_DIR) + "/cif_25.h264";
    const wqtest::H264Clip clip(clipPath);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clipPath.c_str());
        return 1;
    }

    FILE *out = bench::FiguresStreamApartFromRecorderOutput();
    if (!out) return 1;

    static DiskProbe timer;   // outlives every writer, even one left running
    MP4SetFileSystem(&timer);
    const long long flushesBefore = timer.flushes();

    std::fprintf(out, "%d recordings of %s (%.0f kbit/s, %zu frames looped, 25 fps) for %.0f s\n", recordings,
                 clipPath.c_str(), ClipKbits(clip), clip.size(), seconds);
    std::fflush(out);

    std::vector<std::unique_ptr<MP4RecordWriter>> writers = bench::StartRecordings(recordings, root);
    // One recording stopped early, the others going on.
    const char *stopFirstText = std::getenv("WQ_BENCH_STOP_FIRST_S");
    const double stopFirstS = stopFirstText ? std::atof(stopFirstText) : 0;
    double firstDoneS = -1;
    Clock::time_point firstStopAt{};
    std::thread firstStopper;
    if (stopFirstS > 0 && stopFirstS < seconds) {
        MP4RecordWriter *first = writers.front().get();
        const std::string folder = bench::RecordingFolder(root, 0);
        firstStopper = std::thread([first, folder, stopFirstS, &firstDoneS, &firstStopAt] {
            std::this_thread::sleep_for(std::chrono::duration<double>(stopFirstS));
            const Clock::time_point at = Clock::now();
            firstStopAt = at;
            first->stop(folder, "0");
            while (!first->done() && Clock::now() - at < std::chrono::seconds(600))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (first->done()) firstDoneS = Seconds(Clock::now() - at);
        });
    }
    std::vector<FeedStats> perCamera;
    const FeedStats feed = FeedAll(
        recordings, seconds, clip.units(),
        [&](int i) {
            MP4RecordWriter *w = writers[size_t(i)].get();
            return [w](const wqtest::H264AccessUnit &u, int64_t stamp) {
                return w->addFrame(u.bytes.data(), u.bytes.size(), stamp);
            };
        },
        &perCamera);

    // The first recording's Stop is already asked for (asking again does
    // nothing): the others stop now, whether or not it is done.
    const Clock::time_point stopAt = Clock::now();
    double longestStopMs = 0;
    for (int i = 0; i < recordings; ++i) {
        const Clock::time_point t0 = Clock::now();
        writers[size_t(i)]->stop(bench::RecordingFolder(root, i), std::to_string(i));
        longestStopMs = std::max(longestStopMs, Ms(Clock::now() - t0));
    }
    // Each writer's done() is looked at every 10 ms: the finish times are
    // good to that.
    std::vector<double> doneAfter(size_t(recordings), -1);
    int doneCount = 0;
    const Clock::time_point limit = stopAt + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound));
    while (doneCount < recordings && Clock::now() < limit) {
        for (int i = 0; i < recordings; ++i) {
            if (doneAfter[size_t(i)] >= 0 || !writers[size_t(i)]->done()) continue;
            doneAfter[size_t(i)] = Seconds(Clock::now() - stopAt);
            ++doneCount;
        }
        if (doneCount < recordings) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double allDoneS = doneCount == recordings ? *std::max_element(doneAfter.begin(), doneAfter.end()) : -1;
    // Without the first recording, when it was stopped early.
    double othersDoneS = -1;
    if (firstStopper.joinable() && recordings > 1 &&
        std::all_of(doneAfter.begin() + 1, doneAfter.end(), [](double d) { return d >= 0; }))
        othersDoneS = *std::max_element(doneAfter.begin() + 1, doneAfter.end());
    const SyncTimer::Figures syncs = timer.figures();
    const DiskProbe::Counts probe = timer.counts();
    const long long flushesAfter = timer.flushes();
    const long long flushes = flushesBefore >= 0 && flushesAfter >= flushesBefore ? flushesAfter - flushesBefore : -1;
    double lateDoneS = -1;
    Clock::time_point liftAt{};
    if (doneCount < recordings) {
        // Measured long enough: the disk is let go so every file can still
        // be finished and checked.
        if (!lift.empty() && std::system(lift.c_str()) != 0)
            std::fprintf(out, "the command letting the disk go failed: %s\n", lift.c_str());
        const Clock::time_point t0 = Clock::now();
        liftAt = t0;
        MP4RecordWriter::WaitForAll(600000);
        lateDoneS = Seconds(Clock::now() - t0);
    }
    if (firstStopper.joinable()) {
        firstStopper.join();
        std::fprintf(out, "the first recording, stopped %.0f s in while the others went on, was done %.2f s after "
                          "its Stop",
                     stopFirstS, firstDoneS);
        if (liftAt != Clock::time_point{} && (firstDoneS < 0 || firstStopAt + std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(firstDoneS)) > liftAt))
            std::fprintf(out, " (the disk was let go %.2f s after its Stop)", Seconds(liftAt - firstStopAt));
        std::fprintf(out, "; the %d others were done %.2f s after theirs\n", recordings - 1, othersDoneS);
    }

    uint64_t givenUp = 0;
    int failed = 0;
    for (const auto &w : writers) {
        givenUp += w->framesGivenUp();
        failed += w->failed() ? 1 : 0;
    }
    const double share = feed.handed ? 100.0 * double(givenUp) / double(feed.handed) : 0;
    std::fprintf(out, "frames offered %ld (of %ld due, %ld more than 1 s late), taken %ld, given up %llu: %.2f %%\n",
                 feed.handed, feed.due, feed.lateOverSecond, feed.taken, (unsigned long long)givenUp, share);
    std::fprintf(out, "longest frame call %.3f ms; longest Stop %.3f ms\n", feed.longestCallMs, longestStopMs);
    if (doneCount == recordings)
        std::fprintf(out, "all %d writers done %.2f s after Stop (first %.2f s)\n", recordings, allDoneS,
                     *std::min_element(doneAfter.begin(), doneAfter.end()));
    else
        std::fprintf(out, "%s/%d writers done within %.0f s of Stop; with the disk let go the rest took %.1f s more\n",
                     doneCount ? std::to_string(doneCount).c_str() : "none", recordings, bound, lateDoneS);
    std::fprintf(out, "syncs asked for while recording and stopping: %ld, longest %.3f s\n", syncs.syncs,
                 syncs.longestS);
    std::fprintf(out,
                 "sync by %s: %ld syncs returned 0, %ld of them after new bytes (%ld with the device completing a "
                 "flush meanwhile); %ld fdatasync/fsync calls; the device completed %lld flushes from the start "
                 "until every writer was done (%lld during syncs, which also saw it write %lld KiB)\n",
                 timer.modeName(), probe.syncs, probe.movingSyncs, probe.movingFlushed, probe.perFileSyncs, flushes,
                 probe.flushesInSyncs, probe.kibInSyncs);
    if (failed) std::fprintf(out, "%d recordings failed\n", failed);
    for (int i = 0; i < recordings; ++i)
        for (const std::string &path : writers[size_t(i)]->finishedFiles())
            std::fprintf(out, "file %d %ld %s\n", i, perCamera[size_t(i)].taken, path.c_str());
    std::fprintf(out,
                 "result offered=%ld given_up=%llu share_pct=%.3f frame_ms=%.3f stop_ms=%.3f done=%d of=%d "
                 "done_s=%.3f bound_s=%.0f late_s=%.3f sync_s=%.3f syncs=%ld failed=%d mode=%s syncs_ok=%ld "
                 "moving_syncs=%ld moving_flushed=%ld perfile_syncs=%ld flushes=%lld flushes_in_syncs=%lld kib_in_syncs=%lld "
                 "first_done_s=%.3f others_done_s=%.3f\n",
                 feed.handed, (unsigned long long)givenUp, share, feed.longestCallMs, longestStopMs, doneCount,
                 recordings, allDoneS, bound, lateDoneS, syncs.longestS, syncs.syncs, failed, timer.modeName(),
                 probe.syncs, probe.movingSyncs, probe.movingFlushed, probe.perFileSyncs, flushes,
                 probe.flushesInSyncs, probe.kibInSyncs, firstDoneS, othersDoneS);
    std::fflush(out);
    writers.clear();
    MP4SetFileSystem(nullptr);
    return failed ? 1 : 0;
}
