/*
 * Encodes and decodes the device's wire formats as free functions over caller-owned buffers.
 * Builders zero their output and then write fields at fixed byte offsets through the little-endian
 * helpers. Readers check the four-byte magic before they fill anything. PackTime and UnpackTime
 * are used by the search and play-start bodies. SeekPosition turns a time into the percentage byte
 * that BuildPlayControlBody sends. The code maps at the end translate between player values and
 * device codes in both directions.
 */
#include "HbWire.h"

#include <cstring>

#include "ByteOrder.h"
#include "MD5.h"

namespace hb {

void WriteHead(uint8_t out[kHeadSize], const Head &head) {
    std::memcpy(out, "SDVR", 4);
    WriteLE32(out + 4, head.session);
    WriteLE16(out + 8, head.command);
    WriteLE16(out + 10, head.length);
    WriteLE32(out + 12, head.tail);
}

bool ReadHead(const uint8_t *bytes, size_t count, Head *head) {
    // When the magic or the length check fails, *head is left untouched.
    if (count < kHeadSize || std::memcmp(bytes, "SDVR", 4) != 0) return false;
    head->session = ReadLE32(bytes + 4);
    head->command = ReadLE16(bytes + 8);
    head->length = ReadLE16(bytes + 10);
    head->tail = ReadLE32(bytes + 12);
    return true;
}

size_t MessageLength(const uint8_t *bytes, size_t count) {
    Head head;
    if (!ReadHead(bytes, count, &head)) return 0;
    // The length field is 16 bits, so the result is never more than 16 + 65535 bytes.
    return kHeadSize + head.length;
}

void BuildLoginBody(uint8_t out[kLoginBodySize], const char *user, const uint8_t digest[16]) {
    std::memset(out, 0, kLoginBodySize);
    // The name is cut at 31 characters so that byte 31 of the 32-byte name field keeps the zero
    // written by memset. The word at 48 records how many name bytes were copied.
    size_t n = user ? strnlen(user, 31) : 0;
    if (n) std::memcpy(out, user, n);
    std::memcpy(out + 32, digest, 16);
    WriteLE32(out + 48, static_cast<uint32_t>(n));
    WriteLE32(out + 52, 16);
}

void LoginDigest(uint8_t out[16], uint8_t challenge, const char *password, const uint8_t key[16]) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, &challenge, 1);
    // A password of 300 characters hashes only its first 44 bytes, because 300 % 256 = 44.
    size_t n = password ? std::strlen(password) % 256 : 0;
    if (n) MD5Update(&context, password, n);
    MD5Update(&context, key, 16);
    MD5Final(out, &context);
}

int RefusalStatus(uint8_t reason) {
    switch (reason) {
    case 3:
        return -1;   // Statue_PASSWORD_ERROR
    case 4:
        return -2;   // Statue_USER_ERROR
    case 5:
        return -14;  // Statue_MAX_USER
    default:
        return 0;
    }
}

void BuildStreamRequestBody(uint8_t out[kStreamRequestBodySize], int channel, int streamType) {
    std::memset(out, 0, kStreamRequestBodySize);
    out[0] = static_cast<uint8_t>(channel);
    out[1] = static_cast<uint8_t>(streamType);
}

void BuildPtzBody(uint8_t out[kPtzBodySize], int channel, uint32_t code, uint32_t preset) {
    std::memset(out, 0, kPtzBodySize);
    out[0] = static_cast<uint8_t>(channel);
    WriteLE32(out + 1, code);
    // Only the two preset codes carry the preset value; every other code sends zero here. Byte 13
    // always carries the fixed value 100.
    WriteLE32(out + 9, PtzCodeTakesPreset(code) ? preset : 0);
    WriteLE32(out + 13, 100);
}

uint32_t PtzCode(int command, bool ex) {
    switch (command) {
    case 0:
        // Commands 1 to 4, and any value not listed, give 0.
        return ex ? kPtzStopCode : 0;
    case 5:
        return 0x10015;
    case 6:
        return 0x10014;
    case 7:
        return 0x10017;
    case 8:
        return 0x10016;
    case 9:
        return 0x1000C;
    case 10:
        return 0x1000D;
    case 11:
        return 0x1000E;
    case 12:
        return 0x1000F;
    case 13:
        return 0x10018;
    case 14:
        return 0x10019;
    case 15:
        return 0x1001C;
    case 16:
        return 0x1001B;
    case 17:
        return 0x1001A;
    case 18:
        return kPtzStopCode;
    default:
        return 0;
    }
}

