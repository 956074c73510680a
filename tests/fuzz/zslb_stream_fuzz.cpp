// ZSLB live and playback connections: stream chunks (video with and without
// the key-frame header, audio) in any pieces, as the receive thread hands
// them to the splitter. One parser serves every input (its stream buffer is
// 10 MB), emptied before each.
#include <cstdint>

#include "FuzzSupport.h"
#include "ZslbParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZslbParser parser;
    parser.ClearLists();
    fuzz::ForEachPiece(data, size, [&](const uint8_t *piece, size_t n) { parser.ParseStreamData(piece, n); });
    FrameCopy frame;
    while (parser.GetNextFrame(frame)) {
    }
    return 0;
}
