// Write throughput of the MP4 recorder (queue mode: convert each frame, write
// it to the temporary file, finish with the index, fsync and rename) against
// `ffmpeg -c copy` muxing the same H.264 stream into MP4, in the same run.
// Both take the clip repeated `repeats` times; the ffmpeg figure includes its
// process start, ours includes the fsync ffmpeg does not do.
//
//   bench_mp4_recorder [clip] [repeats] [runs]
#include "BenchUtil.h"
#include "H264Clip.h"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "MP4Maker.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::string MakeTempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-mp4-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? buf.data() : "";
}

}  // namespace

int main(int argc, char **argv) {
    const std::string clip = argc > 1 ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    const Bytes stream = wqtest::ReadFileBytes(clip);
    std::vector<Bytes> frames;
    for (const auto &unit : wqtest::SplitAccessUnits(stream.data(), stream.size())) frames.push_back(unit.bytes);
    if (frames.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::string dir = MakeTempDir();
    if (dir.empty()) return 1;

    // The same input for ffmpeg: the clip repeated.
    const std::string input = dir + "/input.h264";
    {
        FILE *f = std::fopen(input.c_str(), "wb");
        if (!f) return 1;
        for (int r = 0; r < repeats; ++r) std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    const double megabytes = double(stream.size()) * repeats / (1024.0 * 1024.0);

    // stdout carries the recorder's own progress lines; figures go to stderr.
    double oursBest = 1e30, theirsBest = 1e30;
    for (int run = 0; run < runs; ++run) {
        const std::string folder = dir + "/rec" + std::to_string(run);
        auto t0 = Clock::now();
        {
            MP4Maker maker;
            maker.initMP4(25, 1920, 1080);
            maker.setRecordTarget(folder, "0");
            for (int r = 0; r < repeats; ++r)
                for (const Bytes &fr : frames) maker.addH264Frame(reinterpret_cast<const char *>(fr.data()), int(fr.size()));
            if (maker.writeMP4ToPath(folder, "0").empty()) {
                std::fprintf(stderr, "recording failed\n");
                return 1;
            }
        }
        oursBest = std::min(oursBest, std::chrono::duration<double>(Clock::now() - t0).count());

        const std::string out = dir + "/ffmpeg" + std::to_string(run) + ".mp4";
        const std::string cmd = "ffmpeg -v error -y -f h264 -framerate 25 -i '" + input + "' -c copy '" + out + "'";
        t0 = Clock::now();
        int rc = std::system(cmd.c_str());
        theirsBest = std::min(theirsBest, std::chrono::duration<double>(Clock::now() - t0).count());
        if (rc != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        // Keep the disk footprint to one run.
        std::system(("rm -rf '" + folder + "' '" + out + "'").c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());

    const double ours = megabytes / oursBest, theirs = megabytes / theirsBest;
    std::fprintf(stderr, "%s x%d: %zu frames, %.1f MB\n", clip.c_str(), repeats, frames.size() * size_t(repeats),
                 megabytes);
    std::fprintf(stderr, "MP4Maker (queue mode)    %8.1f MB/s  (%.3f s)\n", ours, oursBest);
    std::fprintf(stderr, "ffmpeg -c copy          %8.1f MB/s  (%.3f s)\n", theirs, theirsBest);
    std::fprintf(stderr, "ratio ours/ffmpeg        %8.2f\n", ours / theirs);
    return 0;
}
