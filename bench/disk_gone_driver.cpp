// The recording side of bench/disk_gone.sh: sixteen live recordings in one
// process, each handed to an MP4RecordWriter by a camera thread of its own in
// real time, whose disk is unmounted from under them part-way.
//
//   bench_disk_gone_driver FOLDER SECONDS AT COMMAND [RECORDINGS]
//     Records the looped cif_25 clip (25 fps, a key frame every 2 s) into
//     FOLDER/ch1..chN (16 recordings) for SECONDS; AT seconds in it runs the
//     shell command COMMAND (the script unmounts the disk there) and prints
//     "unmounted" once it returned. Each writer's notices are taken every
//     100 ms, as the application's poll does. At SECONDS every recording
//     still running is stopped into its folder, and the driver waits for all
//     writers (at most 60 s).
//
// Printed: one "notice <recording> <kind> <folder>" line per notice, then
// one "result key=value ..." line: the recordings, how many ended on their
// own (failed), the notices of each kind, the frames taken in all and
// after the command, and whether every writer was done.
#include "BenchUtil.h"
#include "Cameras.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MP4RecordWriter.h"

namespace {

using namespace bench;

// The notice of a disk gone, where the recorder has one (the driver also
// measures a recorder from before it).
template <class N>
auto DiskGoneOf(const N &n, int) -> decltype(std::string(n.diskGone)) {
    return n.diskGone;
}
template <class N>
std::string DiskGoneOf(const N &, long) {
    return std::string();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || std::atof(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: %s FOLDER SECONDS AT COMMAND [RECORDINGS]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const double seconds = std::atof(argv[2]);
    const double at = std::atof(argv[3]);
    const std::string command = argv[4];
    const int recordings = argc > 5 && std::atoi(argv[5]) > 0 ? std::atoi(argv[5]) : 16;

    const std::string clipPath = std::string(WQ_FIXTURE_DIR) + "/cif_25.h264";
    const wqtest::H264Clip clip(clipPath);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clipPath.c_str());
        return 1;
    }
    FILE *out = bench::FiguresStreamApartFromRecorderOutput();
    if (!out) return 1;
    std::fprintf(out, "%d recordings of %s for %.0f s; at %.0f s: %s\n", recordings, clipPath.c_str(), seconds, at,
                 command.c_str());
    std::fflush(out);

    std::vector<std::unique_ptr<MP4RecordWriter>> writers = bench::StartRecordings(recordings, root);
    std::atomic<bool> unmounted{false}, feeding{true};
    std::atomic<long> takenAfter{0};
    std::mutex outLock;
    int failedNotices = 0, lostNotices = 0, goneNotices = 0, slowNotices = 0;
    auto poll = [&] {
        for (int i = 0; i < recordings; ++i) {
            const MP4RecordWriter::Notices n = writers[size_t(i)]->takeNotices();
            const std::string gone = DiskGoneOf(n, 0);
            std::lock_guard<std::mutex> g(outLock);
            if (!gone.empty()) {
                ++goneNotices;
                std::fprintf(out, "notice %d disk-gone %s\n", i, gone.c_str());
            } else if (n.failed) {
                ++failedNotices;
                std::fprintf(out, "notice %d failed %s\n", i, bench::RecordingFolder(root, i).c_str());
            }
            if (n.lostFile) {
                ++lostNotices;
                std::fprintf(out, "notice %d lost %s\n", i, bench::RecordingFolder(root, i).c_str());
            }
            if (n.diskTooSlow) ++slowNotices;
        }
    };
    std::thread unmounter([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        const int rc = std::system(command.c_str());
        unmounted = true;
        std::lock_guard<std::mutex> g(outLock);
        std::fprintf(out, "unmounted (command returned %d)\n", rc);
        std::fflush(out);
    });
    std::thread poller([&] {
        while (feeding) {
            poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const FeedStats feed = FeedAll(recordings, seconds, clip.units(), [&](int i) {
        MP4RecordWriter *w = writers[size_t(i)].get();
        return [w, &unmounted, &takenAfter](const wqtest::H264AccessUnit &u, int64_t stamp) {
            const int taken = w->addFrame(u.bytes.data(), u.bytes.size(), stamp);
            if (taken && unmounted) ++takenAfter;
            return taken;
        };
    });
    unmounter.join();
    feeding = false;
    poller.join();
    int ended = 0;
    for (int i = 0; i < recordings; ++i) {
        ended += writers[size_t(i)]->failed() ? 1 : 0;
        writers[size_t(i)]->stop(bench::RecordingFolder(root, i), std::to_string(i));
    }
    const bool allDone = MP4RecordWriter::WaitForAll(60000);
    poll();
    std::fprintf(out,
                 "result recordings=%d ended=%d gone_notices=%d failed_notices=%d lost_notices=%d "
                 "slow_notices=%d offered=%ld taken=%ld taken_after=%ld all_done=%d\n",
                 recordings, ended, goneNotices, failedNotices, lostNotices, slowNotices, feed.handed, feed.taken,
                 takenAfter.load(), allDone ? 1 : 0);
    std::fflush(out);
    writers.clear();
    return 0;
}
