// Write throughput of the MP4 recorder (queue mode: convert each frame, write
// it to the temporary file, finish with the index, fsync and rename) against
// libavformat's MP4 muxer in the same process, on the same frames in memory
// (the clip repeated `repeats` times), with the same rule for the disk on both
// sides: a temporary file, fsync, rename into place, fsync of the folder.
// Runs are interleaved; prints medians and spreads, the time a frame, and
// the ratio on one line. Where the build has it, also the time a frame of
// the checksum the journal keeps of each frame, computed alone over the same
// converted frames.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "MP4Maker.h"
#if __has_include("Crc32c.h")
#include "Crc32c.h"
#define WQ_BENCH_CRC32C 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

void SyncPath(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The parameter sets of the first key frame, start codes kept: the track's
// configuration, from which the muxer writes its avcC.
Bytes ParameterSets(const Bytes &unit) {
    Bytes out;
    for (const auto &nal : wqtest::FindNalUnits(unit.data(), unit.size()))
        if (nal.type == 7 || nal.type == 8) out.insert(out.end(), unit.begin() + nal.startCode, unit.begin() + nal.end);
    return out;
}

// libavformat's MP4 muxer over the same frames; seconds, or -1 on failure.
double Libavformat(const std::vector<wqtest::H264AccessUnit> &units, int repeats, const std::string &folder) {
    const auto t0 = Clock::now();
    ::mkdir(folder.c_str(), 0777);
    const std::string temp = folder + "/.0.mp4.tmp", target = folder + "/0.mp4";
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", temp.c_str()) < 0 || !oc) return -1;
    AVStream *st = avformat_new_stream(oc, nullptr);
    const Bytes sets = ParameterSets(units[0].bytes);
    st->time_base = AVRational{1, 25};
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = 1920;
    st->codecpar->height = 1080;
    st->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(sets.begin(), sets.end(), st->codecpar->extradata);
    st->codecpar->extradata_size = static_cast<int>(sets.size());
    bool ok = avio_open(&oc->pb, temp.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVPacket *pkt = av_packet_alloc();
    int64_t n = 0;
    for (int r = 0; r < repeats && ok; ++r) {
        for (const auto &u : units) {
            av_packet_unref(pkt);
            if (av_new_packet(pkt, static_cast<int>(u.bytes.size())) < 0) {
                ok = false;
                break;
            }
            std::copy(u.bytes.begin(), u.bytes.end(), pkt->data);
            pkt->pts = pkt->dts = n++;
            pkt->duration = 1;
            if (u.keyFrame) pkt->flags |= AV_PKT_FLAG_KEY;
            pkt->stream_index = st->index;
            av_packet_rescale_ts(pkt, AVRational{1, 25}, st->time_base);
            if (av_write_frame(oc, pkt) < 0) {
                ok = false;
                break;
            }
        }
    }
    av_packet_free(&pkt);
    ok = ok && av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    if (!ok) return -1;
    SyncPath(temp, O_RDONLY);
    if (::rename(temp.c_str(), target.c_str()) != 0) return -1;
    SyncPath(folder, O_RDONLY | O_DIRECTORY);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string clip = argc > 1 && *argv[1] ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    const Bytes stream = wqtest::ReadFileBytes(clip);
    const std::vector<wqtest::H264AccessUnit> units = wqtest::SplitAccessUnits(stream.data(), stream.size());
    if (units.empty() || !units[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::string dir = bench::MakeTempDir("bench-mp4");
    if (dir.empty()) return 1;
    const double megabytes = double(stream.size()) * repeats / (1024.0 * 1024.0);

    // stdout carries the recorder's own progress lines; figures go to stderr.
    std::vector<double> ours, theirs, ratios;
    for (int run = 0; run < runs; ++run) {
        const std::string folder = dir + "/rec" + std::to_string(run);
        const auto t0 = Clock::now();
        {
            MP4Maker maker;
            maker.initMP4(25, 1920, 1080);
            maker.setRecordTarget(folder, "0");
            for (int r = 0; r < repeats; ++r)
                for (const auto &u : units)
                    maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
            if (maker.writeMP4ToPath(folder, "0").empty()) {
                std::fprintf(stderr, "recording failed\n");
                return 1;
            }
        }
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        const double t = Libavformat(units, repeats, dir + "/lavf" + std::to_string(run));
        if (t < 0) {
            std::fprintf(stderr, "libavformat failed\n");
            return 1;
        }
        theirs.push_back(t);
        ratios.push_back(ours.back() / theirs.back());
        // Keep the disk footprint to one run.
        std::system(("rm -rf '" + folder + "' '" + dir + "/lavf" + std::to_string(run) + "'").c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());

    auto range = [](const std::vector<double> &v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::make_pair(*lo, *hi);
    };
    const auto [oLo, oHi] = range(ours);
    const auto [tLo, tHi] = range(theirs);
    const auto [rLo, rHi] = range(ratios);
    std::fprintf(stderr, "%s x%d: %zu frames, %.1f MB, %d runs\n", clip.c_str(), repeats,
                 units.size() * size_t(repeats), megabytes, runs);
    std::fprintf(stderr, "MP4Maker (queue mode)  median %.3f s (%.1f MB/s), min %.3f, max %.3f\n", Median(ours),
                 megabytes / Median(ours), oLo, oHi);
    std::fprintf(stderr, "libavformat mp4 muxer  median %.3f s (%.1f MB/s), min %.3f, max %.3f\n", Median(theirs),
                 megabytes / Median(theirs), tLo, tHi);
    const double frames = double(units.size()) * repeats;
    std::fprintf(stderr, "MP4Maker a frame       median %.2f us, min %.2f, max %.2f\n", Median(ours) * 1e6 / frames,
                 oLo * 1e6 / frames, oHi * 1e6 / frames);
#ifdef WQ_BENCH_CRC32C
    {
        // The converted frames as they go to the file: what the checksum covers.
        std::vector<Bytes> samples;
        for (const auto &u : units) {
            Bytes s;
            for (const auto &nal : wqtest::FindNalUnits(u.bytes.data(), u.bytes.size())) {
                const size_t n = nal.end - nal.payload;
                for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(n >> shift));
                s.insert(s.end(), u.bytes.begin() + long(nal.payload), u.bytes.begin() + long(nal.end));
            }
            samples.push_back(std::move(s));
        }
        uint32_t sink = 0;
        auto time = [&](uint32_t (*crc)(uint32_t, const void *, size_t)) {
            std::vector<double> t;
            for (int run = 0; run < runs; ++run) {
                const auto t0 = Clock::now();
                for (int r = 0; r < repeats; ++r)
                    for (const Bytes &s : samples) sink += crc(0, s.data(), s.size());
                t.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e6 / frames);
            }
            return Median(t);
        };
        const double used = time(Crc32cExtend), tables = time(Crc32cExtendTables);
        std::fprintf(stderr, "CRC-32C of a frame alone: %.2f us as used (%s), %.2f us by tables (%08x)\n", used,
                     Crc32cHardware() ? "SSE4.2" : "tables", tables, unsigned(sink));
    }
#endif
    std::fprintf(stderr, "ratio mp4_recorder ours/libavformat time: median %.2f, min %.2f, max %.2f\n",
                 Median(ratios), rLo, rHi);
    return 0;
}
