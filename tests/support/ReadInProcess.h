#pragma once
// A recording read back in the test's own process with libavformat, the
// demuxer ffmpeg and ffprobe use, and optionally decoded with libavcodec: for
// tests that read hundreds of files (one per step of a walk), where starting
// an ffmpeg process per file is what a busy machine makes slow. Such a test
// still ends with one check by the real tool (DemuxedSamples, ffprobe).
// Header-only: only the tests that use it link libavformat (the engine does).
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace wqtest {

struct ReadBack {
    bool opened = false;            // the demuxer took the file and found a video stream
    std::vector<uint8_t> samples;   // the video stream's packets, back to back, as ffmpeg's "-c copy -f data"
    int packets = 0;
    int pictures = 0;               // pictures the decoder gave (ffprobe's nb_read_frames), when decoding
    int decodeErrors = 0;           // packets or pictures the decoder refused
};

// Reads `file`'s first video stream; with `decode`, also decodes it on one
// thread, counting pictures as ffprobe -count_frames does.
inline ReadBack ReadRecording(const std::string &file, bool decode = false) {
    ReadBack r;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0) return r;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    AVCodecContext *dec = nullptr;
    // The sample table and the sample entry say all a read needs: no probe
    // that decodes frames (avformat_find_stream_info) first.
    const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0 && packet && frame) {
        r.opened = true;
        if (decode) {
            const AVCodec *codec = avcodec_find_decoder(fmt->streams[video]->codecpar->codec_id);
            dec = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (dec) dec->thread_count = 1;
            if (!dec || avcodec_parameters_to_context(dec, fmt->streams[video]->codecpar) < 0 ||
                avcodec_open2(dec, codec, nullptr) < 0) {
                avcodec_free_context(&dec);
                ++r.decodeErrors;
            }
        }
        auto drain = [&] {
            for (;;) {
                const int got = avcodec_receive_frame(dec, frame);
                if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
                if (got < 0) {
                    ++r.decodeErrors;
                    return;
                }
                if (frame->decode_error_flags) ++r.decodeErrors;
                ++r.pictures;
                av_frame_unref(frame);
            }
        };
        // ffmpeg's stream copy starts at the first key frame.
        bool keySeen = false;
        while (av_read_frame(fmt, packet) >= 0) {
            if (packet->stream_index == video) {
                keySeen = keySeen || (packet->flags & AV_PKT_FLAG_KEY);
                if (keySeen) {
                    r.samples.insert(r.samples.end(), packet->data, packet->data + packet->size);
                    ++r.packets;
                }
                if (dec) {
                    if (avcodec_send_packet(dec, packet) < 0) ++r.decodeErrors;
                    drain();
                }
            }
            av_packet_unref(packet);
        }
        if (dec) {
            avcodec_send_packet(dec, nullptr);
            drain();
        }
    }
    avcodec_free_context(&dec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return r;
}

}  // namespace wqtest
