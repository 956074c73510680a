#pragma once
// Pictures as fingerprints, for the end-to-end player tests: a display that
// keeps one for every picture the player hands it, and the same clip decoded
// the plain way, to compare with. Header-only: only the tests that use it link
// the decoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "H264Clip.h"
#include "VideoDisplay.h"

namespace wqtest {

// FNV-1a, 64 bits.
inline uint64_t Fingerprint(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The clip decoded unit by unit the plain way, kept here as the reference the
// decoder and the player must match byte for byte: libavcodec on one thread,
// then the newest picture of each unit converted whole to packed YUYV 4:2:2
// (fast bilinear; an odd width widened by one column) into a buffer with room
// to spare. Calls `each` with every picture's bytes, width and height.
template <typename Each>
inline void ReferencePictures(const H264Clip &clip, Each each)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame *frame = av_frame_alloc(), *next = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    SwsContext *sws = nullptr;
    std::vector<uint8_t> out;
    if (ctx) ctx->thread_count = 1;
    if (ctx && frame && next && packet && avcodec_open2(ctx, codec, nullptr) == 0) {
        for (const auto &u : clip.units()) {
            std::vector<uint8_t> in(u.bytes.begin(), u.bytes.end());
            packet->data = in.data();
            packet->size = static_cast<int>(in.size());
            if (in.empty() || avcodec_send_packet(ctx, packet) < 0) continue;
            bool got = false;
            while (avcodec_receive_frame(ctx, next) == 0) {
                av_frame_unref(frame);
                av_frame_move_ref(frame, next);
                got = true;
            }
            if (!got) continue;
            const int w = frame->width, h = frame->height, outW = (w + 1) & ~1;
            sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(frame->format), outW, h,
                                       AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            if (!sws) break;
            const size_t bytes = size_t(outW) * 2 * size_t(h);
            out.assign(bytes + 4096, 0);
            uint8_t *dst[4] = {out.data(), nullptr, nullptr, nullptr};
            int dstStride[4] = {outW * 2, 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstStride);
            each(out.data(), outW, h);
            av_frame_unref(frame);
        }
    }
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    av_frame_free(&next);
    avcodec_free_context(&ctx);
}

// The reference pictures as fingerprints.
inline std::vector<uint64_t> ReferencePrints(const H264Clip &clip)
{
    std::vector<uint64_t> prints;
    ReferencePictures(clip, [&](const uint8_t *p, int w, int h) {
        prints.push_back(Fingerprint(p, size_t(w) * 2 * size_t(h)));
    });
    return prints;
}

// Keeps a fingerprint and the size of every picture it is given, and the
// titles and device names it was sent.
class FingerprintDisplay : public WQVideoDisplay {
public:
    void setDeviceName(const std::string &name) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_names.push_back(name);
    }
    void setTitle(const std::string &title) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_titles.push_back(title);
    }
    void setRecording(bool) override {}
    void resizeTexture(int, int) override {}
    void displayYUV422(const uint8_t *picture, int width, int height) override
    {
        const uint64_t h = Fingerprint(picture, static_cast<size_t>(width) * 2 * static_cast<size_t>(height));
        std::lock_guard<std::mutex> l(m_lock);
        m_prints.push_back(h);
        m_sizes.emplace_back(width, height);
    }
    void clear() override {}

    std::vector<uint64_t> Prints()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_prints;
    }
    std::vector<std::pair<int, int>> Sizes()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sizes;
    }
    std::vector<std::string> Titles()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_titles;
    }
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_names;
    }

private:
    std::mutex m_lock;
    std::vector<uint64_t> m_prints;
    std::vector<std::pair<int, int>> m_sizes;
    std::vector<std::string> m_titles;
    std::vector<std::string> m_names;
};

}  // namespace wqtest