bool PtzCodeTakesPreset(uint32_t code) { return code == 0x1001A || code == 0x1001B; }

bool ReadUnitHead(const uint8_t *bytes, size_t count, UnitHead *unit) {
    if (count < kUnitHeadSize || std::memcmp(bytes, "HBMS", 4) != 0) return false;
    const uint32_t w = ReadLE32(bytes + 4);
    const uint32_t l = ReadLE32(bytes + 8);
    // Bits 0-8 of w are the header length, bits 9-27 the payload length and bit 28 the video flag.
    // For example, w = 0x10000A10 gives headerLength 16, payloadLength 5 and video true.
    unit->headerLength = w & 0x1FF;
    unit->payloadLength = (w >> 9) & 0x7FFFF;
    unit->video = (w >> 28) & 1;
    unit->frameType = static_cast<int>(l & 3);
    unit->steps = l >> 25;
    unit->seconds = ReadLE32(bytes + 12);
    return true;
}

// Seconds are first reduced to the day. For example, seconds 90061 and steps 50 give 3661 * 1000 +
// 500 = 3661500.
uint32_t UnitTimeStamp(const UnitHead &unit) { return unit.steps * 10 + (unit.seconds % 86400) * 1000; }

std::vector<AlarmEvent> NewAlarms(const uint8_t previous[kAlarmTableSize], const uint8_t now[kAlarmTableSize],
                                  int channelCount) {
    // Blocks in reporting order: a later block's kind wins.
    struct Block {
        size_t offset;
        int channels;
        int kind;
    };
    // The loop keeps the last matching block, so a new byte in the block at offset 128 wins over
    // every other block. The block at 512 is scanned second.
    static const Block kBlocks[] = {
        {0, kAlarmChannels, 20}, {512, kAlarmKind4Channels, 4}, {384, kAlarmChannels, 5},
        {256, kAlarmChannels, 2}, {128, kAlarmChannels, 3},
    };
    std::vector<AlarmEvent> events;
    // A count of zero or less yields no events.
    const int channels = channelCount < kAlarmChannels ? channelCount : kAlarmChannels;
    for (int i = 0; i < channels; ++i) {
        int kind = 0;
        for (const Block &b : kBlocks) {
            // The block at 512 covers only 16 channels, so its highest index, 527, stays inside
            // the 528-byte table.
            if (i >= b.channels) continue;
            const size_t at = b.offset + static_cast<size_t>(i);
            if (now[at] == 1 && previous[at] == 0) kind = b.kind;
        }
        if (kind) events.push_back({i, kind});
    }
    return events;
}

bool IsAlarmMessage(const Head &head) {
    return head.command == kCmdHeartbeat && head.result() == 1 && head.length >= kAlarmTableSize;
}

uint32_t PackTime(const _DateTime &t) {
    // Only 6 bits hold the year, so years 2000 to 2063 round-trip. For example, 2064 packs as 0
    // and reads back as 2000. The other fields are masked but not range-checked.
    const uint32_t year = static_cast<uint32_t>(t.year - 2000) & 0x3F;
    return year << 26 | (static_cast<uint32_t>(t.month) & 0xF) << 22 | (t.day & 0x1Fu) << 17 |
           (t.hour & 0x1Fu) << 12 | (t.minute & 0x3Fu) << 6 | (t.second & 0x3Fu);
}

_DateTime UnpackTime(uint32_t packed) {
    _DateTime t{};
    // packed >> 26 is at most 63, so the year read back lies in 2000 to 2063.
    t.year = static_cast<int16_t>((packed >> 26) + 2000);
    t.month = static_cast<int16_t>((packed >> 22) & 0xF);
    t.day = static_cast<uint8_t>((packed >> 17) & 0x1F);
    t.hour = static_cast<uint8_t>((packed >> 12) & 0x1F);
    t.minute = static_cast<uint8_t>((packed >> 6) & 0x3F);
    t.second = static_cast<uint8_t>(packed & 0x3F);
    return t;
}

void BuildSearchBody(uint8_t out[kSearchBodySize], int channel, int mask, const _DateTime &start,
                     const _DateTime &end, int firstIndex) {
    out[0] = static_cast<uint8_t>(channel);
    out[1] = static_cast<uint8_t>(mask);
    WriteLE32(out + 2, PackTime(start));
    WriteLE32(out + 6, PackTime(end));
    // The first index is sent as 16 bits, so a value above 65535 wraps. The word at 12 is always
    // 1000.
    WriteLE16(out + 10, static_cast<uint16_t>(firstIndex));
    WriteLE16(out + 12, 1000);
}

