/*
 * Builds the 500-byte requests of the ZSLB media port, reads answer heads, login and device codes,
 * maps the player's PTZ commands to device codes, and finds and reads stream chunks in received
 * bytes. Each builder fills a zeroed body on the stack and hands it to BuildRequest, which puts
 * the head in front and zero-pads the rest. FindStreamTag finds where a chunk starts; ReadChunk
 * then reads its header there and returns false until enough bytes are held, so the caller tries
 * again once more data has come. No function keeps state between calls.
 */
#include "ZslbWire.h"

#include <cstring>

#include "ByteOrder.h"

namespace zslb {

Request BuildRequest(uint32_t command, uint32_t extra, const uint8_t *body, size_t bodyLength) {
    Request r{};
    // A body is cut to 480 bytes, so the head plus body never passes 500. The reserved word at
    // bytes 12-15 stays zero because r{} is value-initialised.
    if (bodyLength > kRequestSize - kHeadSize) bodyLength = kRequestSize - kHeadSize;
    WriteBE32(&r[0], 1);
    WriteBE32(&r[4], command);
    WriteLE32(&r[8], extra);
    // The length counts the head: the 64-byte login body gives 84.
    WriteBE32(&r[16], uint32_t(kHeadSize + bodyLength));
    if (body && bodyLength) std::memcpy(&r[kHeadSize], body, bodyLength);
    return r;
}

namespace {
void PutName(uint8_t *field, const char *text) { CopyText(reinterpret_cast<char *>(field), kNameField, text); }
}  // namespace

Request LoginRequest(const char *user, const char *password) {
    uint8_t body[64] = {0};
    PutName(body, user);
    PutName(body + 32, password);
    return BuildRequest(kLogin, 0, body, sizeof body);
}

// A negative channel or one of 32 or more gives 0 rather than a shift past the word's width.
uint32_t ChannelMask(int channel) { return channel >= 0 && channel < 32 ? 1u << channel : 0u; }

Request LiveRequest(int channel, int streamType, const char *user, const char *password) {
    uint8_t body[84] = {0};
    WriteBE32(body, 1);
    WriteBE32(body + 4, 16);
    WriteBE32(body + 8, ChannelMask(channel));
    WriteBE32(body + 12, 1);
    // Stream type 0 sends 1; any other stream type sends 0.
    WriteBE32(body + 16, streamType == 0 ? 1 : 0);
    PutName(body + 20, user);
    PutName(body + 52, password);
    return BuildRequest(kLive, 0, body, sizeof body);
}

Request AlarmRequest(bool subscribe) {
    uint8_t body[96] = {0};
    if (subscribe) WriteLE32(body + 4, 1);
    return BuildRequest(kAlarm, 0, body, sizeof body);
}

Request ChannelCountRequest() {
    uint8_t body[8] = {0};
    WriteLE32(body, 1);
    return BuildRequest(kChannelCount, 0, body, sizeof body);
}

Request PtzRequest(int channel, int code, int preset) {
    uint8_t body[32] = {0};
    WriteLE32(body, uint32_t(channel));
    WriteLE32(body + 4, uint32_t(code));
    WriteLE32(body + 8, uint32_t(preset));
    return BuildRequest(kPtz, 83, body, sizeof body);
}

Request SearchRequest(int fileType, uint32_t channelMask, const _DateTime &start, const _DateTime &end) {
    uint8_t body[20] = {0};
    WriteLE32(body, uint32_t(fileType));
    WriteLE32(body + 4, channelMask);
    // A year of 2024 goes out as the byte 24. Only the end's time of day is sent, and no end date.
    body[8] = uint8_t(start.year - 2000);
    body[9] = uint8_t(start.month);
    body[10] = start.day;
    body[11] = start.hour;
    body[12] = start.minute;
    body[13] = start.second;
    body[14] = end.hour;
    body[15] = end.minute;
    body[16] = end.second;
    return BuildRequest(kSearch, 0, body, sizeof body);
}

Request PlaybackRequest(const _VideoFileInfo &file) {
    // Fields pass through int32_t before uint32_t, so a channel of -1 is sent as 0xFFFFFFFF.
    const uint32_t words[17] = {1,
                                68,
                                2,
                                0,
                                0,
                                0,
                                uint32_t(int32_t(file.Channel)),
                                1,
                                uint32_t(int32_t(file.StartTime.year)),
                                uint32_t(int32_t(file.StartTime.month)),
                                file.StartTime.day,
                                file.StartTime.hour,
                                file.StartTime.minute,
                                file.StartTime.second,
                                file.EndTime.hour,
                                file.EndTime.minute,
                                file.EndTime.second};
    uint8_t body[68];
    for (int i = 0; i < 17; ++i) WriteBE32(body + 4 * i, words[i]);
    return BuildRequest(kPlayback, 255, body, sizeof body);
}

// Both words are little-endian, unlike the big-endian marker, command and length of a request
// head.
AnswerHead ReadAnswerHead(const uint8_t *head) { return AnswerHead{ReadLE32(head), ReadLE32(head + 4)}; }

int LoginLevel(uint32_t code) {
    switch (code) {
    case 9: return 1;
    case 10: return 2;
    case 11: return 3;
    case 0: return 0;
    default: return -1;
    }
}

// The two full codes are checked first because their split would match nothing: 0x01009611 gives
// family 0x96 and model 0x11. As an example, 0x1515 gives family 0x15 and model 0x15, which means
// 16 channels.
int ChannelsForDeviceCode(uint32_t code) {
    if (code == 0x01009611) return 4;
    if (code == 0x01009617) return 8;
    const uint32_t family = (code >> 8) & 0xFF, model = code & 0xFF;
    if (family == 0x15) {
        if (model == 0x13 || model == 0x14) return 8;
        if (model == 0x15) return 16;
    } else if (family == 0x90) {
        if (model == 0x00) return 4;
    } else if (family == 0x96) {
        if (model == 0x02 || model == 0x12) return 4;
        if (model == 0x03 || model == 0x13) return 8;
        if (model == 0x14 || model == 0x15) return 16;
    }
    return 0;
}

int PtzDeviceCode(int playerCommand) {
    switch (playerCommand) {
    case 5: return 9;     // zoom wide
    case 6: return 10;    // zoom tele
    case 7: return 11;    // focus near
    case 8: return 12;    // focus far
    case 9: return 1;     // up
    case 10: return 5;    // down
    case 11: return 7;    // left
    case 12: return 3;    // right
    case 13: return 14;   // iris large
    case 14: return 13;   // iris small
    case 15: return 18;   // start tour
    case 16: return 17;   // go to preset
    case 17: return 15;   // set preset
    case 18: return 16;   // clear preset
    case 21: return 8;    // left-up
    case 22: return 6;    // left-down
    case 23: return 2;    // right-down
    case 24: return 4;    // right-up
    default: return 0;    // stop, and anything the device has no code for
    }
}

bool PtzIsPresetCode(int code) { return code == 15 || code == 16 || code == 17; }

// Stop (0), the three preset codes and start tour (18) need no stop after them.
bool PtzNeedsStop(int code) { return code != 0 && !PtzIsPresetCode(code) && code != 18; }

bool IsStreamTag(const uint8_t *p) {
    // Reads up to 8 bytes at p, and the caller must hold them. A first byte of 0x30 to 0x40 allows
    // channels 0 to 16.
    if (p[0] < 0x30 || p[0] > 0x40) return false;
    if ((p[1] == 0x30 || p[1] == 0x31) && std::memcmp(p + 2, "dcH264", 6) == 0) return true;
    return (p[1] == 0x33 || p[1] == 0x35) && p[2] == 'w' && p[3] == 'b';
}

long FindStreamTag(const uint8_t *buffer, size_t count) {
    // A tag is only looked for at i < count - 40, so at least 41 bytes from its start are held.
    // That covers a 40-byte key frame header. With count 50, i runs 0 to 9; a tag nearer the end
    // is found once more bytes come.
    if (count < kTagLookahead) return -1;
    for (size_t i = 0; i + kTagLookahead < count; ++i)
        if (IsStreamTag(buffer + i)) return long(i);
    return -1;
}

bool ReadChunk(const uint8_t *p, size_t held, Chunk &out) {
    out = Chunk();
    // Even an audio header needs 8 bytes, and p[2] is only read after this check.
    if (held < kAudioHeader) return false;
    // A 'w' third byte marks audio. Any other byte is taken as video, since a tag was already
    // found here.
    if (p[2] == 'w') {
        out.header = kAudioHeader;
        out.payloadLength = ReadLE16(p + 6);
        out.total = kAudioHeader + uint64_t(out.payloadLength);
        return true;
    }
    out.video = true;
    out.keyFrame = p[1] == 0x30;
    out.header = out.keyFrame ? kKeyVideoHeader : kVideoHeader;
    // A key frame needs 40 bytes, other video 24.
    if (held < out.header) return false;
    out.payloadLength = ReadLE32(p + 8);
    // This is summed in 64 bits, so a payload length of 0xFFFFFFFF plus 40 does not wrap.
    out.total = uint64_t(out.header) + out.payloadLength;
    out.deviceTimeUs = ReadLE64(p + 16);
    if (out.keyFrame) {
        out.hour = p[27];
        out.minute = p[28];
        out.second = p[29];
        out.frameRate = ReadLE32(p + 32);
        out.width = int16_t(ReadLE16(p + 36));
        out.height = int16_t(ReadLE16(p + 38));
    }
    return true;
}

}  // namespace zslb
