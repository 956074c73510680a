// H.264 readers over what a device sends: Annex-B access units converted to
// the MP4 sample form (parameter sets kept, key frame found), and the picture
// size read from every SPS met. The converted sample must hold exactly its
// units behind their lengths.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "MP4Chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> out;
    MP4ParameterSets sets;
    bool key = false;
    const size_t n = ConvertAnnexBToLengthPrefixed(data, size, out, &sets, &key);
    if (n > out.size()) abort();
    // Walk the lengths: they must tile the sample exactly.
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 4) abort();
        const size_t unit = size_t(out[pos]) << 24 | size_t(out[pos + 1]) << 16 | size_t(out[pos + 2]) << 8 | out[pos + 3];
        if (unit == 0 || unit > n - pos - 4) abort();
        int w = 0, h = 0;
        H264SpsPictureSize(out.data() + pos + 4, unit, &w, &h);
        pos += 4 + unit;
    }
    int w = 0, h = 0;
    if (!sets.sps.empty() && H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &w, &h) && (w <= 0 || h <= 0))
        abort();
    // The SPS reader also on the raw input, as a header byte and its payload.
    H264SpsPictureSize(data, size, &w, &h);
    return 0;
}
