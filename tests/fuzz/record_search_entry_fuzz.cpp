// Record-search answers: every 148-byte entry of an answer body is read as
// the families that use the layout read it; the name never reaches past its
// field.
#include <cstdint>
#include <cstdlib>

#include "RecordSearchEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (size_t at = 0; at + kRecordSearchEntrySize <= size; at += kRecordSearchEntrySize) {
        const RecordSearchEntry e = ReadRecordSearchEntry(data + at);
        if (e.nameLength > kRecordSearchNameSize || e.name != data + at + 12) abort();
        const int channel = HighestMaskChannel(e.channelMask);
        if (channel < 0 || channel > 31) abort();
        if (e.channelMask && !(e.channelMask & (1u << channel))) abort();
    }
    return 0;
}
