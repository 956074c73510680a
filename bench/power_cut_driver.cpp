// The recording side of bench/power_cut.sh, which cuts the power under it.
//
//   bench_power_cut_driver record FOLDER SECONDS LOG
//     Records cif_25 (looped, 25 fps, stamps 40 ms apart) in real time into
//     FOLDER through an MP4RecordWriter, as a live tile does. Each frame the
//     writer took is logged as it is handed over: "<n> <wall seconds>", n
//     counting from 0, each line flushed, so a process killed at any instant
//     leaves the log whole up to its last frame. The first line is
//     "start <wall seconds>".
//   bench_power_cut_driver recover FOLDER
//     Finishes what a recording left in FOLDER (MP4Maker::recoverRecordings)
//     and prints "recovered <path>" for each file.
#include "H264Clip.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "MP4Maker.h"
#include "MP4RecordWriter.h"

namespace {

double WallSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int Record(const std::string &folder, double seconds, const std::string &logPath) {
    const std::string clipPath = std::string(WQ_FIXTURE_DIR) + "/cif_25.h264";
    const wqtest::H264Clip clip(clipPath);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clipPath.c_str());
        return 1;
    }
    FILE *log = std::fopen(logPath.c_str(), "w");
    if (!log) {
        std::perror(logPath.c_str());
        return 1;
    }
    MP4RecordWriter::Settings settings;
    settings.fps = 25;
    settings.width = 352;
    settings.height = 288;
    settings.folder = folder;
    settings.channelText = "0";
    MP4RecordWriter writer(std::move(settings));
    std::fprintf(log, "start %.6f\n", WallSeconds());
    std::fflush(log);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    long taken = 0;
    for (long k = 0; k < long(seconds * 25); ++k) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * k));
        const wqtest::H264AccessUnit &u = clip[size_t(k) % clip.size()];
        if (writer.addFrame(u.bytes.data(), u.bytes.size(), int64_t(k) * 40) == 1) {
            std::fprintf(log, "%ld %.6f\n", taken++, WallSeconds());
            std::fflush(log);
        }
    }
    writer.stop(folder, "0");
    MP4RecordWriter::WaitForAll(60000);
    std::fclose(log);
    return writer.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 5) return Record(argv[2], std::atof(argv[3]), argv[4]);
    if (mode == "recover" && argc == 3) {
        for (const std::string &path : MP4Maker::recoverRecordings(argv[2])) std::printf("recovered %s\n", path.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: %s record FOLDER SECONDS LOG | recover FOLDER\n", argv[0]);
    return 2;
}
