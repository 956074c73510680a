// JSON device protocol, media connection: the claim answer, then media
// packets carrying units (video, audio, other), in any pieces, as the media
// thread hands them over. Also the demultiplexer alone on one packet body
// (first byte odd), as playback feeds it.
#include <cstdint>

#include "FuzzSupport.h"
#include "HzxmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static HzxmParser parser;   // one for all inputs: see hzxm_command_fuzz.cpp
    parser.ClearLists();       // media buffers, claim answer and stream state start afresh
    if (data[0] & 1) {
        parser.DemuxMediaStream(data + 1, size - 1);
    } else {
        fuzz::ForEachPiece(data + 1, size - 1,
                           [&](const uint8_t *piece, size_t n) { parser.ReassembleMediaPackets(piece, n); });
    }
    FrameCopy frame;
    while (parser.GetNextFrame(frame)) {
    }
    while (parser.GetNextAudioFrame(frame)) {
    }
    return 0;
}
