#pragma once
// What the benchmarks that match a file against what a fake device sent
// share: the file's samples read in process (libavformat, as ffmpeg reads
// them), the clip's frames as the recorder stores them, and ffprobe's word
// on the file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "MP4Chunk.h"

namespace bench {

struct Sample {
    int64_t ms = 0;   // its time in the file
    std::vector<uint8_t> bytes;
};

// The first video stream's packets of `file`, with their times in ms; false
// when the file cannot be opened or has no video stream.
inline bool ReadSamples(const std::string &file, std::vector<Sample> &samples) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0) return false;
    const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket *packet = av_packet_alloc();
    if (video >= 0 && packet) {
        const AVRational tb = fmt->streams[video]->time_base;
        while (av_read_frame(fmt, packet) >= 0) {
            if (packet->stream_index == video) {
                Sample s;
                const int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                s.ms = av_rescale_q(t, tb, AVRational{1, 1000});
                s.bytes.assign(packet->data, packet->data + packet->size);
                samples.push_back(std::move(s));
            }
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return video >= 0;
}

// Frames as devices send them (Annex B) as a recording stores them: each
// NAL unit behind its length, the recorder's own conversion.
template <class Frames, class BytesOf>
std::vector<std::vector<uint8_t>> StoredFrames(const Frames &frames, BytesOf bytesOf) {
    std::vector<std::vector<uint8_t>> stored;
    for (const auto &f : frames) {
        const std::vector<uint8_t> &b = bytesOf(f);
        std::vector<uint8_t> one;
        ConvertAnnexBToLengthPrefixed(b.data(), b.size(), one, nullptr, nullptr);
        stored.push_back(std::move(one));
    }
    return stored;
}

// Which of the stored frames these bytes are; -1 when none.
inline long IndexOfFrame(const std::vector<std::vector<uint8_t>> &stored, const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < stored.size(); ++i)
        if (stored[i] == bytes) return long(i);
    return -1;
}

// ffprobe's word on a file: no error, and as many frames decoded as
// packets. `why` gets what it said otherwise.
inline bool ProbeClean(const std::string &file, std::string &why) {
    const std::string command = "ffprobe -v error -count_frames -count_packets -select_streams v:0 "
                                "-show_entries stream=nb_read_frames,nb_read_packets -of csv=p=0 '" +
                                file + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        why = "ffprobe did not start";
        return false;
    }
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    const int status = pclose(p);
    long frames = -1, packets = -1;
    const bool counts = std::sscanf(output.c_str(), "%ld,%ld", &frames, &packets) == 2;
    const bool clean = status == 0 && counts && frames == packets && output.find('\n') == output.size() - 1;
    if (!clean) why = output.empty() ? "ffprobe failed\n" : output;
    return clean;
}

}  // namespace bench
