#pragma once
// Wire format of the ZSLB media port.
//
// Every request is 500 bytes: a 20-byte head of five 32-bit words (marker 1,
// command, an extra word, a reserved word, the length 20 + body), the body,
// then zero bytes. Marker, command and length are big-endian; the extra word
// is little-endian (83 for PTZ, 255 for playback, else 0). Body words are
// little- or big-endian by command, as each builder below says.
//
// Every answer starts with an 8-byte head of two little-endian words: the
// answer length (head included) and a result code. The alarm connection
// carries 96-byte records instead: u16 type (161), u16 sub-type, 4 unused
// bytes, 88 bytes of alarm state.
//
// The live and playback connections then carry stream chunks:
//   video: [0x30+channel]['0' key | '1' other]"dcH264" u32 payload length,
//          4 unused, u64 device time in microseconds; key frames add 16 bytes:
//          3 unused, hour, minute, second, 2 unused, u32 frame rate,
//          s16 width, s16 height; then the H.264 payload.
//   audio: [0x30+channel]['3' | '5']"wb" 2 unused, u16 payload length, payload.
#include <array>
#include <cstddef>
#include <cstdint>

#include "MediaRecords.h"

namespace zslb {

constexpr size_t kRequestSize = 500;
constexpr size_t kHeadSize = 20;
constexpr size_t kAnswerHeadSize = 8;
constexpr size_t kAlarmRecordSize = 96;
constexpr size_t kAlarmStateSize = 88;
constexpr uint16_t kAlarmRecordType = 161;
constexpr uint16_t kAlarmAccepted = 255;
constexpr uint16_t kAlarmCancelled = 0;
constexpr size_t kNameField = 32;   // user name and password fields

enum Command : uint32_t {
    kLive = 3,
    kAlarm = 4,
    kSearch = 9,
    kChannelCount = 10,
    kPtz = 24,
    kLogin = 25,
    kPlayback = 29,
};

using Request = std::array<uint8_t, kRequestSize>;

// Head plus body, zero-padded to 500 bytes.
Request BuildRequest(uint32_t command, uint32_t extra, const uint8_t *body, size_t bodyLength);

// 25: user name and password, 32 bytes each (texts cut to 31 characters).
Request LoginRequest(const char *user, const char *password);
// 3: big-endian words 1, 16, channel mask, 1, 1 for the main stream (stream
// type 0) else 0; user name and password, 32 bytes each.
Request LiveRequest(int channel, int streamType, const char *user, const char *password);
// 4: subscription (bytes 4-7 the little-endian word 1), or cancellation (96
// zero bytes).
Request AlarmRequest(bool subscribe);
// 10: the little-endian word 1, then a zero word.
Request ChannelCountRequest();
// 24: little-endian channel, device PTZ code, preset number; 20 zero bytes.
Request PtzRequest(int channel, int code, int preset);
// 9: little-endian file type and channel mask, year - 2000, month, day, hour,
// minute, second of the start, hour, minute, second of the end.
Request SearchRequest(int fileType, uint32_t channelMask, const _DateTime &start, const _DateTime &end);
// 29: 17 big-endian words: 1, 68, 2, 0, 0, 0, channel, 1, start year, month,
// day, hour, minute, second, end hour, minute, second.
Request PlaybackRequest(const _VideoFileInfo &file);

// 1 << channel for channels 0 to 31, else 0 (a device has no such channel).
uint32_t ChannelMask(int channel);

struct AnswerHead {
    uint32_t length;   // of the whole answer, head included
    uint32_t code;     // 0 = success
};
AnswerHead ReadAnswerHead(const uint8_t *head);

// Login answer code → user level 1 to 3; 0 for a code of 0; -1 for any other
// code (refused).
int LoginLevel(uint32_t code);

// Channel count of a device code (answer bytes 24-27, big-endian); 0 when the
// code is not known.
int ChannelsForDeviceCode(uint32_t code);

// The player's PTZ command → the device's PTZ code (0, stop, when unknown).
int PtzDeviceCode(int playerCommand);
// Go to, set and clear preset: the parameter is a preset number 1 to 255.
bool PtzIsPresetCode(int code);
// Movements, zoom, focus and iris run until a stop follows.
bool PtzNeedsStop(int code);

// Alarm state bytes and the alarm kinds they raise.
constexpr size_t kMotionBytes = 16;     // channels 0-15
constexpr size_t kInputBytes = 32;
constexpr size_t kVideoLossBytes = 48;
constexpr size_t kDiskByte = 80;

// Stream chunks.
constexpr size_t kTagSize = 8;
constexpr size_t kVideoHeader = 24;
constexpr size_t kKeyVideoHeader = 40;
constexpr size_t kAudioHeader = 8;
// A tag is only looked for where this many bytes follow its start.
constexpr size_t kTagLookahead = 40;

// True when the bytes at p (8 of them) begin a video or audio chunk.
bool IsStreamTag(const uint8_t *p);
// First tag start i with i < count - 40, or -1.
long FindStreamTag(const uint8_t *buffer, size_t count);

struct Chunk {
    bool video = false;
    bool keyFrame = false;
    size_t header = 0;          // bytes before the payload
    uint64_t total = 0;         // header + payload (64-bit: a peer's length cannot wrap)
    uint32_t payloadLength = 0;
    uint64_t deviceTimeUs = 0;  // video
    int hour = 0, minute = 0, second = 0;   // key frames
    uint32_t frameRate = 0;
    int16_t width = 0, height = 0;
};
// Reads the chunk that starts at a tag; `held` bytes are there. False when
// its header is not all there yet.
bool ReadChunk(const uint8_t *p, size_t held, Chunk &out);

}  // namespace zslb
