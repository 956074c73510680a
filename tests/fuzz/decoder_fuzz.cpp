// The H.264 decoder wrapper over what a device sends. The input (after its
// first byte) is cut into access units as a camera delivers them: NAL units
// gather until a picture slice ends one. Every picture goes into a buffer of
// exactly the size the decoder asks for, ending at an inaccessible page, as
// the player allocates it when a picture outgrows its buffer.
// First byte: bit 0 set - one decoder kept across inputs (a long stream);
// clear - a new decoder for this input. Bits 1-3 pick the first buffer's
// size (0: none; else a small fraction of a CIF picture).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FfmpegH264Decoder.h"
#include "FuzzSupport.h"

namespace {

void DecodeUnit(FfmpegH264Decoder &decoder, const uint8_t *unit, size_t length, size_t firstCapacity) {
    fuzz::GuardedBytes first(firstCapacity);
    int outSize = 0, width = 0, height = 0;
    int r = decoder.decode(reinterpret_cast<const char *>(unit), int(length),
                           firstCapacity ? reinterpret_cast<char *>(first.data()) : nullptr, int(firstCapacity),
                           &outSize, &width, &height);
    if (r == 0 && (outSize != width * 2 * height || size_t(outSize) > firstCapacity)) abort();
    if (r != -2) return;
    if (outSize <= 0 || outSize != width * 2 * height || width % 2 != 0) abort();
    fuzz::GuardedBytes exact{size_t(outSize)};
    if (!exact.ok()) return;
    int again = 0;
    r = decoder.decode(nullptr, 0, reinterpret_cast<char *>(exact.data()), outSize, &again, &width, &height);
    if (r != 0 || again != outSize) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static std::unique_ptr<FfmpegH264Decoder> kept(FfmpegH264Decoder::create());
    std::unique_ptr<FfmpegH264Decoder> own;
    FfmpegH264Decoder *decoder = kept.get();
    if (!(data[0] & 1)) {
        own.reset(FfmpegH264Decoder::create());
        decoder = own.get();
    }
    if (!decoder) return 0;
    const size_t firstCapacity = size_t((data[0] >> 1) & 7) * 352 * 2 * 288 / 8;
    ++data;
    --size;

    fuzz::ForEachAccessUnit(data, size, [&](const uint8_t *unit, size_t length) {
        DecodeUnit(*decoder, unit, length, firstCapacity);
    });
    return 0;
}
