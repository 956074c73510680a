// JSON device protocol, command connection: bytes as the command thread hands
// them over, in any pieces: message heads, keep-alive, file-list, alarm and
// action replies. One parser serves every input (its buffers are large; under
// the sanitizers each new one costs fresh mappings), emptied before each:
// logged out and not live, as the command connection is read before a stream
// starts.
#include <cstdint>

#include "FuzzSupport.h"
#include "HzxmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static HzxmParser parser;
    parser.ClearLists();
    fuzz::ForEachPiece(data, size, [&](const uint8_t *piece, size_t n) { parser.HandleCommandReply(piece, n); });
    // Whatever was queued can be taken out.
    VideoFileCopy file;
    while (parser.GetNextVideoFile(file)) {
    }
    return 0;
}
