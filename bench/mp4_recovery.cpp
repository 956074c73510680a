// Time of the recovery of a long recording a crash left: a 1080p clip looped
// for ten minutes of stream time (25 frames a second) is recorded through
// MP4Maker on fake clocks, its ".part" and journal copied aside as the kill
// would leave them (the journal whole: a sync made all but the last frame
// durable, and its record follows), and RecoverRecordings() is
// timed on a fresh copy in each run. The reference, in the same runs: reading
// the same ".part" once, start to end, in 1 MiB pieces. Both read from the
// page cache (the copy was just written, and synced before the clock starts). Prints medians and spreads, and the
// ratio on one line.
//
//   bench_mp4_recovery [clip] [seconds of stream] [runs]
#include "BenchUtil.h"
#include "H264Clip.h"
#include "TestFiles.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MP4DiskSync.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

bool CopyFile(const std::string &from, const std::string &to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buf(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buf.data(), size_t(n)) == n;
    }
    // On the disk before the clock starts: the recovery's own sync then
    // costs what it writes, not the copy.
    ok = ok && ::fsync(out) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

// Reads the whole file once; seconds, or -1.
double ReadOnce(const std::string &path, uint64_t *bytes) {
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(total));
        if (n <= 0) break;
        total += uint64_t(n);
    }
    ::close(fd);
    *bytes = total;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    const std::string clip = argc > 1 && *argv[1] ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 600;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int frames = seconds * 25;

    const Bytes stream = wqtest::ReadFileBytes(clip);
    const std::vector<wqtest::H264AccessUnit> units = wqtest::SplitAccessUnits(stream.data(), stream.size());
    if (units.empty() || !units[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::string dir = bench::MakeTempDir("bench-recovery");
    if (dir.empty()) return 1;
    const std::string recordFolder = dir + "/record", leftover = dir + "/leftover";
    ::mkdir(leftover.c_str(), 0755);

    // The recording, on clocks of its own: 40 ms a frame.
    std::string partName;
    {
        MP4DiskSync::SetIntervalMs(3600 * 1000);   // syncs only when asked
        const time_t start = time_t(1773483300);
        int64_t nowMs = 0;
        MP4Maker maker;
        maker.initMP4(25, 1920, 1080);
        maker.setRecordTarget(recordFolder, "0");
        maker.setClock([&] { return start + time_t(nowMs / 1000); }, [&] { return nowMs; });
        auto add = [&](int i) {
            nowMs = int64_t(i) * 40;
            const auto &u = units[size_t(i) % units.size()];
            return maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), nowMs) == 1;
        };
        for (int i = 0; i + 1 < frames; ++i)
            if (!add(i)) {
                std::fprintf(stderr, "recording failed at frame %d\n", i);
                return 1;
            }
        // A sync of everything so far; the last frame logs how far it got.
        if (!MP4DiskSync::SyncAllNow(60000) || !add(frames - 1)) {
            std::fprintf(stderr, "recording failed at its end\n");
            return 1;
        }
        const std::string part = maker.temporaryPath();
        partName = part.substr(part.rfind('/') + 1);
        if (!CopyFile(part, dir + "/" + partName) || !CopyFile(part + ".idx", dir + "/" + partName + ".idx")) {
            std::fprintf(stderr, "cannot copy the leftover\n");
            return 1;
        }
        maker.writeMP4ToPath(recordFolder, "0");
        MP4DiskSync::SetIntervalMs(0);
    }
    std::system(("rm -rf '" + recordFolder + "'").c_str());
    struct stat st;
    if (::stat((dir + "/" + partName).c_str(), &st) != 0) return 1;
    const double megabytes = double(st.st_size) / (1024.0 * 1024.0);

    // stdout carries the recovery's own lines; figures go to stderr.
    std::vector<double> ours, reads, ratios;
    for (int run = 0; run < runs; ++run) {
        const std::string part = leftover + "/" + partName;
        if (!CopyFile(dir + "/" + partName, part) || !CopyFile(dir + "/" + partName + ".idx", part + ".idx")) {
            std::fprintf(stderr, "cannot copy the leftover\n");
            return 1;
        }
        uint64_t bytes = 0;
        const double read = ReadOnce(part, &bytes);
        const auto t0 = Clock::now();
        const std::vector<std::string> recovered = RecoverRecordings(leftover);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (recovered.size() != 1 || read < 0 || bytes != uint64_t(st.st_size)) {
            std::fprintf(stderr, "recovery failed\n");
            return 1;
        }
        reads.push_back(read);
        ratios.push_back(ours.back() / reads.back());
        std::system(("rm -rf '" + leftover + "'/*").c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());

    const auto [oLo, oHi] = bench::Spread(ours);
    const auto [rLo, rHi] = bench::Spread(reads);
    const auto [qLo, qHi] = bench::Spread(ratios);
    std::fprintf(stderr, "%s looped for %d s: %d frames, a .part of %.1f MB, %d runs\n", clip.c_str(), seconds, frames,
                 megabytes, runs);
    std::fprintf(stderr, "RecoverRecordings      median %.3f s (%.1f MB/s, %.2f us a frame), min %.3f, max %.3f\n",
                 bench::Median(ours), megabytes / bench::Median(ours), bench::Median(ours) * 1e6 / frames, oLo, oHi);
    std::fprintf(stderr, "reading the .part once median %.3f s (%.1f MB/s), min %.3f, max %.3f\n", bench::Median(reads),
                 megabytes / bench::Median(reads), rLo, rHi);
    std::fprintf(stderr, "ratio mp4_recovery recovery/read time: median %.2f, min %.2f, max %.2f\n",
                 bench::Median(ratios), qLo, qHi);
    return 0;
}
