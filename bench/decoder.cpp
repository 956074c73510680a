// Decoding speed of FfmpegH264Decoder against the ffmpeg command line on the
// same 1080p clip: both on one thread, both converting every picture to packed
// YUYV 4:2:2 with fast bilinear scaling. Prints both times and ours/theirs.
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

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "FfmpegH264Decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// Seconds to decode every unit with a fresh decoder; -1 on failure.
double TimeOurs(const std::vector<std::vector<uint8_t>> &units, std::vector<char> &buffer, int *pictures) {
    const auto t0 = Clock::now();
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!dec) return -1;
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
    *pictures = n;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double TimeTheirs(const std::string &clip) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" + clip +
                            "' -filter_threads 1 -pix_fmt yuyv422 -sws_flags fast_bilinear -f rawvideo -y /dev/null";
    const auto t0 = Clock::now();
    int status = std::system(cmd.c_str());
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return t;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const std::string clip = argc > 1 ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<uint8_t> stream = wqtest::ReadFileBytes(clip);
    if (stream.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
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
    const double o = Median(ours), t = Median(theirs);
    std::printf("clip %s: %zu units, %d pictures\n", clip.c_str(), units.size(), pictures);
    std::printf("FfmpegH264Decoder  %.3f s  (%.1f pictures/s)\n", o, pictures / o);
    std::printf("ffmpeg -threads 1  %.3f s  (process start included)\n", t);
    std::printf("ratio ours/ffmpeg  %.2f  (median of %d runs)\n", o / t, runs);
    return 0;
}
