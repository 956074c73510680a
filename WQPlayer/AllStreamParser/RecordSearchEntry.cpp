/*
 * Decodes one 148-byte record-search entry and copies its shared fields into a _VideoFileInfo. The
 * decoded name stays a pointer into the caller's buffer, so that buffer must outlive the entry.
 */
#include "RecordSearchEntry.h"

#include <cstring>

#include "ByteOrder.h"

RecordSearchEntry ReadRecordSearchEntry(const uint8_t *entry) {
    RecordSearchEntry e;
    // Word 0 is copied as raw bytes, not byte-swapped, so it reaches the file name unchanged.
    std::memcpy(e.word0, entry, 4);
    e.fileType = ReadLE32(entry + 4);
    e.channelMask = ReadLE32(entry + 8);
    e.name = entry + 12;
    // The name need not be terminated: never look past its 128 bytes.
    const void *nul = std::memchr(e.name, 0, kRecordSearchNameSize);
    // "abc" then a NUL gives 3; 128 bytes without a NUL give 128.
    e.nameLength = nul ? uint32_t(static_cast<const uint8_t *>(nul) - e.name) : uint32_t(kRecordSearchNameSize);
    e.startHour = entry[140];
    e.startMinute = entry[141];
    e.startSecond = entry[142];
    e.endHour = entry[143];
    e.endMinute = entry[144];
    e.endSecond = entry[145];
    return e;
}

int HighestMaskChannel(uint32_t mask) {
    int channel = 0;
    // Later bits overwrite earlier ones, so the highest set bit wins: mask 0x12 gives 4.
    for (int bit = 0; bit < 32; ++bit)
        if (mask & (1u << bit)) channel = bit;
    return channel;
}

void FillRecordFromSearchEntry(const RecordSearchEntry &e, const _DateTime &startDay, const _DateTime &endDay,
                               _VideoFileInfo *file) {
    std::memset(file->VideoFileName, 0, sizeof file->VideoFileName);
    std::memcpy(file->VideoFileName, e.word0, sizeof e.word0);
    file->nFileSize = 0;
    // Fields not set here (milliseconds among them) stay zero from the value initialisation.
    auto at = [](const _DateTime &day, uint8_t hour, uint8_t minute, uint8_t second) {
        _DateTime t{};
        t.year = day.year;
        t.month = day.month;
        t.day = day.day;
        t.hour = hour;
        t.minute = minute;
        t.second = second;
        return t;
    };
    file->StartTime = at(startDay, e.startHour, e.startMinute, e.startSecond);
    file->EndTime = at(endDay, e.endHour, e.endMinute, e.endSecond);
    file->nParam1 = 0;
    file->nParam2 = 0;
}
