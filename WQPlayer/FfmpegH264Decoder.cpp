// The live tiles' decoder over libavcodec: Annex B access units in, packed
// YUYV pictures out, with its FFmpeg state kept out of the header.
#include "FfmpegH264Decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

// Owns the FFmpeg objects of one decoder.
class FfmpegH264DecoderDelegate {
public:
    static FfmpegH264DecoderDelegate *create();
    virtual ~FfmpegH264DecoderDelegate();

    int init();
    int decode(const char *in, int inLength, char *out, int outCapacity, int *outSize, int *width, int *height);

private:
    FfmpegH264DecoderDelegate() = default;
    int writePicture(char *out, int outCapacity, int *outSize, int *width, int *height);
    bool prepareScaler(int srcW, int srcH, int srcFormat);
    bool receiveAll();
    bool convertInto(uint8_t *out, int h);

    AVCodecContext *m_context = nullptr;
    AVFrame *m_frame = nullptr;     // last decoded picture
    AVFrame *m_next = nullptr;      // receives pictures before they replace m_frame
    AVPacket *m_packet = nullptr;   // data pointer and size set for every call
    SwsContext *m_scaler = nullptr;
    int m_scalerW = 0, m_scalerH = 0, m_scalerFormat = AV_PIX_FMT_NONE;
    int m_outW = 0;                 // output width of the scaler (even)
    // The scaler's packed writer may store a few bytes past the end of a row.
    // Inside the picture the next row overwrites them; the last rows are
    // converted here instead (with room to spare) and copied out.
    std::vector<uint8_t> m_tail;
    bool m_pending = false;         // m_frame holds a picture not yet written
};

FfmpegH264DecoderDelegate *FfmpegH264DecoderDelegate::create() {
    FfmpegH264DecoderDelegate *d = new (std::nothrow) FfmpegH264DecoderDelegate();
    if (!d) {
        std::printf("new FfmpegH264DecoderDelegate object fail.\n");
        return nullptr;
    }
    if (d->init() == -1) {
        std::printf("init FfmpegH264DecoderDelegate object fail.\n");
        delete d;
        return nullptr;
    }
    return d;
}

int FfmpegH264DecoderDelegate::init() {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return -1;
    m_context = avcodec_alloc_context3(codec);
    if (!m_context)
        return -1;
    // One decoding thread. Frame threading would hold back one picture per
    // extra thread (latency a live view cannot afford), and with up to sixteen
    // players each decoding on its own thread the cores are busy anyway.
    m_context->thread_count = 1;
    if (avcodec_open2(m_context, codec, nullptr) < 0)
        return -1;
    m_frame = av_frame_alloc();
    m_next = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_next || !m_packet)
        return -1;
    return 0;
}

FfmpegH264DecoderDelegate::~FfmpegH264DecoderDelegate() {
    av_frame_free(&m_frame);
    av_frame_free(&m_next);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
    if (m_scaler)
        sws_freeContext(m_scaler);
}

bool FfmpegH264DecoderDelegate::prepareScaler(int srcW, int srcH, int srcFormat) {
    if (m_scaler && srcW == m_scalerW && srcH == m_scalerH && srcFormat == m_scalerFormat)
        return true;
    if (m_scaler) {
        sws_freeContext(m_scaler);
        m_scaler = nullptr;
    }
    // Two pixels share one chroma pair in packed 4:2:2, so an odd width is
    // widened by one column.
    const int outW = (srcW + 1) & ~1;
    m_scaler = sws_getContext(srcW, srcH, static_cast<AVPixelFormat>(srcFormat), outW, srcH,
                              AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler)
        return false;
    m_scalerW = srcW;
    m_scalerH = srcH;
    m_scalerFormat = srcFormat;
    m_outW = outW;
    return true;
}

// Collects every picture the decoder has completed; the newest one is kept.
bool FfmpegH264DecoderDelegate::receiveAll() {
    bool got = false;
    while (avcodec_receive_frame(m_context, m_next) == 0) {
        av_frame_unref(m_frame);
        av_frame_move_ref(m_frame, m_next);
        got = true;
    }
    return got;
}