int QueryTypeMask(int queryType) {
    switch (queryType) {
    case 1:
    case 5:
        return 2;
    case 2:
    case 6:
        return 4;
    case 4:
        return 1;
    case 7:
        return 8;
    default:
        // Query types 0, 3 and any other unlisted value ask for all four bits.
        return 15;
    }
}

int FileTypeOfMask(int mask) {
    switch (mask) {
    case 1:
        return 4;
    case 2:
        return 5;
    case 4:
        return 6;
    case 8:
        return 7;
    case 15:
        return 3;
    default:
        return -1;
    }
}

SearchEntry ReadSearchEntry(const uint8_t entry[kSearchEntrySize]) {
    SearchEntry e;
    e.start = ReadLE32(entry);
    e.end = ReadLE32(entry + 4);
    e.word2 = ReadLE32(entry + 8);
    // Bytes 14 and 15 of the entry are not read.
    e.param = static_cast<int8_t>(entry[12]);
    e.mask = entry[13];
    return e;
}

void BuildPlayStartBody(uint8_t out[kPlayStartBodySize], int channel, const _DateTime &start) {
    std::memset(out, 0, kPlayStartBodySize);
    out[0] = static_cast<uint8_t>(channel);
    // Byte 1 and bytes 6-7 stay zero.
    WriteLE32(out + 2, PackTime(start));
}

void BuildPlayControlBody(uint8_t out[kPlayControlBodySize], uint32_t playbackId, PlayAction action,
                          int position) {
    std::memset(out, 0, kPlayControlBodySize);
    WriteLE32(out, playbackId);
    // Resume leaves bytes 4-7 all zero, so only the playback id tells it apart. Pause sets byte 4
    // and Seek sets bytes 6-7.
    if (action == PlayAction::Pause) out[4] = 1;
    if (action == PlayAction::Seek) {
        out[6] = 1;
        out[7] = static_cast<uint8_t>(position);
    }
}

namespace {
// Only the time of day is counted here; the date fields are ignored.
int SecondsOfDay(const _DateTime &t) { return t.hour * 3600 + t.minute * 60 + t.second; }
}  // namespace

int SeekPosition(const _DateTime &start, const _DateTime &end, const _DateTime &at) {
    constexpr int kDay = 86400;
    // Example: start 23:00:00 and end 01:00:00 give total = 3600 - 82800 + 86400 = 7200. Then at
    // 00:30:00 gives pos = 1800 - 82800 + 86400 = 5400, so the result is 5400 * 100 / 7200 = 75.
    int total = SecondsOfDay(end) - SecondsOfDay(start);
    if (total < 0) total += kDay;
    if (total == 0) return 1;
    int pos = SecondsOfDay(at) - SecondsOfDay(start);
    if (pos < 0) pos += kDay;
    long long position = static_cast<long long>(pos) * 100 / total;
    // A time after the end gives more than 100 and is clamped down to 100.
    if (position < 1) position = 1;
    if (position > 100) position = 100;
    return static_cast<int>(position);
}

// Device codes 0 to 5 round-trip through KindToDevice. Any other code gives 0, which KindToDevice
// sends as device code 0.
int KindFromDevice(int code) {
    switch (code) {
    case 0:
        return 3;
    case 1:
        return 4;
    case 2:
        return 5;
    case 3:
        return 1;
    case 4:
        return 6;
    case 5:
        return 7;
    default:
        return 0;
    }
}

// Kinds 0, 2 and 3, and any unlisted kind, all become device code 0.
int KindToDevice(int kind) {
    switch (kind) {
    case 1:
        return 3;
    case 4:
        return 1;
    case 5:
        return 2;
    case 6:
        return 4;
    case 7:
        return 5;
    default:
        return 0;
    }
}

// Only values 1 to 6 come back unchanged when mapped twice. For example, 9 maps to 4 and then to
// 3.
int RateMap(int value) {
    switch (value) {
    case 1:
        return 6;
    case 6:
        return 1;
    case 2:
        return 5;
    case 5:
        return 2;
    case 3:
        return 4;
    case 4:
        return 3;
    default:
        return 4;
    }
}

}  // namespace hb
