#pragma once
// H.264 decoder: one Annex-B access unit in, one packed YUYV 4:2:2 picture out.
//
// Not thread-safe: one decoder belongs to one decode thread.

class FfmpegH264DecoderDelegate;  // FFmpeg state

class FfmpegH264Decoder {
public:
    static FfmpegH264Decoder *create();   // null when the delegate cannot be created
    virtual ~FfmpegH264Decoder();

    FfmpegH264Decoder(const FfmpegH264Decoder &) = delete;
    FfmpegH264Decoder &operator=(const FfmpegH264Decoder &) = delete;

    // One Annex-B access unit in; one packed YUYV 4:2:2 picture out.
    // 0: a picture was written: *outSize = width*2*height, *width, *height set.
    // -1: no picture (needs more data, or a decode error).
    // -2: a picture was decoded but outCapacity is too small: nothing written,
    //     *outSize = bytes needed, *width/*height set; the picture is kept and the
    //     next call with in == nullptr, inLength == 0 and a big enough buffer writes it (returns 0).
    //     A call with new input drops a kept picture.
    // Width, height and pixel format come from each decoded picture, so a size
    // change mid-stream gives the new size on the very call that decodes it;
    // any source format (4:2:0, 4:2:2, 4:4:4, 8 or 10 bits) is converted from
    // what it really is. An odd width is widened by one column (two pixels
    // share one chroma pair in packed 4:2:2), and *width reports that.
    // Never writes past out + outCapacity.
    int decode(const char *in, int inLength, char *out, int outCapacity, int *outSize, int *width, int *height);

private:
    explicit FfmpegH264Decoder(FfmpegH264DecoderDelegate *delegate);
    FfmpegH264DecoderDelegate *m_delegate;
};