// Converts m_frame into `out`, which holds exactly m_outW * 2 * h bytes.
// The picture goes in two slices of one conversion: the top rows straight
// into the caller's buffer (a store past the last of them lands in the rows
// below, which the second slice writes), the bottom rows into m_tail, whose
// spare room takes the stores past the picture's end. Only those few rows are
// copied. Slices give the same bytes as one whole-picture call.
bool FfmpegH264DecoderDelegate::convertInto(uint8_t *out, int h) {
    constexpr size_t kSlack = 64;  // more than the widest SIMD store past a row
    const size_t rowBytes = static_cast<size_t>(m_outW) * 2;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(m_frame->format));
    if (!desc || rowBytes == 0)
        return false;
    // A slice starts on a whole chroma row.
    const int align = 1 << desc->log2_chroma_h;
    const int tailRows = static_cast<int>((kSlack + rowBytes - 1) / rowBytes) + 1;
    int split = (h - tailRows) / align * align;
    if (split < 0)
        split = 0;
    int done = 0;
    if (split > 0) {
        uint8_t *dst[4] = {out, nullptr, nullptr, nullptr};
        const int dstStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
        done = sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, split, dst, dstStride);
        if (done < 0 || done > split)
            return false;
    }
    // The second slice writes rows done .. h-1, addressed from a base `done`
    // rows before m_tail (never dereferenced there).
    const size_t rest = static_cast<size_t>(h - done);
    if (m_tail.size() < rest * rowBytes + kSlack)
        m_tail.resize(rest * rowBytes + kSlack);
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_tail.data()) - static_cast<uintptr_t>(done) * rowBytes;
    uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(base), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
    const uint8_t *src[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 4 && m_frame->data[i]; ++i) {
        const int shift = (i == 1 || i == 2) ? desc->log2_chroma_h : 0;
        src[i] = m_frame->data[i] + static_cast<ptrdiff_t>(m_frame->linesize[i]) * (split >> shift);
    }
    const int produced = sws_scale(m_scaler, src, m_frame->linesize, split, h - split, dst, dstStride);
    if (produced < 0 || static_cast<size_t>(produced) != rest)
        return false;
    std::memcpy(out + static_cast<size_t>(done) * rowBytes, m_tail.data(), rest * rowBytes);
    return true;
}

int FfmpegH264DecoderDelegate::writePicture(char *out, int outCapacity, int *outSize, int *width,
                                            int *height) {
    // Size and format of this very picture: a stream may change them at any key frame.
    const int w = m_frame->width, h = m_frame->height;
    if (w <= 0 || h <= 0 || m_frame->format == AV_PIX_FMT_NONE || !prepareScaler(w, h, m_frame->format)) {
        m_pending = false;
        av_frame_unref(m_frame);
        return -1;
    }
    const int64_t needed = static_cast<int64_t>(m_outW) * 2 * h;
    if (needed > INT32_MAX) {
        m_pending = false;
        av_frame_unref(m_frame);
        return -1;
    }
    if (outSize)
        *outSize = static_cast<int>(needed);
    if (width)
        *width = m_outW;
    if (height)
        *height = h;
    if (!out || outCapacity < needed) {
        m_pending = true;  // kept for a call with a larger buffer
        return -2;
    }
    if (!convertInto(reinterpret_cast<uint8_t *>(out), h)) {
        m_pending = false;
        av_frame_unref(m_frame);
        return -1;
    }
    m_pending = false;
    av_frame_unref(m_frame);
    return 0;
}

int FfmpegH264DecoderDelegate::decode(const char *in, int inLength, char *out, int outCapacity,
                                      int *outSize, int *width, int *height) {
    if (!in && inLength == 0) {
        // Hand over a picture kept back for lack of room.
        if (!m_pending)
            return -1;
        return writePicture(out, outCapacity, outSize, width, height);
    }
    // An empty packet would put the decoder into draining mode for good.
    if (!in || inLength <= 0)
        return -1;

    // A new access unit supersedes a picture that was never collected.
    m_pending = false;
    av_frame_unref(m_frame);

    // The packet is not reference counted, so libavcodec copies the data into
    // a padded buffer of its own: the caller's buffer needs no padding.
    m_packet->data = reinterpret_cast<uint8_t *>(const_cast<char *>(in));
    m_packet->size = inLength;
    int ret = avcodec_send_packet(m_context, m_packet);
    bool got = false;
    if (ret == AVERROR(EAGAIN)) {
        // Pictures still waiting inside the decoder: collect them, then retry.
        got = receiveAll();
        ret = avcodec_send_packet(m_context, m_packet);
    }
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (ret >= 0)
        got = receiveAll() || got;
    if (!got)
        return -1;
    return writePicture(out, outCapacity, outSize, width, height);
}

FfmpegH264Decoder::FfmpegH264Decoder(FfmpegH264DecoderDelegate *delegate) : m_delegate(delegate) {}

FfmpegH264Decoder *FfmpegH264Decoder::create() {
    FfmpegH264DecoderDelegate *delegate = FfmpegH264DecoderDelegate::create();
    if (!delegate)
        return nullptr;
    FfmpegH264Decoder *decoder = new (std::nothrow) FfmpegH264Decoder(delegate);
    if (!decoder)
        delete delegate;
    return decoder;
}

FfmpegH264Decoder::~FfmpegH264Decoder() { delete m_delegate; }

int FfmpegH264Decoder::decode(const char *in, int inLength, char *out, int outCapacity, int *outSize,
                              int *width, int *height) {
    if (!m_delegate)
        return -1;
    return m_delegate->decode(in, inLength, out, outCapacity, outSize, width, height);
}
