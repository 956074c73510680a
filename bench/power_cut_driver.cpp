// The recording side of bench/power_cut.sh, which cuts the power under it.
//
//   bench_power_cut_driver record FOLDER SECONDS LOG [RECORDINGS]
//     Records cif_25 (looped, 25 fps, stamps 40 ms apart) in real time into
//     FOLDER/ch1..chN (one recording unless RECORDINGS says more), each
//     through an MP4RecordWriter fed by a camera thread of its own, as live
//     tiles do. Each frame a writer took is logged as it is handed over:
//     "<n> <wall seconds> <recording> <hash>", n counting from 0 in each
//     recording, the hash that of its picture data (DiskProbe.h),
//     each line written at once, so a process killed at any instant leaves
//     the log whole up to its last frame. The first line is "start <wall
//     seconds>". Each sync the recordings asked for that took longer than
//     every one before it is logged, once it returns, as "sync <seconds>".
//     WQ_BENCH_SYNC=perfile makes syncfs fail (DiskProbe.h).
//   bench_power_cut_driver recover FOLDER
//     Finishes what recordings left in FOLDER and in each folder in it
//     (RecoverRecordings) and prints "recovered <path>" for each
//     file.
//   bench_power_cut_driver packets FILE
//     One line per video sample of the MP4 FILE, in order: "<k> <hash>",
//     the hash of its picture data as the record log has it. A file that
//     cannot be read prints nothing and exits 1.
#include "Cameras.h"
#include "DiskProbe.h"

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
#include "MP4Recovery.h"

extern "C" {
#include <libavformat/avformat.h>
}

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
    static DiskProbe timer;   // outlives every writer
    timer.onLongest = [log](double s) { LogLine(log, "sync %.6f\n", s); };
    MP4SetFileSystem(&timer);
    std::vector<std::unique_ptr<MP4RecordWriter>> writers = bench::StartRecordings(recordings, root);
    LogLine(log, "start %.6f\n", WallSeconds());
    FeedAll(recordings, seconds, clip.units(), [&](int i) {
        MP4RecordWriter *w = writers[size_t(i)].get();
        return [w, log, i, taken = 0L](const wqtest::H264AccessUnit &u, int64_t stamp) mutable {
            if (w->addFrame(u.bytes.data(), u.bytes.size(), stamp) != 1) return 0;
            LogLine(log, "%ld %.6f %d %016llx\n", taken++, WallSeconds(), i,
                    (unsigned long long)AnnexBPictureHash(u.bytes.data(), u.bytes.size()));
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
        for (const std::string &path : RecoverRecordings(f)) std::printf("recovered %s\n", path.c_str());
}

int Packets(const std::string &path) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 1;
    int status = 1;
    const int stream = avformat_find_stream_info(fmt, nullptr) >= 0
                           ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
    if (stream >= 0) {
        const AVCodecParameters *par = fmt->streams[stream]->codecpar;
        // avcC: lengthSizeMinusOne in the low bits of its fifth byte.
        const int lengthSize = par->extradata && par->extradata_size > 4 && par->extradata[0] == 1
                                   ? (par->extradata[4] & 3) + 1
                                   : 4;
        AVPacket *pkt = av_packet_alloc();
        long k = 0;
        while (pkt && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream)
                std::printf("%ld %016llx\n", k++,
                            (unsigned long long)LengthPrefixedPictureHash(pkt->data, size_t(pkt->size), lengthSize));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        status = 0;
    }
    avformat_close_input(&fmt);
    return status;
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
    if (mode == "packets" && argc == 3) return Packets(argv[2]);
    std::fprintf(stderr, "usage: %s record FOLDER SECONDS LOG [RECORDINGS] | recover FOLDER | packets FILE\n",
                 argv[0]);
    return 2;
}
