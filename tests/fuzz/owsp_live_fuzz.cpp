// Type-length-value live protocol: what the device sends after the login
// (packets of items: login result, device information, alarms, frame
// information and frames), in any pieces, as the receive thread hands it to
// the packet reader. One parser serves every input (its receive buffer is
// large), emptied and set back to "connected" before each.
#include <cstdint>

#include "FuzzSupport.h"
#include "OwspParser.h"
#include "StatusCodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static OwspParser parser;
    parser.ClearLists();
    parser.SetStatus(Statue_CONNECTED);
    fuzz::ForEachPiece(data, size, [&](const uint8_t *piece, size_t n) { parser.TakeBytesForTest(piece, n); });
    FrameCopy frame;
    while (parser.GetNextFrame(frame)) {
    }
    _AlarmInfo alarm;
    while (parser.GetNextAlarm(alarm)) {
    }
    return 0;
}
