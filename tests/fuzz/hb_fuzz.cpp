// SDVR/HBMS family: the first byte picks the reader.
//   0 media connection: "HBMS" units in any pieces (live or recorded stream)
//   1 control connection: "SDVR" messages in any pieces (alarm tables,
//     answers nobody waits for)
//   2 one search answer body: the next two bytes are the page and channel
// One parser serves every input (its receive buffer is large); after each,
// the control side is brought back to a new parser's state.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "HbParser.h"
#include "HbWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static HbParser parser;
    fuzz::Input in(data, size);
    const uint8_t which = in.Byte() % 3;
    parser.ClearLists();
    if (which == 0) {
        fuzz::ForEachPiece(in.Rest(), in.RestSize(),
                           [&](const uint8_t *piece, size_t n) { parser.ParseFrames(piece, int(n)); });
        FrameCopy frame;
        while (parser.GetNextFrame(frame)) {
        }
    } else if (which == 1) {
        fuzz::ForEachPiece(in.Rest(), in.RestSize(),
                           [&](const uint8_t *piece, size_t n) { parser.FeedControl(piece, int(n)); });
        _AlarmInfo alarm;
        while (parser.GetNextAlarm(alarm)) {
        }
        // A message left half-read is completed by zeros (the rest of them
        // are skipped as no head), then an empty alarm table clears the one
        // this input left.
        static const std::vector<uint8_t> zeros(hb::kHeadSize + 65535, 0);
        parser.FeedControl(zeros.data(), int(zeros.size()));
        std::vector<uint8_t> table(hb::kHeadSize + hb::kAlarmTableSize, 0);
        hb::Head head;
        head.command = hb::kCmdHeartbeat;
        head.length = uint16_t(hb::kAlarmTableSize);
        head.tail = 1;
        hb::WriteHead(table.data(), head);
        parser.FeedControl(table.data(), int(table.size()));
        while (parser.GetNextAlarm(alarm)) {
        }
    } else {
        const int page = in.Byte();
        const int channel = in.Byte();
        uint32_t total = page == 0 ? 0 : in.Word();
        parser.QueueSearchPage(in.Rest(), in.RestSize(), channel, page, &total);
        VideoFileCopy file;
        while (parser.GetNextVideoFile(file)) {
        }
    }
    return 0;
}
