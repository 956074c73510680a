// Decoding speed of FfmpegH264Decoder against the ffmpeg command line on the
// same 20 s 1080p clip (the 4 s fixture five times over): both on one thread,
// both converting every picture to packed YUYV 4:2:2 with fast bilinear
// scaling, ffmpeg writing to its null muxer. Like is compared with like: our
// decode loop's CPU time against the CPU time ffmpeg reports for its own loop
// (-benchmark), so neither process start nor file writing counts. Prints the
// median and the spread of several interleaved runs, and the ratio on one line.
//
//   bench_decoder [clip] [runs]
#include "BenchUtil.h"
#include "H264Clip.h"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "FfmpegH264Decoder.h"

namespace {


// Cuts the clip into access units the way frames arrive from a device (done
// once, outside the timing).
std::vector<std::vector<uint8_t>> SplitUnits(const std::vector<uint8_t> &stream) {
    std::vector<std::vector<uint8_t>> units;
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!parser || !ctx) return units;
    const uint8_t *p = stream.data();
    int left = static_cast<int>(stream.size());
    for (;;) {
        uint8_t *out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(parser, ctx, &out, &outSize, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) units.emplace_back(out, out + outSize);
        if (left == 0) {
            if (outSize == 0) break;
            continue;
        }
        p += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return units;
}

// CPU seconds of this thread to decode every unit with a fresh decoder; -1 on
// failure.
double TimeOurs(const std::vector<std::vector<uint8_t>> &units, std::vector<char> &buffer, int *pictures) {
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!dec) return -1;
    const double t0 = bench::ThreadCpuSeconds();
    int n = 0;
    for (const auto &u : units) {
        int size = 0, w = 0, h = 0;
        int r = dec->decode(reinterpret_cast<const char *>(u.data()), static_cast<int>(u.size()), buffer.data(),
                            static_cast<int>(buffer.size()), &size, &w, &h);
        if (r == -2) {  // grow to the picture, as the player does
            buffer.resize(static_cast<size_t>(size));
            r = dec->decode(nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), &size, &w, &h);
        }
        if (r == 0) ++n;
    }
    const double t = bench::ThreadCpuSeconds() - t0;
    *pictures = n;
    return t;
}

// CPU seconds ffmpeg reports for its decode loop (user + system of its
// -benchmark line); -1 on failure.
double TimeTheirs(const std::string &clip) {
    const std::string cmd = "ffmpeg -hide_banner -nostats -loglevel info -benchmark -nostdin -threads 1 -i '" + clip +
                            "' -filter_threads 1 -filter_complex_threads 1 -pix_fmt yuyv422 -sws_flags fast_bilinear "
                            "-f null - 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    char line[512];
    double user = -1, system = -1;
    while (fgets(line, sizeof line, pipe)) {
        double u, s, r;
        if (std::sscanf(line, "bench: utime=%lfs stime=%lfs rtime=%lfs", &u, &s, &r) == 3) {
            user = u;
            system = s;
        }
    }
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || user < 0) return -1;
    return user + system;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string source = argc > 1 && *argv[1] ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::vector<uint8_t> piece = wqtest::ReadFileBytes(source);
    if (piece.empty()) {
        std::fprintf(stderr, "cannot read %s\n", source.c_str());
        return 1;
    }
    // 20 s of video: the 4 s fixture five times over (each copy starts with
    // its own parameter sets and key frame), written where ffmpeg reads it.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 5; ++i) stream.insert(stream.end(), piece.begin(), piece.end());
    char dir[] = "/tmp/wq_bench_decoder_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string clip = std::string(dir) + "/clip.h264";
    {
        FILE *f = std::fopen(clip.c_str(), "wb");
        if (!f || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size()) return 1;
        std::fclose(f);
    }
    std::vector<std::vector<uint8_t>> units = SplitUnits(stream);
    std::vector<char> buffer(4 * 1024 * 1024);

    std::vector<double> ours, theirs;
    int pictures = 0;
    // Runs interleaved so that a change of machine load hits both sides alike.
    for (int i = 0; i < runs; ++i) {
        double a = TimeOurs(units, buffer, &pictures);
        double b = TimeTheirs(clip);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "decoding failed (ours %.3f, ffmpeg %.3f)\n", a, b);
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
    }
    std::remove(clip.c_str());
    rmdir(dir);
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) ratios.push_back(ours[i] / theirs[i]);
    const double o = Median(ours), t = Median(theirs);
    auto spread = [](const std::vector<double> &v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::make_pair(*lo, *hi);
    };
    const auto [oLo, oHi] = spread(ours);
    const auto [tLo, tHi] = spread(theirs);
    const auto [rLo, rHi] = spread(ratios);
    std::printf("clip %s x5 (20 s): %zu units, %d pictures, %d runs, CPU seconds on one thread\n", source.c_str(),
                units.size(), pictures, runs);
    std::printf("FfmpegH264Decoder  median %.3f s, min %.3f, max %.3f  (%.1f pictures per CPU second)\n", o, oLo, oHi,
                pictures / o);
    std::printf("ffmpeg -benchmark  median %.3f s, min %.3f, max %.3f  (its loop: decode, convert, null muxer)\n", t,
                tLo, tHi);
    std::printf("ratio decoder ours/ffmpeg: median %.2f, min %.2f, max %.2f\n", Median(ratios), rLo, rHi);
    return 0;
}
