#pragma once
// The 148-byte entry of a record-search answer, shared by the device families
// whose media port answers a search with a list of them (little-endian words):
//
//   0-3     entry word 0 (the device's own; passed on, not interpreted)
//   4-7     file type
//   8-11    channel mask
//   12-139  file name, 128 bytes, NUL-terminated when shorter
//   140-142 start hour, minute, second
//   143-145 end hour, minute, second
//   146-147 not used
#include <cstddef>
#include <cstdint>

#include "MediaRecords.h"

constexpr size_t kRecordSearchEntrySize = 148;
constexpr size_t kRecordSearchNameSize = 128;

struct RecordSearchEntry {
    uint8_t word0[4];          // as stored on the wire
    uint32_t fileType;
    uint32_t channelMask;
    const uint8_t *name;       // the 128 name bytes inside the entry read
    uint32_t nameLength;       // bytes before the first NUL, at most 128
    uint8_t startHour, startMinute, startSecond;
    uint8_t endHour, endMinute, endSecond;
};

// Reads the entry at `entry`; the caller guarantees 148 bytes are there.
RecordSearchEntry ReadRecordSearchEntry(const uint8_t *entry);

// Index of the highest set bit of a channel mask; 0 for a mask of 0.
int HighestMaskChannel(uint32_t mask);

// What a listed recording takes from its entry alike in every family: word 0
// as the first bytes of the zeroed name field, the start and end times on the
// given days (no milliseconds), no size and no parameters. Name, type and
// channel are each family's own.
void FillRecordFromSearchEntry(const RecordSearchEntry &e, const _DateTime &startDay, const _DateTime &endDay,
                               _VideoFileInfo *file);
