// ZSLB alarm subscription: 96-byte alarm-state records (type 161) in any
// pieces, each compared with the state before it. One parser serves every
// input; afterwards a zero record and a zero state leave it as a new one.
#include <cstdint>

#include "FuzzSupport.h"
#include "ZslbParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZslbParser parser;
    fuzz::ForEachPiece(data, size, [&](const uint8_t *piece, size_t n) { parser.OnAlarmData(piece, n); });
    _AlarmInfo alarm;
    while (parser.GetNextAlarm(alarm)) {
    }
    // Complete a record left half-read (zeros after it are skipped), then
    // forget the state it brought.
    static const uint8_t zeros[97] = {0};
    parser.OnAlarmData(zeros, sizeof zeros);
    parser.CheckAlarmState(zeros);
    parser.ClearLists();
    return 0;
}
