// The recording side of bench/power_cut.sh, which cuts the power under it.
//
//   bench_power_cut_driver record FOLDER SECONDS LOG [RECORDINGS]
//     Records cif_25 (looped, 25 fps, stamps 40 ms apart) in real time into
//     FOLDER/ch1..chN (one recording unless RECORDINGS says more), each
//     through an MP4RecordWriter fed by a camera thread of its own, as live
//     tiles do. Each frame a writer took is logged as it is handed over:
//     "<n> <wall seconds> <recording>", n counting from 0 in each recording,
//     each line written at once, so a process killed at any instant leaves
//     the log whole up to its last frame. The first line is "start <wall
//     seconds>". Each sync the recordings asked for that took longer than
//     every one before it is logged, once it returns, as "sync <seconds>".
//   bench_power_cut_driver recover FOLDER
//     Finishes what recordings left in FOLDER and in each folder in it
//     (MP4Maker::recoverRecordings) and prints "recovered <path>" for each
//     file.
#include "Cameras.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MP4Maker.h"
#include "MP4RecordWriter.h"

namespace {

using namespace bench;

double WallSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One line per write on an O_APPEND descriptor: lines of several threads
// never mix, and a kill leaves every line written whole.
void LogLine(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(int fd, const char *format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0 && ::write(fd, line, size_t(std::min(n, int(sizeof line) - 1))) < 0) std::perror("log");
}


int Record(const std::string &root, double seconds, const std::string &logPath, int recordings) {
    const std::string clipPath = std::string(WQ_FIXTURE_DIR) + "/cif_25.h264";
    const wqtest::H264Clip clip(clipPath);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clipPath.c_str());
        return 1;
    }
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        std::perror(logPath.c_str());
        return 1;
    }
    static SyncTimer timer;   // outlives every writer
    timer.onLongest = [log](double s) { LogLine(log, "sync %.6f\n", s); };
    MP4SetFileSystem(&timer);
    std::vector<std::unique_ptr<MP4RecordWriter>> writers = bench::StartRecordings(recordings, root);
    LogLine(log, "start %.6f\n", WallSeconds());
    FeedAll(recordings, seconds, clip.units(), [&](int i) {
        MP4RecordWriter *w = writers[size_t(i)].get();
        return [w, log, i, taken = 0L](const wqtest::H264AccessUnit &u, int64_t stamp) mutable {
            if (w->addFrame(u.bytes.data(), u.bytes.size(), stamp) != 1) return 0;
            LogLine(log, "%ld %.6f %d\n", taken++, WallSeconds(), i);
            return 1;
        };
    });
    bool failed = false;
    for (int i = 0; i < recordings; ++i) writers[size_t(i)]->stop(bench::RecordingFolder(root, i), std::to_string(i));
    MP4RecordWriter::WaitForAll(60000);
    for (const auto &w : writers) failed = failed || w->failed();
    writers.clear();
    ::close(log);
    return failed ? 1 : 0;
}

void Recover(const std::string &folder) {
    std::vector<std::string> folders{folder};
    if (DIR *d = ::opendir(folder.c_str())) {
        while (const struct dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            struct stat st;
            if (name != "." && name != ".." && ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders.push_back(folder + "/" + name);
        }
        ::closedir(d);
    }
    for (const std::string &f : folders)
        for (const std::string &path : MP4Maker::recoverRecordings(f)) std::printf("recovered %s\n", path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && (argc == 5 || argc == 6))
        return Record(argv[2], std::atof(argv[3]), argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : 1);
    if (mode == "recover" && argc == 3) {
        Recover(argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: %s record FOLDER SECONDS LOG [RECORDINGS] | recover FOLDER\n", argv[0]);
    return 2;
}
