// The decoder's word on walked samples: libavcodec's H.264 decoder, as a
// player of the finished file would run it, with its error detection on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "H264FrameCheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// The avcC record a player of the file gives its decoder: 4-byte lengths,
// the recording's SPS and PPS (either may be missing; the samples may bring
// their own).
std::vector<uint8_t> AvcConfiguration(const MP4ParameterSets &sets) {
    const bool hasSps = sets.sps.size() >= 4 && sets.sps.size() <= 0xFFFF;
    const bool hasPps = !sets.pps.empty() && sets.pps.size() <= 0xFFFF;
    std::vector<uint8_t> c = {1, 66, 0, 30, 0xFF, 0xE0};
    if (hasSps) {
        c[1] = sets.sps[1];
        c[2] = sets.sps[2];
        c[3] = sets.sps[3];
        c[5] = 0xE1;
        c.push_back(uint8_t(sets.sps.size() >> 8));
        c.push_back(uint8_t(sets.sps.size()));
        c.insert(c.end(), sets.sps.begin(), sets.sps.end());
    }
    c.push_back(hasPps ? 1 : 0);
    if (hasPps) {
        c.push_back(uint8_t(sets.pps.size() >> 8));
        c.push_back(uint8_t(sets.pps.size()));
        c.insert(c.end(), sets.pps.begin(), sets.pps.end());
    }
    return c;
}

struct Decoder {
    AVCodecContext *context = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

bool Open(Decoder &d, const MP4ParameterSets &sets) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    d.context = avcodec_alloc_context3(codec);
    d.frame = av_frame_alloc();
    d.packet = av_packet_alloc();
    if (!d.context || !d.frame || !d.packet) return false;
    AVCodecContext *c = d.context;
    // One thread: every picture is decoded when its packet is sent, so what
    // the decoder reports maps to the samples one by one, the same each run.
    c->thread_count = 1;
    // Report what is wrong instead of hiding it: a slice that does not parse
    // fails its packet, and a picture that needed concealment is flagged.
    // Aggressive: bits left over after a CAVLC slice's last macroblock fail
    // it too. No encoder leaves any, but a tail of foreign bytes often does
    // when a long skip run read from them reaches the picture's end.
    c->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE | AV_EF_AGGRESSIVE;
    // The loop filter smooths decoded pixels; it reads no bits of the
    // stream, so skipping it hides no damage, and it takes a tenth to a
    // quarter of the decoding time.
    c->skip_loop_filter = AVDISCARD_ALL;
    // Strict: when an SPS does not say how many pictures may come out of
    // order, the decoder assumes as many as its level allows instead of
    // guessing low and dropping the pictures that prove the guess wrong (a
    // dropped picture would count as a sample the decoder rejects).
    c->strict_std_compliance = FF_COMPLIANCE_STRICT;
    // Damaged samples are what this decoder is for: its complaints about
    // them go below any log level instead of filling the log. Only this
    // context is quietened; the process-wide level stays as the player set it.
    c->log_level_offset = 2 * AV_LOG_TRACE;
    // A picture no H.264 level allows is refused before its buffers are
    // had: the samples come from a file anyone could have put there.
    c->max_pixels = int64_t(kH264MaxFrameMbs) * 256;
    const std::vector<uint8_t> config = AvcConfiguration(sets);
    c->extradata = static_cast<uint8_t *>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return false;
    std::memcpy(c->extradata, config.data(), config.size());
    c->extradata_size = int(config.size());
    return avcodec_open2(c, codec, nullptr) >= 0;
}

// What one decoding run of samples [0, limit) finds.
struct Verdict {
    size_t firstBad = 0;     // the first judged sample found damaged; limit when none
    size_t failedPacket = 0; // the first judged sample whose packet failed; limit when none
};

Verdict Judge(H264ByteSource &source, const std::vector<H264WalkedSample> &samples, size_t firstJudged,
              size_t limit, const MP4ParameterSets &sets, const std::function<bool()> &stop) {
    Verdict v;
    v.firstBad = v.failedPacket = limit;
    Decoder d;
    if (!Open(d, sets)) {
        v.firstBad = firstJudged;
        return v;
    }
    const uint64_t largest = H264WalkLimits().maxSampleBytes;
    std::vector<bool> pictured(limit, false);   // the sample gave a picture
    auto damaged = [&](size_t i) {
        if (i >= firstJudged && i < v.firstBad) v.firstBad = i;
    };
    // Pictures come out in display order, each with the pts of the packet
    // its decoding began with: the sample's index.
    auto collect = [&]() {
        while (avcodec_receive_frame(d.context, d.frame) == 0) {
            int64_t index = d.frame->pts;
            if (index == AV_NOPTS_VALUE) index = d.frame->best_effort_timestamp;
            if (index >= 0 && uint64_t(index) < limit) {
                pictured[size_t(index)] = true;
                if (d.frame->decode_error_flags != 0 || (d.frame->flags & AV_FRAME_FLAG_CORRUPT))
                    damaged(size_t(index));
            }
            av_frame_unref(d.frame);
        }
    };

    // Samples past the first damaged one cannot change the count.
    for (size_t i = 0; i < limit && i < v.firstBad; ++i) {
        // The caller is leaving and drops this count.
        if (stop && stop()) break;
        const H264WalkedSample &s = samples[i];
        if (s.size == 0 || s.size > largest || av_new_packet(d.packet, int(s.size)) < 0) {
            damaged(i);
            continue;
        }
        if (!source.read(s.offset, d.packet->data, size_t(s.size))) {
            av_packet_unref(d.packet);
            damaged(i);
            continue;
        }
        d.packet->pts = int64_t(i);
        d.packet->dts = int64_t(i);
        int ret = avcodec_send_packet(d.context, d.packet);
        if (ret == AVERROR(EAGAIN)) {
            collect();
            ret = avcodec_send_packet(d.context, d.packet);
        }
        av_packet_unref(d.packet);
        if (ret < 0 && i >= firstJudged && i < v.failedPacket) v.failedPacket = i;
        if (ret < 0) damaged(i);
        collect();
    }
    // The pictures held back for reordering.
    if (avcodec_send_packet(d.context, nullptr) >= 0) collect();
    for (size_t i = firstJudged; i < v.firstBad; ++i) {
        if (!pictured[i]) {
            v.firstBad = i;
            break;
        }
    }
    return v;
}

}  // namespace

size_t H264CountDecodableSamples(H264ByteSource &source, const std::vector<H264WalkedSample> &samples,
                                 size_t firstJudged, const MP4ParameterSets &sets,
                                 const std::function<bool()> &stop) {
    if (firstJudged >= samples.size()) return 0;
    const Verdict v = Judge(source, samples, firstJudged, samples.size(), sets, stop);
    if (v.failedPacket == samples.size() || v.firstBad == v.failedPacket) return v.firstBad - firstJudged;
    // A failed packet takes with it the picture the decoder was about to
    // give out (one held back for reordering, from an earlier sample), so an
    // earlier sample may seem to have given none. Decoding again up to the
    // failed packet, then draining, settles the samples before it.
    const Verdict before = Judge(source, samples, firstJudged, v.failedPacket, sets, stop);
    return std::min(before.firstBad, v.failedPacket) - firstJudged;
}
