/*
 * Builds and reads the 500-byte requests and fixed-layout answers of the protocol. Each Build
 * function starts from WriteHead, which zeroes the whole request and writes a 20-byte head, and
 * then places its fields at fixed offsets. The readers unpack answer heads, stream chunk heads and
 * message tags, and convert between the configuration block's per-channel codes and the player's
 * setting records. ReadChannelSetting and WriteChannelSetting map rate and kind codes in opposite
 * directions, so a setting read and then written back unchanged leaves those bytes as they were.
 */
#include "RmWire.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"

namespace rm {

void WriteHead(uint8_t *out, uint32_t command, uint32_t sequence, bool sequenceBigEndian, uint32_t session,
               uint32_t length) {
    // Zeroing all 500 bytes first means any field a builder does not set goes out as zero.
    std::memset(out, 0, kRequestSize);
    WriteBE32(out, 1);
    WriteBE32(out + 4, command);
    // Login is the only builder here that writes the sequence big-endian; the others write it
    // little-endian.
    if (sequenceBigEndian)
        WriteBE32(out + 8, sequence);
    else
        WriteLE32(out + 8, sequence);
    WriteLE32(out + 12, session);
    WriteBE32(out + 16, length);
}

void BuildCredentials(uint8_t out[kCredentialsSize], const char *user, const char *password) {
    CopyText(reinterpret_cast<char *>(out), 32, user);
    CopyText(reinterpret_cast<char *>(out) + 32, 32, password);
}

namespace {
// Only channels 0 to 31 have a bit; for example, channel 3 gives 0x8. Any other channel gives an
// empty mask.
uint32_t MaskOf(int channel) { return channel >= 0 && channel < 32 ? (1u << channel) : 0u; }
}  // namespace

void BuildLogin(uint8_t *out, uint32_t sequence, int channel, int streamType,
                const uint8_t credentials[kCredentialsSize]) {
    WriteHead(out, kCmdLogin, sequence, true, 0, kLoginLength);
    WriteBE32(out + 20, 1);
    WriteBE32(out + 24, 16);
    WriteBE32(out + 28, MaskOf(channel));
    WriteBE32(out + 32, 0);
    // A stream type of 0 or below sends 1, and any positive type sends 0.
    WriteBE32(out + 36, streamType <= 0 ? 1 : 0);
    std::memcpy(out + 40, credentials, kCredentialsSize);
}

void BuildRegistration(uint8_t *out, uint32_t sequence, const uint8_t credentials[kCredentialsSize],
                       const uint8_t clientBlock[kClientBlockSize]) {
    WriteHead(out, kCmdRegister, sequence, false, 0, kRegisterLength);
    std::memcpy(out + 20, credentials, kCredentialsSize);
    std::memcpy(out + 84, clientBlock, kClientBlockSize);
    out[100] = 1;
    out[101] = 1;
}

void BuildChannelCount(uint8_t *out, uint32_t sequence) {
    WriteHead(out, kCmdChannelCount, sequence, false, 0, kChannelCountLength);
    WriteLE32(out + 20, 1);
    WriteLE32(out + 24, 0);
    WriteLE32(out + 28, 1);
}

void BuildConfigRead(uint8_t *out, uint32_t sequence) {
    WriteHead(out, kCmdConfigRead, sequence, false, 0, kConfigReadLength);
}

void BuildConfigWrite(uint8_t *out, uint32_t sequence, const uint8_t text[20], uint32_t blockLength) {
    WriteHead(out, kCmdConfigWrite, sequence, false, 0, kConfigWriteLength);
    // Copying into a zeroed 21-byte buffer gives CopyText a terminated string even when the text
    // uses all 20 bytes.
    char terminated[21] = {0};
    std::memcpy(terminated, text, 20);
    CopyText(reinterpret_cast<char *>(out) + 20, 20, terminated);
    WriteLE32(out + 40, blockLength);
}

uint32_t PtzCode(int command) {
    switch (command) {
    case 0: return kPtzStopCode;
    case 5: return 8;
    case 6: return 7;
    case 7: return 9;
    case 8: return 10;
    case 9: return 1;
    case 10: return 2;
    case 11: return 3;
    case 12: return 4;
    case 13: return 5;
    case 14: return 6;
    case 15: return 16;
    case 16: return 14;
    case 18: return 21;
    // Commands missing from the switch all send the no-op code, so an unknown command never moves
    // the camera.
    default: return kPtzNoOp;   // set preset, the table's no-op rows and unlisted commands
    }
}

uint32_t BuildPtz(uint8_t *out, uint32_t sequence, int command, int parameter, int channel) {
    const bool tour = command == kPtzStartTour;
    // A tour request is longer than the other PTZ requests. The returned length tells the caller
    // how much of the request carries data.
    const uint32_t length = tour ? kPtzTourLength : kPtzLength;
    WriteHead(out, kCmdPtz, sequence, false, 0, length);
    WriteLE32(out + 20, MaskOf(channel));
    WriteLE32(out + 24, PtzCode(command));
    // Only the go-to-preset command sends its parameter; every other command sends 0.
    WriteLE32(out + 28, command == kPtzGotoPreset ? static_cast<uint32_t>(parameter) : 0u);
    if (tour) {
        WriteBE32(out + 32, 180);
        WriteLE32(out + 52, 1);
        std::memset(out + 56, 0xFF, 16);
        std::memset(out + 72, 1, 128);
        // bytes 200-231 stay zero: nothing sets them
    }
    return length;
}

uint32_t SearchQueryType(int fileType) {
    // File types 1 and 5 query type 2, type 2 queries type 1, and every other type, including 0
    // and negatives, queries type 3.
    if (fileType == 1 || fileType == 5) return 2;
    if (fileType == 2) return 1;
    return 3;
}

void BuildSearch(uint8_t *out, uint32_t sequence, int channel, const _DateTime &start, const _DateTime &end,
                 int fileType) {
    WriteHead(out, kCmdSearch, sequence, false, 0, kSearchLength);
    WriteLE32(out + 20, SearchQueryType(fileType));
    WriteLE32(out + 24, MaskOf(channel));
    // Years after 2000 go out as an offset, so 2023 gives 23; 2000 or earlier gives 0. Only the
    // time of day of the end is sent, not its date.
    out[28] = start.year > 2000 ? static_cast<uint8_t>(start.year - 2000) : 0;
    out[29] = static_cast<uint8_t>(start.month);
    out[30] = start.day;
    out[31] = start.hour;
    out[32] = start.minute;
    out[33] = start.second;
    out[34] = end.hour;
    out[35] = end.minute;
    out[36] = end.second;
}

// Unlike the search, years of 2000 or earlier are sent as the year's low byte, not as 0.
uint8_t YearByte(int year) { return year > 2000 ? static_cast<uint8_t>(year - 2000) : static_cast<uint8_t>(year); }

void BuildPlayback(uint8_t *out, uint32_t sequence, PlaybackOperation op, const uint8_t clientBlock[kClientBlockSize],
                   const _VideoFileInfo &file, const _DateTime *seekTo) {
    WriteHead(out, kCmdPlayback, sequence, false, 0, kPlaybackLength);
    out[20] = 1;
    out[21] = op;
    std::memcpy(out + 24, clientBlock, kClientBlockSize);
    WriteLE32(out + 40, MaskOf(file.Channel));
    out[44] = YearByte(file.StartTime.year);
    out[45] = static_cast<uint8_t>(file.StartTime.month);
    out[46] = file.StartTime.day;
    // Only a seek with a time sends that time of day. Every other operation, or a seek without a
    // time, sends the file's start time. Bytes 47, 51 and 55 stay zero.
    const _DateTime &at = (op == kSeek && seekTo) ? *seekTo : file.StartTime;
    out[48] = at.hour;
    out[49] = at.minute;
    out[50] = at.second;
    out[52] = YearByte(file.EndTime.year);
    out[53] = static_cast<uint8_t>(file.EndTime.month);
    out[54] = file.EndTime.day;
    out[56] = file.EndTime.hour;
    out[57] = file.EndTime.minute;
    out[58] = file.EndTime.second;
}

AnswerHead ReadAnswerHead(const uint8_t *bytes) {
    AnswerHead h;
    h.a = ReadLE32(bytes);
    h.b = ReadLE32(bytes + 4);
    return h;
}

int ChannelsForDeviceType(uint32_t deviceType) {
    static const struct {
        uint16_t type;
        int channels;
    } kTypes[] = {{0x0859, 8}, {0x0963, 8}, {0x0858, 4}, {0x9602, 4},  {0x0852, 4},  {0x0853, 8},
                  {0x0854, 16}, {0x0855, 16}, {0x0882, 4}, {0x0883, 8}, {0x0884, 16}};
    // The type is compared on its low 16 bits. A type not in the table gives 0 channels.
    for (const auto &t : kTypes)
        if (t.type == (deviceType & 0xFFFF)) return t.channels;
    return 0;
}

ChunkHead ReadChunkHead(const uint8_t *chunk) {
    ChunkHead h;
    h.payloadSize = ReadLE32(chunk + 8);
    h.extraLength = ReadLE16(chunk + 12);
    h.deviceTime = ReadLE64(chunk + 16);
    return h;
}

void MakeTags(int channel, uint8_t tag0dc[kTagSize], uint8_t tag1dc[kTagSize]) {
    // The first byte is '0' plus the channel, so channel 2 gives "20dcH264" and "21dcH264".
    const uint8_t first = static_cast<uint8_t>('0' + channel);
    tag0dc[0] = first;
    tag1dc[0] = first;
    std::memcpy(tag0dc + 1, "0dcH264", 7);
    std::memcpy(tag1dc + 1, "1dcH264", 7);
}

MessageKind MessageTagAt(const uint8_t *front, size_t held, bool *partial) {
    static const struct {
        const char *tag;   // with its NUL: 10 bytes
        MessageKind kind;
    } kTags[] = {{"ALARMSTAT", MessageKind::kAlarm},
                 {"HEARTBEAT", MessageKind::kHeartbeat},
                 {"DEVSTATUS", MessageKind::kDevStatus}};
    *partial = false;
    for (const auto &t : kTags) {
        const size_t size = std::strlen(t.tag) + 1;
        // Compares only the bytes held. A match shorter than the tag and its NUL sets *partial so
        // the caller waits for more bytes. For example, 4 held bytes "HEAR" are partial, and 0
        // held bytes report partial on the first tag.
        const size_t n = std::min(size, held);
        if (std::memcmp(front, t.tag, n) != 0) continue;
        if (n < size) {
            *partial = true;
            return MessageKind::kNone;
        }
        return t.kind;
    }
    return MessageKind::kNone;
}

int AlarmKind(uint32_t type) {
    // Unlisted alarm types give 0.
    switch (type) {
    case 4: return 3;
    case 7: return 20;
    case 14: return 4;
    case 36: return 2;
    default: return 0;
    }
}

size_t ConfigBlockNeeded(int channels) {
    // With no channels, the block only has to reach the three alarm bytes. Otherwise it must reach
    // the end of the 4-byte sub rate codes of the last channel, capped at kConfigChannels; for
    // example, 4 channels need kSubRateCode plus 16 bytes.
    if (channels <= 0) return kAlarmBytes + 3;
    return kSubRateCode + 4 * static_cast<size_t>(std::min(channels, kConfigChannels));
}

namespace {
// Code 0 gives 6, code 1 gives 4, and any other code gives 3. WriteChannelSetting turns these back
// into 0, 1 and 2.
int32_t RateFromCode(uint32_t code) { return code == 0 ? 6 : code == 1 ? 4 : 3; }
void FillFlags(_VideoSetting *v, const uint8_t a[6], const uint8_t b[7]) {
    std::memcpy(v->flagsA, a, 6);
    std::memcpy(v->flagsB, b, 7);
}
}  // namespace

void ReadChannelSetting(const uint8_t *block, int i, _ChannelInfoSetting *out) {
    // The record is zeroed first, so fields not set below read as zero.
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    out->channel = i;
    std::memcpy(out->name, block + kChannelName + kChannelNameSize * i, kChannelNameSize);   // name[128] stays terminated
    static const uint8_t kFlagsA[6] = {0, 0, 1, 1, 0, 1};
    static const uint8_t kMainFlagsB[7] = {0, 0, 1, 1, 1, 0, 0};
    static const uint8_t kSubFlagsB[7] = {1, 0, 1, 0, 0, 0, 0};

    _VideoSetting &m = out->mainStream;
    m.rate = RateFromCode(block[kMainRateCode + i]);
    const uint8_t mainKind = block[kMainKindCode + i];
    // Main kind 0 gives 5, 1 gives 4 and anything else gives 3. On writing, 5, 4 and any other
    // kind become 0, 1 and 2.
    m.kind = mainKind == 0 ? 5 : mainKind == 1 ? 4 : 3;
    m.frameRate = std::min<int32_t>(block[kMainFrameRate + i], 25);
    m.videoSystem = block[kVideoSystem];
    FillFlags(&m, kFlagsA, kMainFlagsB);

    _VideoSetting &s = out->subStream;
    s.rate = RateFromCode(ReadLE32(block + kSubRateCode + 4 * i));
    const uint8_t subKind = block[kSubKindCode + i];
    s.kind = subKind == 1 ? 1 : 3;
    const int subRate = block[kSubFrameRate + i];
    // A sub frame rate outside 1 to 25 reads as 25, while the main rate is only capped at 25, so a
    // main rate of 0 stays 0.
    s.frameRate = (subRate > 25 || subRate < 1) ? 25 : subRate;
    s.videoSystem = block[kVideoSystem];
    FillFlags(&s, kFlagsA, kSubFlagsB);

    // The flags and alarm arrays are fixed values, not read from the block.
    static const uint8_t kUnused[6] = {1, 0, 0, 1, 1, 1};
    static const uint8_t kAlarm[6] = {1, 0, 0, 1, 1, 0};
    std::memcpy(out->alarm.unused, kUnused, 6);
    std::memcpy(out->alarm.alarm, kAlarm, 6);
}

void WriteChannelSetting(uint8_t *block, int i, const _ChannelInfoSetting &setting) {
    auto rateCode = [](int32_t rate, int current) {
        if (rate == 3) return 2;
        if (rate == 4) return 1;
        if (rate == 6) return 0;
        // A rate other than 3, 4 or 6 keeps the code already in the block.
        return current;
    };
    block[kMainRateCode + i] = static_cast<uint8_t>(rateCode(setting.mainStream.rate, block[kMainRateCode + i]));
    WriteLE32(block + kSubRateCode + 4 * i,
              static_cast<uint32_t>(rateCode(setting.subStream.rate,
                                             static_cast<int>(ReadLE32(block + kSubRateCode + 4 * i)))));
    const int32_t mainKind = setting.mainStream.kind;
    block[kMainKindCode + i] = mainKind == 5 ? 0 : mainKind == 4 ? 1 : 2;
    block[kMainFrameRate + i] = static_cast<uint8_t>(std::clamp<int32_t>(setting.mainStream.frameRate, 0, 25));
    // Only sub kinds 1 and 3 change the byte; any other kind leaves the device's value.
    if (setting.subStream.kind == 1) block[kSubKindCode + i] = 1;
    if (setting.subStream.kind == 3) block[kSubKindCode + i] = 0;
    // Unlike the main rate, the sub frame rate is written without clamping, as its low byte.
    block[kSubFrameRate + i] = static_cast<uint8_t>(setting.subStream.frameRate);
    // alarm[5] of 0 writes 2. ReadChannelSetting always sets alarm[5] to 0, so a record read and
    // written back sends 2.
    block[kChannelAlarm + i] = setting.alarm.alarm[5] == 0 ? 2 : 0;
}

}  // namespace rm
